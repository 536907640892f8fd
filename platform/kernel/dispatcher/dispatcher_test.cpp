// IRQL and spin lock checks, events, waits on several objects, mutexes, timers, rundown
// protection and fast mutexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatcher/sched_test_support.h"

using namespace schedtest;
using sim::sched::kTicksPerMillisecond;
using sim::sched::Now;

namespace {

using Dispatcher = KernelTest;

// Runs `call` at DISPATCH_LEVEL and comes back to PASSIVE_LEVEL whatever it did.
std::string RuleBrokenAtDispatch(const std::function<void()>& call) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    std::string rule = RuleBroken(call);
    KeLowerIrql(old);
    return rule;
}

TEST_F(Dispatcher, IrqlChangesInTheWrongDirectionAreCaught) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(RuleBroken([] {
                  KIRQL o;
                  KeRaiseIrql(APC_LEVEL, &o);
              }),
              "IRQL_NOT_GREATER_OR_EQUAL");
    KeLowerIrql(APC_LEVEL);
    EXPECT_EQ(RuleBroken([] { KeLowerIrql(DISPATCH_LEVEL); }), "IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), PASSIVE_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(Dispatcher, SpinLockRaisesToDispatchLevelAndMisuseIsCaught) {
    KSPIN_LOCK lock, other;
    KeInitializeSpinLock(&lock);
    KeInitializeSpinLock(&other);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(RuleBroken([&] {
                  KIRQL o;
                  KeAcquireSpinLock(&lock, &o);
              }),
              "SPIN_LOCK_ALREADY_OWNED");
    EXPECT_EQ(RuleBroken([&] { KeAcquireSpinLockAtDpcLevel(&lock); }), "SPIN_LOCK_ALREADY_OWNED");
    EXPECT_EQ(RuleBroken([&] { KeReleaseSpinLock(&other, old); }), "SPIN_LOCK_NOT_OWNED");
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, KSPIN_LOCK(0));
    EXPECT_EQ(RuleBroken([&] { KeAcquireSpinLockAtDpcLevel(&lock); }), "IRQL_NOT_GREATER_OR_EQUAL");
    KeRaiseIrql(HIGH_LEVEL, &old);
    EXPECT_EQ(RuleBroken([&] {
                  KIRQL o;
                  KeAcquireSpinLock(&lock, &o);
              }),
              "IRQL_NOT_LESS_OR_EQUAL");
    KeLowerIrql(old);
}

TEST_F(Dispatcher, LockOrderInversionIsCaught) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL old;
    KeAcquireSpinLock(&a, &old);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, old);

    KeAcquireSpinLock(&b, &old);
    EXPECT_EQ(RuleBroken([&] { KeAcquireSpinLockAtDpcLevel(&a); }), "LOCK_ORDER");
    KeReleaseSpinLock(&b, old);
}

TEST_F(Dispatcher, PassiveOnlyRoutinesAtDispatchLevelAreCaught) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    struct Case {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"timed wait", [&] { WaitTicks(&event, 10); }},
        {"wait without timeout", [&] { WaitForever(&event); }},
        {"delay", [] { Sleep(10); }},
        {"thread creation",
         [] {
             HANDLE h;
             PsCreateSystemThread(
                 &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
         }},
        {"DPC flush", [] { KeFlushQueuedDpcs(); }},
    };
    for (auto& c : cases)
        EXPECT_EQ(RuleBrokenAtDispatch(c.call), "IRQL_NOT_LESS_OR_EQUAL") << c.what;
    // A poll is allowed at DISPATCH_LEVEL.
    EXPECT_EQ(RuleBrokenAtDispatch([&] { EXPECT_EQ(WaitTicks(&event, 0), STATUS_TIMEOUT); }), "");
    // Waiting while holding a spin lock is named as such.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(RuleBroken([&] { WaitTicks(&event, 10); }), "WAIT_WHILE_HOLDING_SPIN_LOCK");
    KeReleaseSpinLock(&lock, old);
}

TEST_F(Dispatcher, NotificationEventReleasesEveryWaiterAndSynchronizationEventOne) {
    struct Case {
        EVENT_TYPE type;
        int released;
        LONG stateAfter;
    } cases[] = {{NotificationEvent, 3, 1}, {SynchronizationEvent, 1, 0}};
    for (const auto& c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        int released = 0;
        std::vector<std::unique_ptr<TestThread>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::make_unique<TestThread>("waiter", [&] {
                if (WaitTicks(&event, 10 * kTicksPerMillisecond) == STATUS_WAIT_0) ++released;
            }));
        Sleep(kTicksPerMillisecond);  // every waiter is waiting
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        Sleep(kTicksPerMillisecond);
        EXPECT_EQ(released, c.released) << c.type;
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter) << c.type;
        waiters.clear();
        EXPECT_EQ(KeResetEvent(&event), c.stateAfter);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);  // returns the previous state
    }
}

TEST_F(Dispatcher, WaitAnyAndWaitAllConsumeOnlyWhatSatisfiedThem) {
    struct Case {
        const char* what;
        WAIT_TYPE type;
        bool eventSet, semaphoreSet;  // before the wait
        NTSTATUS expected;
        LONG eventAfter, semaphoreAfter;
    } cases[] = {
        {"any: second signalled", WaitAny, false, true, STATUS_WAIT_1, 0, 0},
        {"any: both, lowest index wins", WaitAny, true, true, STATUS_WAIT_0, 0, 1},
        {"any: none", WaitAny, false, false, STATUS_TIMEOUT, 0, 0},
        {"all: both", WaitAll, true, true, STATUS_WAIT_0, 0, 0},
        {"all: one only", WaitAll, true, false, STATUS_TIMEOUT, 1, 0},
    };
    for (const auto& c : cases) {
        KEVENT event;
        KSEMAPHORE semaphore;
        KeInitializeEvent(&event, SynchronizationEvent, c.eventSet);
        KeInitializeSemaphore(&semaphore, c.semaphoreSet ? 1 : 0, 2);
        PVOID objects[] = {&event, &semaphore};
        LARGE_INTEGER timeout = Relative(kTicksPerMillisecond);
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, c.type, Executive, KernelMode, FALSE,
                                           &timeout, nullptr),
                  c.expected)
            << c.what;
        EXPECT_EQ(KeReadStateEvent(&event), c.eventAfter) << c.what;
        EXPECT_EQ(semaphore.Header.SignalState, c.semaphoreAfter) << c.what;
    }
}

TEST_F(Dispatcher, WaitAllEndsWhenTheLastObjectIsSignalledByAnotherThread) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    TestThread setter("setter", [&] {
        Sleep(kTicksPerMillisecond);
        KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
        Sleep(kTicksPerMillisecond);
        KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    });
    PVOID objects[] = {&a, &b};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(Now(), 2 * kTicksPerMillisecond);
}

TEST_F(Dispatcher, MutexIsRecursiveForItsOwnerAndRefusesOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(WaitForever(&mutex), STATUS_WAIT_0);
    EXPECT_EQ(WaitForever(&mutex), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    NTSTATUS otherGot = STATUS_PENDING;
    std::string otherRelease;
    {
        TestThread other("other", [&] {
            otherRelease = RuleBroken([&] { KeReleaseMutex(&mutex, FALSE); });
            otherGot = WaitTicks(&mutex, kTicksPerMillisecond);
            if (otherGot == STATUS_WAIT_0) KeReleaseMutex(&mutex, FALSE);
        });
        Sleep(2 * kTicksPerMillisecond);
        EXPECT_EQ(otherRelease, "MUTEX_NOT_OWNED");
        EXPECT_EQ(otherGot, STATUS_TIMEOUT);
    }
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(RuleBroken([&] { KeReleaseMutex(&mutex, FALSE); }), "MUTEX_NOT_OWNED");
}

struct TimerProbe {
    KTIMER timer;
    KDPC dpc;
    std::vector<LONGLONG> fired;
    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID) {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        static_cast<TimerProbe*>(context)->fired.push_back(Now());
    }
    explicit TimerProbe(TIMER_TYPE type = NotificationTimer) {
        KeInitializeTimerEx(&timer, type);
        KeInitializeDpc(&dpc, Routine, this);
    }
};

TEST_F(Dispatcher, TimersFireAtExactTimes) {
    struct Case {
        const char* what;
        LONGLONG due;  // negative: relative; positive: absolute system time
        LONG periodMs;
        std::vector<LONGLONG> fired;  // within 32 ms
    } cases[] = {
        {"one-shot relative", -10 * kTicksPerMillisecond, 0, {10 * kTicksPerMillisecond}},
        {"one-shot absolute", 0, 0, {4 * kTicksPerMillisecond}},
        {"periodic",
         -5 * kTicksPerMillisecond,
         10,
         {5 * kTicksPerMillisecond, 15 * kTicksPerMillisecond, 25 * kTicksPerMillisecond}},
    };
    for (const auto& c : cases) {
        TimerProbe probe;
        LONGLONG start = Now();
        LARGE_INTEGER due;
        if (c.due) {
            due.QuadPart = c.due;
        } else {
            KeQuerySystemTime(&due);
            due.QuadPart += 4 * kTicksPerMillisecond;
        }
        EXPECT_FALSE(KeSetTimerEx(&probe.timer, due, c.periodMs, &probe.dpc)) << c.what;
        Sleep(32 * kTicksPerMillisecond);
        for (LONGLONG& at : probe.fired) at -= start;
        EXPECT_EQ(probe.fired, c.fired) << c.what;
        EXPECT_TRUE(KeReadStateTimer(&probe.timer)) << c.what;
        EXPECT_EQ(KeCancelTimer(&probe.timer), c.periodMs != 0) << c.what;
    }
}

TEST_F(Dispatcher, CancelledTimerNeitherSignalsNorQueuesItsDpc) {
    TimerProbe probe;
    LARGE_INTEGER due = Relative(10 * kTicksPerMillisecond);
    EXPECT_FALSE(KeSetTimer(&probe.timer, due, &probe.dpc));
    EXPECT_TRUE(KeSetTimer(&probe.timer, due, &probe.dpc));  // was set: set again
    Sleep(5 * kTicksPerMillisecond);
    EXPECT_TRUE(KeCancelTimer(&probe.timer));
    EXPECT_FALSE(KeCancelTimer(&probe.timer));
    Sleep(20 * kTicksPerMillisecond);
    EXPECT_TRUE(probe.fired.empty());
    EXPECT_FALSE(KeReadStateTimer(&probe.timer));
}

TEST_F(Dispatcher, ThreadWaitingOnATimerResumesWhenItFires) {
    TimerProbe probe(SynchronizationTimer);
    LARGE_INTEGER due = Relative(7 * kTicksPerMillisecond);
    KeSetTimer(&probe.timer, due, nullptr);
    EXPECT_EQ(WaitForever(&probe.timer), STATUS_WAIT_0);
    EXPECT_EQ(Now(), 7 * kTicksPerMillisecond);
    EXPECT_FALSE(KeReadStateTimer(&probe.timer));  // a synchronization timer resets
}

TEST_F(Dispatcher, RundownWaitBlocksUntilEveryHolderReleases) {
    EX_RUNDOWN_REF rundown;
    ExInitializeRundownProtection(&rundown);
    ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
    LONGLONG released = -1;
    TestThread holder("holder", [&] {
        ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
        ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
        Sleep(3 * kTicksPerMillisecond);
        ExReleaseRundownProtection(&rundown);
        Sleep(2 * kTicksPerMillisecond);
        released = Now();
        ExReleaseRundownProtection(&rundown);
    });
    Sleep(1);  // the holder holds
    ExReleaseRundownProtection(&rundown);
    ExWaitForRundownProtectionRelease(&rundown);
    EXPECT_EQ(Now(), released);
    EXPECT_EQ(Now(), 5 * kTicksPerMillisecond);
    EXPECT_FALSE(ExAcquireRundownProtection(&rundown));
    ExRundownCompleted(&rundown);
    ExReInitializeRundownProtection(&rundown);
    EXPECT_TRUE(ExAcquireRundownProtection(&rundown));
    ExReleaseRundownProtection(&rundown);
}

TEST_F(Dispatcher, FastMutexHeldAtApcLevelExcludesOthersAndIsNotRecursive) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_EQ(RuleBroken([&] { ExAcquireFastMutex(&mutex); }), "FAST_MUTEX_RECURSION");
    LONGLONG otherGotIt = -1;
    TestThread other("other", [&] {
        ExAcquireFastMutex(&mutex);
        otherGotIt = Now();
        ExReleaseFastMutex(&mutex);
    });
    Sleep(3 * kTicksPerMillisecond);
    EXPECT_EQ(otherGotIt, -1);
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    other.Join();
    EXPECT_EQ(otherGotIt, 3 * kTicksPerMillisecond);
    EXPECT_EQ(RuleBroken([&] { ExReleaseFastMutex(&mutex); }), "FAST_MUTEX_NOT_OWNED");
}

}  // namespace
