// Runs a race scenario under a list of schedule seeds, each run in a child process of its own
// (a run that corrupts memory, trips the verifier or hangs fails alone), and reports the first
// seed that fails. The scenario boots its machine with the default configuration, which takes
// the seed the runner sets; KZ_SCHEDULE_SEED runs that one seed only (with KZ_RACE_NO_FORK=1
// in the test's own process, for a debugger), KZ_RACE_SEEDS sets how many seeds a scenario runs
// (CI runs the default).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim::testing {

struct RaceResult {
    std::string name;
    uint64_t seedsRun = 0;
    uint64_t failures = 0;
    std::optional<uint64_t> firstFailingSeed;
    std::string firstFailure;  // what the failing run printed, or how it ended
    uint64_t windowPoints = 0;  // preemption points inside the scenario's window, first run
    // One line for the test output: seeds, failures, points, and how to replay the first one.
    std::string Describe() const;
};

constexpr uint64_t kDefaultRaceSeeds = 48;

// `scenario` runs in the child with gtest's assertions; a run fails when one of them failed,
// or when it ended by a signal or an exit code other than 0.
RaceResult RunUnderSeeds(const std::string& name, const std::function<void()>& scenario,
                         uint64_t seeds = kDefaultRaceSeeds);

// Called by a scenario when its race window closes: the points it held (the runner reports
// the first run's).
void ReportWindowPoints(uint64_t points);

// The test of a scenario: no seed of the list may fail; the first failing one is named.
void ExpectNoFailingSeed(const std::string& name, const std::function<void()>& scenario,
                         uint64_t seeds = kDefaultRaceSeeds);

// Sleeps to the next millisecond boundary of the machine clock, where the frame events of the
// USB pipes fall due: what the caller does next competes with the completions there.
void SleepToNextMillisecond();

// A machine thread that runs `fn` at the next millisecond boundary: two started at the same
// tick run their calls at the same tick on two processors. The destructor joins it.
class AtNextMillisecond {
public:
    explicit AtNextMillisecond(std::function<void()> fn);
    ~AtNextMillisecond() { Join(); }
    AtNextMillisecond(const AtNextMillisecond&) = delete;
    AtNextMillisecond& operator=(const AtNextMillisecond&) = delete;
    void Join();

private:
    void* thread_;  // the thread object, referenced until joined
};

}  // namespace sim::testing
