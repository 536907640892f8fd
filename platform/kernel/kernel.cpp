#include "kernel.h"

#include "debug_log.h"
#include "io_manager.h"
#include "object_manager.h"
#include "pool.h"
#include "registry.h"
#include "scheduler.h"

namespace sim {

Kernel::Kernel(const KernelConfig& config) {
    dbg::Clear();
    pool::Start(config.arenaBytes);
    sched::Start(config.wallClock);
    ob::Start();
    io::Start();
    reg::Start(config.stateFolder);
}

Kernel::~Kernel() {
    reg::Stop();
    io::Stop();
    ob::Stop();
    sched::Stop();
    pool::Stop();
}

}  // namespace sim
