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

// A busy wait: the clock moves on by the interval, and what falls due meanwhile runs, on the
// other processors and, where the IRQL allows, on this one.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    Thread* self = Self();
    Point();
    Stall(self, static_cast<LONGLONG>(MicroSeconds) * kTicksPerMicrosecond);
}
