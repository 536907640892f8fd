// The machine clock as drivers read it. Every reading comes from the one simulated clock, so
// results never depend on how fast the host runs.
#include "dispatcher/dispatcher_internal.h"

namespace {
// The interval between clock interrupts, and the performance counter's frequency.
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms
constexpr LONGLONG kPerformanceFrequency = 10000000;
}  // namespace

using namespace sim::sched;

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Self();
    CurrentTime->QuadPart = BootSystemTime() + Now();
}

ULONGLONG KeQueryInterruptTime(VOID) {
    Self();
    return static_cast<ULONGLONG>(Now());
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    Self();
    TickCount->QuadPart = Now() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement(VOID) {
    Self();
    return kTimeIncrement;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    Self();
    static_assert(kPerformanceFrequency == kTicksPerSecond, "one counter step per clock tick");
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = Now();
    return counter;
}

// The caller keeps the processor: what falls due meanwhile fires at the next scheduling point.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    Self();
    SetNow(Now() + static_cast<LONGLONG>(MicroSeconds) * kTicksPerMicrosecond);
}
