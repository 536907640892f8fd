// The child device of the one-child virtual bus: its creation, its Plug and Play requests, the
// bus interfaces it hands to the WDM driver, and the requests it passes to the parent's stack.
#include <ntstrsafe.h>

#include "device_extension.h"
#include "fake_dma_adapter.h"

namespace {

constexpr ULONG ChildPnpTag = '3xvQ';  // shown as "Qvx3": ids and relations lists
constexpr size_t IdCharacters = 64;
constexpr USHORT StandardBusInterfaceVersion = 1;
constexpr UCHAR UnnamedMinor0E = 0x0E;  // between the resource minors; the child accepts it

PdoExtension* ChildOf(PDEVICE_OBJECT child) { return PdoExtensionOf(child); }
FdoExtension* ParentOf(const PdoExtension* child) { return FdoExtensionOf(child->ParentFdo); }

NTSTATUS CompleteChildIrp(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CompleteUnchanged(PIRP Irp) { return CompleteChildIrp(Irp, Irp->IoStatus.Status); }

// ---- BusInterfaceUsers ----

// One user fewer, never below 0: a dereference without a matching reference changes nothing.
VOID DropBusInterfaceUser(FdoExtension* parent) {
    LONG users = parent->BusInterfaceUsers;
    while (users > 0) {
        const LONG seen = InterlockedCompareExchange(&parent->BusInterfaceUsers, users - 1, users);
        if (seen == users) return;
        users = seen;
    }
}

VOID NTAPI BusInterfaceReference(PVOID Context) {
    InterlockedIncrement(&static_cast<FdoExtension*>(Context)->BusInterfaceUsers);
}

VOID NTAPI BusInterfaceDereference(PVOID Context) {
    DropBusInterfaceUser(static_cast<FdoExtension*>(Context));
}

// The child holds at most one reference for its user: a query while one is held replaces it.
VOID HoldBusInterface(PdoExtension* child) {
    if (InterlockedExchange(&child->HoldsBusInterface, 1) == 0)
        InterlockedIncrement(&ParentOf(child)->BusInterfaceUsers);
}

// The child's stop, surprise removal and removal give its user's reference back.
VOID GiveBackBusInterface(PdoExtension* child) {
    if (InterlockedExchange(&child->HoldsBusInterface, 0) != 0) DropBusInterfaceUser(ParentOf(child));
}

// The standard bus interface hands out nothing that needs counting.
VOID StandardInterfaceNoReference(PVOID) {}

// ---- IRP_MN_QUERY_ID ----

NTSTATUS FormatId(const PdoExtension* child, BUS_QUERY_ID_TYPE type, WCHAR (&text)[IdCharacters]) {
    const LONG instance = LONG(child->Instance);
    switch (type) {
    case BusQueryDeviceID:
        return RtlStringCchPrintfW(text, IdCharacters, L"%ws\\%ws_%02d", L"QDR", L"KZ5", instance);
    case BusQueryHardwareIDs:
        return RtlStringCchPrintfW(text, IdCharacters, L"%ws%02d", L"QDR\\KZ5WDM_", instance);
    case BusQueryInstanceID: return RtlStringCchPrintfW(text, IdCharacters, L"%04d", instance);
    default: return STATUS_NOT_SUPPORTED;
    }
}

// The manager takes ids as 16-bit strings in pool; two terminating zeros make every answer a
// valid multi-string as well.
NTSTATUS PdoQueryId(PDEVICE_OBJECT Child, PIRP Irp) {
    const BUS_QUERY_ID_TYPE type = IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType;
    WCHAR text[IdCharacters];
    NTSTATUS status = FormatId(ChildOf(Child), type, text);
    if (status == STATUS_NOT_SUPPORTED) {
        Irp->IoStatus.Information = 0;
        return CompleteChildIrp(Irp, status);
    }
    size_t length = 0;
    if (NT_SUCCESS(status)) status = RtlStringCchLengthW(text, IdCharacters, &length);
    if (!NT_SUCCESS(status)) return CompleteChildIrp(Irp, status);

    auto* id =
        static_cast<WCHAR16*>(ExAllocatePoolWithTag(PagedPool, (length + 2) * sizeof(WCHAR16), ChildPnpTag));
    if (!id) return CompleteChildIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
    for (size_t i = 0; i < length; ++i) id[i] = WCHAR16(text[i]);
    id[length] = id[length + 1] = 0;
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
    return CompleteChildIrp(Irp, STATUS_SUCCESS);
}

// ---- IRP_MN_QUERY_DEVICE_RELATIONS ----

VOID FreeRelations(PDEVICE_RELATIONS relations) {
    for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
    ExFreePool(relations);
}

NTSTATUS PdoQueryRelations(PDEVICE_OBJECT Child, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return CompleteUnchanged(Irp);
    if (Irp->IoStatus.Information)
        FreeRelations(reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information));
    Irp->IoStatus.Information = 0;
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), ChildPnpTag));
    if (!relations) return CompleteChildIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = 1;
    relations->Objects[0] = Child;
    ObReferenceObject(Child);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return CompleteChildIrp(Irp, STATUS_SUCCESS);
}

// ---- Requests the parent's stack answers ----

// Minors for which the parent's STATUS_NOT_SUPPORTED becomes STATUS_UNSUCCESSFUL: the child
// must not let them pass as unhandled.
BOOLEAN RefuseWhenParentDoesNotSupport(UCHAR minor) {
    switch (minor) {
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: return TRUE;
    default: return minor > IRP_MN_QUERY_LEGACY_BUS_INFORMATION;
    }
}

// The forwarded IRP's own first location keeps the received IRP and the referenced target.
NTSTATUS ForwardedToParentComplete(PDEVICE_OBJECT, PIRP Forwarded, PVOID Context) {
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(Forwarded);
    PIRP received = static_cast<PIRP>(own->Parameters.Others.Argument1);
    ObDereferenceObject(own->Parameters.Others.Argument2);

    const NTSTATUS answer = Forwarded->IoStatus.Status;
    if (answer != STATUS_NOT_SUPPORTED) {
        received->IoStatus.Status = answer;
    } else if (ULONG_PTR(Context)) {  // the minor's refusal flag
        received->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    received->IoStatus.Information = Forwarded->IoStatus.Information;
    IoFreeIrp(Forwarded);
    IoCompleteRequest(received, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PdoForwardToParent(PDEVICE_OBJECT Child, PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(ChildOf(Child)->ParentFdo);
    PIRP forwarded = IoAllocateIrp(CCHAR(target->StackSize + 1), FALSE);
    if (!forwarded) {
        ObDereferenceObject(target);
        return CompleteUnchanged(Irp);
    }

    IoSetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forwarded);
    own->MajorFunction = current->MajorFunction;
    own->MinorFunction = current->MinorFunction;
    own->DeviceObject = Child;
    own->Parameters.Others.Argument1 = Irp;
    own->Parameters.Others.Argument2 = target;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    RtlCopyMemory(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    const BOOLEAN refuse = RefuseWhenParentDoesNotSupport(current->MinorFunction);
    IoSetCompletionRoutine(forwarded, ForwardedToParentComplete, reinterpret_cast<PVOID>(ULONG_PTR(refuse)),
                           TRUE, TRUE, TRUE);
    forwarded->IoStatus.Status = STATUS_NOT_SUPPORTED;
    forwarded->IoStatus.Information = Irp->IoStatus.Information;

    // Before the call: the completion may run inside it.
    IoMarkIrpPending(Irp);
    IoCallDriver(target, forwarded);
    return STATUS_PENDING;
}

// ---- IRP_MN_QUERY_INTERFACE ----

NTSTATUS ServeAudioBusInterface(PDEVICE_OBJECT Child, PIRP Irp) {
    const auto& query = IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryInterface;
    if (query.Version == 0) return CompleteUnchanged(Irp);
    if (query.Size < sizeof(AudioBusInterface) || !query.Interface)
        return CompleteChildIrp(Irp, STATUS_INVALID_PARAMETER);

    PdoExtension* child = ChildOf(Child);
    FdoExtension* parent = ParentOf(child);
    auto* record = reinterpret_cast<AudioBusInterface*>(query.Interface);
    record->Size = sizeof(AudioBusInterface);
    record->Version = AudioBusInterfaceVersion;  // any later version is served as this one
    record->Context = parent;
    record->InterfaceReference = BusInterfaceReference;
    record->InterfaceDereference = BusInterfaceDereference;
    record->Dispatch = AudioBusDispatch;
    // The FDO's bus context outlives every device object it names, so the record stays
    // harmless to call after the parent stopped or was surprise-removed.
    record->DispatchContext = &parent->BusContext;
    record->InstanceIndex = child->Instance;
    HoldBusInterface(child);
    return CompleteChildIrp(Irp, STATUS_SUCCESS);
}

NTSTATUS ServeStandardBusInterface(PDEVICE_OBJECT Child, PIRP Irp) {
    const auto& query = IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryInterface;
    if (query.Size < sizeof(BUS_INTERFACE_STANDARD)) return CompleteChildIrp(Irp, STATUS_INVALID_PARAMETER);
    if (query.Interface) {
        // The address-translation and bus-data entries are not ours to answer.
        auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(query.Interface);
        bus->Size = sizeof(BUS_INTERFACE_STANDARD);
        bus->Version = StandardBusInterfaceVersion;
        bus->Context = Child;
        bus->InterfaceReference = StandardInterfaceNoReference;
        bus->InterfaceDereference = StandardInterfaceNoReference;
        bus->GetDmaAdapter = GetDmaAdapter;
    }
    return CompleteChildIrp(Irp, STATUS_SUCCESS);
}

NTSTATUS PdoQueryInterface(PDEVICE_OBJECT Child, PIRP Irp) {
    const GUID* type = IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryInterface.InterfaceType;
    if (type && *type == DeviceInterfaceGuid) return ServeAudioBusInterface(Child, Irp);
    if (type && *type == GUID_BUS_INTERFACE_STANDARD) return ServeStandardBusInterface(Child, Irp);
    return PdoForwardToParent(Child, Irp);
}

// ---- IRP_MN_REMOVE_DEVICE ----

// A child that a later start of the parent replaced is no longer listed: it deletes itself at
// its removal; a listed one is deleted by the parent's removal. So each is deleted once.
BOOLEAN ListedByParent(PDEVICE_OBJECT Child) {
    // Every entry counts, as the parent's removal deletes every entry it holds.
    for (PDEVICE_OBJECT listed : ParentOf(ChildOf(Child))->ChildPdos)
        if (listed == Child) return TRUE;
    return FALSE;
}

NTSTATUS PdoRemove(PDEVICE_OBJECT Child, PIRP Irp) {
    GiveBackBusInterface(ChildOf(Child));
    const BOOLEAN listed = ListedByParent(Child);
    ChildOf(Child)->RemovedWhileListed = listed ? 1 : 0;
    CompleteChildIrp(Irp, STATUS_SUCCESS);
    if (!listed) IoDeleteDevice(Child);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateChildPdo(FdoExtension* parent, ULONG instance, PDEVICE_OBJECT* child) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(parent->DriverObject, sizeof(PdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    PdoExtension* extension = PdoExtensionOf(device);
    extension->IsPdo = 1;
    extension->Instance = instance;
    extension->Self = device;
    extension->ParentFdo = parent->Self;
    extension->HoldsBusInterface = 0;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *child = device;
    parent->ChildCount++;
    return STATUS_SUCCESS;
}

NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT Child, PIRP Irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        ChildOf(Child)->RemovedWhileListed = 0;  // enumerated again
        return CompleteChildIrp(Irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case UnnamedMinor0E: return CompleteChildIrp(Irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        GiveBackBusInterface(ChildOf(Child));
        return CompleteChildIrp(Irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: return PdoRemove(Child, Irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS: return PdoQueryRelations(Child, Irp);
    case IRP_MN_QUERY_INTERFACE: return PdoQueryInterface(Child, Irp);
    case IRP_MN_QUERY_ID: return PdoQueryId(Child, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: return PdoForwardToParent(Child, Irp);
    default:  // IRP_MN_QUERY_DEVICE_TEXT and every minor after the platform's last
        return CompleteUnchanged(Irp);
    }
}

NTSTATUS PdoDispatchOther(PDEVICE_OBJECT, PIRP Irp) {
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;  // device control and anything else
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_SYSTEM_CONTROL: return CompleteUnchanged(Irp);
    case IRP_MJ_CLEANUP: status = STATUS_SUCCESS; break;
    default: break;
    }
    Irp->IoStatus.Information = 0;
    return CompleteChildIrp(Irp, status);
}
