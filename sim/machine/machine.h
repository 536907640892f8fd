// The simulated machine: the kernel core, its clock and (as they arrive) the devices and
// programs that run on it. The thread that creates the machine is its first thread.
#pragma once

#include <memory>
#include <vector>

#include <kernel.h>
#include <wdm.h>

#include "io/io_manager.h"

namespace sim::device {
class AudioInterface;
}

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
    // threads proceed, and the calling thread waits on the machine clock until it has come and
    // everything that fell due up to then has run (on whichever processor).
    void RunFor(long long milliseconds);
    void RunForTicks(long long ticks100ns);
    // Lets what runs on the other processors, or falls due now, finish without moving the
    // clock: a check right after an operation whose completion woke the caller sees the
    // completing side done as well.
    void Settle() { RunForTicks(0); }

    // The product's drivers from the machine's driver table: each module is loaded with its
    // symbols kept to itself and its DriverEntry registered for the hardware id it serves. The
    // modules stay loaded until the machine is gone. STATUS_OBJECT_NAME_NOT_FOUND when a module
    // or its entry is missing (the reason goes to standard error).
    NTSTATUS InstallDriverModules();

    // Plug and Play loads the drivers registered for its ids (sim::pnp::RegisterDriver), starts
    // the stack and enumerates its children. Empty when the PDO cannot be created.
    PluggedDevice Plug(const io::DeviceNodeInfo& info);
    // The simulated interface's PDO, which its host controller made and keeps, enumerated the
    // same way. An interface that was unplugged stays off the bus: plug a new one.
    PluggedDevice Plug(device::AudioInterface& usb);
    // Surprise removal, then removal, of the device and its children.
    void Unplug(PluggedDevice& device);
    // The interface leaves the bus (its transfers fail as the device is gone), then Plug and
    // Play surprise-removes and removes its stack; the PDO stays with its host controller.
    void Unplug(device::AudioInterface& usb);
    // Rebalance: query-stop, stop, start. A refusal leaves the device as it was.
    NTSTATUS StopDevice(const PluggedDevice& device);
    // Orderly removal (query-remove, remove); the record is emptied when it succeeded.
    NTSTATUS RemoveDevice(PluggedDevice& device);
    // S0 -> S3 and back for every started stack.
    NTSTATUS Sleep();
    NTSTATUS Wake();

private:
    std::unique_ptr<Kernel> kernel_;
    std::vector<void*> modules_;  // loaded driver modules, closed after the kernel stopped
};

}  // namespace sim
