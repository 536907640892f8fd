// The Plug and Play and power managers' side for the machine and for tests: the machine's
// driver table, plugging and removing devices with the platform's IRP sequences, and system
// sleep. Every call here runs at PASSIVE_LEVEL on a machine thread; a call waits for the
// drivers to complete what it sends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wdm.h>

#include "io/io_manager.h"

namespace sim::pnp {

// Called by the I/O manager's start and stop. Stop removes what is still plugged.
void Start();
void Stop();

// Where a driver sits in the stacks of the devices it is registered for.
enum class DriverRole { LowerFilter, Function, UpperFilter };

// A device whose hardware id (or, failing those, compatible id) is `hardwareId`, compared
// without case, gets this driver: loaded once by `name` (driver object \Driver\<name>, service
// key Services\<name>) when a device first needs it, unloaded when its last device is removed.
// Filters are taken for the id that found the function driver, in registration order.
void RegisterDriver(const std::wstring& hardwareId, const std::wstring& name,
                    PDRIVER_INITIALIZE entry, DriverRole role = DriverRole::Function);
// The loaded driver of that name, or null.
PDRIVER_OBJECT LoadedDriver(const std::wstring& name);

// A PDO of the machine's bus with its device node; its stack is built and started, and the
// children it reports are enumerated. Null when the PDO cannot be created.
PDEVICE_OBJECT Plug(const io::DeviceNodeInfo& info);
// A PDO of the machine's bus that its creator made (with its device node) and keeps: its
// stack is built and started as by Plug, and removing or unplugging it takes the stack and the
// node away but leaves the PDO to its creator.
void PlugPdo(PDEVICE_OBJECT pdo);
// Surprise removal of the device and everything below it (children first), then removal.
void Unplug(PDEVICE_OBJECT pdo);
// Rebalance: query-stop (children first; a refusal cancels every stack already queried and
// the refusing one), stop (children first), then, with `restart`, start again (parent first).
NTSTATUS StopDevice(PDEVICE_OBJECT pdo, bool restart = true);
// Starts a stopped device, enumerates its children and restarts its stopped children.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
// Orderly removal: query-remove (children first, cancelled as for a stop), then removal
// (children first). A PDO of the machine's bus is deleted with it, unless its creator keeps it.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
// Every plugged device, newest first: orderly, or by surprise removal when that is refused.
void RemoveAllDevices();
// Runs what drivers asked for with IoInvalidateDeviceRelations.
void ProcessPendingWork();

// System power: query S3 then set S3, children before parents, to every started stack; a
// refused query sets S0 again on the stacks already queried. Wake sets S0, parents first.
NTSTATUS SleepSystem();
NTSTATUS WakeSystem();
SYSTEM_POWER_STATE SystemState();

enum class DeviceState {
    NoDriver,         // no function driver registered for its ids: only the PDO
    Added,            // stack built, not started
    Started,
    QueryStopped,
    Stopped,
    QueryRemoved,
    SurpriseRemoved,
    Failed,           // add-device or start failed; the stack was removed
};
bool IsDevice(PDEVICE_OBJECT pdo);
DeviceState StateOf(PDEVICE_OBJECT pdo);
// The children the device's stack reported, in its order.
std::vector<PDEVICE_OBJECT> ChildrenOf(PDEVICE_OBJECT pdo);
// The capabilities its stack answered last.
DEVICE_CAPABILITIES CapabilitiesOf(PDEVICE_OBJECT pdo);
// The hardware ids the device node holds (those a bus driver answered for a child).
io::DeviceNodeInfo NodeInfoOf(PDEVICE_OBJECT pdo);

// What PoSetPowerState last recorded for the device (D0 / S0 before any call).
DEVICE_POWER_STATE DevicePowerStateOf(PDEVICE_OBJECT device);
// PoStartNextPowerIrp calls since the kernel started.
ULONG StartNextPowerIrpCalls();

// One Plug and Play IRP to the top of the device's stack, built as the manager builds them
// (Status STATUS_NOT_SUPPORTED, Information `initialInformation`, 0 unless a driver above put
// an answer there), `fill` setting its parameters. Waits for its completion and returns the
// status; *information receives the IoStatus.Information.
NTSTATUS SendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor,
                    const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr,
                    ULONG_PTR* information = nullptr, ULONG_PTR initialInformation = 0);
// One system or device power IRP to the top of the device's stack, waited for.
NTSTATUS SendPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);

}  // namespace sim::pnp
