// The I/O manager's side for the rest of the stand-in: loading drivers, the device nodes of the
// PDOs the machine creates, and the enabled device interfaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wdm.h>

namespace sim::io {

void Start();
// Deletes the PDOs still present, unloads every driver; what is left over is a violation.
void Stop();

// Creates the driver object, calls DriverEntry at PASSIVE_LEVEL with the service key (created
// if missing) and returns the driver, or null with *status set when DriverEntry failed (the
// driver's leftovers are reported as at an unload).
PDRIVER_OBJECT LoadDriver(const wchar_t* name, PDRIVER_INITIALIZE entry,
                          const wchar_t* serviceKeyPath, NTSTATUS* status = nullptr);
// Calls DriverUnload; every device object of the driver must be gone by then. Reports the
// pool the driver's module left behind, then frees the driver object.
void UnloadDriver(PDRIVER_OBJECT driver);
// The WDM version IoIsWdmVersionAvailable answers for.
void SetWdmVersion(UCHAR major, UCHAR minor);

// What the bus knows of a device it reports.
struct DeviceNodeInfo {
    std::wstring instancePath;  // L"USB\\VID_xxxx&PID_xxxx\\1"
    std::vector<std::wstring> hardwareIds;
    std::vector<std::wstring> compatibleIds;
    GUID classGuid{};
    // Handles every request that reaches the PDO; empty: DefaultPdoDispatch.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> dispatch;
};

// PASSIVE_LEVEL. A PDO of the machine's bus driver with its device node, and the node's
// hardware and driver keys created in the registry. Null when a key cannot be created.
PDEVICE_OBJECT CreatePdo(const DeviceNodeInfo& info);
// A device node for a PDO that a driver created (a bus driver's child).
NTSTATUS AttachDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info);
// Disables and forgets the node's interfaces and drops the node; a PDO of the machine's bus is
// deleted too (its stack must be gone).
void DeleteDeviceNode(PDEVICE_OBJECT pdo);
// Whether the PDO still has its device node (a bus driver may delete its PDO first).
bool HasDeviceNode(PDEVICE_OBJECT pdo);
// What the PDO's device node holds (its ids and instance path); empty without a node.
DeviceNodeInfo DeviceNodeInfoOf(PDEVICE_OBJECT pdo);
// The bus driver's answer when DeviceNodeInfo has no dispatch: Plug and Play state changes
// succeed, other Plug and Play and system control requests keep their status, power succeeds,
// anything else is STATUS_INVALID_DEVICE_REQUEST. Power IRPs start the next one; a device
// set-power is recorded with PoSetPowerState.
NTSTATUS DefaultPdoDispatch(PDEVICE_OBJECT pdo, PIRP irp);
// The node's instance path, empty for a device without one.
std::wstring InstancePath(PDEVICE_OBJECT pdo);
// The full registry path IoOpenDeviceRegistryKey opens for this key type, empty when invalid.
std::wstring DeviceRegistryKeyPath(PDEVICE_OBJECT pdo, ULONG devInstKeyType);

struct InterfaceInfo {
    std::wstring symbolicLink;  // L"\\??\\USB#VID_xxxx&PID_xxxx#1#{guid}\\reference"
    std::wstring referenceString;
    PDEVICE_OBJECT pdo;  // an open goes to the top of this PDO's stack
};
std::vector<InterfaceInfo> EnabledInterfaces(const GUID& interfaceClass);
// For tests: called in the driver's thread right after an interface was enabled or disabled,
// as a client that reacts to its arrival or removal would see the device. Null: none.
using InterfaceObserver = std::function<void(const InterfaceInfo& changed, bool enabled)>;
void ObserveInterfaceChanges(InterfaceObserver observer);

// PASSIVE_LEVEL, in a user process: opens an enabled interface by its kernel path
// (L"\\??\\USB#...#{guid}\\reference") as a user-mode open does. The file object goes to the
// top of the PDO's stack with IRP_MJ_CREATE (RequestorMode UserMode, FileName the reference
// string); on success a handle with `access` (generic rights mapped to file rights) goes into
// the process's table. The last handle's close sends IRP_MJ_CLEANUP, the last reference's
// IRP_MJ_CLOSE. STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface has the name.
NTSTATUS OpenDevicePath(const std::wstring& path, ACCESS_MASK access, PHANDLE handle);

// PASSIVE_LEVEL, in a user process: a device I/O control on a file handle as user mode sends
// it, waiting for its completion. METHOD_BUFFERED: a system buffer of max(in, out) bytes with
// the input copied in; on success or a warning, Information bytes are copied out, on an error
// nothing. Inaccessible or kernel user buffers fail with STATUS_ACCESS_VIOLATION before the
// driver sees anything. The handle needs the access that the code asks for.
NTSTATUS DeviceIoControlFile(HANDLE file, ULONG ioControlCode, PVOID inputBuffer,
                             ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                             PIO_STATUS_BLOCK ioStatus);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case as the platform writes it in names.
std::wstring GuidString(const GUID& guid);

}  // namespace sim::io
