// The simulated machine: the kernel core, its clock and (as they arrive) the devices and
// programs that run on it. The thread that creates the machine is its first thread.
#pragma once

#include <memory>

#include <kernel.h>
#include <wdm.h>

#include "io/io_manager.h"

namespace sim {

// A device plugged into the machine's bus; empty once it is unplugged or removed.
struct PluggedDevice {
    PDEVICE_OBJECT pdo = nullptr;
    explicit operator bool() const { return pdo != nullptr; }
};

class Machine {
public:
    explicit Machine(const KernelConfig& config = {});
    // Removes every device still plugged (orderly where its drivers allow) before the kernel
    // stops.
    ~Machine();

    // Lets the machine run for the given simulated time: frames, timers, DPCs and waiting
    // threads proceed, and the calling thread waits on the machine clock.
    void RunFor(long long milliseconds);
    void RunForTicks(long long ticks100ns);

    // Plug and Play loads the drivers registered for its ids (sim::pnp::RegisterDriver), starts
    // the stack and enumerates its children. Empty when the PDO cannot be created.
    PluggedDevice Plug(const io::DeviceNodeInfo& info);
    // Surprise removal, then removal, of the device and its children.
    void Unplug(PluggedDevice& device);
    // Rebalance: query-stop, stop, start. A refusal leaves the device as it was.
    NTSTATUS StopDevice(const PluggedDevice& device);
    // Orderly removal (query-remove, remove); the record is emptied when it succeeded.
    NTSTATUS RemoveDevice(PluggedDevice& device);
    // S0 -> S3 and back for every started stack.
    NTSTATUS Sleep();
    NTSTATUS Wake();

private:
    std::unique_ptr<Kernel> kernel_;
};

}  // namespace sim
