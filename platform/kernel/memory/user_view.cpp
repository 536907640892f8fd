// User views: pool pages mapped a second time, at an address of their own, into a simulated
// process. All processes share the host's address space; a view belongs to the process that
// mapped it and must be unmapped there.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>

#include "host_mutex.h"
#include "memory/arena.h"
#include "memory/mm_internal.h"
#include "objects/object_manager.h"
#include "memory/pool.h"
#include "verifier.h"

namespace sim::mm {
namespace {
struct View {
    PEPROCESS owner;
    PMDL mdl;
    char* base;  // of the mapping, page-aligned
    size_t length;
    PVOID userAddress;  // what the mapping call returned
    const char* kernelAddress;  // the bytes the MDL describes
    size_t kernelLength;
    bool gone;  // unmapped when its process ended
};

sim::HostMutex g_mutex;
std::vector<View> g_views;
ULONG g_unmappedAtProcessEnd = 0;
ULONG g_failMappings = 0;

std::string Text(const void* address) {
    char text[24];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

std::string NameOf(PEPROCESS process) {
    const char* name = ps::ProcessName(process);
    return name ? name : "?";
}

void OnProcessEnd(PEPROCESS process) {
    std::lock_guard lock(g_mutex);
    for (View& v : g_views) {
        if (v.owner != process || v.gone) continue;
        munmap(v.base, v.length);
        v.gone = true;
        ++g_unmappedAtProcessEnd;
    }
}

void Reset() {
    for (View& v : g_views)
        if (!v.gone) munmap(v.base, v.length);
    g_views.clear();
    g_unmappedAtProcessEnd = 0;
    g_failMappings = 0;
}

// Maps runs of consecutive frames with one call each.
bool MapFrames(char* base, const PFN_NUMBER* frames, ULONG pages) {
    for (ULONG i = 0; i < pages;) {
        ULONG run = 1;
        while (i + run < pages && frames[i + run] == frames[i] + run) ++run;
        void* at = mmap(base + size_t(i) * PAGE_SIZE, size_t(run) * PAGE_SIZE,
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, arena::Fd(),
                        off_t(frames[i]) * PAGE_SIZE);
        if (at == MAP_FAILED) return false;
        i += run;
    }
    return true;
}
}  // namespace

void StartViews() {
    ps::AddProcessEndHook(&OnProcessEnd);
    std::lock_guard lock(g_mutex);
    Reset();
}

void StopViews() {
    std::lock_guard lock(g_mutex);
    Reset();
}

PVOID MapUserView(PMDL mdl) {
    PEPROCESS process = PsGetCurrentProcess();
    if (process == ps::SystemProcess())
        VerifierFail("USER_VIEW_IN_SYSTEM_PROCESS",
                     "MmMapLockedPagesSpecifyCache(UserMode) in the system process, which has no "
                     "user address space");
    auto* va = static_cast<char*>(MmGetMdlVirtualAddress(mdl));
    pool::Allocation block;
    if (mdl->ByteCount == 0 || !arena::Contains(va, mdl->ByteCount) ||
        !pool::FindBlock(va, mdl->ByteCount, &block))
        VerifierFail("USER_MAPPING_NOT_POOL", "MmMapLockedPagesSpecifyCache(UserMode) of " +
                                                  Text(va) + " (" + std::to_string(mdl->ByteCount) +
                                                  " bytes): only live pool blocks can be mapped "
                                                  "for user mode");
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, mdl->ByteCount);
    const PFN_NUMBER* frames = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < pages; ++i)
        if (frames[i] >= arena::Size() / PAGE_SIZE)
            VerifierFail("MDL_BAD_FRAME", "MmMapLockedPagesSpecifyCache(UserMode): frame " +
                                              std::to_string(frames[i]) + " is not a pool page");
    {
        std::unique_lock lock(g_mutex);
        if (g_failMappings > 0) {
            --g_failMappings;
            lock.unlock();
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        }
    }
    size_t length = size_t(pages) * PAGE_SIZE;
    void* reserved = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (reserved == MAP_FAILED) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    auto* base = static_cast<char*>(reserved);
    if (!MapFrames(base, frames, pages)) {
        munmap(base, length);
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    PVOID user = base + mdl->ByteOffset;
    std::lock_guard lock(g_mutex);
    // A gone view whose addresses the host has handed out again is forgotten.
    std::erase_if(g_views, [&](const View& v) {
        return v.gone && v.base < base + length && base < v.base + v.length;
    });
    g_views.push_back({process, mdl, base, length, user, va, mdl->ByteCount, false});
    return user;
}

bool UnmapUserView(PVOID baseAddress, PMDL mdl) {
    std::unique_lock lock(g_mutex);
    auto it = std::find_if(g_views.begin(), g_views.end(),
                           [&](const View& v) { return v.userAddress == baseAddress; });
    if (it == g_views.end()) return false;
    if (it->gone) {
        std::string owner = NameOf(it->owner);
        if (it->mdl == mdl) g_views.erase(it);
        lock.unlock();
        VerifierFail("VIEW_ALREADY_GONE", "MmUnmapLockedPages of " + Text(baseAddress) +
                                              ": the view was unmapped when process " + owner +
                                              " ended");
    }
    RequireIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages(UserMode)");
    PEPROCESS current = PsGetCurrentProcess();
    if (current != it->owner)
        VerifierFail("UNMAP_IN_WRONG_PROCESS", "MmUnmapLockedPages of " + Text(baseAddress) +
                                                   ", a view of process " + NameOf(it->owner) +
                                                   ", in process " + NameOf(current));
    if (it->mdl != mdl)
        VerifierFail("UNMAP_WRONG_MDL", "MmUnmapLockedPages of " + Text(baseAddress) +
                                            " with another MDL than the one mapped there");
    munmap(it->base, it->length);
    g_views.erase(it);
    return true;
}

void ForgetMdl(PMDL mdl) {
    std::lock_guard lock(g_mutex);
    for (const View& v : g_views)
        if (v.mdl == mdl && !v.gone)
            VerifierFail("MDL_FREED_WITH_USER_VIEW", "IoFreeMdl of an MDL still mapped at " +
                                                         Text(v.userAddress) + " in process " +
                                                         NameOf(v.owner));
    std::erase_if(g_views, [&](const View& v) { return v.mdl == mdl; });
}

bool AnyViewOverlaps(const void* kernelAddress, size_t length) {
    auto* lo = static_cast<const char*>(kernelAddress);
    std::lock_guard lock(g_mutex);
    return std::any_of(g_views.begin(), g_views.end(), [&](const View& v) {
        return !v.gone && v.kernelAddress < lo + std::max<size_t>(length, 1) &&
               lo < v.kernelAddress + v.kernelLength;
    });
}

ULONG ViewCount(PEPROCESS process) {
    std::lock_guard lock(g_mutex);
    return ULONG(std::count_if(g_views.begin(), g_views.end(),
                               [&](const View& v) { return v.owner == process && !v.gone; }));
}

ULONG ViewsUnmappedAtProcessEnd() {
    std::lock_guard lock(g_mutex);
    return g_unmappedAtProcessEnd;
}

void FailUserMappings(ULONG count) {
    std::lock_guard lock(g_mutex);
    g_failMappings = count;
}

}  // namespace sim::mm
