// The driver-wide list of its device objects: what a shared block, which belongs to the driver
// and not to a device, needs to reach every channel table that may point into it, and what the
// cleanup of a process needs to reach every view the process holds.
//
// Lock order: the shared-block table's lock, then the list's lock, then an engine's path spin
// lock (OutputLock or InputLock, one at a time).
#pragma once

#include <wdm.h>

struct AudioDevice;

constexpr ULONG DeviceListTag = '5xvQ';  // shown as "Qvx5": one entry per listed device

// PASSIVE_LEVEL, at the FDO's start, before the device serves its first request. Fails with
// STATUS_INSUFFICIENT_RESOURCES (nothing listed) when no entry can be allocated.
NTSTATUS DeviceListAdd(AudioDevice* device);
// PASSIVE_LEVEL, at the FDO's release, after the last request left the device and before it is
// destroyed: waits for a process cleanup that is working on the device, then takes it off the
// list and empties its ASIO channel-table entries, so that none of them can point into a block
// freed from now on. Nothing when the device is not listed.
VOID DeviceListRemove(AudioDevice* device);

// Up to DISPATCH_LEVEL, with the shared-block table's lock held: empties every channel-table
// entry of every listed device that points into [begin, end), each under the lock of the path
// that reads it, so that no completion uses the block once this returns.
VOID DeviceListForgetBlockEntries(PUCHAR begin, PUCHAR end);

// PASSIVE_LEVEL. Unmaps the status views that `process` holds on any listed device.
VOID DeviceListUnmapProcessViews(PEPROCESS process);

// Devices on the list.
ULONG DeviceListCount();
