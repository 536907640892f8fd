// Memory descriptor lists. An MDL over pool has the arena's page indexes as its frames, which
// is what lets MmMapLockedPagesSpecifyCache map the same pages again for user mode.
#include <climits>
#include <cstdio>
#include <string>

#include <wdm.h>

#include "memory/arena.h"
#include "memory/mm_internal.h"
#include "memory/pool.h"
#include "verifier.h"

namespace {
constexpr ULONG kMdlTag = ' ldM';  // "Mdl "

std::string Where(const void* address, ULONG length) {
    char text[64];
    std::snprintf(text, sizeof text, "%p (%u bytes)", address, unsigned(length));
    return text;
}
}  // namespace

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    return sizeof(MDL) + SIZE_T(ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length)) * sizeof(PFN_NUMBER);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                   BOOLEAN ChargeQuota, struct _IRP* Irp) {
    (void)SecondaryBuffer, (void)ChargeQuota;
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    if (Irp) sim::VerifierFail("UNSUPPORTED_CALL", "IoAllocateMdl for an IRP is not supported");
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    if (size > SHRT_MAX) return NULL;  // Size could not describe it
    auto* mdl = static_cast<PMDL>(
        sim::pool::Allocate(NonPagedPoolNx, size, kMdlTag, __builtin_return_address(0)));
    if (!mdl) return NULL;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    sim::mm::ForgetMdl(Mdl);
    sim::pool::Free(Mdl, kMdlTag, true, "IoFreeMdl");
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    auto* va = static_cast<char*>(MmGetMdlVirtualAddress(mdl));
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, mdl->ByteCount);
    if (SIZE_T(mdl->Size) < sizeof(MDL) + SIZE_T(pages) * sizeof(PFN_NUMBER))
        sim::VerifierFail("MDL_TOO_SMALL", "MmBuildMdlForNonPagedPool: the MDL of " +
                                               Where(va, mdl->ByteCount) + " has no room for " +
                                               std::to_string(pages) + " frames");
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA |
                         MDL_PARTIAL))
        sim::VerifierFail("MDL_ALREADY_BUILT",
                          "MmBuildMdlForNonPagedPool of an MDL that already describes pages");
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    auto first = reinterpret_cast<ULONG_PTR>(PAGE_ALIGN(va)) >> PAGE_SHIFT;
    if (sim::arena::Overlaps(va, mdl->ByteCount)) {
        sim::pool::Allocation block;
        if (!sim::pool::FindBlock(va, mdl->ByteCount, &block))
            sim::VerifierFail("MDL_NOT_NONPAGED", "MmBuildMdlForNonPagedPool: " +
                                                      Where(va, mdl->ByteCount) +
                                                      " is not inside one live pool block");
        if (block.type & PagedPool)
            sim::VerifierFail("MDL_NOT_NONPAGED", "MmBuildMdlForNonPagedPool: " +
                                                      Where(va, mdl->ByteCount) +
                                                      " is paged pool, tag " +
                                                      sim::pool::TagText(block.tag));
        first -= reinterpret_cast<ULONG_PTR>(sim::arena::Base()) >> PAGE_SHIFT;
    }
    // Outside the arena (a driver's static buffer) the frames are host page numbers; such an
    // MDL can be mapped for kernel mode only.
    for (ULONG i = 0; i < pages; ++i) frames[i] = first + i;
    mdl->MappedSystemVa = va;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
    PMDL mdl = MemoryDescriptorList;
    (void)BugCheckOnFailure, (void)Priority;
    if (CacheType != MmNonCached && CacheType != MmCached && CacheType != MmWriteCombined)
        sim::VerifierFail("BAD_CACHE_TYPE", "MmMapLockedPagesSpecifyCache with caching type " +
                                                std::to_string(int(CacheType)));
    if (RequestedAddress)
        sim::VerifierFail("UNSUPPORTED_CALL",
                          "MmMapLockedPagesSpecifyCache at a requested address is not supported");
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        sim::VerifierFail("MDL_PAGES_NOT_LOCKED",
                          "MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked: " +
                              Where(MmGetMdlVirtualAddress(mdl), mdl->ByteCount));
    if (AccessMode == UserMode) {
        sim::RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
        return sim::mm::MapUserView(mdl);
    }
    if (AccessMode != KernelMode)
        sim::VerifierFail("BAD_ACCESS_MODE", "MmMapLockedPagesSpecifyCache with access mode " +
                                                 std::to_string(int(AccessMode)));
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache(KernelMode)");
    // One address space: a locked buffer's system address is its own address.
    if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    if (sim::mm::UnmapUserView(BaseAddress, mdl)) return;
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == mdl->MappedSystemVa) {
        sim::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages(KernelMode)");
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = NULL;
        return;
    }
    sim::VerifierFail("UNMAP_UNKNOWN_ADDRESS", "MmUnmapLockedPages of " +
                                                   Where(BaseAddress, mdl->ByteCount) +
                                                   ", which this MDL has not mapped");
}
