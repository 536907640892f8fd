// Service groups: a request for service queues one DPC, which calls every member's
// RequestService at DISPATCH_LEVEL; a delayed request does the same from a timer. A queued or
// running DPC and a set timer each hold a reference: the group outlives them, whichever
// processor they run on while its last user lets it go.
#include <algorithm>
#include <vector>

#include "ks_internal.h"
#include "verifier.h"

namespace sim::ks::internal {
namespace {

class ServiceGroup final : public IServiceGroup, public RefCounted {
public:
    ServiceGroup() {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&dpc_, ServiceDpc, this);
        KeInitializeDpc(&timerDpc_, DelayedServiceDpc, this);
        KeInitializeTimer(&timer_);
    }

    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IServiceSink && id != IID_IServiceGroup) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IServiceGroup*>(this);
        AddRefImpl();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP_(void) RequestService() override {
        RequireIrqlAtMost(DISPATCH_LEVEL, "IServiceGroup::RequestService");
        AddRefImpl();
        if (!KeInsertQueueDpc(&dpc_, nullptr, nullptr)) ReleaseImpl();  // already queued
    }
    STDMETHODIMP AddMember(PSERVICESINK ServiceSink) override {
        if (!ServiceSink) return STATUS_INVALID_PARAMETER;
        ServiceSink->AddRef();
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        members_.push_back(ServiceSink);
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK ServiceSink) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        auto it = std::find(members_.begin(), members_.end(), ServiceSink);
        bool found = it != members_.end();
        if (found) members_.erase(it);
        KeReleaseSpinLock(&lock_, irql);
        if (found) ServiceSink->Release();
    }
    STDMETHODIMP_(void) SupportDelayedService() override { delayed_ = true; }
    // The delay is a kernel due time: negative is relative, in 100 ns units.
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override {
        if (!delayed_) VerifierFail("PC_DELAYED_SERVICE", "RequestDelayedService without SupportDelayedService");
        LARGE_INTEGER due;
        due.QuadPart = LONGLONG(ullDelay);
        AddRefImpl();
        if (KeSetTimer(&timer_, due, &timerDpc_)) ReleaseImpl();  // it was set: one reference
    }
    STDMETHODIMP_(void) CancelDelayedService() override {
        if (KeCancelTimer(&timer_)) ReleaseImpl();
    }

private:
    ~ServiceGroup() override {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        for (PSERVICESINK member : members_) member->Release();
    }

    static VOID ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<ServiceGroup*>(context);
        KeAcquireSpinLockAtDpcLevel(&self->lock_);
        std::vector<PSERVICESINK> members = self->members_;
        for (PSERVICESINK member : members) member->AddRef();
        KeReleaseSpinLockFromDpcLevel(&self->lock_);
        for (PSERVICESINK member : members) {
            member->RequestService();
            member->Release();
        }
        self->ReleaseImpl();  // the queued DPC's
    }

    static VOID DelayedServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<ServiceGroup*>(context);
        self->RequestService();
        self->ReleaseImpl();  // the timer's
    }

    KSPIN_LOCK lock_;
    KDPC dpc_;
    KDPC timerDpc_;
    KTIMER timer_;
    bool delayed_ = false;
    std::vector<PSERVICESINK> members_;
};

}  // namespace
}  // namespace sim::ks::internal

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    *OutServiceGroup = nullptr;
    if (OuterUnknown) return STATUS_INVALID_PARAMETER;  // nothing here aggregates a service group
    auto* group = new sim::ks::internal::ServiceGroup;
    if (!group) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
