// The machine's processor: the clock, timed waits, scheduled events, DPC delivery, yielding
// and deadlock detection.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dispatcher/sched_test_support.h"

using namespace schedtest;
using sim::sched::kTicksPerMillisecond;
using sim::sched::kTicksPerSecond;
using sim::sched::Now;

namespace {

using Scheduler = KernelTest;

TEST_F(Scheduler, TimedWaitThatNobodySignalsEndsAfterExactlyItsTimeout) {
    const LONGLONG timeouts[] = {1, 15 * kTicksPerMillisecond, 10 * kTicksPerSecond};
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    for (LONGLONG timeout : timeouts) {
        LONGLONG before = Now();
        EXPECT_EQ(WaitTicks(&never, timeout), STATUS_TIMEOUT);
        EXPECT_EQ(Now() - before, timeout);
    }
    // An absolute timeout is a system time.
    LARGE_INTEGER at;
    KeQuerySystemTime(&at);
    at.QuadPart += 3 * kTicksPerMillisecond;
    LONGLONG before = Now();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &at), STATUS_TIMEOUT);
    EXPECT_EQ(Now() - before, 3 * kTicksPerMillisecond);
    // A zero timeout polls without moving the clock.
    before = Now();
    EXPECT_EQ(WaitTicks(&never, 0), STATUS_TIMEOUT);
    EXPECT_EQ(Now(), before);
}

TEST_F(Scheduler, ClockReadingsFollowTheMachineClock) {
    LARGE_INTEGER boot;
    KeQuerySystemTime(&boot);
    Sleep(2 * kTicksPerSecond + 7);
    LARGE_INTEGER system, ticks, frequency;
    KeQuerySystemTime(&system);
    KeQueryTickCount(&ticks);
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(system.QuadPart - boot.QuadPart, 2 * kTicksPerSecond + 7);
    EXPECT_EQ(KeQueryInterruptTime(), ULONGLONG(2 * kTicksPerSecond + 7));
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_EQ(ticks.QuadPart, (2 * kTicksPerSecond + 7) / 156250);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(counter.QuadPart, 2 * kTicksPerSecond + 7);
}

TEST_F(Scheduler, StallMovesTheClockAndWhatFallsDueRunsWhereTheIrqlAllows) {
    // Below DISPATCH_LEVEL the event interrupts the stall at its due time.
    LONGLONG firedAt = -1;
    LONGLONG before = Now();
    sim::sched::ScheduleAt(before + 10, [&] { firedAt = Now(); });
    KeStallExecutionProcessor(5);
    EXPECT_EQ(Now() - before, 50);
    EXPECT_EQ(firedAt - before, 10);
    // At DISPATCH_LEVEL it waits for the IRQL to drop.
    bool fired = false;
    before = Now();
    sim::sched::ScheduleAt(before + 10, [&] { fired = true; });
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(5);
    EXPECT_FALSE(fired);
    KeLowerIrql(old);
    EXPECT_TRUE(fired);
    EXPECT_EQ(Now() - before, 50);
}

TEST_F(Scheduler, ScheduledEventsRunInDueOrderThenSchedulingOrderBeforeThreadsDueThen) {
    std::vector<std::string> order;
    auto at = [&](LONGLONG due, std::string name) {
        return sim::sched::ScheduleAt(due, [&order, due, name] {
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            EXPECT_EQ(Now(), due);
            order.push_back(name);
        });
    };
    at(30, "a@30");
    at(10, "b@10");
    at(10, "c@10");
    uint64_t cancelled = at(20, "cancelled@20");
    at(20, "d@20");
    EXPECT_TRUE(sim::sched::CancelScheduled(cancelled));
    EXPECT_FALSE(sim::sched::CancelScheduled(cancelled));
    TestThread sleeper("sleeper", [&] {
        Sleep(10);
        order.push_back("thread@10");
    });
    Sleep(40);
    EXPECT_EQ(order, (std::vector<std::string>{"b@10", "c@10", "thread@10", "d@20", "a@30"}));
}

struct DpcProbe {
    KDPC dpc;
    std::vector<std::string>* log;
    std::string name;
    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* probe = static_cast<DpcProbe*>(context);
        probe->log->push_back(probe->name + "@" + std::to_string(KeGetCurrentIrql()));
    }
    DpcProbe(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {
        KeInitializeDpc(&dpc, Routine, this);
    }
};

TEST_F(Scheduler, DpcQueuedAtDispatchLevelRunsOnlyAfterTheCallerLowersIrql) {
    std::vector<std::string> log;
    DpcProbe first(&log, "first"), second(&log, "second");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&first.dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&first.dpc, nullptr, nullptr));  // queued once only
    EXPECT_TRUE(KeInsertQueueDpc(&second.dpc, nullptr, nullptr));
    log.push_back("caller");
    KeLowerIrql(old);
    EXPECT_EQ(log, (std::vector<std::string>{"caller", "first@2", "second@2"}));
}

TEST_F(Scheduler, DpcQueuedAtPassiveLevelRunsAtOnceAtDispatchLevel) {
    std::vector<std::string> log;
    DpcProbe probe(&log, "dpc");
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));
    log.push_back("caller");
    EXPECT_EQ(log, (std::vector<std::string>{"dpc@2", "caller"}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Scheduler, RemovedDpcDoesNotRun) {
    std::vector<std::string> log;
    DpcProbe probe(&log, "dpc");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.dpc));
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(log.empty());
}

TEST_F(Scheduler, ZeroDelayYieldsToReadyThreads) {
    std::vector<std::string> order;
    TestThread other("other", [&] { order.push_back("other"); });
    order.push_back("main before yield");
    LARGE_INTEGER zero{};
    KeDelayExecutionThread(KernelMode, FALSE, &zero);
    order.push_back("main after yield");
    EXPECT_EQ(order, (std::vector<std::string>{"main before yield", "other", "main after yield"}));
}

TEST_F(Scheduler, DeadlockNamesEveryWaitingThreadAndWhatItWaitsOn) {
    KEVENT forMain, forWorker;
    KeInitializeEvent(&forMain, NotificationEvent, FALSE);
    KeInitializeEvent(&forWorker, SynchronizationEvent, FALSE);
    TestThread worker("worker", [&] { WaitForever(&forWorker); });
    Sleep(1);  // the worker waits first, so main is the one that finds the deadlock
    std::string detail;
    {
        sim::ScopedVerifierTrap trap;
        try {
            WaitForever(&forMain);
        } catch (const sim::VerifierViolation& v) {
            EXPECT_EQ(v.rule, "DEADLOCK");
            detail = v.what();
        }
    }
    EXPECT_NE(detail.find("'main' waits on notification event"), std::string::npos) << detail;
    EXPECT_NE(detail.find("'worker' waits on synchronization event"), std::string::npos) << detail;
    KeSetEvent(&forWorker, IO_NO_INCREMENT, FALSE);  // the machine goes on after the report
}

TEST_F(Scheduler, KernelCallFromAHostThreadIsCaught) {
    std::string rule;
    bool machineThread = true;
    std::thread host([&] {
        machineThread = sim::sched::IsMachineThread();
        rule = RuleBroken([] { KeGetCurrentIrql(); });
    });
    host.join();
    EXPECT_FALSE(machineThread);
    EXPECT_EQ(rule, "NOT_A_MACHINE_THREAD");
    EXPECT_TRUE(sim::sched::IsMachineThread());
}

TEST(SchedulerWallClock, IdleStepReachesTheDeadlineExactly) {
    sim::KernelConfig config;
    config.wallClock = true;
    sim::Kernel kernel(config);
    Sleep(kTicksPerMillisecond);
    EXPECT_EQ(Now(), kTicksPerMillisecond);
}

TEST(SchedulerLifetime, StopWithAThreadStillAliveIsCaught) {
    // The check itself, without tearing a kernel down while a thread lives.
    sim::Kernel kernel;
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    TestThread waiter("left running", [&] { WaitForever(&go); });
    EXPECT_EQ(RuleBroken([] { sim::sched::Stop(); }), "THREADS_STILL_RUNNING");
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
}

}  // namespace
