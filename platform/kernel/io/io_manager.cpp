// The I/O manager's start and stop.
#include "io/io_manager.h"

#include "io/io_internal.h"

namespace sim::io {

void Start() {
    detail::StartDevices();
    detail::StartDrivers();
    detail::StartIrps();
}

void Stop() {
    // Stacks first (the machine's PDOs), then the drivers, then what nobody gave back.
    detail::StopDeviceNodes();
    detail::StopDrivers();
    detail::StopInterfaces();
    detail::StopRemoveLocks();
    detail::CheckIrpsAtStop();
}

}  // namespace sim::io
