// The I/O manager's start and stop.
#include "io/io_manager.h"

#include "io/io_internal.h"
#include "pnp/pnp_manager.h"

namespace sim::io {

void Start() {
    detail::StartDevices();
    detail::StartDrivers();
    detail::StartIrps();
    detail::StartFiles();
    pnp::Start();
}

void Stop() {
    // Plugged devices are removed as at an unplug; then the stacks left (the machine's PDOs),
    // the drivers, and what nobody gave back.
    pnp::Stop();
    detail::StopDeviceNodes();
    detail::StopDrivers();
    detail::StopInterfaces();
    detail::StopRemoveLocks();
    detail::CheckIrpsAtStop();
}

}  // namespace sim::io
