// Boots and tears down the stand-in kernel core of one machine. At most one lives at a time
// in the operating-system process; the thread that creates it becomes the machine's first
// thread, attached to the system process.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

struct KernelConfig {
    std::string stateFolder;   // where the registry hive is kept; empty: in memory only
    bool wallClock = false;    // the clock follows real time (the command-line machine)
    size_t arenaBytes = sizeof(void*) == 8 ? (size_t(256) << 20) : (size_t(64) << 20);
};

class Kernel {
public:
    explicit Kernel(const KernelConfig& config = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
};

}  // namespace sim
