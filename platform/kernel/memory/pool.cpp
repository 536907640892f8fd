// Nonpaged and paged pool over the arena. Blocks are poisoned at allocation (drivers must
// not rely on zeroed memory) and at free, end in a redzone that is checked at free, and wait
// in a quarantine before their space is reused, so that a use after free shows.
#include "memory/pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <wdm.h>

#include "host_mutex.h"
#include "memory/arena.h"
#include "memory/mm_internal.h"
#include "dispatcher/scheduler.h"
#include "verifier.h"

namespace sim::pool {
namespace {
constexpr UCHAR kAllocatedFill = 0xC1;
constexpr UCHAR kFreedFill = 0xF0;
constexpr UCHAR kRedzoneFill = 0xFD;
constexpr size_t kSmallAlignment = 16;
constexpr size_t kCacheAlignment = 64;
constexpr size_t kMinRedzone = 16;
constexpr size_t kMaxQuarantine = size_t(8) << 20;
constexpr ULONG kUntaggedTag = 'enoN';  // "None", as ExAllocatePool tags its blocks

struct Block {
    SIZE_T bytes;
    size_t extent;  // the block with its redzone
    ULONG tag;
    POOL_TYPE type;
    const void* caller;
};

struct Freed {
    uintptr_t address;
    size_t extent;
    ULONG tag;
};

sim::HostMutex g_mutex;
std::map<uintptr_t, Block> g_live;
std::deque<Freed> g_quarantine;
std::unordered_map<uintptr_t, ULONG> g_quarantined;  // address -> tag
size_t g_quarantineBytes = 0;
size_t g_quarantineLimit = 0;
std::unordered_map<ULONG, Usage> g_perTag;
Usage g_total{};
ULONG g_failCountdown = 0;
std::unordered_map<ULONG, LONG> g_failingTags;

bool IsValidType(POOL_TYPE type) {
    switch (type) {
    case NonPagedPool:
    case NonPagedPoolNx:
    case NonPagedPoolCacheAligned:
    case PagedPool:
    case PagedPoolCacheAligned:
        return true;
    default:
        return false;
    }
}
bool IsPaged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }
bool IsCacheAligned(POOL_TYPE type) {
    return type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned;
}

std::string Hex(uintptr_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(address));
    return text;
}

std::string Describe(uintptr_t address, const Block& b) {
    return "block " + Hex(address) + " of " + std::to_string(b.bytes) + " bytes with tag " +
           TagText(b.tag);
}

// Reads bytes that the address sanitizer holds poisoned (redzones, freed blocks); a word at a
// time, as quarantined blocks can be megabytes.
__attribute__((no_sanitize("address"))) size_t FirstNotEqual(const UCHAR* p, size_t n, UCHAR v) {
    size_t i = 0;
    for (; i < n && reinterpret_cast<uintptr_t>(p + i) % sizeof(uintptr_t) != 0; ++i)
        if (p[i] != v) return i;
    typedef uintptr_t __attribute__((may_alias)) Word;
    Word pattern = ~Word(0) / 0xFF * v;
    for (; n - i >= sizeof(Word); i += sizeof(Word))
        if (*reinterpret_cast<const Word*>(p + i) != pattern) break;
    for (; i < n; ++i)
        if (p[i] != v) return i;
    return n;
}

bool ConsumeFault(ULONG tag) {
    bool fail = false;
    if (g_failCountdown > 0 && --g_failCountdown == 0) fail = true;
    auto it = g_failingTags.find(tag);
    if (it != g_failingTags.end()) {
        fail = true;
        if (it->second > 0 && --it->second == 0) g_failingTags.erase(it);
    }
    return fail;
}

// Moves the oldest quarantined block back to free space; a block written to while it waited
// is reported (after the bookkeeping is done) through `corruption`.
void ReleaseOldest(std::string& corruption) {
    Freed f = g_quarantine.front();
    g_quarantine.pop_front();
    g_quarantined.erase(f.address);
    g_quarantineBytes -= f.extent;
    size_t bad = FirstNotEqual(reinterpret_cast<const UCHAR*>(f.address), f.extent, kFreedFill);
    if (bad < f.extent && corruption.empty()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "freed block %p with tag %s was written after its free (byte +%zu)",
                      (void*)f.address, TagText(f.tag).c_str(), bad);
        corruption = text;
    }
    arena::Return(f.address - reinterpret_cast<uintptr_t>(arena::Base()), f.extent);
}

void Count(ULONG tag, SIZE_T bytes, bool add) {
    Usage& u = g_perTag[tag];
    if (add) {
        ++u.allocations, u.bytes += bytes;
        ++g_total.allocations, g_total.bytes += bytes;
    } else {
        --u.allocations, u.bytes -= bytes;
        --g_total.allocations, g_total.bytes -= bytes;
        if (u.allocations == 0) g_perTag.erase(tag);
    }
}

void ClearState() {
    g_live.clear();
    g_quarantine.clear();
    g_quarantined.clear();
    g_quarantineBytes = 0;
    g_perTag.clear();
    g_total = {};
    g_failCountdown = 0;
    g_failingTags.clear();
}
}  // namespace

void Start(size_t arenaBytes) {
    std::lock_guard lock(g_mutex);
    ClearState();
    arena::Map(arenaBytes);
    g_quarantineLimit = std::min(kMaxQuarantine, arena::Size() / 8);
    mm::StartViews();
}

void Stop() {
    mm::StopViews();
    std::lock_guard lock(g_mutex);
    ClearState();
    arena::Unmap();
}

std::string TagText(ULONG tag) {
    char bytes[4];
    std::memcpy(bytes, &tag, 4);
    std::string text;
    for (char c : bytes) text += (c >= 0x20 && c < 0x7F) ? c : '?';
    return text;
}

Usage Counts(ULONG tag) {
    std::lock_guard lock(g_mutex);
    auto it = g_perTag.find(tag);
    return it == g_perTag.end() ? Usage{} : it->second;
}

Usage Counts(std::string_view tagText) {
    ULONG tag = 0;
    std::memcpy(&tag, tagText.data(), std::min<size_t>(tagText.size(), 4));
    return Counts(tag);
}

Usage TotalLive() {
    std::lock_guard lock(g_mutex);
    return g_total;
}

std::vector<Allocation> LiveAllocations() {
    std::lock_guard lock(g_mutex);
    std::vector<Allocation> all;
    all.reserve(g_live.size());
    for (auto& [address, b] : g_live)
        all.push_back({reinterpret_cast<const void*>(address), b.bytes, b.tag, b.type, b.caller});
    return all;
}

void FailNthAllocation(ULONG n) {
    std::lock_guard lock(g_mutex);
    g_failCountdown = n;
}

void FailAllocationsWithTag(ULONG tag, LONG count) {
    std::lock_guard lock(g_mutex);
    if (count == 0)
        g_failingTags.erase(tag);
    else
        g_failingTags[tag] = count;
}

void ResetFaults() {
    std::lock_guard lock(g_mutex);
    g_failCountdown = 0;
    g_failingTags.clear();
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller) {
    if (!IsValidType(type))
        VerifierFail("BAD_POOL_TYPE", "ExAllocatePoolWithTag with pool type " +
                                          std::to_string(int(type)) + ", tag " + TagText(tag));
    RequireIrqlAtMost(IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL,
                      IsPaged(type) ? "ExAllocatePoolWithTag(PagedPool)"
                                    : "ExAllocatePoolWithTag(NonPagedPool)");
    std::lock_guard lock(g_mutex);
    if (ConsumeFault(tag)) return nullptr;
    bool big = bytes >= PAGE_SIZE;
    size_t granule = big ? PAGE_SIZE : kSmallAlignment;
    size_t alignment = big ? PAGE_SIZE : IsCacheAligned(type) ? kCacheAlignment : kSmallAlignment;
    if (bytes > arena::Size()) return nullptr;
    size_t extent = (bytes + kMinRedzone + granule - 1) & ~(granule - 1);
    size_t offset;
    if (!arena::Reserve(extent, alignment, &offset)) {
        // Rather reuse quarantined space early than fail an allocation that fits.
        std::string corruption;
        while (!g_quarantine.empty()) ReleaseOldest(corruption);
        if (!corruption.empty()) VerifierFail("POOL_WRITE_AFTER_FREE", corruption);
        if (!arena::Reserve(extent, alignment, &offset)) return nullptr;
    }
    char* block = arena::Base() + offset;
    arena::SanitizerUnpoison(block, extent);
    std::memset(block, kAllocatedFill, bytes);
    std::memset(block + bytes, kRedzoneFill, extent - bytes);
    arena::SanitizerPoison(block + bytes, extent - bytes);
    g_live.emplace(reinterpret_cast<uintptr_t>(block), Block{bytes, extent, tag, type, caller});
    Count(tag, bytes, true);
    return block;
}

void Free(PVOID p, ULONG tag, bool checkTag, const char* routine) {
    auto address = reinterpret_cast<uintptr_t>(p);
    Block b;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_live.find(address);
        if (it == g_live.end()) {
            auto freed = g_quarantined.find(address);
            if (freed != g_quarantined.end())
                VerifierFail("POOL_DOUBLE_FREE", std::string(routine) + " of block " +
                                                     Hex(address) + " with tag " +
                                                     TagText(freed->second) + ": freed twice");
            char text[128];
            std::snprintf(text, sizeof text, "%s of %p, which is not a pool block%s", routine, p,
                          arena::Overlaps(p, 1) ? " (inside the pool)" : "");
            VerifierFail("BAD_POOL_CALLER", text);
        }
        b = it->second;
    }
    RequireIrqlAtMost(IsPaged(b.type) ? APC_LEVEL : DISPATCH_LEVEL, routine);
    if (checkTag && tag != b.tag)
        VerifierFail("BAD_POOL_CALLER", std::string(routine) + " with tag " + TagText(tag) +
                                            " of " + Describe(address, b));
    if (mm::AnyViewOverlaps(p, b.bytes))
        VerifierFail("POOL_FREED_WHILE_MAPPED", std::string(routine) + " of " + Describe(address, b) +
                                                    " that a user view still shows");
    auto* block = static_cast<UCHAR*>(p);
    size_t bad = FirstNotEqual(block + b.bytes, b.extent - b.bytes, kRedzoneFill);
    if (bad < b.extent - b.bytes)
        VerifierFail("POOL_CORRUPTION", Describe(address, b) + " was overrun: byte +" +
                                            std::to_string(b.bytes + bad) + " changed");
    sched::OnPoolFree(p, b.bytes);
    std::string corruption;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_live.find(address);
        if (it == g_live.end())
            VerifierFail("POOL_DOUBLE_FREE", std::string(routine) + " of " + Describe(address, b) +
                                                 ": freed twice");
        g_live.erase(it);
        Count(b.tag, b.bytes, false);
        arena::SanitizerUnpoison(block, b.extent);
        std::memset(block, kFreedFill, b.extent);
        arena::SanitizerPoison(block, b.extent);
        g_quarantine.push_back({address, b.extent, b.tag});
        g_quarantined.emplace(address, b.tag);
        g_quarantineBytes += b.extent;
        while (g_quarantineBytes > g_quarantineLimit) ReleaseOldest(corruption);
    }
    if (!corruption.empty()) VerifierFail("POOL_WRITE_AFTER_FREE", corruption);
}

bool FindBlock(const void* address, SIZE_T length, Allocation* block) {
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard lock(g_mutex);
    auto it = g_live.upper_bound(a);
    if (it == g_live.begin()) return false;
    --it;
    const Block& b = it->second;
    if (a - it->first > b.bytes || length > b.bytes - (a - it->first)) return false;
    *block = {reinterpret_cast<const void*>(it->first), b.bytes, b.tag, b.type, b.caller};
    return true;
}

}  // namespace sim::pool

// The return address is taken here, in the exported routine, so it lies in the caller's module.
// An allocation is a preemption point at its return, a free at its entry.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID block = sim::pool::Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
    sim::sched::PreemptionPoint();
    return block;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    PVOID block = sim::pool::Allocate(PoolType, NumberOfBytes, sim::pool::kUntaggedTag,
                                      __builtin_return_address(0));
    sim::sched::PreemptionPoint();
    return block;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    sim::sched::PreemptionPoint();
    sim::pool::Free(P, Tag, true, "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID P) {
    sim::sched::PreemptionPoint();
    sim::pool::Free(P, 0, false, "ExFreePool");
}
