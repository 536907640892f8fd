#include "machine.h"

#include "pnp/pnp_manager.h"
#include "verifier.h"

namespace sim {

namespace {

PDEVICE_OBJECT Plugged(const PluggedDevice& device, const char* routine) {
    if (!device.pdo || !pnp::IsDevice(device.pdo))
        VerifierFail("MACHINE_DEVICE_NOT_PLUGGED", std::string(routine) + " of a device that is not plugged in");
    return device.pdo;
}

}  // namespace

Machine::Machine(const KernelConfig& config) : kernel_(std::make_unique<Kernel>(config)) {}

Machine::~Machine() { pnp::RemoveAllDevices(); }

void Machine::RunFor(long long milliseconds) { RunForTicks(milliseconds * 10000); }

void Machine::RunForTicks(long long ticks100ns) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

PluggedDevice Machine::Plug(const io::DeviceNodeInfo& info) { return PluggedDevice{pnp::Plug(info)}; }

void Machine::Unplug(PluggedDevice& device) {
    pnp::Unplug(Plugged(device, "Unplug"));
    device.pdo = nullptr;
}

NTSTATUS Machine::StopDevice(const PluggedDevice& device) { return pnp::StopDevice(Plugged(device, "StopDevice")); }

NTSTATUS Machine::RemoveDevice(PluggedDevice& device) {
    NTSTATUS status = pnp::RemoveDevice(Plugged(device, "RemoveDevice"));
    if (NT_SUCCESS(status)) device.pdo = nullptr;
    return status;
}

NTSTATUS Machine::Sleep() { return pnp::SleepSystem(); }

NTSTATUS Machine::Wake() { return pnp::WakeSystem(); }

}  // namespace sim
