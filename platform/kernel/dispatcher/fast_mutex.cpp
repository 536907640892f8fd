// Fast mutexes: not recursive, held at APC_LEVEL. Count is 1 when free, 0 when owned, and one
// lower for each thread waiting on the event.
#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

using namespace sim::sched;

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    Self();
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    Thread* self = Self();
    sim::RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    if (FastMutex->Owner == self->body)
        sim::VerifierFail("FAST_MUTEX_RECURSION",
                          "ExAcquireFastMutex by '" + self->name + "', which already owns it");
    KIRQL old = self->irql;
    SetIrql(self, APC_LEVEL);
    if (--FastMutex->Count != 0) {
        ++FastMutex->Contention;
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    FastMutex->Owner = self->body;
    FastMutex->OldIrql = old;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    Thread* self = Self();
    if (FastMutex->Owner != self->body)
        sim::VerifierFail("FAST_MUTEX_NOT_OWNED",
                          "ExReleaseFastMutex by '" + self->name + "', which does not own it");
    if (self->irql != APC_LEVEL)
        sim::VerifierFail("IRQL_NOT_APC_LEVEL",
                          "ExReleaseFastMutex called at IRQL " + std::to_string(self->irql));
    auto old = static_cast<KIRQL>(FastMutex->OldIrql);
    FastMutex->Owner = nullptr;
    if (++FastMutex->Count != 1) KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    SetIrql(self, old);
}
