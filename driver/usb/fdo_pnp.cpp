// The FDO's Plug and Play: its six states, the start that creates the device object and the
// child, the common release of stop, surprise removal and removal, and the bus relations that
// report the child.
#include "audio_device.h"
#include "device_extension.h"
#include "device_list.h"

namespace {

constexpr ULONG PnpListTag = '3xvQ';  // shown as "Qvx3"
// The new relations list has room for this many entries more than the one it replaces.
constexpr ULONG RelationsHeadroom = 2;
// Minor codes from here on are the lower stack's alone.
constexpr UCHAR FirstPassedDownMinor = IRP_MN_QUERY_LEGACY_BUS_INFORMATION;

NTSTATUS CompletePnp(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// A state change the driver accepts: it says so and the lower stack has its turn.
NTSTATUS AcceptAndPassDown(PDEVICE_OBJECT Fdo, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownIrp(Fdo, Irp);
}

NTSTATUS FdoStartDevice(PDEVICE_OBJECT Fdo, PIRP Irp) {
    FdoExtension* ext = FdoExtensionOf(Fdo);
    // The USB stack starts first.
    NTSTATUS status = ForwardIrpSynchronously(Fdo, Irp);
    if (!NT_SUCCESS(status)) return CompletePnp(Irp, status);

    // Whatever made the creation fail, the start answers that resources are missing.
    NTSTATUS createStatus = STATUS_SUCCESS;
    AudioDevice* device = AudioDeviceCreate(Fdo, ext->LowerDevice, &createStatus);
    // Listed before it serves, so that a shared block's removal reaches its channel table.
    if (device && !NT_SUCCESS(DeviceListAdd(device))) {
        NotifyDeviceStop(device);
        AudioDeviceDestroy(device);
        device = nullptr;
    }
    if (!device) {
        Irp->IoStatus.Information = 0;
        return CompletePnp(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    ext->AudioDevice = device;
    AudioDeviceAttachBusContext(device, &ext->BusContext);
    PublishAudioDevice(ext, device);

    // A child of an earlier start stays listed until the new one exists; once replaced, the
    // Plug and Play manager no longer finds it in the relations and removes it, and its removal
    // deletes it.
    ULONG earlierCount = ext->ChildCount;
    ext->ChildCount = 0;
    PDEVICE_OBJECT child = nullptr;
    status = CreateChildPdo(ext, ChildInstance, &child);
    if (NT_SUCCESS(status)) {
        PDEVICE_OBJECT earlier = ext->ChildPdos[0];
        ext->ChildPdos[0] = child;
        // An earlier child already removed while listed is known to no one else any more.
        if (earlier && PdoExtensionOf(earlier)->RemovedWhileListed) IoDeleteDevice(earlier);
        // Started before the interface appears, so that a client reacting to its arrival is
        // served.
        ext->PnpState = PnpState::Started;
        status = IoSetDeviceInterfaceState(&ext->InterfaceLinkName, TRUE);
        if (NT_SUCCESS(status)) ext->InterfaceEnabled = TRUE;
    } else {
        ext->ChildCount = earlierCount;
    }
    if (!NT_SUCCESS(status)) {
        ext->PnpState = PnpState::Stopped;
        FdoReleaseDevice(Fdo);
    }
    Irp->IoStatus.Information = 0;
    return CompletePnp(Irp, status);
}

NTSTATUS FdoRemoveDevice(PDEVICE_OBJECT Fdo, PIRP Irp) {
    FdoExtension* ext = FdoExtensionOf(Fdo);
    FdoReleaseDevice(Fdo);  // nothing left to release after a surprise removal
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDownIrp(Fdo, Irp);

    ext->PnpState = PnpState::Removed;
    ReleaseRemoveLockAndWait(&ext->RemoveLock);

    // The children still listed; an earlier one that was replaced deleted itself at its removal.
    for (PDEVICE_OBJECT& child : ext->ChildPdos) {
        if (!child) continue;
        IoDeleteDevice(child);
        child = nullptr;
    }
    ext->ChildCount = 0;
    RtlFreeUnicodeString(&ext->InterfaceLinkName);
    IoDetachDevice(ext->LowerDevice);
    IoDeleteDevice(Fdo);
    return status;
}

NTSTATUS FdoQueryBusRelations(PDEVICE_OBJECT Fdo, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) {
        Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return PassDownIrp(Fdo, Irp);
    }
    FdoExtension* ext = FdoExtensionOf(Fdo);
    auto* earlier = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    ULONG earlierCount = earlier ? earlier->Count : 0;
    ULONG children = 0;
    for (PDEVICE_OBJECT child : ext->ChildPdos)
        if (child) ++children;
    ULONG room = earlierCount + (children > RelationsHeadroom ? children : RelationsHeadroom);
    SIZE_T bytes = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + SIZE_T(room) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, PnpListTag));
    if (!relations) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;  // the earlier list stays
        return PassDownIrp(Fdo, Irp);
    }
    relations->Count = 0;
    for (ULONG i = 0; i < earlierCount; ++i) relations->Objects[relations->Count++] = earlier->Objects[i];
    if (earlier) ExFreePool(earlier);
    for (PDEVICE_OBJECT child : ext->ChildPdos) {
        if (!child) continue;
        ObReferenceObject(child);  // the Plug and Play manager's reference
        relations->Objects[relations->Count++] = child;
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return PassDownIrp(Fdo, Irp);
}

NTSTATUS FdoQueryCapabilities(PDEVICE_OBJECT Fdo, PIRP Irp) {
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caps || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return CompletePnp(Irp, STATUS_UNSUCCESSFUL);
    caps->SurpriseRemovalOK = 1;
    NTSTATUS status = ForwardIrpSynchronously(Fdo, Irp);
    if (NT_SUCCESS(status)) FdoExtensionOf(Fdo)->Capabilities = *caps;
    caps->SurpriseRemovalOK = 1;  // whatever the lower stack said
    return CompletePnp(Irp, status);
}

// Query-stop and query-remove: refused while the child's user holds the bus interface.
BOOLEAN BusInterfaceHeld(const FdoExtension* ext) { return ext->BusInterfaceUsers != 0; }

NTSTATUS FdoHandlePnp(PDEVICE_OBJECT Fdo, PIRP Irp, UCHAR minor) {
    FdoExtension* ext = FdoExtensionOf(Fdo);
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return FdoStartDevice(Fdo, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (BusInterfaceHeld(ext)) return CompletePnp(Irp, STATUS_UNSUCCESSFUL);
        ext->PreviousPnpState = ext->PnpState;
        ext->PnpState = PnpState::RemovePending;
        return AcceptAndPassDown(Fdo, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (ext->PnpState == PnpState::RemovePending) {
            Irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = ForwardIrpSynchronously(Fdo, Irp);
            if (NT_SUCCESS(status)) ext->PnpState = ext->PreviousPnpState;
            return CompletePnp(Irp, status);
        }
        return AcceptAndPassDown(Fdo, Irp);
    case IRP_MN_STOP_DEVICE:
        if (ext->PnpState == PnpState::StopPending) {
            FdoReleaseDevice(Fdo);
            ext->PnpState = PnpState::Stopped;
        }
        return AcceptAndPassDown(Fdo, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        if (BusInterfaceHeld(ext)) return CompletePnp(Irp, STATUS_UNSUCCESSFUL);
        if (ext->PnpState == PnpState::Started) ext->PnpState = PnpState::StopPending;
        return AcceptAndPassDown(Fdo, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (ext->PnpState == PnpState::StopPending) {
            Irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = ForwardIrpSynchronously(Fdo, Irp);
            if (NT_SUCCESS(status)) ext->PnpState = PnpState::Started;
            return CompletePnp(Irp, status);
        }
        return AcceptAndPassDown(Fdo, Irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return FdoQueryBusRelations(Fdo, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return FdoQueryCapabilities(Fdo, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        ext->PnpState = PnpState::SurpriseRemoved;
        FdoReleaseDevice(Fdo);
        return AcceptAndPassDown(Fdo, Irp);
    default:
        return PassDownIrp(Fdo, Irp);
    }
}

}  // namespace

NTSTATUS FdoDispatchPnp(PDEVICE_OBJECT Fdo, PIRP Irp) {
    FdoExtension* ext = FdoExtensionOf(Fdo);
    NTSTATUS status = AcquireRemoveLock(&ext->RemoveLock);
    if (!NT_SUCCESS(status)) return CompletePnp(Irp, status);
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    // The removal ends the lock itself and deletes the FDO.
    if (minor == IRP_MN_REMOVE_DEVICE) return FdoRemoveDevice(Fdo, Irp);
    status = minor >= FirstPassedDownMinor ? PassDownIrp(Fdo, Irp) : FdoHandlePnp(Fdo, Irp, minor);
    ReleaseRemoveLock(&ext->RemoveLock);
    return status;
}

VOID FdoReleaseDevice(PDEVICE_OBJECT Fdo) {
    FdoExtension* ext = FdoExtensionOf(Fdo);
    // No request or bus call uses the device once the retraction returns.
    AudioDevice* device = RetractAudioDevice(ext);
    if (device) {
        // Off the list with its block entries emptied: no block removal reaches it any more.
        DeviceListRemove(device);
        NotifyDeviceStop(device);
        AudioDeviceDestroy(device);
    }
    // The engine that kept them is gone: the WDM driver reads "not valid" from now on.
    BusWithdrawFrames(&ext->BusContext);
    ext->AudioDevice = nullptr;
    // The link name stays, so that a later start enables the same interface again.
    if (ext->InterfaceEnabled) {
        IoSetDeviceInterfaceState(&ext->InterfaceLinkName, FALSE);
        ext->InterfaceEnabled = FALSE;
    }
}
