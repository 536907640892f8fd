// Filters the machine tests put around the adapter on the USB driver's child: an upper one
// that records how each start completed, and a lower one that can refuse the bus interface
// query the way a child that does not serve it would.
#pragma once

#include <wdm.h>

#include <common/device_request.h>

namespace wdm_test {

struct FilterState {
    ULONG Starts = 0;
    NTSTATUS LastStartStatus = STATUS_PENDING;  // as the start completed above the adapter
    NTSTATUS RefuseBusInterfaceWith = STATUS_SUCCESS;  // a failure: the lower filter answers it
    ULONG BusInterfaceQueries = 0;
};
inline FilterState g_filters;

namespace detail {

struct Extension {
    PDEVICE_OBJECT Lower;
    bool Upper;
};
inline Extension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ExtensionOf(device)->Lower, irp);
}

inline NTSTATUS StartCompleted(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    g_filters.LastStartStatus = irp->IoStatus.Status;
    return STATUS_CONTINUE_COMPLETION;
}

inline bool IsBusInterfaceQuery(PIO_STACK_LOCATION stack) {
    return stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
           *stack->Parameters.QueryInterface.InterfaceType == DeviceInterfaceGuid;
}

inline NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* ext = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (ext->Upper && stack->MinorFunction == IRP_MN_START_DEVICE) {
        ++g_filters.Starts;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, StartCompleted, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(ext->Lower, irp);
    }
    if (!ext->Upper && IsBusInterfaceQuery(stack)) {
        ++g_filters.BusInterfaceQueries;
        if (!NT_SUCCESS(g_filters.RefuseBusInterfaceWith)) {
            irp->IoStatus.Status = g_filters.RefuseBusInterfaceWith;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return g_filters.RefuseBusInterfaceWith;
        }
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = ext->Lower;
        NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    return PassDown(device, irp);
}

inline NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP) return Pnp(device, irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ExtensionOf(device)->Lower, irp);
    }
    return PassDown(device, irp);
}

inline NTSTATUS Attach(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, bool upper) {
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    ExtensionOf(device)->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    ExtensionOf(device)->Upper = upper;
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline NTSTATUS AddUpper(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return Attach(driver, pdo, true); }
inline NTSTATUS AddLower(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return Attach(driver, pdo, false); }

inline NTSTATUS Entry(PDRIVER_OBJECT driver, PDRIVER_ADD_DEVICE add) {
    for (auto& entry : driver->MajorFunction) entry = Dispatch;
    driver->DriverExtension->AddDevice = add;
    return STATUS_SUCCESS;
}

}  // namespace detail

inline NTSTATUS UpperFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) { return detail::Entry(driver, detail::AddUpper); }
inline NTSTATUS LowerFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) { return detail::Entry(driver, detail::AddLower); }

}  // namespace wdm_test
