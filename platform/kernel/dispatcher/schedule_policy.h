// The seeded schedule of the machine's processors, in the manner of PCT (probabilistic
// concurrency testing): each processor has a priority, the highest-priority processor that can
// run does, and at a few points chosen at random depths the running processor drops to the
// lowest priority. Seed 0 is the plain FIFO schedule: nothing switches at a preemption point.
#pragma once

#include <cstdint>

#include <ntdef.h>

namespace sim::sched::policy {

void Start(ULONG processors, uint64_t seed);
uint64_t Seed();
ULONG Processors();
// False for seed 0: processors change only where the running one cannot go on.
bool Switches();
// The processor that a clock event falling due is delivered on.
ULONG ProcessorForEvent();
// The processor's priority at boot (distinct for each processor).
int InitialPriority(ULONG processor);
// Preemption points until the next priority change; `inWindow`: inside a marked race window,
// where changes come much more often.
uint64_t NextChangeDistance(bool inWindow);

// A processor that has run this many points in a row while another could run gives way:
// a busy wait on another processor's progress always ends.
constexpr uint64_t kFairnessPoints = 2000;

}  // namespace sim::sched::policy
