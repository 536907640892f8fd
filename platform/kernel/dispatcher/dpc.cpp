// Deferred procedure calls: one queue, as on a single processor. DPCs run at DISPATCH_LEVEL in
// queue order whenever the processor drops below DISPATCH_LEVEL or gives itself up, never
// inside the call that queued them at DISPATCH_LEVEL.
#include <algorithm>
#include <deque>

#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

namespace sim::sched {
namespace {

constexpr UCHAR kDpcObjectType = 0x13;
constexpr UCHAR kMediumImportance = 1;

std::deque<PKDPC> g_queue;
bool g_draining = false;
// DpcData points here while a DPC is queued.
int g_queuedMarker;

class DrainingScope {
public:
    DrainingScope() { g_draining = true; }
    ~DrainingScope() { g_draining = false; }
    DrainingScope(const DrainingScope&) = delete;
    DrainingScope& operator=(const DrainingScope&) = delete;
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
    if (g_draining || g_queue.empty()) return;
    DrainingScope draining;
    DispatchScope dpcLevel(self);
    while (!g_queue.empty()) {
        PKDPC dpc = g_queue.front();
        g_queue.pop_front();
        dpc->DpcData = nullptr;  // the routine may queue it again
        size_t locks = self->heldLocks.size();
        dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
        CheckDpcContextExit(self, locks, "a DPC routine");
    }
}

bool DpcsPending() { return !g_queue.empty(); }

void ClearDpcs() {
    for (PKDPC dpc : g_queue) dpc->DpcData = nullptr;
    g_queue.clear();
}

bool DpcQueuedIn(uintptr_t begin, uintptr_t end) {
    return std::any_of(g_queue.begin(), g_queue.end(), [&](PKDPC dpc) {
        auto at = reinterpret_cast<uintptr_t>(dpc);
        return at >= begin && at < end;
    });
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
    if (Dpc->DpcData) return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcData = &g_queuedMarker;
    g_queue.push_back(Dpc);
    if (self->irql < DISPATCH_LEVEL) DrainDpcs(self);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Self();
    if (!Dpc->DpcData) return FALSE;
    auto it = std::find(g_queue.begin(), g_queue.end(), Dpc);
    if (it != g_queue.end()) g_queue.erase(it);
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs(VOID) {
    Thread* self = Self();
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    DrainDpcs(self);
}
