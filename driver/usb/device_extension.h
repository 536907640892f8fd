// The device extensions of the driver's two kinds of device object: the FDO on the USB
// device's PDO, and the child PDO on which the WDM driver loads. Both start with `IsPdo`, the
// word the shared dispatch routines branch on.
#pragma once

#include <wdm.h>

#include <common/audio_bus.h>
#include <common/bus_context.h>

#include "remove_lock.h"

struct AudioDevice;

// PnpState values.
namespace PnpState {
constexpr ULONG Stopped = 0;
constexpr ULONG Started = 1;
constexpr ULONG StopPending = 2;
constexpr ULONG RemovePending = 3;
constexpr ULONG SurpriseRemoved = 4;
constexpr ULONG Removed = 5;
}  // namespace PnpState

constexpr ULONG MaxChildPdos = 16;
constexpr ULONG ChildInstance = 1;  // the one child's instance number

struct FdoExtension {
    ULONG IsPdo;  // 0
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT Pdo;
    PDRIVER_OBJECT DriverObject;
    DriverRemoveLock RemoveLock;
    ULONG PnpState;
    ULONG PreviousPnpState;  // the state before a query-remove
    ULONG DevicePowerState;  // DEVICE_POWER_STATE value, D0 after add-device
    ULONG SystemPowerState;  // SYSTEM_POWER_STATE value, S0 after add-device
    DEVICE_CAPABILITIES Capabilities;  // as the lower stack answered the last query
    PDEVICE_OBJECT ChildPdos[MaxChildPdos];
    ULONG ChildCount;
    volatile LONG BusInterfaceUsers;
    UNICODE_STRING InterfaceLinkName;
    BOOLEAN InterfaceEnabled;
    struct AudioDevice* AudioDevice;  // null while stopped
    // The bus interface's DispatchContext, and the rundown that guards the device it names:
    // bus calls and control requests acquire it without blocking, and the release of the
    // device waits for them before destroying anything.
    AudioBusContext BusContext;
    EX_RUNDOWN_REF DeviceRundown;
};

struct PdoExtension {
    ULONG IsPdo;  // 1
    ULONG Instance;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT ParentFdo;
    // 1 while the child's user holds the AudioBusInterface it queried: the child keeps at most
    // one reference for it, given back at the child's stop, surprise removal or removal.
    volatile LONG HoldsBusInterface;
    // 1 once the Plug and Play manager removed the child while the parent still listed it;
    // a later start of the parent that replaces it deletes it then (nothing else would).
    ULONG RemovedWhileListed;
};

inline FdoExtension* FdoExtensionOf(PDEVICE_OBJECT fdo) {
    return static_cast<FdoExtension*>(fdo->DeviceExtension);
}
inline PdoExtension* PdoExtensionOf(PDEVICE_OBJECT child) {
    return static_cast<PdoExtension*>(child->DeviceExtension);
}
inline BOOLEAN IsChildDevice(PDEVICE_OBJECT device) {
    return *static_cast<const ULONG*>(device->DeviceExtension) != 0;
}

// ---- Driver entry and the FDO's Plug and Play (driver_entry.cpp, fdo_pnp.cpp) ----
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS UsbAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PassDownIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MJ_DEVICE_CONTROL (device_control.cpp): the child's go to PdoDispatchOther; the FDO's
// are handled under the remove lock.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Sends the IRP down with the current stack location copied and waits for the lower driver's
// completion; the caller completes the IRP. PASSIVE_LEVEL.
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS FdoDispatchPnp(PDEVICE_OBJECT Fdo, PIRP Irp);
// The common stop of stop, surprise removal and removal: the device object is released (after
// every holder of its rundown left) and the interface disabled.
VOID FdoReleaseDevice(PDEVICE_OBJECT Fdo);

// ---- The device object the FDO serves, through its rundown (device_rundown.cpp) ----
// Add-device: no device yet.
VOID InitializeDeviceRundown(FdoExtension* fdo);
// Start: `device` serves from now on.
VOID PublishAudioDevice(FdoExtension* fdo, AudioDevice* device);
// Any IRQL up to DISPATCH_LEVEL, never blocks: the current device, held until
// ReleaseAudioDevice, or null when there is none or its release began.
AudioDevice* AcquireAudioDevice(FdoExtension* fdo);
VOID ReleaseAudioDevice(FdoExtension* fdo);
// PASSIVE_LEVEL. Stops new acquisitions, waits for every holder to release, and returns the
// device (null if none), which no one uses any more; later acquisitions answer null until the
// next PublishAudioDevice.
AudioDevice* RetractAudioDevice(FdoExtension* fdo);

// ---- The child device (child_pdo.cpp) ----
NTSTATUS CreateChildPdo(FdoExtension* parent, ULONG instance, PDEVICE_OBJECT* child);
NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT Child, PIRP Irp);
// The child completes the requests it has no use for itself: device control with
// STATUS_INVALID_DEVICE_REQUEST, cleanup with success, system control with its status as it
// came.
NTSTATUS PdoDispatchOther(PDEVICE_OBJECT Child, PIRP Irp);

// ---- Power (power.cpp) ----
NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FdoDispatchPower(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PdoDispatchPower(PDEVICE_OBJECT Child, PIRP Irp);

// ---- Bus dispatch (bus_dispatch.cpp) ----
// The bus interface's Dispatch: DispatchContext is the FDO's AudioBusContext.
VOID NTAPI AudioBusDispatch(PVOID DispatchContext, ULONG Code, BusParams* Params);
