// The driver's entry, its add-device routine and the dispatch routines that every device object
// of the driver shares: the FDO on the USB device and the child on which the WDM driver loads.
#include <common/device_request.h>

#include "device_extension.h"
#include "process_handles.h"
#include "shared_blocks.h"

namespace {

// The platform generation the driver is built for.
constexpr UCHAR RequiredWdmMajorVersion = 6;
constexpr UCHAR RequiredWdmMinorVersion = 0;

NTSTATUS CompleteWithSuccess(PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS SignalForwardDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the forwarder completes the IRP
}

// The cleanup of a process's last open of any device of the driver releases what the process
// still holds, started or not: no view or block may outlive the process it is mapped into.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PEPROCESS last = ProcessHandleCleanedUp(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (last) {
        ReleaseProcessResources(last);
        ObDereferenceObject(last);
    }
    if (IsChildDevice(DeviceObject)) return PdoDispatchOther(DeviceObject, Irp);
    return PassDownIrp(DeviceObject, Irp);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsChildDevice(DeviceObject)) return PdoDispatchOther(DeviceObject, Irp);
    return PassDownIrp(DeviceObject, Irp);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    if (!IoIsWdmVersionAvailable(RequiredWdmMajorVersion, RequiredWdmMinorVersion)) return STATUS_UNSUCCESSFUL;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->DriverExtension->AddDevice = UsbAddDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    DbgPrint("DRV DriverUnload >>>>>>\n");
    // Blocks belong to the driver, not to a device: whatever a client left goes with it.
    SharedBlockFreeAll();
    ProcessHandlesForgetAll();
}

NTSTATUS UsbAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;

    FdoExtension* ext = FdoExtensionOf(fdo);
    RtlZeroMemory(ext, sizeof(*ext));
    ext->IsPdo = 0;
    ext->Self = fdo;
    ext->Pdo = Pdo;
    ext->DriverObject = DriverObject;
    InitializeRemoveLock(&ext->RemoveLock);
    ext->PnpState = PnpState::Stopped;
    InitializeDeviceRundown(ext);

    // Registered now, enabled only once the device is started.
    status = IoRegisterDeviceInterface(Pdo, &DeviceInterfaceGuid, nullptr, &ext->InterfaceLinkName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }

    ext->LowerDevice = IoAttachDeviceToDeviceStack(fdo, Pdo);
    if (!ext->LowerDevice) {
        RtlFreeUnicodeString(&ext->InterfaceLinkName);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }

    fdo->Flags |= DO_POWER_PAGABLE;
    ext->DevicePowerState = PowerDeviceD0;
    ext->SystemPowerState = PowerSystemWorking;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(fdo, DevicePowerState, state);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    const NTSTATUS status = file ? ProcessHandleOpened(file) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    return CompleteWithSuccess(Irp);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompleteWithSuccess(Irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsChildDevice(DeviceObject)) return PdoDispatchPnp(DeviceObject, Irp);
    return FdoDispatchPnp(DeviceObject, Irp);
}

NTSTATUS PassDownIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(FdoExtensionOf(DeviceObject)->LowerDevice, Irp);
}

NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT Fdo, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwardDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(FdoExtensionOf(Fdo)->LowerDevice, Irp);
    // Pending or not, the IRP is ours again only once its completion signalled.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}
