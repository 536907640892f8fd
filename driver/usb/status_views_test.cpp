// The status views on a device record built by hand: where a view shows the block, what else
// its page shows, which process may replace or unmap a view, unmapping from other contexts, a
// view whose process ended, and a mapping that fails.
#include <cstring>

#include <gtest/gtest.h>

#include <machine/machine.h>
#include <memory/pool.h>

#include "audio_device.h"
#include "device_test_support.h"

namespace {

using device_test::AsPointer;
using device_test::InProcess;
using device_test::ReadUser;
using device_test::TestProcess;

class StatusViews : public ::testing::Test {
protected:
    StatusViews() {
        device_ = static_cast<AudioDevice*>(Zeroed(sizeof(AudioDevice)));
        device_->SharedArea = static_cast<PUCHAR>(Zeroed(SharedAreaAllocationBytes));
        device_->SharedAreaBytes = SharedAreaBytes;
        device_->Status = reinterpret_cast<DriverStatusBlock*>(device_->SharedArea + StatusBlockOffset);
        KeInitializeMutex(&device_->ViewMutex, 0);
        device_->Status->SampleRate = 48000;
    }
    ~StatusViews() override {
        UnmapPanelStatusView(device_);
        UnmapAsioStatusView(device_);
        ExFreePoolWithTag(device_->SharedArea, AudioDeviceTag);
        ExFreePoolWithTag(device_, AudioDeviceTag);
    }
    static PVOID Zeroed(SIZE_T bytes) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, AudioDeviceTag);
        RtlZeroMemory(block, bytes);
        return block;
    }

    sim::Machine machine_;
    AudioDevice* device_ = nullptr;
    TestProcess panel_{"panel"};
    TestProcess other_{"other"};
};

TEST_F(StatusViews, AViewShowsTheBlockInItsProcessAtItsOwnAddressAndNothingElse) {
    ULONG64 handle = 0, address = 0;
    {
        InProcess in(panel_);
        MapPanelStatusView(device_, 1, &handle, &address);
    }
    ASSERT_NE(address, 0u);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(AsPointer(address), device_->Status) << "not the kernel address";
    EXPECT_FALSE(sim::mm::IsKernelAddress(AsPointer(address), sizeof(DriverStatusBlock)));
    EXPECT_NE(handle, address);
    EXPECT_NE(AsPointer(handle), device_->Status);
    EXPECT_EQ(panel_.Views(), 1u);

    // Both sides see each other's writes.
    auto* user = static_cast<DriverStatusBlock*>(AsPointer(address));
    EXPECT_EQ(user->SampleRate, 48000u);
    user->PanelMeterFlag = 1;
    EXPECT_EQ(device_->Status->PanelMeterFlag, 1u);
    device_->Status->PeakOutL = 100;
    EXPECT_EQ(user->PeakOutL, 100);

    // The view's page holds the block and zeros: no other kernel byte is exposed.
    EXPECT_EQ(BYTE_OFFSET(AsPointer(address)), 0u);
    const std::vector<UCHAR> page = ReadUser(address, PAGE_SIZE);
    ASSERT_EQ(page.size(), size_t(PAGE_SIZE));
    EXPECT_EQ(std::memcmp(page.data(), device_->Status, sizeof(DriverStatusBlock)), 0);
    for (size_t i = sizeof(DriverStatusBlock); i < page.size(); ++i)
        ASSERT_EQ(page[i], 0) << "byte " << i << " after the block";
}

TEST_F(StatusViews, TheOwnersNewMapReplacesItsViewAndAnotherProcessIsRefused) {
    ULONG64 firstHandle = 0, firstAddress = 0, handle = 0, address = 0;
    {
        InProcess in(panel_);
        MapPanelStatusView(device_, 1, &firstHandle, &firstAddress);
        MapPanelStatusView(device_, 1, &handle, &address);
    }
    EXPECT_EQ(panel_.Views(), 1u) << "the earlier view went";
    EXPECT_NE(handle, firstHandle);
    EXPECT_EQ(device_->PanelStatusView.UserAddress, address);
    EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 1u);

    ULONG64 sentHandle = 7, sentAddress = 9;
    {
        InProcess in(other_);
        MapPanelStatusView(device_, 1, &sentHandle, &sentAddress);
    }
    EXPECT_EQ(sentHandle, 7u);
    EXPECT_EQ(sentAddress, 9u) << "refused with the answers as sent";
    EXPECT_EQ(other_.Views(), 0u);
    EXPECT_EQ(device_->PanelStatusView.Process, panel_.Get());
    EXPECT_EQ(ReadUser(address, 4).size(), 4u) << "the owner's view stays readable";
    EXPECT_EQ(device_->AsioStatusView.Mdl, nullptr) << "the other slot is untouched";
}

TEST_F(StatusViews, ASlotOfAnEndedProcessIsOnlyARecordThatAnotherMapReplaces) {
    PEPROCESS gone = sim::ps::CreateProcess("gone");
    ULONG64 handle = 0, address = 0;
    {
        KAPC_STATE apc;
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(gone), &apc);
        MapAsioStatusView(device_, 1, &handle, &address);
        KeUnstackDetachProcess(&apc);
    }
    sim::ps::EndProcess(gone);  // the view goes with the process; the slot still names it
    ULONG64 newHandle = 0, newAddress = 0;
    {
        InProcess in(other_);
        MapAsioStatusView(device_, 1, &newHandle, &newAddress);
    }
    EXPECT_NE(newAddress, 0u);
    EXPECT_EQ(device_->AsioStatusView.Process, other_.Get());
    EXPECT_EQ(other_.Views(), 1u);
    EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 1u) << "the ended view's MDL is freed";
    ObDereferenceObject(gone);
}

TEST_F(StatusViews, OnlyTheOwnerUnmapsByRequestAndTheDeviceUnmapsFromAnyContext) {
    const LONG_PTR references = sim::ob::PointerCount(panel_.Get());
    ULONG64 handle = 0, address = 0;
    {
        InProcess in(panel_);
        MapAsioStatusView(device_, 1, &handle, &address);
    }
    {
        InProcess in(other_);
        ULONG64 sentHandle = 7, sentAddress = 9;
        MapAsioStatusView(device_, 0, &sentHandle, &sentAddress);
        EXPECT_EQ(sentHandle, 7u);
        EXPECT_EQ(sentAddress, 9u) << "an unmap answers nothing";
    }
    EXPECT_EQ(panel_.Views(), 1u) << "another process's unmap changes nothing";
    EXPECT_EQ(ReadUser(address, 4).size(), 4u);
    {
        InProcess in(panel_);
        ULONG64 sentHandle = 7, sentAddress = 9;
        MapAsioStatusView(device_, 2, &sentHandle, &sentAddress);  // any value but 1 unmaps
        EXPECT_EQ(sentHandle, 7u);
        EXPECT_EQ(sentAddress, 9u);
    }
    EXPECT_EQ(panel_.Views(), 0u);
    EXPECT_EQ(device_->AsioStatusView.Mdl, nullptr);
    EXPECT_TRUE(ReadUser(address, 4).empty());

    // The device's own unmap (stop, destruction) runs in the system context.
    {
        InProcess in(panel_);
        MapAsioStatusView(device_, 1, &handle, &address);
    }
    UnmapAsioStatusView(device_);
    EXPECT_EQ(panel_.Views(), 0u);
    EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 0u);
    EXPECT_EQ(sim::ob::PointerCount(panel_.Get()), references)
        << "the view's process reference dropped";

    // An unmap of an empty slot changes nothing.
    ULONG64 sentHandle = 7, sentAddress = 9;
    MapAsioStatusView(device_, 2, &sentHandle, &sentAddress);
    EXPECT_EQ(sentHandle, 7u);
    EXPECT_EQ(sentAddress, 9u);
}

TEST_F(StatusViews, TheCleanupOfAProcessUnmapsOnlyItsOwnViews) {
    ULONG64 handle = 0, address = 0;
    {
        InProcess in(panel_);
        MapPanelStatusView(device_, 1, &handle, &address);
    }
    {
        InProcess in(other_);
        MapAsioStatusView(device_, 1, &handle, &address);
    }
    {
        InProcess in(panel_);  // the cleanup runs in the process whose handle goes
        UnmapProcessStatusViews(device_, panel_.Get());
    }
    EXPECT_EQ(panel_.Views(), 0u);
    EXPECT_EQ(device_->PanelStatusView.Mdl, nullptr);
    EXPECT_EQ(other_.Views(), 1u);
    EXPECT_NE(device_->AsioStatusView.Mdl, nullptr);
}

struct FailureCase {
    const char* name;
    void (*arrange)();
};

TEST_F(StatusViews, AViewThatCannotBeMadeLeavesNothingAndTheAnswersAsSent) {
    const FailureCase cases[] = {
        {"no MDL", [] { sim::pool::FailAllocationsWithTag(' ldM', 1); }},
        {"no room in the process", [] { sim::mm::FailUserMappings(1); }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ULONG64 handle = 7, address = 9;
        {
            InProcess in(panel_);
            MapPanelStatusView(device_, 1, &handle, &address);
        }
        sim::pool::ResetFaults();
        sim::mm::FailUserMappings(0);
        EXPECT_EQ(handle, 7u);
        EXPECT_EQ(address, 9u);
        EXPECT_EQ(device_->PanelStatusView.Mdl, nullptr);
        EXPECT_EQ(panel_.Views(), 0u);
        EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 0u);
    }
}

}  // namespace
