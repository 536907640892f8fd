#include <gtest/gtest.h>

#include <wdm.h>

#include "kernel.h"
#include "dispatcher/scheduler.h"
#include "verifier.h"

namespace {

constexpr ULONG kTag = 'tseT';
constexpr LONGLONG kHoldTicks = 50 * sim::sched::kTicksPerMillisecond;

class RemoveLockTest : public ::testing::Test {
protected:
    void SetUp() override { IoInitializeRemoveLock(&lock, kTag, 0, 0); }
    sim::Kernel kernel;
    IO_REMOVE_LOCK lock;
};

struct Holder {
    PIO_REMOVE_LOCK lock;
    LONGLONG releasedAt = 0;
};

// A system thread that holds the lock for a while of machine time and then lets it go.
VOID HoldThenRelease(PVOID context) {
    auto* holder = static_cast<Holder*>(context);
    LARGE_INTEGER delay;
    delay.QuadPart = -kHoldTicks;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    holder->releasedAt = sim::sched::Now();
    IoReleaseRemoveLock(holder->lock, holder);
}

TEST_F(RemoveLockTest, ReleaseAndWaitWaitsForTheLastHolderThenRefusesNewOnes) {
    Holder holder{&lock};
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_SUCCESS);  // taken for the thread
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HoldThenRelease, &holder),
              STATUS_SUCCESS);

    ASSERT_EQ(IoAcquireRemoveLock(&lock, this), STATUS_SUCCESS);
    LONGLONG start = sim::sched::Now();
    IoReleaseRemoveLockAndWait(&lock, this);
    EXPECT_EQ(sim::sched::Now(), start + kHoldTicks);  // not before the holder let go
    EXPECT_EQ(holder.releasedAt, sim::sched::Now());
    EXPECT_EQ(IoAcquireRemoveLock(&lock, this), STATUS_DELETE_PENDING);
    EXPECT_EQ(lock.Common.IoCount, 0);

    PVOID object;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(thread);
}

TEST_F(RemoveLockTest, ReleaseAndWaitWithoutOtherHoldersReturnsAtOnce) {
    ASSERT_EQ(IoAcquireRemoveLock(&lock, this), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &lock), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock, &lock);
    LONGLONG start = sim::sched::Now();
    IoReleaseRemoveLockAndWait(&lock, this);
    EXPECT_EQ(sim::sched::Now(), start);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, this), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLockTest, ReleasesThatMatchNoAcquisitionAreCaught) {
    sim::ScopedVerifierTrap trap;
    struct Case {
        int acquiredWithThis;
        PVOID releaseTag;
        const char* rule;
    };
    const Case cases[] = {
        {0, this, "REMOVE_LOCK_OVER_RELEASED"},
        {1, &lock, "REMOVE_LOCK_TAG_NOT_ACQUIRED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        IoInitializeRemoveLock(&lock, kTag, 0, 0);
        for (int i = 0; i < c.acquiredWithThis; ++i) IoAcquireRemoveLock(&lock, this);
        try {
            IoReleaseRemoveLock(&lock, c.releaseTag);
            ADD_FAILURE() << "no violation";
        } catch (const sim::VerifierViolation& v) {
            EXPECT_EQ(v.rule, c.rule);
        }
        EXPECT_EQ(lock.Common.IoCount, 1 + c.acquiredWithThis);  // the count is left alone
    }
}

}  // namespace
