// Test drivers for the USB driver's device tree, each a driver of the machine's driver table.
#pragma once

#include <functional>
#include <set>

#include <wdm.h>

#include <common/audio_bus.h>

namespace test_drivers {

// A stand-in for the WDM driver on the USB driver's child: at every start it asks its PDO for
// the AudioBusInterface (version 1, the record's size) and keeps the answer; it never calls
// the reference routines, as the WDM driver does not.
struct ChildClientState {
    bool QueryAtStart = true;
    ULONG Starts = 0;
    NTSTATUS LastQueryStatus = STATUS_NOT_SUPPORTED;
    AudioBusInterface Interface{};
    PDEVICE_OBJECT Device = nullptr;  // its device object on the child, null when none
};
ChildClientState& ChildClient();
NTSTATUS ChildClientEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// A lower filter between the USB device's PDO and the FDO: passes everything down, except
// that it fails the start with FailStartWith when that is a failure and refuses the Plug and
// Play minor codes in Refused (STATUS_UNSUCCESSFUL). OnPnp sees every Plug and Play request
// first, once the FDO above has handled it on its way down.
struct StartFilterState {
    NTSTATUS FailStartWith = STATUS_SUCCESS;
    std::set<UCHAR> Refused;
    std::function<void(PDEVICE_OBJECT filter, UCHAR minor)> OnPnp;
    ULONG Starts = 0;
};
StartFilterState& StartFilter();
NTSTATUS StartFilterEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace test_drivers
