// IRP_MJ_DEVICE_CONTROL. The child has no requests of its own; the FDO serves the control
// request of a started device under the remove lock, on the device object held through its
// rundown, and routes it by group.
#include "control_requests.h"
#include "device_extension.h"

namespace {

NTSTATUS CompleteControl(PIRP Irp, NTSTATUS status, ULONG_PTR information) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Serves a request of the started FDO; the remove lock is held.
NTSTATUS ServeControl(FdoExtension* ext, PIRP Irp) {
    const auto& parameters = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl;
    if (parameters.IoControlCode != IOCTL_DEVICE_REQUEST || ext->PnpState != PnpState::Started)
        return CompleteControl(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // A request that cannot hold a whole DeviceRequest both ways is not read at all.
    if (parameters.InputBufferLength < DeviceRequestBytes ||
        parameters.OutputBufferLength < DeviceRequestBytes)
        return CompleteControl(Irp, STATUS_INVALID_PARAMETER, 0);
    // The device's release has begun: served as a device that is no longer started.
    AudioDevice* device = AcquireAudioDevice(ext);
    if (!device) return CompleteControl(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    auto* request = static_cast<DeviceRequest*>(Irp->AssociatedIrp.SystemBuffer);
    const NTSTATUS status = ControlDispatch(device, request, Irp->RequestorMode);
    ReleaseAudioDevice(ext);
    // The answer is the request record, never more: bytes of a longer system buffer beyond it
    // were never written by the driver.
    return CompleteControl(Irp, status, DeviceRequestBytes);
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsChildDevice(DeviceObject)) return PdoDispatchOther(DeviceObject, Irp);
    FdoExtension* ext = FdoExtensionOf(DeviceObject);
    NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
    if (!NT_SUCCESS(status)) return CompleteControl(Irp, status, 0);
    status = ServeControl(ext, Irp);
    ReleaseRemoveLock(&ext->RemoveLock);
    return status;
}

NTSTATUS ControlDispatch(AudioDevice* device, DeviceRequest* request,
                         KPROCESSOR_MODE requestorMode) {
    if (!device) return STATUS_INVALID_PARAMETER;
    switch (request->Group) {
    case DeviceRequestGroup::General:
        return ControlGroupGeneral(device, request, requestorMode);
    case DeviceRequestGroup::Asio:
        return ControlGroupAsio(device, request, requestorMode);
    case DeviceRequestGroup::Panel:
        return ControlGroupPanel(device, request, requestorMode);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
