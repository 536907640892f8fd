// The whole driver on the machine: KZ5DRV registered for the simulated interface's hardware id
// (its statically linked DriverEntry, so that tests reach its records), a lower filter under
// its FDO, a stand-in for the WDM driver on its child, and the interface plugged in. What each
// of them saw is recorded in the order it happened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include <audio_interface.h>
#include <common/device_request.h>
#include <machine/machine.h>
#include <test_drivers.h>

#include "device_extension.h"
#include "io/io_manager.h"
#include "memory/pool.h"
#include "pnp/pnp_manager.h"

namespace driver_test {

inline const std::wstring kUsbHardwareId = L"USB\\VID_5A4B&PID_0512";
inline const std::wstring kChildHardwareId = L"QDR\\KZ5WDM_01";
inline const std::wstring kDriverName = L"KZ5DRV";
inline const std::wstring kChildDriverName = L"KZ5WDM";
inline const std::wstring kFilterName = L"LowerFilter";

// Every pool tag of the USB driver.
inline const char* const kDriverTags[] = {"Qvx2", "Qvx3", "Qvx5", "Qvx6", "Qvx9", "Qv11", "Qv22"};

inline SIZE_T DriverAllocations() {
    SIZE_T live = 0;
    for (const char* tag : kDriverTags) live += sim::pool::Counts(tag).allocations;
    return live;
}

// The driver's device objects that still exist (listed by its driver object).
inline ULONG DeviceObjectsOf(PDRIVER_OBJECT driver) {
    ULONG count = 0;
    for (PDEVICE_OBJECT d = driver ? driver->DeviceObject : nullptr; d; d = d->NextDevice) ++count;
    return count;
}

// What the FDO looked like when something happened to it.
struct Moment {
    std::string what;  // "lower start", "interface on", "interface off", "lower surprise-removal", ...
    ULONG pnpState;
    bool hasDevice;
    bool hasChild;
    std::wstring link;  // for the interface changes
    bool operator==(const Moment&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Moment& m) {
    return out << m.what << " state " << m.pnpState << (m.hasDevice ? " device" : "") << (m.hasChild ? " child" : "");
}

class DriverOnMachine : public ::testing::Test {
protected:
    DriverOnMachine() {
        test_drivers::ChildClient() = {};
        test_drivers::StartFilter() = {};
        test_drivers::StartFilter().OnPnp = [this](PDEVICE_OBJECT filter, UCHAR minor) { OnFilterPnp(filter, minor); };
        sim::pnp::RegisterDriver(kUsbHardwareId, kFilterName, test_drivers::StartFilterEntry,
                                 sim::pnp::DriverRole::LowerFilter);
        sim::pnp::RegisterDriver(kUsbHardwareId, kDriverName, DriverEntry);
        sim::pnp::RegisterDriver(kChildHardwareId, kChildDriverName, test_drivers::ChildClientEntry);
        sim::io::ObserveInterfaceChanges([this](const sim::io::InterfaceInfo& changed, bool enabled) {
            Note(enabled ? "interface on" : "interface off", FdoAbove(changed.pdo), changed.symbolicLink);
        });
        PlugNew();
    }
    ~DriverOnMachine() override {
        sim::io::ObserveInterfaceChanges(nullptr);
        test_drivers::StartFilter().OnPnp = nullptr;
        usb.reset();  // unplugged, if still plugged, while the machine runs
    }

    // A new interface on the bus, enumerated by Plug and Play.
    void PlugNew(const sim::device::AudioInterfaceKnobs& knobs = {}) {
        usb.reset();  // the same instance cannot be on the bus twice
        usb = std::make_unique<sim::device::AudioInterface>(knobs);
        ASSERT_NE(usb->Pdo(), nullptr);
        machine.Plug(*usb);
    }
    void Unplug() { machine.Unplug(*usb); }
    NTSTATUS Stop() { return machine.StopDevice(sim::PluggedDevice{usb->Pdo()}); }
    NTSTATUS Remove() {
        sim::PluggedDevice device{usb->Pdo()};
        return machine.RemoveDevice(device);
    }
    bool Plugged() { return sim::pnp::IsDevice(usb->Pdo()); }

    PDRIVER_OBJECT Driver() { return sim::pnp::LoadedDriver(kDriverName); }
    // The driver's FDO on the interface's stack, null when there is none.
    PDEVICE_OBJECT Fdo() { return FdoAbove(usb->Pdo()); }
    FdoExtension* Ext() {
        PDEVICE_OBJECT fdo = Fdo();
        EXPECT_NE(fdo, nullptr);
        return fdo ? FdoExtensionOf(fdo) : nullptr;
    }
    // The child that Plug and Play knows, null when it knows none.
    PDEVICE_OBJECT Child() {
        if (!Plugged()) return nullptr;
        auto children = sim::pnp::ChildrenOf(usb->Pdo());
        return children.empty() ? nullptr : children.front();
    }
    std::vector<sim::io::InterfaceInfo> Interfaces() { return sim::io::EnabledInterfaces(DeviceInterfaceGuid); }

    // The moments since the last call.
    std::vector<Moment> TakeMoments() {
        std::vector<Moment> taken;
        taken.swap(moments);
        return taken;
    }

    sim::Machine machine;
    std::unique_ptr<sim::device::AudioInterface> usb;
    std::vector<Moment> moments;
    // Runs when the lower filter sees a Plug and Play request (after the FDO handled it).
    std::function<void(UCHAR minor)> onLowerPnp;

private:
    PDEVICE_OBJECT FdoAbove(PDEVICE_OBJECT pdo) {
        PDRIVER_OBJECT driver = Driver();
        for (PDEVICE_OBJECT d = pdo ? pdo->AttachedDevice : nullptr; d && driver; d = d->AttachedDevice)
            if (d->DriverObject == driver) return d;
        return nullptr;
    }
    void Note(const std::string& what, PDEVICE_OBJECT fdo, const std::wstring& link = {}) {
        if (!fdo) return;
        const FdoExtension* ext = FdoExtensionOf(fdo);
        moments.push_back({what, ext->PnpState, ext->AudioDevice != nullptr, ext->ChildPdos[0] != nullptr, link});
    }
    void OnFilterPnp(PDEVICE_OBJECT filter, UCHAR minor) {
        if (minor == IRP_MN_START_DEVICE) Note("lower start", filter->AttachedDevice);
        if (minor == IRP_MN_SURPRISE_REMOVAL) Note("lower surprise-removal", filter->AttachedDevice);
        if (minor == IRP_MN_REMOVE_DEVICE) Note("lower remove", filter->AttachedDevice);
        if (onLowerPnp) onLowerPnp(minor);
    }
};

}  // namespace driver_test
