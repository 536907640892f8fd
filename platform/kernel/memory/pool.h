// The pool's side for tests and the rest of the stand-in kernel: per-tag counts, failure on
// demand and the report of what a driver leaves behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <ntdef.h>

namespace sim::pool {

// Maps the arena that nonpaged and paged pool share. Stop frees it with whatever is left.
void Start(size_t arenaBytes);
void Stop();

// A tag as a dump shows it: its four bytes in memory order (0x35787651 is "Qvx5").
std::string TagText(ULONG tag);

struct Usage {
    SIZE_T allocations;
    SIZE_T bytes;  // as requested
    bool operator==(const Usage&) const = default;
};
Usage Counts(ULONG tag);
Usage Counts(std::string_view tagText);  // "Qvx5"
Usage TotalLive();

struct Allocation {
    const void* address;
    SIZE_T bytes;
    ULONG tag;
    POOL_TYPE type;
    const void* caller;  // return address of the allocating call
};
std::vector<Allocation> LiveAllocations();
// Live allocations made from code of the loaded module that holds anyAddressInModule.
std::vector<Allocation> LeaksOfModule(const void* anyAddressInModule);
// After a driver's unload: one debugger line per allocation its module left, then a
// DRIVER_LEFT_POOL violation if there was any.
void ReportLeaksAtUnload(const char* driverName, const void* moduleAddress);

// Failure on demand, as the platform's pool fails: the call returns NULL. Every pool allocation
// counts, the stand-in's own on a driver's behalf (MDLs, IRPs, objects) included.
// The n-th allocation from now fails (1 = the next); 0 cancels.
void FailNthAllocation(ULONG n);
// The next `count` allocations with this tag fail; -1: all of them until ResetFaults.
void FailAllocationsWithTag(ULONG tag, LONG count);
void ResetFaults();

// For the stand-in's routines that allocate on a driver's behalf: `caller` is the driver's
// return address, so the block counts as the driver's.
PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller);
// `routine` names the platform routine for messages; the tag is checked when checkTag holds.
void Free(PVOID block, ULONG tag, bool checkTag, const char* routine);
// The live block that holds every byte of [address, address + length), if any.
bool FindBlock(const void* address, SIZE_T length, Allocation* block);

}  // namespace sim::pool
