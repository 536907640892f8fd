// The machine's processor for the rest of the stand-in: machine threads, the clock and the
// events scheduled on it. One machine thread runs at a time and gives the processor up only
// when it blocks; when every machine thread waits, the clock jumps to the earliest deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <ntdef.h>
#include <kernel/ke.h>

namespace sim::sched {

// Clock units: 100 ns ticks.
constexpr LONGLONG kTicksPerMicrosecond = 10;
constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 10000000;

// Registers the calling thread as the machine thread "main". With `wallClock` the idle step
// sleeps real time until the next deadline instead of jumping to it.
void Start(bool wallClock);
// Every other machine thread must have ended; unregisters main.
void Stop();

bool IsMachineThread();
// The machine clock in ticks since boot. Readable from any host thread.
LONGLONG Now();

// Runs `fn` at DISPATCH_LEVEL in DPC context once the clock reaches `dueTicks`: in order of
// due time, then of scheduling, and before threads whose waits end at the same tick resume.
// Returns an id for CancelScheduled (never 0).
uint64_t ScheduleAt(LONGLONG dueTicks, std::function<void()> fn);
// True if the event was still pending and is now cancelled.
bool CancelScheduled(uint64_t id);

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

}  // namespace sim::sched
