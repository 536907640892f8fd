#include <common/device_request.h>

#include "pass_through.h"
#include "test_drivers.h"

namespace test_drivers {
namespace {

using namespace detail;

ChildClientState g_state;

// IRP_MN_QUERY_INTERFACE to the child PDO, as the WDM driver sends it at its start.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT lower = ExtensionOf(device)->Lower;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &DeviceInterfaceGuid;
    next->Parameters.QueryInterface.Size = sizeof(AudioBusInterface);
    next->Parameters.QueryInterface.Version = AudioBusInterfaceVersion;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&g_state.Interface);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status)) {
            ++g_state.Starts;
            if (g_state.QueryAtStart) g_state.LastQueryStatus = QueryBusInterface(device);
        }
        return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE:
        g_state.Device = nullptr;
        return Remove(device, irp);
    default:
        return PassDown(device, irp);
    }
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP: return Pnp(device, irp);
    case IRP_MJ_POWER: return PassPowerDown(device, irp);
    default: return PassDown(device, irp);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return Attach(driver, pdo, &g_state.Device); }

}  // namespace

ChildClientState& ChildClient() { return g_state; }

NTSTATUS ChildClientEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    for (auto& entry : DriverObject->MajorFunction) entry = Dispatch;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

}  // namespace test_drivers
