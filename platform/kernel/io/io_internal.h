// What the I/O manager's own files share. Each area keeps its tables in its own file behind a
// host mutex; none of them is held while driver code runs.
#pragma once

#include <functional>
#include <string>

#include <wdm.h>

namespace sim::io::detail {

// Device and driver objects (io_device.cpp, io_driver.cpp).
void StartDevices();
void StartDrivers();
// Device objects of the driver still alive: listed, or deleted but still referenced.
ULONG LiveDeviceCount(PDRIVER_OBJECT driver);
// A driver object with its name and dispatch table set to the default routine.
PDRIVER_OBJECT CreateDriverObject(const std::wstring& name);
void FreeDriverObject(PDRIVER_OBJECT driver);
void StopDrivers();

// IRPs (io_irp.cpp, io_build.cpp).
void StartIrps();
// IoAllocateIrp with the pool block charged to `caller`.
PIRP AllocateIrp(CCHAR stackSize, const void* caller);
// Frees a packet from IoAllocateIrp without the checks of IoFreeIrp.
void ReleaseIrpMemory(PIRP irp);
// Built by IoBuildDeviceIoControlRequest and not yet finished.
bool IsIoManagerIrp(PIRP irp);
// The I/O manager's part of completion for a packet it built: copy back, status block, event,
// free. Called when the completion walk ran off the top of the stack.
void FinishIoManagerIrp(PIRP irp);
void CheckIrpsAtStop();

// Remove locks embedded in a device's memory die with it (remove_lock.cpp).
void ForgetRemoveLocksIn(const void* begin, size_t bytes);
void StopRemoveLocks();

// Device nodes (device_node.cpp).
void OnDeviceDeleted(PDEVICE_OBJECT device);
void StopDeviceNodes();
bool IsPdo(PDEVICE_OBJECT device);

// Device interfaces (device_interface.cpp).
void ForgetInterfacesOf(PDEVICE_OBJECT pdo);
void StopInterfaces();
// An enabled interface's symbolic link, perhaps with more after it: the PDO it opens, and what
// follows the device's name (the reference string and the rest, with a leading backslash).
bool ResolveInterfacePath(const std::wstring& path, PDEVICE_OBJECT* pdo, std::wstring* fileName);

// File objects (file_object.cpp).
void StartFiles();
// User-mode entries into the I/O manager come from a thread of a user process.
void RequireUserProcess(const char* routine);
// A packet for the top of the file's stack, with a location of the I/O manager's own above the
// drivers' so that completion comes back to it; the next location holds `major` and the file.
// `*top` is the target, referenced. Null when the pool has no room.
PIRP BuildFileIrp(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, PDEVICE_OBJECT* top);
// Sends the packet, waits for its completion, lets `finish` see the completed packet (copy
// back), then frees it and drops `top`. Returns the packet's status block.
IO_STATUS_BLOCK SendFileIrp(PIRP irp, PDEVICE_OBJECT top, const std::function<void(PIRP)>& finish);

std::string Narrow(const std::wstring& text);
std::string Describe(PDEVICE_OBJECT device);

}  // namespace sim::io::detail
