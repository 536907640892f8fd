// The machine's processors for the rest of the stand-in: machine threads, the clock and the
// events scheduled on it. The machine has 1 to 4 processors; each runs one thing at a time (a
// machine thread at its IRQL, or a DPC at DISPATCH_LEVEL), and at the preemption points of
// the stand-in a seeded schedule may hand the host over to another processor. Only one host
// thread executes at a time, so a run is reproducible from its seed. When nothing can run,
// the clock jumps to the earliest deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <ntdef.h>
#include <kernel/ke.h>

namespace sim::sched {

// Clock units: 100 ns ticks.
constexpr LONGLONG kTicksPerMicrosecond = 10;
constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 10000000;

constexpr ULONG kMaxProcessors = 4;

struct ScheduleConfig {
    ULONG processors = 2;
    // Empty: the default seed (KZ_SCHEDULE_SEED when set, else the running test's own seed).
    std::optional<uint64_t> seed;
};

// Registers the calling thread as the machine thread "main" on processor 0. With `wallClock`
// the idle step sleeps real time until the next deadline instead of jumping to it.
void Start(bool wallClock, const ScheduleConfig& schedule = {});
// Every other machine thread must have ended; unregisters main.
void Stop();

bool IsMachineThread();
// The IRQL of the calling context, read without a preemption point (the stand-in's own checks).
KIRQL CurrentIrql();
// The machine clock in ticks since boot. Readable from any host thread.
LONGLONG Now();

// The seed in force, the processor count and the preemption points passed since boot.
uint64_t Seed();
ULONG ProcessorCount();
uint64_t Points();
// "schedule seed N (replay with KZ_SCHEDULE_SEED=N), processor P, context 'name'": for reports.
std::string ScheduleDescription();

// The seed of a machine whose configuration names none: KZ_SCHEDULE_SEED when it is set, else
// the one set here (the test programs set each test's own), else a fixed seed.
void SetDefaultSeed(uint64_t seed);
uint64_t DefaultSeed();
// KZ_SCHEDULE_SEED, when it is set to a number.
std::optional<uint64_t> SeedFromEnvironment();

// Marks the stretch where a race is expected: while one lives, the schedule changes the
// running processor far more often, so that its few points decide the interleaving.
class ScheduleWindow {
public:
    ScheduleWindow();
    ~ScheduleWindow();
    ScheduleWindow(const ScheduleWindow&) = delete;
    ScheduleWindow& operator=(const ScheduleWindow&) = delete;
    // Points passed inside the window so far.
    uint64_t Points() const;

private:
    uint64_t begin_;
};

// Runs `fn` at DISPATCH_LEVEL in DPC context once the clock reaches `dueTicks`, on a
// processor the schedule chooses: on one processor in order of due time, then of scheduling,
// and before threads whose waits end at the same tick resume. Returns an id for
// CancelScheduled (never 0).
uint64_t ScheduleAt(LONGLONG dueTicks, std::function<void()> fn);
// True if the event had not started and is now cancelled.
bool CancelScheduled(uint64_t id);
// The same on a given processor (the stand-in's tests).
uint64_t ScheduleAtOn(ULONG processor, LONGLONG dueTicks, std::function<void()> fn);

// Lets the machine run until the clock reaches `dueTicks` and everything that falls due up to
// then (events, timers, DPCs) has run; the calling thread waits meanwhile.
void RunUntil(LONGLONG dueTicks);

// The calling thread's current process (the one it is attached to, if any).
PEPROCESS CurrentProcess();
void SetCurrentProcess(PEPROCESS process);
std::string CurrentThreadName();

// Starts a machine thread (made ready, run in FIFO order) that runs `fn` at PASSIVE_LEVEL in
// `process` (null: the system process). Returns the thread object with a reference for the
// caller, who can wait on it and must dereference it.
PKTHREAD StartThread(const std::string& name, std::function<void()> fn,
                     PEPROCESS process = nullptr);
// The next `count` PsCreateSystemThread calls fail with STATUS_INSUFFICIENT_RESOURCES.
void FailNextThreadCreations(ULONG count);

// For the pool: memory about to be freed must not hold a set timer, a queued DPC or an object
// a thread waits on; the lock-order table forgets the spin locks that lived there.
void OnPoolFree(const void* base, SIZE_T bytes);

// A preemption point of a stand-in routine that takes or releases a lock of its own, or hands
// work to another context (the USB stack, the port class, kernel32).
void PreemptionPoint();

}  // namespace sim::sched
