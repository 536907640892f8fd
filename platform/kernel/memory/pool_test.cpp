#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wdm.h>

#include "memory/arena.h"
#include "debug_log.h"
#include "kernel.h"
#include "memory/mm_internal.h"
#include "memory/pool.h"
#include "verifier.h"

#ifdef KZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr ULONG kGeneralTag = '5xvQ';  // "Qvx5"
constexpr ULONG kSharedTag = '2xvQ';   // "Qvx2"
constexpr ULONG kLeakTag = 'kaeL';     // "Leak"

// Touch bytes the address sanitizer holds poisoned, as a faulty driver would; the pool's own
// checks are what these tests look at.
__attribute__((no_sanitize("address"), noinline)) void Scribble(volatile UCHAR* p) { *p = 0x5A; }
__attribute__((no_sanitize("address"), noinline)) UCHAR Peek(const volatile UCHAR* p) { return *p; }

using sim::RuleBroken;

struct AtIrql {
    explicit AtIrql(KIRQL irql) { KeRaiseIrql(irql, &old); }
    ~AtIrql() { KeLowerIrql(old); }
    KIRQL old;
};

class Pool : public ::testing::Test {
protected:
    sim::Kernel kernel;
};

TEST_F(Pool, CountsFollowTagsAsADumpShowsThem) {
    EXPECT_EQ(sim::pool::TagText(kGeneralTag), "Qvx5");
    auto before = sim::pool::TotalLive();
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kGeneralTag);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 28, kGeneralTag);
    PVOID c = ExAllocatePoolWithTag(PagedPool, 7, kSharedTag);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(sim::pool::Counts("Qvx5"), (sim::pool::Usage{2, 128}));
    EXPECT_EQ(sim::pool::Counts(kSharedTag), (sim::pool::Usage{1, 7}));
    EXPECT_EQ(sim::pool::TotalLive().allocations, before.allocations + 3);
    ExFreePoolWithTag(a, kGeneralTag);
    EXPECT_EQ(sim::pool::Counts("Qvx5"), (sim::pool::Usage{1, 28}));
    ExFreePool(b);
    ExFreePoolWithTag(c, kSharedTag);
    EXPECT_EQ(sim::pool::Counts("Qvx5"), (sim::pool::Usage{0, 0}));
    EXPECT_EQ(sim::pool::TotalLive(), before);
}

TEST_F(Pool, BlocksArePageAlignedFromAPageOnAndLieInKernelMemory) {
    struct Case {
        POOL_TYPE type;
        SIZE_T bytes;
        uintptr_t alignment;
    } cases[] = {
        {NonPagedPoolNx, 0, 16},       {NonPagedPoolNx, 1, 16},
        {PagedPool, 40, 16},           {NonPagedPoolNx, PAGE_SIZE - 1, 16},
        {NonPagedPoolNx, PAGE_SIZE, PAGE_SIZE}, {PagedPool, PAGE_SIZE + 1, PAGE_SIZE},
        {NonPagedPool, 3 * PAGE_SIZE + 5, PAGE_SIZE}, {NonPagedPoolCacheAligned, 24, 64},
    };
    std::vector<PVOID> blocks;
    for (const Case& c : cases) {
        PVOID p = ExAllocatePoolWithTag(c.type, c.bytes, kGeneralTag);
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.bytes;
        EXPECT_TRUE(sim::mm::IsKernelAddress(p, c.bytes ? c.bytes : 1)) << c.bytes;
        for (PVOID other : blocks) EXPECT_NE(p, other) << c.bytes;
        blocks.push_back(p);
    }
    int onTheStack = 0;
    EXPECT_FALSE(sim::mm::IsKernelAddress(&onTheStack, sizeof onTheStack));
    for (PVOID p : blocks) ExFreePoolWithTag(p, kGeneralTag);
}

TEST_F(Pool, BlocksArePoisonedAtAllocationAndAtFreeAndNotReusedAtOnce) {
    constexpr SIZE_T kBytes = 64;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, kGeneralTag));
    ASSERT_NE(p, nullptr);
    for (SIZE_T i = 0; i < kBytes; ++i) ASSERT_EQ(p[i], 0xC1) << i;
    ExFreePoolWithTag(p, kGeneralTag);
    for (SIZE_T i = 0; i < kBytes; ++i) ASSERT_EQ(Peek(p + i), 0xF0) << i;
#ifdef KZ_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    EXPECT_TRUE(__asan_address_is_poisoned(p + kBytes - 1));
#endif
    PVOID again = ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, kGeneralTag);
    EXPECT_NE(again, p);
    ExFreePoolWithTag(again, kGeneralTag);
}

TEST_F(Pool, ForcedFailuresReturnNull) {
    auto attempt = [](ULONG tag) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, tag);
        if (p) ExFreePoolWithTag(p, tag);
        return p != nullptr;
    };
    sim::pool::FailNthAllocation(3);
    EXPECT_EQ((std::vector<bool>{attempt(kGeneralTag), attempt(kSharedTag), attempt(kGeneralTag),
                                 attempt(kGeneralTag)}),
              (std::vector<bool>{true, true, false, true}));

    sim::pool::FailAllocationsWithTag(kSharedTag, 2);
    EXPECT_EQ((std::vector<bool>{attempt(kSharedTag), attempt(kGeneralTag), attempt(kSharedTag),
                                 attempt(kSharedTag)}),
              (std::vector<bool>{false, true, false, true}));

    sim::pool::FailAllocationsWithTag(kSharedTag, -1);
    EXPECT_FALSE(attempt(kSharedTag) || attempt(kSharedTag) || attempt(kSharedTag));
    sim::pool::ResetFaults();
    EXPECT_TRUE(attempt(kSharedTag));
    EXPECT_EQ(sim::pool::Counts(kSharedTag), (sim::pool::Usage{0, 0}));
}

TEST_F(Pool, MisuseIsCaught) {
    auto block = [](SIZE_T bytes) {
        return static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kGeneralTag));
    };
    struct Case {
        const char* what;
        const char* rule;
        std::function<void()> misuse;
    } cases[] = {
        {"free with another tag", "BAD_POOL_CALLER",
         [&] {
             UCHAR* p = block(8);
             struct Cleanup {
                 UCHAR* p;
                 ~Cleanup() { ExFreePoolWithTag(p, kGeneralTag); }
             } cleanup{p};
             ExFreePoolWithTag(p, kSharedTag);
         }},
        {"double free", "POOL_DOUBLE_FREE",
         [&] {
             UCHAR* p = block(8);
             ExFreePool(p);
             ExFreePool(p);
         }},
        {"free of a stack address", "BAD_POOL_CALLER",
         [] {
             UCHAR local[16];
             ExFreePool(local);
         }},
        {"free of an address inside a block", "BAD_POOL_CALLER", [&] { ExFreePool(block(64) + 16); }},
        {"overrun into the redzone", "POOL_CORRUPTION",
         [&] {
             UCHAR* p = block(10);
             Scribble(p + 10);
             ExFreePool(p);
         }},
        {"write after free, found when the quarantine lets go", "POOL_WRITE_AFTER_FREE",
         [&] {
             UCHAR* p = block(40);
             ExFreePool(p);
             Scribble(p + 3);
             ExFreePool(block(SIZE_T(9) << 20));  // more than the quarantine holds
         }},
        {"paged pool at DISPATCH_LEVEL", "IRQL_NOT_LESS_OR_EQUAL",
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             ExAllocatePoolWithTag(PagedPool, 8, kGeneralTag);
         }},
        {"unknown pool type", "BAD_POOL_TYPE",
         [] { ExAllocatePoolWithTag(static_cast<POOL_TYPE>(3), 8, kGeneralTag); }},
    };
    for (const Case& c : cases) EXPECT_EQ(RuleBroken(c.misuse), c.rule) << c.what;
    AtIrql dispatch(DISPATCH_LEVEL);
    PVOID nonpaged = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kGeneralTag);
    EXPECT_NE(nonpaged, nullptr);
    ExFreePoolWithTag(nonpaged, kGeneralTag);
}

TEST_F(Pool, WhatADriverLeavesIsReportedAtUnload) {
    // This test program plays the driver: its code makes the allocation.
    const void* driver = reinterpret_cast<const void*>(&Scribble);
    PVOID leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kLeakTag);
    auto leaks = sim::pool::LeaksOfModule(driver);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].address, leaked);
    EXPECT_EQ(leaks[0].tag, kLeakTag);
    for (const auto& kernelBlock : sim::pool::LeaksOfModule(reinterpret_cast<const void*>(&ExFreePool)))
        EXPECT_NE(kernelBlock.address, leaked);

    sim::dbg::Clear();
    EXPECT_EQ(RuleBroken([&] { sim::pool::ReportLeaksAtUnload("kz5test", driver); }),
              "DRIVER_LEFT_POOL");
    char line[96];
    std::snprintf(line, sizeof line, "POOL: driver kz5test left 24 bytes with tag Leak at %p\n",
                  leaked);
    EXPECT_EQ(sim::dbg::Text(), line);

    ExFreePoolWithTag(leaked, kLeakTag);
    sim::dbg::Clear();
    EXPECT_EQ(RuleBroken([&] { sim::pool::ReportLeaksAtUnload("kz5test", driver); }), "");
    EXPECT_EQ(sim::dbg::Text(), "");
}

TEST_F(Pool, CountsCanBeReadFromAnotherHostThreadWhileTheMachineAllocates) {
    auto before = sim::pool::TotalLive();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; !done; ++i) {
            (void)sim::pool::Counts(kGeneralTag);
            (void)sim::mm::IsKernelAddress(&done, sizeof done);
            if (i % 64 == 0) (void)sim::pool::LiveAllocations();
        }
    });
    std::deque<PVOID> held;
    for (int i = 0; i < 600; ++i) {
        held.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(16 + (i % 7) * 40), kGeneralTag));
        if (i % 3 == 2) {
            ExFreePoolWithTag(held.front(), kGeneralTag);
            held.pop_front();
        }
    }
    for (PVOID p : held) ExFreePoolWithTag(p, kGeneralTag);
    done = true;
    reader.join();
    EXPECT_EQ(sim::pool::TotalLive(), before);
}

}  // namespace
