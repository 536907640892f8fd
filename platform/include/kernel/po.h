// The power manager: device power requests, passing power IRPs down, and the power states that
// drivers report.
#pragma once

#include <kernel/io_device.h>

// Called when a device power IRP from PoRequestPowerIrp has completed, at the IRQL of its
// completion; the power manager frees the IRP afterwards.
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// DISPATCH_LEVEL or below. Builds a power IRP (SET_POWER, QUERY_POWER or WAIT_WAKE) for the
// top of DeviceObject's stack and sends it; STATUS_PENDING once sent (the callback may have
// run already). *Irp, when given, names the IRP until the callback returns.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                           POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                           PVOID Context, PIRP* Irp);
// Sends a power IRP to the next driver. A power-pageable device is called at PASSIVE_LEVEL: from
// above it, the call is made from a worker and STATUS_PENDING returned.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Each driver calls it once for each power IRP it handles, while it owns the current location.
VOID PoStartNextPowerIrp(PIRP Irp);
// Records the device's or system's power state; returns the state recorded before.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
