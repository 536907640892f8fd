// Guarded access to a caller's user memory named by an address inside a request. The whole
// range is probed first (it must be user memory that may be read, or written, as asked), and
// every access runs under an exception guard, so a bad address fails the request with the
// fault's status and never stops the system. PASSIVE_LEVEL, in the requesting thread.
#pragma once

#include <wdm.h>

// Probes the range for writing (a range that may be written may be read too).
NTSTATUS ProbeUserRange(ULONG64 userAddress, SIZE_T length);
// Copies `length` bytes from the caller's address into `destination`.
NTSTATUS CopyFromUser(PVOID destination, ULONG64 userAddress, SIZE_T length);
// Copies `length` bytes from `source` to the caller's address.
NTSTATUS CopyToUser(ULONG64 userAddress, const VOID* source, SIZE_T length);
