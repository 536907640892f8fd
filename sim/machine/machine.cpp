#include "machine.h"

#include <wdm.h>

namespace sim {

Machine::Machine(const KernelConfig& config) : kernel_(std::make_unique<Kernel>(config)) {}

Machine::~Machine() = default;

void Machine::RunFor(long long milliseconds) { RunForTicks(milliseconds * 10000); }

void Machine::RunForTicks(long long ticks100ns) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace sim
