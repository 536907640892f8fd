// The simulated machine: the kernel core, its clock and (as they arrive) the devices and
// programs that run on it. The thread that creates the machine is its first thread.
#pragma once

#include <memory>

#include <kernel.h>

namespace sim {

class Machine {
public:
    explicit Machine(const KernelConfig& config = {});
    ~Machine();

    // Lets the machine run for the given simulated time: frames, timers, DPCs and waiting
    // threads proceed, and the calling thread waits on the machine clock.
    void RunFor(long long milliseconds);
    void RunForTicks(long long ticks100ns);

private:
    std::unique_ptr<Kernel> kernel_;
};

}  // namespace sim
