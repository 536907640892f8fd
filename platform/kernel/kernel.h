// Boots and tears down the stand-in kernel core of one machine. At most one lives at a time
// in the operating-system process; the thread that creates it becomes the machine's first
// thread, attached to the system process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct KernelConfig {
    std::string stateFolder;   // where the registry hive is kept; empty: in memory only
    bool wallClock = false;    // the clock follows real time (the command-line machine)
    size_t arenaBytes = sizeof(void*) == 8 ? (size_t(256) << 20) : (size_t(64) << 20);
    unsigned processors = 2;   // 1 to 4
    // The schedule's seed; empty: KZ_SCHEDULE_SEED, else the running test's own seed. With one
    // processor, seed 0 is the plain FIFO schedule the dispatcher's ordering tests use.
    std::optional<uint64_t> seed;
};

class Kernel {
public:
    explicit Kernel(const KernelConfig& config = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
};

}  // namespace sim
