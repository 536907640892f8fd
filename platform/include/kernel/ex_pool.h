// Pool. Allocations carry a four-character tag, written as a multi-character literal in
// reverse ('5xvQ' is shown as "Qvx5"). Allocations of a page or more are page-aligned; smaller
// ones are 16-byte aligned. New blocks are not zeroed.
#pragma once

#include <ntdef.h>

// PagedPool needs APC_LEVEL or below, nonpaged pool DISPATCH_LEVEL or below. NULL when the
// pool cannot satisfy the request.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// The tag must be the one the block was allocated with.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);
