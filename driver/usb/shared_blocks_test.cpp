// The shared user blocks and their driver-wide table, with simulated client processes.
#include <cstring>

#include <gtest/gtest.h>

#include <machine/machine.h>
#include <memory/pool.h>

#include "device_test_support.h"
#include "shared_blocks.h"

namespace {

using device_test::AsPointer;
using device_test::InProcess;
using device_test::ReadUser;
using device_test::TestProcess;

class SharedBlocks : public ::testing::Test {
protected:
    ~SharedBlocks() override {
        SharedBlockFreeAll();
        EXPECT_EQ(sim::pool::Counts("Qvx2").allocations, 0u);
    }
    // A block of the current process entered under `key`; null when not entered (then freed).
    static AsioSharedBlock* Enter(ULONG64 key, ULONG bytes) {
        AsioSharedBlock* block = SharedBlockAllocate(bytes);
        EXPECT_NE(block, nullptr);
        if (!block) return nullptr;
        block->Key = key;
        if (SharedBlockInsert(block)) return block;
        SharedBlockFree(block);
        return nullptr;
    }

    sim::Machine machine_;
    TestProcess host_{"asio host"};
    TestProcess other_{"other host"};
};

TEST_F(SharedBlocks, ABlockIsZeroedWholePagesThatItsProcessSeesAtItsOwnAddress) {
    InProcess in(host_);
    AsioSharedBlock* block = SharedBlockAllocate(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Bytes, 100u);
    EXPECT_EQ(BYTE_OFFSET(block->KernelAddress), 0u);
    EXPECT_EQ(sim::pool::Counts("Qvx2"),
              (sim::pool::Usage{2, sizeof(AsioSharedBlock) + PAGE_SIZE}))
        << "the record and one whole page";
    EXPECT_NE(AsPointer(block->UserAddress), block->KernelAddress);
    EXPECT_FALSE(sim::mm::IsKernelAddress(AsPointer(block->UserAddress), 100));
    const std::vector<UCHAR> page = ReadUser(block->UserAddress, PAGE_SIZE);
    ASSERT_EQ(page.size(), size_t(PAGE_SIZE));
    EXPECT_EQ(page, std::vector<UCHAR>(PAGE_SIZE, 0)) << "the whole page zeroed";
    static_cast<PUCHAR>(AsPointer(block->UserAddress))[99] = 0x5A;
    EXPECT_EQ(static_cast<PUCHAR>(block->KernelAddress)[99], 0x5A);
    EXPECT_EQ(host_.Views(), 1u);
    SharedBlockFree(block);
    EXPECT_EQ(host_.Views(), 0u);
    EXPECT_EQ(sim::pool::Counts("Qvx2").allocations, 0u);
}

TEST_F(SharedBlocks, NineBlocksUnderNineKeysEnterEight) {
    InProcess in(host_);
    for (ULONG64 key = 1; key <= 9; ++key) {
        SCOPED_TRACE(key);
        AsioSharedBlock* block = Enter(key, 32768);
        EXPECT_EQ(block != nullptr, key <= SharedBlockSlots);
        EXPECT_EQ(SharedBlockFind(key), block);
    }
    EXPECT_EQ(SharedBlockCount(), 8u);
    EXPECT_EQ(host_.Views(), 8u) << "the refused block was released";
    AsioSharedBlock* third = SharedBlockFind(3);
    EXPECT_EQ(SharedBlockRemove(3), 1u);
    EXPECT_EQ(SharedBlockFind(3), nullptr);
    SharedBlockFree(third);
    EXPECT_NE(Enter(9, 32768), nullptr) << "the emptied slot takes the next block";
}

TEST_F(SharedBlocks, TheSameKeyInTwoProcessesStaysApart) {
    constexpr ULONG64 kKey = 0x1234;
    AsioSharedBlock* mine;
    AsioSharedBlock* theirs;
    {
        InProcess in(host_);
        mine = Enter(kKey, 8192);
    }
    {
        InProcess in(other_);
        EXPECT_EQ(SharedBlockFind(kKey), nullptr) << "not another process's block";
        EXPECT_EQ(SharedBlockRemove(kKey), 0u);
        theirs = Enter(kKey, 4096);
        EXPECT_EQ(SharedBlockFind(kKey), theirs);
    }
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    InProcess in(host_);
    EXPECT_EQ(SharedBlockFind(kKey), mine);
    ASSERT_EQ(SharedBlockRemove(kKey), 1u);
    SharedBlockFree(mine);
    EXPECT_EQ(SharedBlockFind(kKey), nullptr);
    EXPECT_EQ(other_.Views(), 1u) << "the other process's block stays";
}

TEST_F(SharedBlocks, AUserAddressTranslatesOnlyInsideTheCallersBlock) {
    constexpr ULONG64 kKey = 77;
    InProcess in(host_);
    AsioSharedBlock* block = Enter(kKey, 6000);
    ASSERT_NE(block, nullptr);
    auto* base = static_cast<PUCHAR>(block->KernelAddress);
    struct Case {
        ULONG64 key;
        ULONG64 userAddress;
        bool inside;
        ULONG offset;
    } cases[] = {
        {kKey, block->UserAddress, true, 0},
        {kKey, block->UserAddress + 5999, true, 5999},
        {kKey, block->UserAddress + 6000, false, 0},
        {kKey, block->UserAddress - 4, false, 0},
        {kKey, block->UserAddress + (ULONG64(1) << 32), false, 0},
        {kKey + 1, block->UserAddress, false, 0},
    };
    for (const Case& c : cases) {
        PVOID kernel = nullptr;
        PUCHAR end = nullptr;
        EXPECT_EQ(SharedBlockTranslate(c.key, c.userAddress, &kernel, &end), BOOLEAN(c.inside))
            << c.userAddress - block->UserAddress;
        if (!c.inside) continue;
        EXPECT_EQ(kernel, base + c.offset);
        EXPECT_EQ(end, base + 6000);
    }
}

TEST_F(SharedBlocks, BlocksAreFreedInTheirOwnProcessFromAnyContext) {
    {
        InProcess in(host_);
        Enter(1, 4096);
        Enter(2, 4096);
    }
    {
        InProcess in(other_);
        Enter(1, 4096);
    }
    {
        InProcess in(host_);  // the host's handle is cleaned up
        SharedBlockFreeProcess(host_.Get());
    }
    EXPECT_EQ(host_.Views(), 0u);
    EXPECT_EQ(other_.Views(), 1u);
    EXPECT_EQ(SharedBlockCount(), 1u);
    SharedBlockFreeAll();  // the unload, from the system context
    EXPECT_EQ(other_.Views(), 0u);
    EXPECT_EQ(SharedBlockCount(), 0u);
    EXPECT_EQ(sim::pool::Counts("Qvx2").allocations, 0u);
    EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 0u);
}

TEST_F(SharedBlocks, ABlockThatCannotBeMadeLeavesNothing) {
    InProcess in(host_);
    for (ULONG failing = 1; failing <= 3; ++failing) {  // record, block, MDL
        SCOPED_TRACE(failing);
        sim::pool::FailNthAllocation(failing);
        EXPECT_EQ(SharedBlockAllocate(4096), nullptr);
        sim::pool::ResetFaults();
        EXPECT_EQ(sim::pool::Counts("Qvx2").allocations, 0u);
        EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 0u);
    }
    sim::mm::FailUserMappings(1);
    EXPECT_EQ(SharedBlockAllocate(4096), nullptr);
    EXPECT_EQ(host_.Views(), 0u);
    EXPECT_EQ(sim::pool::Counts("Qvx2").allocations, 0u);
    EXPECT_EQ(SharedBlockAllocate(0), nullptr);
    EXPECT_EQ(SharedBlockAllocate(0xFFFFFFFF), nullptr);
}

}  // namespace
