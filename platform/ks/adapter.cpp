// Adapter drivers: the library's dispatch table, add-device, and the adapter's Plug and Play
// and power requests. Stop, surprise removal and removal unregister the subdevices, which
// releases the ports and their miniports.
#include <wdm.h>

#include "ks_internal.h"
#include "verifier.h"

namespace sim::ks::internal {
namespace {

constexpr ULONG kAdapterMagic = 'dAcP';

// Kept at the start of the extension's library part.
struct AdapterHeader {
    ULONG magic;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    PCPFNSTARTDEVICE startDevice;
    ULONG maxObjects;
    DEVICE_POWER_STATE devicePower;
};
static_assert(sizeof(AdapterHeader) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

AdapterHeader* HeaderOf(PDEVICE_OBJECT fdo) { return static_cast<AdapterHeader*>(fdo->DeviceExtension); }

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for it; the caller completes it afterwards.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp, bool power) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = power ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(HeaderOf(fdo)->lower, irp);
}

NTSTATUS StartAdapter(PDEVICE_OBJECT fdo, PIRP irp) {
    AdapterHeader* adapter = HeaderOf(fdo);
    NTSTATUS status = ForwardAndWait(adapter->lower, irp, false);  // the bus starts first
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PRESOURCELIST resources = nullptr;
        status = NewResourceList(&resources, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                 stack->Parameters.StartDevice.AllocatedResources);
        if (NT_SUCCESS(status)) {
            status = adapter->startDevice(fdo, irp, resources);
            resources->Release();
        }
        if (!NT_SUCCESS(status)) UnregisterAll(fdo);  // a half-made start leaves nothing behind
    }
    return CompleteIrp(irp, status);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    AdapterHeader* adapter = HeaderOf(fdo);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartAdapter(fdo, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        UnregisterAll(fdo);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_REMOVE_DEVICE: {
        UnregisterAll(fdo);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = adapter->lower;
        NTSTATUS status = PassDown(fdo, irp);
        adapter->magic = 0;
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        return PassDown(fdo, irp);
    }
}

VOID DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// The library owns the adapter's power policy: a system state becomes D0 (working) or D3.
NTSTATUS SetSystemPower(PDEVICE_OBJECT fdo, PIRP irp) {
    AdapterHeader* adapter = HeaderOf(fdo);
    NTSTATUS status = ForwardAndWait(adapter->lower, irp, true);
    PoStartNextPowerIrp(irp);
    if (NT_SUCCESS(status)) {
        POWER_STATE wanted;
        wanted.DeviceState = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState == PowerSystemWorking
                                 ? PowerDeviceD0
                                 : PowerDeviceD3;
        if (wanted.DeviceState != adapter->devicePower) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            if (PoRequestPowerIrp(adapter->pdo, IRP_MN_SET_POWER, wanted, DeviceIrpDone, &done, nullptr) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    return CompleteIrp(irp, status);
}

// Miniports hear of a lower state before the bus does, and of a higher one after it.
NTSTATUS SetDevicePower(PDEVICE_OBJECT fdo, PIRP irp) {
    AdapterHeader* adapter = HeaderOf(fdo);
    POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;
    bool lower = state.DeviceState > adapter->devicePower;
    if (lower) {
        NotifyPower(fdo, state);
        adapter->devicePower = state.DeviceState;
        PoSetPowerState(fdo, DevicePowerState, state);
    }
    NTSTATUS status = ForwardAndWait(adapter->lower, irp, true);
    if (!lower && NT_SUCCESS(status) && state.DeviceState != adapter->devicePower) {
        adapter->devicePower = state.DeviceState;
        PoSetPowerState(fdo, DevicePowerState, state);
        NotifyPower(fdo, state);
    }
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == SystemPowerState) return SetSystemPower(fdo, irp);
        return SetDevicePower(fdo, irp);
    }
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(HeaderOf(fdo)->lower, irp);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT fdo, PIRP irp) { return PassDown(fdo, irp); }

// Filter files (create, close, property requests) arrive with the kernel-streaming dispatch.
NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); }

}  // namespace

bool IsAdapterDevice(PDEVICE_OBJECT fdo) {
    return fdo && fdo->DeviceExtension && HeaderOf(fdo)->magic == kAdapterMagic;
}

}  // namespace sim::ks::internal

using namespace sim::ks::internal;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE AddDevice) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    for (auto& entry : DriverObject->MajorFunction) entry = DispatchOther;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice");
    if (!StartDevice || MaxObjects == 0) return STATUS_INVALID_PARAMETER;
    if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!lower) {
        IoDeleteDevice(fdo);
        return STATUS_DEVICE_REMOVED;
    }
    *HeaderOf(fdo) = AdapterHeader{kAdapterMagic, PhysicalDeviceObject, lower, StartDevice, MaxObjects, PowerDeviceD0};
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

namespace sim::ks::internal {
ULONG MaxObjectsOf(PDEVICE_OBJECT fdo) { return HeaderOf(fdo)->maxObjects; }
}  // namespace sim::ks::internal
