// Rundown protection. Count holds twice the number of holders; once a rundown begins, the low
// bit is set and the rest points at the waiter's block (null when no one waits any more), so
// that later acquires fail.
#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

namespace {

constexpr ULONG_PTR kRundownActive = 1;
constexpr ULONG_PTR kHolderIncrement = 2;

// Lives on the stack of the thread that waits for the holders to go.
struct RundownWaitBlock {
    KEVENT allReleased;
    ULONG_PTR holders;
};

RundownWaitBlock* WaitBlockOf(ULONG_PTR count) {
    return reinterpret_cast<RundownWaitBlock*>(count & ~kRundownActive);
}

}  // namespace

using namespace sim::sched;

VOID ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
    Self();
    RunRef->Count = 0;
}

VOID ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
    Self();
    if (RunRef->Count != kRundownActive)
        sim::VerifierFail("RUNDOWN_NOT_COMPLETED",
                          "ExReInitializeRundownProtection before the rundown completed");
    RunRef->Count = 0;
}

BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef) {
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAcquireRundownProtection");
    Point();
    BOOLEAN acquired = FALSE;
    if (!(RunRef->Count & kRundownActive)) {
        RunRef->Count += kHolderIncrement;
        acquired = TRUE;
    }
    Point();
    return acquired;
}

VOID ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef) {
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "ExReleaseRundownProtection");
    Point();
    ULONG_PTR count = RunRef->Count;
    if (count & kRundownActive) {
        RundownWaitBlock* block = WaitBlockOf(count);
        if (!block || block->holders == 0)
            sim::VerifierFail("RUNDOWN_RELEASE_UNBALANCED",
                              "ExReleaseRundownProtection without a matching acquire");
        if (--block->holders == 0) KeSetEvent(&block->allReleased, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (count < kHolderIncrement)
        sim::VerifierFail("RUNDOWN_RELEASE_UNBALANCED",
                          "ExReleaseRundownProtection without a matching acquire");
    RunRef->Count = count - kHolderIncrement;
}

VOID ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef) {
    Self();
    sim::RequireIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionRelease");
    Point();
    ULONG_PTR count = RunRef->Count;
    if (count & kRundownActive) {
        if (WaitBlockOf(count))
            sim::VerifierFail("RUNDOWN_WAIT_TWICE",
                              "a second ExWaitForRundownProtectionRelease "
                              "while the first still waits");
        return;  // already run down
    }
    RundownWaitBlock block;
    block.holders = count / kHolderIncrement;
    if (block.holders == 0) {
        RunRef->Count = kRundownActive;
        return;
    }
    KeInitializeEvent(&block.allReleased, NotificationEvent, FALSE);
    RunRef->Ptr = reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(&block) | kRundownActive);
    KeWaitForSingleObject(&block.allReleased, Executive, KernelMode, FALSE, nullptr);
    RunRef->Count = kRundownActive;
}

VOID ExRundownCompleted(PEX_RUNDOWN_REF RunRef) {
    Self();
    if (!(RunRef->Count & kRundownActive) || WaitBlockOf(RunRef->Count))
        sim::VerifierFail("RUNDOWN_NOT_COMPLETED",
                          "ExRundownCompleted before the holders were waited for");
    RunRef->Count = kRundownActive;
}
