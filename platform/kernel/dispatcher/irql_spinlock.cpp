// IRQL and spin locks. IRQL is per thread (a DPC raises the IRQL of the context it runs in); a
// spin lock holds its owner's thread record while held. A processor that acquires a lock held
// on another processor spins there until the release; besides that, misuse is checked: taking
// one twice, releasing one not held, the wrong IRQL, acquisition orders that could deadlock,
// and cycles of processors spinning on each other's locks.
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

namespace sim::sched {
namespace {

// Observed (held -> then acquired) pairs by lock address; bounded so that a long run with
// many short-lived locks cannot grow it without end.
constexpr size_t kMaxLockPairs = 4096;
std::set<std::pair<uintptr_t, uintptr_t>> g_lockPairs;

std::string Address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

std::string IrqlText(KIRQL irql) { return std::to_string(irql); }

void CheckLockOrder(Thread* self, PKSPIN_LOCK lock) {
    auto acquired = reinterpret_cast<uintptr_t>(lock);
    for (PKSPIN_LOCK held : self->heldLocks) {
        auto h = reinterpret_cast<uintptr_t>(held);
        if (g_lockPairs.count({acquired, h}))
            VerifierFail("LOCK_ORDER", "spin lock " + Address(lock) + " acquired while holding " +
                                           Address(held) + ", but " + Address(held) +
                                           " was acquired before while holding " + Address(lock));
    }
    for (PKSPIN_LOCK held : self->heldLocks) {
        if (g_lockPairs.size() >= kMaxLockPairs) break;
        g_lockPairs.insert({reinterpret_cast<uintptr_t>(held), acquired});
    }
}

void TakeLock(Thread* self, PKSPIN_LOCK lock, const char* routine) {
    auto me = reinterpret_cast<KSPIN_LOCK>(self);
    if (*lock == me)
        VerifierFail("SPIN_LOCK_ALREADY_OWNED", std::string(routine) + ": spin lock " +
                                                    Address(lock) + " is already held by '" +
                                                    self->name + "'");
    while (*lock != 0) {
        if (!IsKnownThread(*lock))
            VerifierFail("SPIN_LOCK_NOT_INITIALIZED",
                         std::string(routine) + ": spin lock " + Address(lock) +
                             " was never initialized (or its memory was overwritten)");
        SpinOn(self, lock);
    }
    CheckLockOrder(self, lock);
    *lock = me;
    self->heldLocks.push_back(lock);
}

void DropLock(Thread* self, PKSPIN_LOCK lock, const char* routine) {
    if (*lock != reinterpret_cast<KSPIN_LOCK>(self))
        VerifierFail("SPIN_LOCK_NOT_OWNED", std::string(routine) + ": spin lock " + Address(lock) +
                                                " is not held by '" + self->name + "'");
    *lock = 0;
    self->heldLocks.erase(std::find(self->heldLocks.begin(), self->heldLocks.end(), lock));
    NoteWork();  // a processor spinning on it may go on
}

void CheckLowering(Thread* self, KIRQL newIrql, const char* routine) {
    if (newIrql > self->irql)
        VerifierFail("IRQL_NOT_LESS_OR_EQUAL", std::string(routine) + " would raise IRQL from " +
                                                   IrqlText(self->irql) + " to " +
                                                   IrqlText(newIrql));
    if (newIrql < DISPATCH_LEVEL && !self->heldLocks.empty())
        VerifierFail("SPIN_LOCK_HELD_BELOW_DISPATCH_LEVEL",
                     std::string(routine) + " lowers IRQL below DISPATCH_LEVEL while spin lock " +
                         Address(self->heldLocks.back()) + " is held");
}

}  // namespace

void SetIrql(Thread* self, KIRQL irql) {
    KIRQL old = self->irql;
    self->irql = irql;
    if (old >= DISPATCH_LEVEL && irql < DISPATCH_LEVEL) {
        DrainDpcs(self);
        RunPendingInterrupts(self);
    }
}

void ClearLockOrder() { g_lockPairs.clear(); }

void ForgetLocksIn(uintptr_t begin, uintptr_t end) {
    auto inside = [&](uintptr_t a) { return a >= begin && a < end; };
    for (auto it = g_lockPairs.begin(); it != g_lockPairs.end();) {
        if (inside(it->first) || inside(it->second))
            it = g_lockPairs.erase(it);
        else
            ++it;
    }
}

}  // namespace sim::sched

using namespace sim::sched;

KIRQL KeGetCurrentIrql(VOID) {
    Thread* self = Self();
    Point();
    return self->irql;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    Thread* self = Self();
    if (NewIrql < self->irql)
        sim::VerifierFail("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql would lower IRQL from " +
                                                           IrqlText(self->irql) + " to " +
                                                           IrqlText(NewIrql));
    if (NewIrql > HIGH_LEVEL)
        sim::VerifierFail("IRQL_INVALID", "KeRaiseIrql to " + IrqlText(NewIrql));
    *OldIrql = self->irql;
    SetIrql(self, NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql) {
    Thread* self = Self();
    CheckLowering(self, NewIrql, "KeLowerIrql");
    SetIrql(self, NewIrql);
    Point();
}

KIRQL KeRaiseIrqlToDpcLevel(VOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    Self();
    *SpinLock = 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    Thread* self = Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    Point();
    // Raised first, as the platform does: nothing interrupts the spin or the holder.
    KIRQL old = self->irql;
    SetIrql(self, DISPATCH_LEVEL);
    try {
        TakeLock(self, SpinLock, "KeAcquireSpinLock");
    } catch (...) {
        self->irql = old;  // a trapped violation leaves the caller as it was
        throw;
    }
    *OldIrql = old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    Thread* self = Self();
    if (self->irql != DISPATCH_LEVEL)
        sim::VerifierFail("IRQL_NOT_DISPATCH_LEVEL",
                          "KeReleaseSpinLock called at IRQL " + IrqlText(self->irql));
    DropLock(self, SpinLock, "KeReleaseSpinLock");
    CheckLowering(self, NewIrql, "KeReleaseSpinLock");
    SetIrql(self, NewIrql);
    Point();
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    Thread* self = Self();
    if (self->irql < DISPATCH_LEVEL)
        sim::VerifierFail("IRQL_NOT_GREATER_OR_EQUAL",
                          "KeAcquireSpinLockAtDpcLevel called at IRQL " + IrqlText(self->irql) +
                              "; it needs DISPATCH_LEVEL");
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    Point();
    TakeLock(self, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    Thread* self = Self();
    if (self->irql != DISPATCH_LEVEL)
        sim::VerifierFail("IRQL_NOT_DISPATCH_LEVEL",
                          "KeReleaseSpinLockFromDpcLevel called at IRQL " + IrqlText(self->irql));
    DropLock(self, SpinLock, "KeReleaseSpinLockFromDpcLevel");
    Point();
}

ULONG KeGetCurrentProcessorNumber(VOID) { return ProcessorOf(Self())->index; }
