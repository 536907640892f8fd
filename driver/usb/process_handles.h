// Open handles to the driver's devices, counted per process: the views and shared blocks that a
// process holds must not outlive it, and the cleanup of its last handle (the process closing it,
// or ending) is the moment to release them.
#pragma once

#include <wdm.h>

constexpr ULONG ProcessHandlesTag = '5xvQ';  // shown as "Qvx5": one record per process

// PASSIVE_LEVEL, at IRP_MJ_CREATE in the opening thread: counts one more open of the current
// process and notes the process in the file object, so that its cleanup is counted against the
// process that opened it whichever context closes it. STATUS_INSUFFICIENT_RESOURCES (nothing
// counted) when no record can be allocated.
NTSTATUS ProcessHandleOpened(PFILE_OBJECT file);
// PASSIVE_LEVEL, at IRP_MJ_CLEANUP: counts the open of `file` as closed; returns the process
// (referenced, for the caller to dereference) when that was its last open to the driver, else
// null. Null too for a file object whose open was not counted.
PEPROCESS ProcessHandleCleanedUp(PFILE_OBJECT file);
// PASSIVE_LEVEL. The views of `process` on every device and its shared blocks (the channel
// entries that use them first): what the cleanup of its last open releases.
VOID ReleaseProcessResources(PEPROCESS process);

// PASSIVE_LEVEL, at the driver's unload: forgets the counts of handles still open.
VOID ProcessHandlesForgetAll();
// Processes with an open handle to the driver.
ULONG ProcessHandleProcesses();
