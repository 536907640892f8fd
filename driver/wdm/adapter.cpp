// Driver entry, add-device and the start routine: the bus interface is queried at every start
// and the two subdevices are installed again, each time with InstanceIndex 0.
#include "adapter.h"

#include <ntstrsafe.h>

#include <common/device_request.h>

#include "adapter_object.h"
#include "topology_miniport.h"
#include "wave_miniport.h"

WCHAR SubdeviceNames[kSubdeviceNameChars];

namespace {

// The instance every miniport and stream of this driver is addressed by, whatever the USB
// driver put into the record.
constexpr ULONG kInstallInstanceIndex = 0;
constexpr int kSubdeviceNumber = 1;

NTSTATUS SignalQueryDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is ours to free
}

// The start needs the port-events interface: a library without it cannot run the driver.
NTSTATUS CheckPortEvents() {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) return status;
    PVOID events = nullptr;
    status = port->QueryInterface(IID_IPortEvents, &events);
    if (NT_SUCCESS(status)) static_cast<PPORTEVENTS>(events)->Release();
    port->Release();
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Wave render bridge -> topology input, topology output -> wave capture bridge, as the
// topology's connection table gives them; the first failure stops the registration.
NTSTATUS RegisterPhysicalConnections(PDEVICE_OBJECT DeviceObject, PUNKNOWN wave, PUNKNOWN topology) {
    struct Link {
        PUNKNOWN from;
        LONG fromPin;
        PUNKNOWN to;
        LONG toPin;
    };
    const Link links[] = {
        {wave, PhysicalConnectionTable[kConnectionWaveRenderBridge], topology,
         PhysicalConnectionTable[kConnectionTopologyFromWave]},
        {topology, PhysicalConnectionTable[kConnectionTopologyToWave], wave,
         PhysicalConnectionTable[kConnectionWaveCaptureBridge]},
    };
    for (const Link& link : links) {
        if (link.fromPin < 0 || link.toPin < 0) continue;  // no such connection
        NTSTATUS status =
            PcRegisterPhysicalConnection(DeviceObject, link.from, ULONG(link.fromPin), link.to, ULONG(link.toPin));
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Both subdevices and their connections; the wave failing leaves the topology uninstalled,
// the topology failing leaves the connections unregistered.
NTSTATUS InstallFilters(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList, PUNKNOWN adapter) {
    PWSTR waveName = SubdeviceNames;
    NTSTATUS status = RtlStringCchPrintfW(waveName, kSubdeviceNameChars, L"%ws_Wave%d", kCompanyShortName, kSubdeviceNumber);
    if (!NT_SUCCESS(status)) return status;
    PUNKNOWN wave = nullptr;
    PUNKNOWN topology = nullptr;
    status = InstallSubdevice(DeviceObject, Irp, waveName, CLSID_PortWavePci, CLSID_PortWavePci, CreateMiniportWavePci,
                              adapter, ResourceList, &wave);
    if (NT_SUCCESS(status)) {
        size_t used = 0;
        RtlStringCchLengthW(waveName, kSubdeviceNameChars, &used);
        PWSTR mixerName = waveName + used + 1;  // behind the first name's terminator
        status = RtlStringCchPrintfW(mixerName, kSubdeviceNameChars - used - 1, L"%ws_Mixer%d", kCompanyShortName,
                                     kSubdeviceNumber);
        if (NT_SUCCESS(status))
            status = InstallSubdevice(DeviceObject, Irp, mixerName, CLSID_PortTopology, CLSID_PortTopology,
                                      CreateMiniportTopology, adapter, nullptr, &topology);
    }
    if (NT_SUCCESS(status)) status = RegisterPhysicalConnections(DeviceObject, wave, topology);
    if (topology) topology->Release();
    if (wave) wave->Release();
    return status;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(status)) DriverObject->DriverUnload = DriverUnload;
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, kMaxSubdevices, kAdapterExtensionSize);
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "WDM DriverUnload >>>>>>\n");
}

NTSTATUS QueryBusInterface(PDEVICE_OBJECT DeviceObject) {
    AudioBusInterface* record = BusInterfaceOf(DeviceObject);
    RtlZeroMemory(record, sizeof(*record));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The top of the adapter's own stack: the library passes the query down to the child.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &DeviceInterfaceGuid;
    next->Parameters.QueryInterface.Size = USHORT(sizeof(AudioBusInterface));
    next->Parameters.QueryInterface.Version = AudioBusInterfaceVersion;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(record);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, SignalQueryDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    if (NT_SUCCESS(status) && !record->Dispatch) status = STATUS_UNSUCCESSFUL;  // no target for the bus calls
    return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR Name, REFGUID PortClassId,
                          REFGUID MiniportClassId, PFNCREATEMINIPORT MiniportCreate, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList, PUNKNOWN* OutPortUnknown) {
    if (OutPortUnknown) *OutPortUnknown = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) return status;
    PUNKNOWN miniport = nullptr;
    if (MiniportCreate) {
        status = MiniportCreate(&miniport, MiniportClassId, nullptr, NonPagedPool);
    } else {
        PMINIPORT created = nullptr;
        status = PcNewMiniport(&created, MiniportClassId);
        miniport = created;
    }
    if (NT_SUCCESS(status)) status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, ResourceList);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(DeviceObject, Name, port);
    if (NT_SUCCESS(status) && OutPortUnknown)
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutPortUnknown));
    if (miniport) miniport->Release();
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    NTSTATUS status = QueryBusInterface(DeviceObject);
    if (!NT_SUCCESS(status)) return status;
    status = CheckPortEvents();
    if (!NT_SUCCESS(status)) return status;
    AudioBusInterface* record = BusInterfaceOf(DeviceObject);
    record->InstanceIndex = kInstallInstanceIndex;
    PUNKNOWN adapter = nullptr;
    status = NewAdapterBusClient(&adapter, BusClient{record->Dispatch, record->DispatchContext, record->InstanceIndex});
    if (NT_SUCCESS(status)) {
        status = InstallFilters(DeviceObject, Irp, ResourceList, adapter);
        adapter->Release();
    }
    ++record->InstanceIndex;
    return status;
}
