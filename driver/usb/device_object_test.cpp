// The device object over a simulated interface: creation with its status block, creation under
// allocation failures, the device stop and the destruction with views and events.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include <audio_interface.h>
#include <machine/machine.h>
#include <memory/pool.h>

#include "audio_device.h"
#include "device_test_support.h"

namespace {

using device_test::InProcess;
using device_test::NewEventObject;
using device_test::ReadUser;
using device_test::StoredSettings;
using device_test::TestProcess;

class DeviceObject : public ::testing::Test {
protected:
    AudioDevice* Create() {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        AudioDevice* device = AudioDeviceCreate(nullptr, usb_->Pdo(), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_NE(device, nullptr);
        return device;
    }

    sim::Machine machine_;
    std::unique_ptr<sim::device::AudioInterface> usb_ =
        std::make_unique<sim::device::AudioInterface>();
    StoredSettings stored_{usb_->Pdo()};
};

struct StatusCase {
    const char* name;
    bool stored;
    ULONG rate, frames, count;  // stored, then expected
};

TEST_F(DeviceObject, ANewDeviceShowsTheSettingsInForceInItsStatusBlock) {
    const StatusCase cases[] = {
        {"defaults", false, 44100, 256, 2},
        {"stored", true, 96000, 128, 3},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        stored_.Delete();
        if (c.stored) {
            DriverParams block;
            ParamsSetDefaults(&block);
            block.SampleRate = c.rate;
            block.BufferFrames = LONG(c.frames);
            block.BufferCount = LONG(c.count);
            stored_.Write(block);
        }
        AudioDevice* device = Create();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(BYTE_OFFSET(device->SharedArea), 0u) << "page-aligned";
        EXPECT_EQ(device->SharedAreaBytes, 114752u);
        EXPECT_EQ(reinterpret_cast<PUCHAR>(device->Status), device->SharedArea + 0x1C000);
        EXPECT_EQ(sim::pool::Counts("Qvx9"),
                  (sim::pool::Usage{2, sizeof(AudioDevice) + 0x1D000}))
            << "the record, and the area in whole pages";
        EXPECT_EQ(sim::pool::Counts("Qvx6").allocations, 1u);

        DriverStatusBlock expected{};
        expected.SampleRate = c.rate;
        expected.BufferFrames = LONG(c.frames);
        expected.BufferCount = c.count;
        EXPECT_EQ(std::memcmp(device->Status, &expected, sizeof(expected)), 0)
            << "AsioHalf, AsioIdleCount, Reinitialized, KernelAddress and the rest 0";
        EXPECT_EQ(device->PanelStatusView.Mdl, nullptr);
        EXPECT_EQ(device->AsioStatusView.Mdl, nullptr);
        AudioDeviceDestroy(device);
        EXPECT_EQ(sim::pool::Counts("Qvx9").allocations, 0u);
        EXPECT_EQ(sim::pool::Counts("Qvx6").allocations, 0u);
    }
}

// Each allocation of the creation fails in turn, the device's own and those made for it down
// the stack, up to past the last one. A failure the creation copes with (a settings value that
// cannot be read leaves the defaults) gives a device.
TEST_F(DeviceObject, AFailedCreationLeavesNothingAndAnEarlyOneStoresNoSettings) {
    constexpr ULONG kBeforeTheSettings = 4;  // record, engine, shared area, the first read
    constexpr ULONG kAllocationsTried = 150;
    ULONG failures = 0;
    bool everStored = false, lastSucceeded = false;
    for (ULONG failing = 1; failing <= kAllocationsTried; ++failing) {
        SCOPED_TRACE(failing);
        stored_.Delete();
        const sim::pool::Usage before = sim::pool::TotalLive();
        sim::pool::FailNthAllocation(failing);
        NTSTATUS status = STATUS_SUCCESS;
        AudioDevice* device = AudioDeviceCreate(nullptr, usb_->Pdo(), &status);
        sim::pool::ResetFaults();
        lastSucceeded = device != nullptr;
        if (device) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            AudioDeviceDestroy(device);
            EXPECT_EQ(sim::pool::TotalLive(), before);
            continue;
        }
        ++failures;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sim::pool::TotalLive(), before) << "nothing left behind";
        const bool storedNow = stored_.Read().has_value();
        if (failing <= kBeforeTheSettings) {
            EXPECT_FALSE(storedNow) << "failed before the settings were built";
        }
        if (everStored) {
            EXPECT_TRUE(storedNow) << "once built, a failure stores the settings";
        }
        everStored = everStored || storedNow;
    }
    EXPECT_GE(failures, kBeforeTheSettings);
    EXPECT_TRUE(everStored) << "a failure after the settings were built stores them";
    EXPECT_TRUE(lastSucceeded) << "tried past the creation's last allocation";
}

TEST_F(DeviceObject, TheDeviceStopStoresTheSettingsUnmapsThePanelViewAndSetsTheStopEvent) {
    AudioDevice* device = Create();
    ASSERT_NE(device, nullptr);
    TestProcess panel("panel"), asio("asio host"), other("other");
    ULONG64 handle = 0, address = 0;
    {
        InProcess in(panel);
        MapPanelStatusView(device, 1, &handle, &address);
    }
    {
        InProcess in(asio);
        ULONG64 asioHandle = 0, asioAddress = 0;
        MapAsioStatusView(device, 1, &asioHandle, &asioAddress);
    }
    ASSERT_EQ(panel.Views(), 1u);
    ASSERT_EQ(asio.Views(), 1u);
    PKEVENT stop = NewEventObject();
    ObReferenceObject(stop);  // the driver's, as a registration takes it
    EXPECT_EQ(SetDriverStopEvent(device, stop), nullptr);
    stored_.Delete();

    {
        InProcess in(other);  // the stop comes from a context that owns no view
        NotifyDeviceStop(device);
    }
    EXPECT_EQ(panel.Views(), 0u) << "view 1 unmapped in the panel's process";
    EXPECT_EQ(device->PanelStatusView.Mdl, nullptr);
    EXPECT_TRUE(ReadUser(address, 4).empty()) << "the panel's address shows nothing any more";
    EXPECT_EQ(asio.Views(), 1u) << "view 2 stays until the destruction";
    EXPECT_EQ(KeReadStateEvent(stop), 1);
    const auto settings = stored_.Read();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->SampleRate, 44100u);
    EXPECT_EQ(settings->BufferFrames, 256);

    AudioDeviceDestroy(device);
    EXPECT_EQ(asio.Views(), 0u);
    EXPECT_EQ(sim::pool::Counts("Mdl ").allocations, 0u);
    EXPECT_EQ(sim::ob::PointerCount(stop), 1) << "the driver's reference dropped";
    ObDereferenceObject(stop);
}

TEST_F(DeviceObject, TheDestructionUnmapsTheAsioViewInItsProcessAndDropsEveryEvent) {
    AudioDevice* device = Create();
    ASSERT_NE(device, nullptr);
    TestProcess asio("asio host");
    ULONG64 handle = 0, address = 0;
    {
        InProcess in(asio);
        MapAsioStatusView(device, 1, &handle, &address);
    }
    ASSERT_EQ(asio.Views(), 1u);
    PKEVENT events[3];
    for (PKEVENT& e : events) {
        e = NewEventObject();
        ObReferenceObject(e);
    }
    SetInputLostEvent(device, events[0]);
    SetAsioPeriodEvent(device, events[1]);
    SetDriverStopEvent(device, events[2]);

    AudioDeviceDestroy(device);  // from the system context
    EXPECT_EQ(asio.Views(), 0u);
    EXPECT_TRUE(ReadUser(address, 4).empty());
    for (PKEVENT e : events) {
        EXPECT_EQ(sim::ob::PointerCount(e), 1);
        EXPECT_EQ(KeReadStateEvent(e), 0) << "the destruction sets no event";
        ObDereferenceObject(e);
    }
    EXPECT_EQ(sim::pool::Counts("Qvx9").allocations, 0u);
}

}  // namespace
