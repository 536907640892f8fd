#include "kernel.h"

#include "debug_log.h"
#include "io/io_manager.h"
#include "objects/object_manager.h"
#include "memory/pool.h"
#include "registry/registry.h"
#include "dispatcher/scheduler.h"

namespace sim {

Kernel::Kernel(const KernelConfig& config) {
    dbg::Clear();
    pool::Start(config.arenaBytes);
    sched::Start(config.wallClock, sched::ScheduleConfig{config.processors, config.seed});
    ob::Start();
    // The registry outlives the I/O manager: removals at shutdown still store settings.
    reg::Start(config.stateFolder);
    io::Start();
}

Kernel::~Kernel() {
    io::Stop();
    reg::Stop();
    ob::Stop();
    sched::Stop();
    pool::Stop();
}

}  // namespace sim
