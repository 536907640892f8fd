#include "race_runner.h"

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <wdm.h>

#include <dispatcher/scheduler.h>

namespace sim::testing {
namespace {

constexpr const char* kPointsTag = "[race points] ";
constexpr const char* kChildWatchdogSeconds = "30";
constexpr unsigned kChildSeconds = 300;

uint64_t SeedBase(const std::string& name) {
    uint64_t hash = 0x9E3779B97F4A7C15ull;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001B3ull;
    return hash | 1;
}

uint64_t SeedCount(uint64_t fallback) {
    const char* text = std::getenv("KZ_RACE_SEEDS");
    if (!text) return fallback;
    unsigned long long n = std::strtoull(text, nullptr, 10);
    return n ? n : fallback;
}

struct RunOutcome {
    bool failed = false;
    std::string output;
    uint64_t points = 0;
};

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return "did not end within " + std::to_string(kChildSeconds) + " s";
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "exited with " + std::to_string(WEXITSTATUS(status));
    return "";
}

// The child's output: its gtest failures, verifier reports and point counts.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

int FailedParts() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test) return 0;
    const ::testing::TestResult* result = test->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed();
    return failed;
}

RunOutcome RunOne(uint64_t seed, const std::function<void()>& scenario) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {true, "pipe failed", 0};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[1]);
        setenv("KZ_WATCHDOG_SECONDS", kChildWatchdogSeconds, 0);
        alarm(kChildSeconds);  // whatever else happens, a run that never ends fails
        sim::sched::SetDefaultSeed(seed);
        const int failedBefore = FailedParts();
        scenario();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(FailedParts() > failedBefore ? 1 : 0);
    }
    close(pipeFds[1]);
    RunOutcome outcome;
    outcome.output = ReadAll(pipeFds[0]);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::string ended = HowItEnded(status);
    outcome.failed = !ended.empty();
    if (outcome.failed) outcome.output += "(the run " + ended + ")";
    if (size_t at = outcome.output.find(kPointsTag); at != std::string::npos)
        outcome.points = std::strtoull(outcome.output.c_str() + at + std::strlen(kPointsTag), nullptr, 10);
    return outcome;
}

}  // namespace

std::string RaceResult::Describe() const {
    std::string text = name + ": " + std::to_string(failures) + " of " + std::to_string(seedsRun) +
                       " seeds failed, " + std::to_string(windowPoints) + " points in its window";
    if (firstFailingSeed)
        text += "; first failing seed " + std::to_string(*firstFailingSeed) +
                " (replay with KZ_SCHEDULE_SEED=" + std::to_string(*firstFailingSeed) + "):\n" + firstFailure;
    return text;
}

RaceResult RunUnderSeeds(const std::string& name, const std::function<void()>& scenario, uint64_t seeds) {
    RaceResult result;
    result.name = name;
    std::optional<uint64_t> only = sim::sched::SeedFromEnvironment();
    const uint64_t count = only ? 1 : SeedCount(seeds);
    const uint64_t base = SeedBase(name);
    // A replay in this very process, for a debugger: KZ_RACE_NO_FORK=1 with KZ_SCHEDULE_SEED.
    if (only && std::getenv("KZ_RACE_NO_FORK")) {
        sim::sched::SetDefaultSeed(*only);
        const int failedBefore = FailedParts();
        scenario();
        result.seedsRun = 1;
        if (FailedParts() > failedBefore) {
            result.failures = 1;
            result.firstFailingSeed = *only;
            result.firstFailure = "(run in this process; its failures are above)";
        }
        return result;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t seed = only ? *only : base + 2 * i;
        RunOutcome run = RunOne(seed, scenario);
        if (i == 0) result.windowPoints = run.points;
        ++result.seedsRun;
        if (!run.failed) continue;
        ++result.failures;
        if (!result.firstFailingSeed) {
            result.firstFailingSeed = seed;
            result.firstFailure = run.output;
        }
    }
    std::printf("[ RACE     ] %s: %llu of %llu seeds failed, %llu points in its window\n", name.c_str(),
                (unsigned long long)result.failures, (unsigned long long)result.seedsRun,
                (unsigned long long)result.windowPoints);
    return result;
}

void ReportWindowPoints(uint64_t points) {
    std::printf("%s%llu\n", kPointsTag, (unsigned long long)points);
}

void ExpectNoFailingSeed(const std::string& name, const std::function<void()>& scenario, uint64_t seeds) {
    const RaceResult result = RunUnderSeeds(name, scenario, seeds);
    EXPECT_FALSE(result.firstFailingSeed) << result.Describe();
}

void SleepToNextMillisecond() {
    LARGE_INTEGER interval;
    interval.QuadPart = -(sim::sched::kTicksPerMillisecond - sim::sched::Now() % sim::sched::kTicksPerMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

AtNextMillisecond::AtNextMillisecond(std::function<void()> fn)
    : thread_(sim::sched::StartThread("race worker", [fn] {
          SleepToNextMillisecond();
          fn();
      })) {}

void AtNextMillisecond::Join() {
    if (!thread_) return;
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
}

}  // namespace sim::testing
