#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <wdm.h>

#include "memory/arena.h"
#include "kernel.h"
#include "memory/mm_internal.h"
#include "objects/object_manager.h"
#include "memory/pool.h"
#include "verifier.h"

namespace {

static_assert(sizeof(MDL) == (sizeof(void*) == 8 ? 0x30 : 0x1C));
static_assert(offsetof(MDL, Size) == sizeof(void*) && offsetof(MDL, MdlFlags) == sizeof(void*) + 2);
static_assert(offsetof(MDL, ByteOffset) == sizeof(MDL) - 4);

constexpr ULONG kSharedTag = '2xvQ';

using sim::RuleBroken;

struct Attached {
    explicit Attached(PEPROCESS process) { KeStackAttachProcess((PRKPROCESS)process, &state); }
    ~Attached() { KeUnstackDetachProcess(&state); }
    KAPC_STATE state;
};

PVOID MapForUser(PMDL mdl) {
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
}

class Mm : public ::testing::Test {
protected:
    void SetUp() override {
        client = sim::ps::CreateProcess("client");
        block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * PAGE_SIZE, kSharedTag));
        shared = block + PAGE_SIZE + 0x40;  // 64 bytes inside the block's second page
        mdl = IoAllocateMdl(shared, 64, FALSE, FALSE, NULL);
        MmBuildMdlForNonPagedPool(mdl);
    }
    void TearDown() override {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, kSharedTag);
        if (!clientEnded) sim::ps::EndProcess(client);
        ObDereferenceObject(client);
    }
    sim::Kernel kernel;
    PEPROCESS client = nullptr;
    bool clientEnded = false;
    UCHAR* block = nullptr;
    UCHAR* shared = nullptr;
    PMDL mdl = nullptr;
};

TEST_F(Mm, MdlOverPoolDescribesItsArenaPages) {
    auto* start = block + PAGE_SIZE - 100;
    PMDL m = IoAllocateMdl(start, 200, FALSE, FALSE, NULL);  // spans two pages
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SIZE_T(m->Size), sizeof(MDL) + 2 * sizeof(PFN_NUMBER));
    EXPECT_EQ(SIZE_T(m->Size), MmSizeOfMdl(start, 200));
    EXPECT_EQ(m->StartVa, PAGE_ALIGN(start));
    EXPECT_EQ(MmGetMdlByteOffset(m), PAGE_SIZE - 100u);
    EXPECT_EQ(MmGetMdlByteCount(m), 200u);
    EXPECT_EQ(MmGetMdlVirtualAddress(m), start);
    EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 2u);
    MmBuildMdlForNonPagedPool(m);
    EXPECT_TRUE(m->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(m->MappedSystemVa, start);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(m, NormalPagePriority), start);
    PPFN_NUMBER frames = MmGetMdlPfnArray(m);
    auto firstPage = static_cast<UCHAR*>(PAGE_ALIGN(start));
    auto* arena = reinterpret_cast<UCHAR*>(sim::arena::Base());
    for (ULONG i = 0; i < 2; ++i)
        EXPECT_EQ(arena + frames[i] * PAGE_SIZE, firstPage + i * PAGE_SIZE) << i;
    IoFreeMdl(m);

    sim::pool::FailAllocationsWithTag(' ldM', 1);
    EXPECT_EQ(IoAllocateMdl(start, 8, FALSE, FALSE, NULL), nullptr);
}

TEST_F(Mm, UserViewShowsThePoolBytesElsewhereUntilUnmapped) {
    Attached inClient(client);
    auto* user = static_cast<UCHAR*>(MapForUser(mdl));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, shared);
    EXPECT_EQ(BYTE_OFFSET(user), BYTE_OFFSET(shared));
    EXPECT_FALSE(sim::mm::IsKernelAddress(user, 64));
    EXPECT_EQ(sim::mm::ViewCount(client), 1u);

    shared[0] = 0xA5;
    user[63] = 0x5A;
    EXPECT_EQ(user[0], 0xA5);
    EXPECT_EQ(shared[63], 0x5A);
    EXPECT_EQ(std::memcmp(user, shared, 64), 0);

    MmUnmapLockedPages(user, mdl);
    EXPECT_EQ(sim::mm::ViewCount(client), 0u);
    UCHAR byte;
    EXPECT_EQ(sim::mm::GuardedCopy(&byte, user, 1), STATUS_ACCESS_VIOLATION);
}

TEST_F(Mm, ViewsBelongToTheProcessThatMappedThem) {
    PVOID user;
    {
        Attached inClient(client);
        user = MapForUser(mdl);
    }
    PEPROCESS other = sim::ps::CreateProcess("other");
    EXPECT_EQ(RuleBroken([&] { MmUnmapLockedPages(user, mdl); }), "UNMAP_IN_WRONG_PROCESS");
    EXPECT_EQ(RuleBroken([&] {
                  Attached inOther(other);
                  MmUnmapLockedPages(user, mdl);
              }),
              "UNMAP_IN_WRONG_PROCESS");
    EXPECT_EQ(RuleBroken([&] { IoFreeMdl(mdl); }), "MDL_FREED_WITH_USER_VIEW");
    EXPECT_EQ(RuleBroken([&] { ExFreePoolWithTag(block, kSharedTag); }), "POOL_FREED_WHILE_MAPPED");
    EXPECT_EQ(sim::mm::ViewCount(client), 1u);
    {
        Attached inClient(client);
        MmUnmapLockedPages(user, mdl);
    }
    sim::ps::EndProcess(other);
    ObDereferenceObject(other);
}

TEST_F(Mm, EndingAProcessUnmapsItsViews) {
    PVOID first, second;
    {
        Attached inClient(client);
        first = MapForUser(mdl);
        second = MapForUser(mdl);
    }
    ULONG before = sim::mm::ViewsUnmappedAtProcessEnd();
    sim::ps::EndProcess(client);
    clientEnded = true;
    EXPECT_EQ(sim::mm::ViewsUnmappedAtProcessEnd(), before + 2);
    EXPECT_EQ(sim::mm::ViewCount(client), 0u);
    UCHAR byte;
    EXPECT_EQ(sim::mm::GuardedCopy(&byte, first, 1), STATUS_ACCESS_VIOLATION);
    // The driver should have unmapped them while the process lived.
    EXPECT_EQ(RuleBroken([&] { MmUnmapLockedPages(second, mdl); }), "VIEW_ALREADY_GONE");
}

TEST_F(Mm, OnlyPoolPagesMapIntoAProcess) {
    static UCHAR driverStatic[64];
    PMDL staticMdl = IoAllocateMdl(driverStatic, sizeof driverStatic, FALSE, FALSE, NULL);
    MmBuildMdlForNonPagedPool(staticMdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(staticMdl, NormalPagePriority), driverStatic);
    auto* paged = ExAllocatePoolWithTag(PagedPool, 64, kSharedTag);
    PMDL pagedMdl = IoAllocateMdl(paged, 64, FALSE, FALSE, NULL);

    EXPECT_EQ(RuleBroken([&] {
                  Attached inClient(client);
                  MapForUser(staticMdl);
              }),
              "USER_MAPPING_NOT_POOL");
    EXPECT_EQ(RuleBroken([&] { MapForUser(mdl); }), "USER_VIEW_IN_SYSTEM_PROCESS");
    EXPECT_EQ(RuleBroken([&] { MmBuildMdlForNonPagedPool(pagedMdl); }), "MDL_NOT_NONPAGED");
    EXPECT_EQ(RuleBroken([&] {
                  Attached inClient(client);
                  MapForUser(pagedMdl);
              }),
              "MDL_PAGES_NOT_LOCKED");

    // A mapping that cannot be made raises, as the platform's does for user mode.
    sim::mm::FailUserMappings(1);
    Attached inClient(client);
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        MapForUser(mdl);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::mm::ViewCount(client), 0u);

    IoFreeMdl(pagedMdl);
    ExFreePoolWithTag(paged, kSharedTag);
    IoFreeMdl(staticMdl);
}

// Three pages of user memory: read-write, read-only, inaccessible.
class UserMemory : public ::testing::Test {
protected:
    void SetUp() override {
        pages = static_cast<UCHAR*>(
            mmap(nullptr, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(pages, MAP_FAILED);
        std::memset(pages, 0x3C, 2 * PAGE_SIZE);
        mprotect(ReadOnly(), PAGE_SIZE, PROT_READ);
        mprotect(NoAccess(), PAGE_SIZE, PROT_NONE);
    }
    void TearDown() override { munmap(pages, 3 * PAGE_SIZE); }
    UCHAR* ReadWrite() { return pages; }
    UCHAR* ReadOnly() { return pages + PAGE_SIZE; }
    UCHAR* NoAccess() { return pages + 2 * PAGE_SIZE; }

    sim::Kernel kernel;
    UCHAR* pages = nullptr;
};

NTSTATUS Probe(bool write, void* address, SIZE_T length, ULONG alignment) {
    __try {
        if (write)
            ProbeForWrite(address, length, alignment);
        else
            ProbeForRead(address, length, alignment);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

TEST_F(UserMemory, ProbesRefuseKernelMisalignedAndInaccessibleRanges) {
    auto* kernelBlock = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kSharedTag));
    auto* top = reinterpret_cast<UCHAR*>(UINTPTR_MAX - 15);
    struct Case {
        const char* what;
        bool write;
        UCHAR* address;
        SIZE_T length;
        ULONG alignment;
        NTSTATUS expected;
    } cases[] = {
        {"user pages", true, ReadWrite(), PAGE_SIZE, 4, STATUS_SUCCESS},
        {"into read-only pages for reading", false, ReadWrite() + 8, PAGE_SIZE, 8, STATUS_SUCCESS},
        {"read-only pages for writing", true, ReadOnly() - 4, 8, 1, STATUS_ACCESS_VIOLATION},
        {"into an inaccessible page", false, NoAccess() - 4, 8, 1, STATUS_ACCESS_VIOLATION},
        {"kernel memory", false, kernelBlock, 64, 1, STATUS_ACCESS_VIOLATION},
        {"kernel memory for writing", true, kernelBlock + 8, 8, 8, STATUS_ACCESS_VIOLATION},
        {"a range that wraps", false, top, 32, 1, STATUS_ACCESS_VIOLATION},
        {"misaligned", false, ReadWrite() + 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT},
        {"length 0 is not checked", true, kernelBlock + 1, 0, 4, STATUS_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Probe(c.write, c.address, c.length, c.alignment), c.expected) << c.what;
    EXPECT_EQ(ReadWrite()[0], 0x3C);  // a write probe leaves the bytes as they were
    ExFreePoolWithTag(kernelBlock, kSharedTag);
}

TEST_F(UserMemory, GuardedCopyReportsAFaultInsteadOfCrashing) {
    UCHAR local[16] = {};
    struct Case {
        const char* what;
        void* dst;
        const void* src;
        size_t n;
        NTSTATUS expected;
    } cases[] = {
        {"from user memory", local, ReadOnly(), sizeof local, STATUS_SUCCESS},
        {"to user memory", ReadWrite(), local, sizeof local, STATUS_SUCCESS},
        {"from an inaccessible page", local, NoAccess(), 1, STATUS_ACCESS_VIOLATION},
        {"across into an inaccessible page", local, NoAccess() - 8, sizeof local,
         STATUS_ACCESS_VIOLATION},
        {"to a read-only page", ReadOnly(), local, 1, STATUS_ACCESS_VIOLATION},
        {"nothing", nullptr, nullptr, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sim::mm::GuardedCopy(c.dst, c.src, c.n), c.expected) << c.what;
    EXPECT_EQ(local[0], 0x3C);
    EXPECT_TRUE(MmIsAddressValid(ReadOnly()));
    EXPECT_FALSE(MmIsAddressValid(NoAccess()));
}

TEST(Seh, OnlyRaisedStatusesReachTheHandler) {
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        ExRaiseStatus(STATUS_INVALID_USER_BUFFER);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    EXPECT_EQ(status, STATUS_INVALID_USER_BUFFER);
    sim::ScopedVerifierTrap trap;
    bool handled = false;
    EXPECT_THROW(
        {
            __try {
                sim::VerifierFail("SOME_RULE", "not a raised status");
            } __except (EXCEPTION_EXECUTE_HANDLER) {
                handled = true;
            }
        },
        sim::VerifierViolation);
    EXPECT_FALSE(handled);
}

}  // namespace
