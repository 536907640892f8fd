// Pool. Allocations carry a four-character tag, written as a multi-character literal in
// reverse ('5xvQ' is shown as "Qvx5"). Allocations of a page or more are page-aligned.
#pragma once

#include <ntdef.h>

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);
