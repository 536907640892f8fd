// The memory manager's side for tests and the rest of the stand-in: kernel and user
// addresses, guarded copies and the user views of pool pages.
#pragma once

#include <cstddef>

#include <wdm.h>

namespace sim::mm {

// Kernel memory is the pool's arena; anything else the host has mapped is user memory.
// Length 0 asks about the one address.
bool IsKernelAddress(const void* address, size_t length);

// Copies n bytes without ever faulting: STATUS_ACCESS_VIOLATION when a byte of either range
// cannot be accessed (then dst may hold part of the copy).
NTSTATUS GuardedCopy(void* dst, const void* src, size_t n);

// User views that the process still has mapped.
ULONG ViewCount(PEPROCESS process);
// Views that processes still held when they ended (unmapped then), since the kernel started.
ULONG ViewsUnmappedAtProcessEnd();
// The next `count` user-mode mappings fail as if the process had no room: they raise
// STATUS_INSUFFICIENT_RESOURCES. 0 cancels.
void FailUserMappings(ULONG count);

// For the pool and MDL routines.
void StartViews();
void StopViews();
PVOID MapUserView(PMDL mdl);
// False when baseAddress is no user view, live or gone.
bool UnmapUserView(PVOID baseAddress, PMDL mdl);
// Checks that no view of the MDL is still mapped and forgets the MDL's gone views.
void ForgetMdl(PMDL mdl);
// A live view shows some byte of the kernel range.
bool AnyViewOverlaps(const void* kernelAddress, size_t length);

}  // namespace sim::mm
