// The FDO's power handling: one table-driven machine per set or query power IRP. The FDO owns
// the device's power policy, so each system IRP (S-IRP) makes it request the matching device
// IRP (D-IRP) for its own stack; every power IRP also goes to the USB stack below.
#pragma once

#include <wdm.h>

#include "device_extension.h"

constexpr ULONG PowerContextTag = '3xvQ';  // shown as "Qvx3"

// Where the machine stands with its IRP. The numbers are the machine's table rows.
namespace PowerMachineState {
constexpr LONG New = 0;
constexpr LONG SystemUpPassedDown = 1;        // the S-IRP goes down before the D-IRP
constexpr LONG SystemUpDeviceRequested = 2;   // S-IRP held, D0 requested
constexpr LONG SystemDownDeviceRequested = 3; // D-IRP first, then the S-IRP goes down
constexpr LONG SystemDownPassedDown = 4;
constexpr LONG DeviceUpPassedDown = 5;
constexpr LONG DeviceDownPassedDown = 6;
constexpr LONG DeviceQueryUpPassedDown = 9;   // a query for more power
constexpr LONG DeviceQueryDownPassedDown = 10; // a query for less or equal power
constexpr LONG DeviceIrp = 11;
constexpr LONG Finished = 12;
constexpr LONG Count = 13;
}  // namespace PowerMachineState

// What drives the machine.
namespace PowerEvent {
constexpr ULONG NewIrp = 0;
constexpr ULONG IrpCompleted = 1;        // the IRP came back from below
constexpr ULONG DeviceIrpCompleted = 2;  // the D-IRP the machine requested completed
constexpr ULONG Count = 3;
}  // namespace PowerEvent

// One per set or query power IRP of the FDO, from NewIrp until the IRP is finished; nonpaged,
// zeroed. Once the IRP or a D-IRP is handed to someone else, only that IRP's own completion
// path touches the context, which may free it.
struct PowerContext {
    FdoExtension* Fdo;
    PIRP Irp;
    LONG State;               // PowerMachineState
    NTSTATUS Status;          // of the last completion
    ULONG DeviceState;        // the D-state to request
    ULONG SavedDeviceState;   // the FDO's D-state before a device power-up
    UCHAR DeviceMinor;        // IRP_MN_SET_POWER or IRP_MN_QUERY_POWER for the D-IRP
    BOOLEAN HoldsRemoveLock;  // the machine's own acquisition, released when the IRP finishes
};

NTSTATUS PowerStateMachine(PowerContext* context, ULONG event);
// The completion routine of the IRP that the machine passed down.
NTSTATUS PowerIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// The callback of the D-IRP that the machine requested.
VOID DeviceIrpCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                         PVOID Context, PIO_STATUS_BLOCK IoStatus);
