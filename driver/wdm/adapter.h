// The port-class adapter on the USB driver's child: driver entry, add-device, the start routine
// with the query of the bus interface, and the installation of the wave and topology
// subdevices with their physical connections.
#pragma once

#include <portcls.h>

#include <common/audio_bus.h>

// The adapter's extension: the port-class library's part, then the bus interface record that
// every start refreshes. The adapter itself changes only the record's InstanceIndex.
constexpr ULONG kAdapterExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE + ULONG(sizeof(AudioBusInterface));
static_assert(kAdapterExtensionSize == ByPointerWidth(512 + 56, 256 + 28));
inline AudioBusInterface* BusInterfaceOf(PDEVICE_OBJECT DeviceObject) {
    return reinterpret_cast<AudioBusInterface*>(static_cast<PUCHAR>(DeviceObject->DeviceExtension) +
                                                PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// The subdevices the adapter installs.
constexpr ULONG kMaxSubdevices = 2;
constexpr ULONG kSubdeviceNameChars = 512;
inline constexpr WCHAR kCompanyShortName[] = L"QDR";

// A miniport's creator, as the port-class library calls it.
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

// IRP_MN_QUERY_INTERFACE for the AudioBusInterface to the top of the adapter's stack, into the
// extension's record (cleared first, so that a failed query leaves no Dispatch behind).
NTSTATUS QueryBusInterface(PDEVICE_OBJECT DeviceObject);

// Creates the port and the miniport (MiniportCreate, or the library's PcNewMiniport), runs
// the port's Init and registers the subdevice under Name; *OutPortUnknown (optional) receives
// the port's IUnknown. Each step runs only after the previous ones succeeded; the first
// failure is returned.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR Name, REFGUID PortClassId,
                          REFGUID MiniportClassId, PFNCREATEMINIPORT MiniportCreate, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList, PUNKNOWN* OutPortUnknown);

// The names the last start registered ("QDR_Wave1", then "QDR_Mixer1" behind its terminator).
extern WCHAR SubdeviceNames[kSubdeviceNameChars];
