// Deferred procedure calls: one queue per processor. KeInsertQueueDpc queues on the caller's
// processor, as it does for a DPC of medium importance; the DPCs of a processor run there at
// DISPATCH_LEVEL in queue order whenever it drops below DISPATCH_LEVEL or goes idle, never
// inside the call that queued them at DISPATCH_LEVEL. A DPC leaves its queue before its
// routine runs, so once queued again it may run on another processor meanwhile.
#include <algorithm>
#include <deque>

#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

namespace sim::sched {
namespace {

constexpr UCHAR kDpcObjectType = 0x13;
constexpr UCHAR kMediumImportance = 1;

class DrainingScope {
public:
    explicit DrainingScope(Processor* p) : p_(p) { p->draining = true; }
    ~DrainingScope() { p_->draining = false; }
    DrainingScope(const DrainingScope&) = delete;
    DrainingScope& operator=(const DrainingScope&) = delete;

private:
    Processor* p_;
};

Processor* QueueOf(PKDPC dpc) { return static_cast<Processor*>(dpc->DpcData); }

void Enqueue(PKDPC dpc, Processor* p) {
    dpc->DpcData = p;  // non-null while queued: the processor whose queue holds it
    p->dpcs.push_back(dpc);
}

// Sets its event once every DPC queued before it on its processor has run.
struct FlushMarker {
    KDPC dpc;
    KEVENT done;
    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID) {
        KeSetEvent(&static_cast<FlushMarker*>(context)->done, IO_NO_INCREMENT, FALSE);
    }
};

}  // namespace

void CheckDpcContextExit(Thread* self, size_t locksBefore, const char* what) {
    if (self->irql != DISPATCH_LEVEL)
        VerifierFail("DPC_CHANGED_IRQL", std::string(what) + " returned at IRQL " +
                                             std::to_string(self->irql) +
                                             " instead of DISPATCH_LEVEL");
    if (self->heldLocks.size() != locksBefore)
        VerifierFail("DPC_RETURNED_HOLDING_SPIN_LOCK",
                     std::string(what) + " returned with a spin lock still held");
}

void DrainDpcs(Thread* self) {
    Processor* p = ProcessorOf(self);
    if (!p || p->draining || p->dpcs.empty()) return;
    DrainingScope draining(p);
    DispatchScope dpcLevel(self);
    while (!p->dpcs.empty()) {
        PKDPC dpc = p->dpcs.front();
        p->dpcs.pop_front();
        dpc->DpcData = nullptr;  // the routine may queue it again
        size_t locks = self->heldLocks.size();
        dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
        CheckDpcContextExit(self, locks, "a DPC routine");
    }
}

void ClearDpcs() {
    for (ULONG i = 0; i < ProcessorCountInternal(); ++i) {
        Processor* p = ProcessorAt(i);
        for (PKDPC dpc : p->dpcs) dpc->DpcData = nullptr;
        p->dpcs.clear();
    }
}

bool DpcQueuedIn(uintptr_t begin, uintptr_t end) {
    for (ULONG i = 0; i < ProcessorCountInternal(); ++i) {
        const auto& queue = ProcessorAt(i)->dpcs;
        if (std::any_of(queue.begin(), queue.end(), [&](PKDPC dpc) {
                auto at = reinterpret_cast<uintptr_t>(dpc);
                return at >= begin && at < end;
            }))
            return true;
    }
    return false;
}

}  // namespace sim::sched

using namespace sim::sched;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Self();
    Dpc->Type = kDpcObjectType;
    Dpc->Importance = kMediumImportance;
    Dpc->Number = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Thread* self = Self();
    if (Dpc->Type != kDpcObjectType || !Dpc->DeferredRoutine)
        sim::VerifierFail("DPC_NOT_INITIALIZED", "KeInsertQueueDpc on a DPC never initialized");
    if (Dpc->DpcData) {
        Point();
        return FALSE;
    }
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Enqueue(Dpc, ProcessorOf(self));
    if (self->irql < DISPATCH_LEVEL) DrainDpcs(self);
    Point();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Self();
    Point();
    Processor* p = QueueOf(Dpc);
    if (!p) return FALSE;
    auto it = std::find(p->dpcs.begin(), p->dpcs.end(), Dpc);
    if (it != p->dpcs.end()) p->dpcs.erase(it);
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs(VOID) {
    Thread* self = Self();
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    DrainDpcs(self);
    // Every other processor with DPCs queued or running gets a marker behind them.
    for (ULONG i = 0; i < ProcessorCountInternal(); ++i) {
        Processor* p = ProcessorAt(i);
        if (p == ProcessorOf(self) || (p->dpcs.empty() && !p->draining)) continue;
        FlushMarker marker;
        KeInitializeDpc(&marker.dpc, FlushMarker::Routine, &marker);
        KeInitializeEvent(&marker.done, NotificationEvent, FALSE);
        Enqueue(&marker.dpc, p);
        NoteWork();
        KeWaitForSingleObject(&marker.done, Executive, KernelMode, FALSE, nullptr);
    }
}
