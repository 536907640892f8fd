#include "machine.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <audio_interface.h>

#include "dispatcher/scheduler.h"
#include "pnp/pnp_manager.h"
#include "verifier.h"

namespace sim {

namespace {

// Which driver module serves which hardware id.
struct DriverModule {
    const wchar_t* hardwareId;
    const wchar_t* service;
    const char* file;
};

constexpr DriverModule kDriverTable[] = {
    {L"USB\\VID_5A4B&PID_0512", L"KZ5DRV", "KZ5DRV.so"},
    {L"QDR\\KZ5WDM_01", L"KZ5WDM", "KZ5WDM.so"},  // the USB driver's child
};

constexpr char kDriverEntrySymbol[] = "DriverEntry";

PDEVICE_OBJECT Plugged(const PluggedDevice& device, const char* routine) {
    if (!device.pdo || !pnp::IsDevice(device.pdo))
        VerifierFail("MACHINE_DEVICE_NOT_PLUGGED", std::string(routine) + " of a device that is not plugged in");
    return device.pdo;
}

}  // namespace

Machine::Machine(const KernelConfig& config) : kernel_(std::make_unique<Kernel>(config)) {}

Machine::~Machine() {
    pnp::RemoveAllDevices();
    kernel_.reset();  // unloads the drivers before their code goes
    for (void* module : modules_) dlclose(module);
}

NTSTATUS Machine::InstallDriverModules() {
    for (const DriverModule& entry : kDriverTable) {
        std::string path = std::string(KZ_MODULE_DIR) + "/" + entry.file;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "machine: driver module %s: %s\n", path.c_str(), dlerror());
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        modules_.push_back(module);
        auto driverEntry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, kDriverEntrySymbol));
        if (!driverEntry) {
            std::fprintf(stderr, "machine: driver module %s has no %s\n", path.c_str(), kDriverEntrySymbol);
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        pnp::RegisterDriver(entry.hardwareId, entry.service, driverEntry);
    }
    return STATUS_SUCCESS;
}

void Machine::RunFor(long long milliseconds) { RunForTicks(milliseconds * 10000); }

void Machine::RunForTicks(long long ticks100ns) { sched::RunUntil(sched::Now() + ticks100ns); }

PluggedDevice Machine::Plug(const io::DeviceNodeInfo& info) { return PluggedDevice{pnp::Plug(info)}; }

PluggedDevice Machine::Plug(device::AudioInterface& usb) {
    if (!usb.Pdo()) return {};
    if (usb.Bus().Removed())
        VerifierFail("MACHINE_INTERFACE_UNPLUGGED", "Plug of an interface that was unplugged: plug a new one");
    pnp::PlugPdo(usb.Pdo());
    return PluggedDevice{usb.Pdo()};
}

void Machine::Unplug(PluggedDevice& device) {
    pnp::Unplug(Plugged(device, "Unplug"));
    device.pdo = nullptr;
}

void Machine::Unplug(device::AudioInterface& usb) {
    PDEVICE_OBJECT pdo = Plugged(PluggedDevice{usb.Pdo()}, "Unplug");
    usb.Bus().SurpriseRemove();
    pnp::Unplug(pdo);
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
