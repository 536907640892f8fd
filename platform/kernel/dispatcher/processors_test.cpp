// The machine's processors: DPCs and events on two processors at once, spin locks that
// contend, deadlocks across processors, the stall, the watchdog, and the replay of a schedule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dispatcher/sched_test_support.h"
#include "race_runner.h"

using namespace schedtest;
using sim::sched::kTicksPerMicrosecond;
using sim::sched::kTicksPerMillisecond;
using sim::sched::Now;

namespace {

class Processors : public ::testing::Test {
protected:
    sim::Kernel kernel;  // two processors, the test's own seed
};

void StallMicroseconds(ULONG us) { KeStallExecutionProcessor(us); }

TEST_F(Processors, EachProcessorRunsItsOwnContextAndTheirEventsOverlap) {
    ASSERT_EQ(sim::sched::ProcessorCount(), 2u);
    // Two events due at once on two processors, each busy for 100 us: the second starts while
    // the first still runs, and each runs where it was given.
    int running = 0, most = 0;
    std::vector<ULONG> ran;
    for (ULONG cpu : {0u, 1u})
        sim::sched::ScheduleAtOn(cpu, Now() + 10, [&, cpu] {
            ran.push_back(KeGetCurrentProcessorNumber());
            EXPECT_EQ(KeGetCurrentProcessorNumber(), cpu);
            ++running;
            most = std::max(most, running);
            for (int i = 0; i < 10; ++i) StallMicroseconds(10);
            --running;
        });
    Sleep(kTicksPerMillisecond);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(most, 2);
}

struct RequeuedDpc {
    KDPC dpc;
    int runs = 0;
    int running = 0;
    int most = 0;
    std::vector<ULONG> processors;
    static VOID Routine(PKDPC dpc, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<RequeuedDpc*>(context);
        self->processors.push_back(KeGetCurrentProcessorNumber());
        ++self->running;
        self->most = std::max(self->most, self->running);
        if (++self->runs == 1) {
            // Queued again from the other processor while this run goes on: it runs there.
            sim::sched::ScheduleAtOn(1 - KeGetCurrentProcessorNumber(), Now(), [dpc] {
                EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
            });
            for (int i = 0; i < 20; ++i) StallMicroseconds(10);
        }
        --self->running;
    }
};

TEST_F(Processors, ADpcLeavesItsQueueBeforeItRunsSoItMayRunAgainElsewhereMeanwhile) {
    RequeuedDpc probe;
    KeInitializeDpc(&probe.dpc, RequeuedDpc::Routine, &probe);
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));  // runs at once, here
    Sleep(kTicksPerMillisecond);
    ASSERT_EQ(probe.processors.size(), 2u);
    EXPECT_NE(probe.processors[0], probe.processors[1]);
    EXPECT_EQ(probe.most, 2);
}

TEST_F(Processors, TheStallLetsTheOtherProcessorRunWhatFallsDue) {
    // At DISPATCH_LEVEL nothing interrupts this processor (nor moves the thread); the other
    // one takes the event at its time.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const ULONG other = 1 - KeGetCurrentProcessorNumber();
    LONGLONG firedAt = -1;
    ULONG firedOn = 9;
    LONGLONG before = Now();
    sim::sched::ScheduleAtOn(other, before + 500 * kTicksPerMicrosecond, [&] {
        firedAt = Now();
        firedOn = KeGetCurrentProcessorNumber();
    });
    StallMicroseconds(1000);
    EXPECT_EQ(Now() - before, 1000 * kTicksPerMicrosecond);
    EXPECT_EQ(firedOn, other);
    EXPECT_EQ(firedAt - before, 500 * kTicksPerMicrosecond);
    KeLowerIrql(old);
}

TEST_F(Processors, BelowDispatchLevelTheStallIsInterruptedOnItsOwnProcessorToo) {
    std::vector<LONGLONG> firedAt;
    LONGLONG before = Now();
    const ULONG here = KeGetCurrentProcessorNumber();
    for (LONGLONG at : {300, 600}) {
        sim::sched::ScheduleAtOn(here, before + at * kTicksPerMicrosecond, [&] {
            EXPECT_EQ(KeGetCurrentProcessorNumber(), here);
            firedAt.push_back(Now() - before);
        });
    }
    for (int i = 0; i < 10; ++i) StallMicroseconds(100);
    EXPECT_EQ(firedAt, (std::vector<LONGLONG>{300 * kTicksPerMicrosecond, 600 * kTicksPerMicrosecond}));
}

// Two contexts add to one counter under a spin lock, each with a stall inside so that the
// other processor runs while the lock is held: it spins, and no update is lost.
TEST_F(Processors, ASpinLockHeldOnOneProcessorMakesTheOtherSpin) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LONG counter = 0;
    bool wanting[2] = {false, false};
    int contended = 0;  // the other one was waiting for the lock while it was held
    auto add = [&](int me) {
        for (int i = 0; i < 50; ++i) {
            wanting[me] = true;
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            wanting[me] = false;
            LONG seen = counter;
            StallMicroseconds(5);
            contended += wanting[1 - me];
            counter = seen + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    {
        TestThread a("adder a", [&] { add(0); }), b("adder b", [&] { add(1); });
    }
    EXPECT_EQ(counter, 100);
    EXPECT_GT(contended, 0);
    EXPECT_EQ(lock, KSPIN_LOCK(0));
}

// Each thread takes its first lock, waits until the other holds its own, then takes the
// other's: the cycle is reported naming both holders, and each side can let go afterwards.
TEST_F(Processors, ALockCycleAcrossProcessorsIsADeadlockThatNamesBothHolders) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    volatile LONG holding = 0;
    std::vector<std::string> reports;
    auto cross = [&](PKSPIN_LOCK first, PKSPIN_LOCK second) {
        sim::ScopedVerifierTrap trap;
        KIRQL old;
        KeAcquireSpinLock(first, &old);
        InterlockedIncrement(const_cast<LONG*>(&holding));
        while (InterlockedCompareExchange(const_cast<LONG*>(&holding), 0, 0) < 2) StallMicroseconds(1);
        try {
            KeAcquireSpinLockAtDpcLevel(second);
            KeReleaseSpinLockFromDpcLevel(second);
        } catch (const sim::VerifierViolation& v) {
            reports.push_back(v.what());
        }
        KeReleaseSpinLock(first, old);
    };
    {
        TestThread one("holder of a", [&] { cross(&a, &b); });
        TestThread two("holder of b", [&] { cross(&b, &a); });
    }
    ASSERT_EQ(reports.size(), 1u) << "the one that closed the cycle is told; the other then gets its lock";
    EXPECT_NE(reports[0].find("SPIN_LOCK_DEADLOCK"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("'holder of a'"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("'holder of b'"), std::string::npos) << reports[0];
}

TEST_F(Processors, ADeadlockFoundWhileMainWaitsIsReportedToMain) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::string rule;
    {
        sim::ScopedVerifierTrap trap;
        TestThread worker("worker", [&] { WaitForever(&never); });
        try {
            WaitForever(&never);
        } catch (const sim::VerifierViolation& v) {
            rule = v.rule;
        }
        KeSetEvent(&never, IO_NO_INCREMENT, FALSE);
    }
    EXPECT_EQ(rule, "DEADLOCK");
}

using ProcessorsDeathTest = ::testing::Test;

TEST(ProcessorsDeathTest, ABusyLoopWithoutStandInCallsIsCaughtByTheWatchdog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("KZ_WATCHDOG_SECONDS", "1", 1);
            sim::Kernel kernel;
            volatile bool forever = true;
            while (forever) {
            }
        },
        "BUSY_LOOP: 'main' on processor [0-9] made no call into the stand-in .*KZ_SCHEDULE_SEED=");
}

TEST(ProcessorsDeathTest, ASpinThatNeverSeesTheClockMoveIsCaughtByTheWatchdog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("KZ_WATCHDOG_SECONDS", "1", 1);
            sim::Kernel kernel;
            volatile bool forever = true;
            while (forever) KeGetCurrentIrql();
        },
        "LIVELOCK: the machine clock has not moved for 1 s while 'main' on processor [0-9] ran.*KZ_SCHEDULE_SEED=");
}

// A deliberately broken double: two threads bump a counter with a plain read and write around
// a preemption point, so some schedules lose an update. The runner finds a failing seed, and
// that seed replays to the very same result.
void RacyCounter() {
    sim::Kernel kernel;
    LONG counter = 0;
    auto bump = [&counter] {
        for (int i = 0; i < 3; ++i) {
            LONG seen = counter;
            KeGetCurrentIrql();  // a preemption point between the read and the write
            counter = seen + 1;
            Sleep(10);
        }
    };
    {
        sim::sched::ScheduleWindow window;
        {
            TestThread a("bumper a", bump), b("bumper b", bump);
        }
        sim::testing::ReportWindowPoints(window.Points());
    }
    EXPECT_EQ(counter, 6) << "final count " << counter << " after " << sim::sched::Points() << " points";
}

// The count a seed gives, run in a fresh process of this program (other addresses).
std::string CountInAFreshProcess(uint64_t seed) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "no program path";
    std::string command = "KZ_SCHEDULE_SEED=" + std::to_string(seed) + " '" + self +
                          "' --gtest_also_run_disabled_tests"
                          " --gtest_filter=ScheduleReplay.DISABLED_RacyCounterOnce 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, pipe)) output += line;
        pclose(pipe);
    }
    size_t at = output.find("final count");
    return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
}

TEST(ScheduleReplay, DISABLED_RacyCounterOnce) { RacyCounter(); }

TEST(ScheduleReplay, AFailingSeedOfABrokenDoubleReplaysToTheSameFailure) {
    // The search runs its own seeds whatever seed a whole run was asked for.
    const char* asked = std::getenv("KZ_SCHEDULE_SEED");
    const std::string kept = asked ? asked : "";
    unsetenv("KZ_SCHEDULE_SEED");
    sim::testing::RaceResult found = sim::testing::RunUnderSeeds("racy counter", RacyCounter, 32);
    ASSERT_TRUE(found.firstFailingSeed) << found.Describe();
    EXPECT_GT(found.windowPoints, 0u);
    const std::string& text = found.firstFailure;
    const size_t at = text.find("final count");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string failure = text.substr(at, text.find('\n', at) - at);
    // The runner with KZ_SCHEDULE_SEED runs that seed alone, to the same count.
    setenv("KZ_SCHEDULE_SEED", std::to_string(*found.firstFailingSeed).c_str(), 1);
    sim::testing::RaceResult replayed = sim::testing::RunUnderSeeds("racy counter", RacyCounter);
    unsetenv("KZ_SCHEDULE_SEED");
    EXPECT_EQ(replayed.seedsRun, 1u);
    ASSERT_EQ(replayed.failures, 1u) << replayed.Describe();
    EXPECT_NE(replayed.firstFailure.find(failure), std::string::npos) << replayed.firstFailure;
    // So does a fresh process of the program.
    EXPECT_EQ(CountInAFreshProcess(*found.firstFailingSeed), failure);
    if (!kept.empty()) setenv("KZ_SCHEDULE_SEED", kept.c_str(), 1);
}

}  // namespace
