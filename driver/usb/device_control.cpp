// IRP_MJ_DEVICE_CONTROL. The child has no requests of its own; the FDO's control request is
// handled under the remove lock.
#include "device_extension.h"

namespace {

NTSTATUS CompleteControl(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsChildDevice(DeviceObject)) return PdoDispatchOther(DeviceObject, Irp);
    FdoExtension* ext = FdoExtensionOf(DeviceObject);
    NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
    if (!NT_SUCCESS(status)) return CompleteControl(Irp, status);
    // No control request is served yet.
    status = CompleteControl(Irp, STATUS_INVALID_DEVICE_REQUEST);
    ReleaseRemoveLock(&ext->RemoveLock);
    return status;
}
