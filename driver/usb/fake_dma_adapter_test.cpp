#include "fake_dma_adapter.h"

#include <vector>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "memory/pool.h"

namespace {

class FakeDma : public ::testing::Test {
protected:
    FakeDma() { adapter_ = GetDmaAdapter(nullptr, &description_, &mapRegisters_); }
    ~FakeDma() override { sim::pool::ResetFaults(); }

    PDMA_OPERATIONS Ops() const { return adapter_->DmaOperations; }
    PVOID Common(ULONG length) {
        PHYSICAL_ADDRESS logical;
        logical.QuadPart = 0x1234;
        PVOID buffer = Ops()->AllocateCommonBuffer(adapter_, length, &logical, FALSE);
        if (buffer) {
            EXPECT_EQ(logical.QuadPart, 0);
        }
        return buffer;
    }
    VOID FreeCommon(ULONG length, PVOID buffer) {
        PHYSICAL_ADDRESS logical;
        logical.QuadPart = 0;
        Ops()->FreeCommonBuffer(adapter_, length, logical, buffer, FALSE);
    }
    // Allocates an adapter channel and answers the base the execution routine received.
    PVOID Channel(ULONG mapRegisters, NTSTATUS* status = nullptr) {
        calls_.clear();
        NTSTATUS result = Ops()->AllocateAdapterChannel(adapter_, &device_, mapRegisters, Execute, this);
        if (status) *status = result;
        return calls_.empty() ? nullptr : calls_.back().base;
    }
    static bool Live(PVOID block) {
        sim::pool::Allocation found;
        return sim::pool::FindBlock(block, 1, &found) && found.address == block;
    }
    static SIZE_T BytesOf(PVOID block) {
        sim::pool::Allocation found{};
        sim::pool::FindBlock(block, 1, &found);
        return found.bytes;
    }

    struct Call {
        PDEVICE_OBJECT device;
        PIRP irp;
        PVOID base;
        PVOID context;
    };
    static IO_ALLOCATION_ACTION Execute(PDEVICE_OBJECT device, PIRP irp, PVOID base, PVOID context) {
        static_cast<FakeDma*>(context)->calls_.push_back({device, irp, base, context});
        return DeallocateObject;  // ignored: the base stays until it is freed
    }

    sim::Machine machine_;
    DEVICE_DESCRIPTION description_{};
    ULONG mapRegisters_ = 0;
    PDMA_ADAPTER adapter_ = nullptr;
    DEVICE_OBJECT device_{};
    std::vector<Call> calls_;
};

TEST_F(FakeDma, EveryCallerGetsTheOneAdapterWithItsFifteenOperations) {
    DEVICE_DESCRIPTION other{};
    other.Version = DEVICE_DESCRIPTION_VERSION2;
    other.Master = TRUE;
    int context;
    ULONG registers = 0;
    EXPECT_EQ(GetDmaAdapter(&context, &other, &registers), adapter_);
    EXPECT_EQ(GetDmaAdapter(nullptr, &other, nullptr), adapter_);
    EXPECT_EQ(adapter_->Version, 1);
    EXPECT_EQ(adapter_->Size, sizeof(DMA_ADAPTER));
    ASSERT_NE(Ops(), nullptr);
    EXPECT_EQ(Ops()->Size, sizeof(DMA_OPERATIONS));
    const PVOID first[] = {
        reinterpret_cast<PVOID>(Ops()->PutDmaAdapter),
        reinterpret_cast<PVOID>(Ops()->AllocateCommonBuffer),
        reinterpret_cast<PVOID>(Ops()->FreeCommonBuffer),
        reinterpret_cast<PVOID>(Ops()->AllocateAdapterChannel),
        reinterpret_cast<PVOID>(Ops()->FlushAdapterBuffers),
        reinterpret_cast<PVOID>(Ops()->FreeAdapterChannel),
        reinterpret_cast<PVOID>(Ops()->FreeMapRegisters),
        reinterpret_cast<PVOID>(Ops()->MapTransfer),
        reinterpret_cast<PVOID>(Ops()->GetDmaAlignment),
        reinterpret_cast<PVOID>(Ops()->ReadDmaCounter),
        reinterpret_cast<PVOID>(Ops()->GetScatterGatherList),
        reinterpret_cast<PVOID>(Ops()->PutScatterGatherList),
        reinterpret_cast<PVOID>(Ops()->CalculateScatterGatherList),
        reinterpret_cast<PVOID>(Ops()->BuildScatterGatherList),
        reinterpret_cast<PVOID>(Ops()->BuildMdlFromScatterGatherList),
    };
    for (PVOID op : first) EXPECT_NE(op, nullptr);
    for (PVOID later : Ops()->Later) EXPECT_EQ(later, nullptr);
}

TEST_F(FakeDma, TheMapRegisterCountCoversATransferOfTheMaximumLengthAtTheWorstAlignment) {
    struct Case {
        ULONG maximumLength;
        ULONG mapRegisters;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{PAGE_SIZE, 2}, Case{PAGE_SIZE + 1, 2},
                   Case{PAGE_SIZE + 2, 3}, Case{0x10000, 17}, Case{0xFFFFFFFF, 0x100001}}) {
        DEVICE_DESCRIPTION description{};
        description.MaximumLength = c.maximumLength;
        ULONG registers = 0;
        GetDmaAdapter(nullptr, &description, &registers);
        EXPECT_EQ(registers, c.mapRegisters) << c.maximumLength;
    }
}

TEST_F(FakeDma, CommonBuffersArePoolOfTheirLengthWithLogicalAddressZero) {
    PVOID buffer = Common(4096);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(sim::pool::Counts("Qv11"), (sim::pool::Usage{1, 4096}));
    FreeCommon(4096, buffer);
    EXPECT_EQ(sim::pool::Counts("Qv11"), (sim::pool::Usage{0, 0}));

    PHYSICAL_ADDRESS logical;
    logical.QuadPart = 0x1234;
    EXPECT_EQ(Ops()->AllocateCommonBuffer(adapter_, 0, &logical, FALSE), nullptr);
    EXPECT_EQ(logical.QuadPart, 0x1234);
    sim::pool::FailAllocationsWithTag(CommonBufferTag, 1);
    EXPECT_EQ(Common(4096), nullptr);
    EXPECT_EQ(sim::pool::Counts("Qv11").allocations, 0u);
}

TEST_F(FakeDma, AnAdapterChannelCallsTheExecutionRoutineOnceWithItsBase) {
    IRP irp{};
    device_.CurrentIrp = &irp;
    NTSTATUS status;
    PVOID base = Channel(2, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].device, &device_);
    EXPECT_EQ(calls_[0].irp, &irp);
    EXPECT_EQ(calls_[0].context, this);
    EXPECT_EQ(BytesOf(base), 8192u);
    EXPECT_EQ(sim::pool::Counts("Qv22"), (sim::pool::Usage{1, 8192}));
    Ops()->FreeAdapterChannel(adapter_);
    EXPECT_EQ(sim::pool::Counts("Qv22").allocations, 0u);
}

TEST_F(FakeDma, AnAdapterChannelWithoutMapRegistersOrMemoryIsUnsuccessful) {
    NTSTATUS status;
    EXPECT_EQ(Channel(0, &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    sim::pool::FailAllocationsWithTag(MapRegisterTag, 1);
    EXPECT_EQ(Channel(2, &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Channel(0x100000, &status), nullptr);  // its bytes would not fit a ULONG
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(sim::pool::Counts("Qv22").allocations, 0u);
}

TEST_F(FakeDma, EveryFreeFreesExactlyWhatWasAllocatedInEitherOrder) {
    for (bool firstFirst : {true, false}) {
        SCOPED_TRACE(firstFirst ? "in allocation order" : "in reverse order");
        PVOID a = Common(100), b = Common(200);
        PVOID x = Channel(1), y = Channel(3);
        ASSERT_TRUE(a && b && x && y);
        FreeCommon(firstFirst ? 100 : 200, firstFirst ? a : b);
        EXPECT_EQ(Live(a), !firstFirst);
        EXPECT_EQ(Live(b), firstFirst);
        Ops()->FreeMapRegisters(adapter_, firstFirst ? x : y, firstFirst ? 1 : 3);
        EXPECT_EQ(Live(x), !firstFirst);
        EXPECT_EQ(Live(y), firstFirst);
        FreeCommon(0, firstFirst ? b : a);
        Ops()->FreeMapRegisters(adapter_, firstFirst ? y : x, 0);
        EXPECT_EQ(sim::pool::Counts("Qv11").allocations + sim::pool::Counts("Qv22").allocations, 0u);
    }
}

TEST_F(FakeDma, FreeAdapterChannelFreesTheNewestBaseStillAllocated) {
    PVOID x = Channel(1), y = Channel(2);
    PVOID common = Common(64);  // newer than both, but no adapter-channel base
    Ops()->FreeMapRegisters(adapter_, y, 2);
    Ops()->FreeAdapterChannel(adapter_);
    EXPECT_FALSE(Live(x));
    EXPECT_TRUE(Live(common));
    Ops()->FreeAdapterChannel(adapter_);  // none left: nothing happens
    EXPECT_TRUE(Live(common));
    FreeCommon(64, common);
}

TEST_F(FakeDma, AFreeOfAnythingItDidNotHandOutChangesNothing) {
    PVOID foreign = ExAllocatePoolWithTag(NonPagedPool, 64, CommonBufferTag);
    PVOID common = Common(64);
    PVOID base = Channel(1);
    FreeCommon(64, foreign);
    Ops()->FreeMapRegisters(adapter_, foreign, 1);
    FreeCommon(PAGE_SIZE, base);                   // a base is no common buffer
    Ops()->FreeMapRegisters(adapter_, common, 1);  // and a common buffer no base
    FreeCommon(64, nullptr);
    Ops()->FreeMapRegisters(adapter_, nullptr, 1);
    EXPECT_TRUE(Live(foreign) && Live(common) && Live(base));
    FreeCommon(64, common);
    FreeCommon(64, common);  // twice: the second finds nothing
    Ops()->FreeMapRegisters(adapter_, base, 1);
    EXPECT_EQ(sim::pool::Counts("Qv22").allocations, 0u);
    EXPECT_EQ(sim::pool::Counts("Qv11"), (sim::pool::Usage{1, 64}));
    ExFreePoolWithTag(foreign, CommonBufferTag);
}

TEST_F(FakeDma, BeyondTheTrackedBuffersAnAllocationFailsAndLeavesNoPool) {
    std::vector<PVOID> held;
    for (ULONG i = 0; i < MaxFakeDmaBuffers; ++i) held.push_back(i % 2 ? Common(16) : Channel(1));
    for (PVOID b : held) ASSERT_NE(b, nullptr);
    const SIZE_T live = sim::pool::TotalLive().allocations;
    NTSTATUS status;
    EXPECT_EQ(Common(16), nullptr);
    EXPECT_EQ(Channel(1, &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::pool::TotalLive().allocations, live);
    for (ULONG i = 0; i < MaxFakeDmaBuffers; ++i) {
        if (i % 2)
            FreeCommon(16, held[i]);
        else
            Ops()->FreeMapRegisters(adapter_, held[i], 1);
    }
    EXPECT_EQ(sim::pool::Counts("Qv11").allocations + sim::pool::Counts("Qv22").allocations, 0u);
}

TEST_F(FakeDma, TheOtherOperationsAnswerWithoutDoingAnything) {
    const sim::pool::Usage before = sim::pool::TotalLive();
    EXPECT_TRUE(Ops()->FlushAdapterBuffers(adapter_, nullptr, nullptr, nullptr, 0, TRUE));
    ULONG length = 4096;
    EXPECT_EQ(Ops()->MapTransfer(adapter_, nullptr, nullptr, nullptr, &length, TRUE).QuadPart, 0);
    EXPECT_EQ(Ops()->GetDmaAlignment(adapter_), 0u);
    EXPECT_EQ(Ops()->ReadDmaCounter(adapter_), 0u);
    EXPECT_EQ(Ops()->GetScatterGatherList(adapter_, &device_, nullptr, nullptr, 0, nullptr, nullptr, TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(Ops()->CalculateScatterGatherList(adapter_, nullptr, nullptr, 0, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Ops()->BuildScatterGatherList(adapter_, &device_, nullptr, nullptr, 0, nullptr, nullptr, TRUE,
                                            nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(Ops()->BuildMdlFromScatterGatherList(adapter_, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    Ops()->PutScatterGatherList(adapter_, nullptr, TRUE);
    Ops()->PutDmaAdapter(adapter_);
    EXPECT_EQ(sim::pool::TotalLive(), before);
}

}  // namespace
