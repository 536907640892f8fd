#include <cstring>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "audio_device.h"
#include "device_extension.h"
#include "dispatcher/scheduler.h"

namespace {

constexpr UCHAR Fill = 0xA5;
constexpr ULONG kCodes[] = {BusCode::BusSetPeriodCallback, BusCode::BusStartStream,
                            BusCode::BusQuerySampleRate,   BusCode::BusGetBufferFrames,
                            BusCode::BusQueryBusy,         BusCode::BusCodeLast + 1};

// The FDO's record as add-device leaves it: no device behind the bus context yet.
class BusDispatchEntry : public ::testing::Test {
protected:
    BusDispatchEntry() {
        std::memset(&fdo_, 0, sizeof fdo_);
        InitializeDeviceRundown(&fdo_);
        std::memset(&params_, Fill, sizeof params_);
    }
    bool ParamsUntouched() const {
        const auto* bytes = reinterpret_cast<const UCHAR*>(&params_);
        for (size_t i = 0; i < sizeof params_; ++i)
            if (bytes[i] != Fill) return false;
        return true;
    }
    VOID CallEveryCode() {
        for (ULONG code : kCodes) AudioBusDispatch(&fdo_.BusContext, code, &params_);
    }

    sim::Machine machine_;
    FdoExtension fdo_;
    BusParams params_;
};

TEST_F(BusDispatchEntry, WithoutADeviceEveryCallIsANoOpAtAnyLevelUpToDispatch) {
    CallEveryCode();
    EXPECT_TRUE(ParamsUntouched());
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CallEveryCode();
    KeLowerIrql(old);
    EXPECT_TRUE(ParamsUntouched());
}

TEST_F(BusDispatchEntry, ACallWithADeviceReleasesTheRundownItTook) {
    auto* device =
        static_cast<AudioDevice*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AudioDevice), AudioDeviceTag));
    ASSERT_NE(device, nullptr);
    std::memset(device, 0, sizeof *device);
    PublishAudioDevice(&fdo_, device);
    AudioBusDispatch(&fdo_.BusContext, BusCode::BusCodeLast + 1, &params_);
    EXPECT_TRUE(ParamsUntouched());  // codes above the last return at once
    // Every holder left: the retraction does not wait and hands the device back.
    EXPECT_EQ(RetractAudioDevice(&fdo_), device);
    // Retracted: the calls are no-ops again.
    CallEveryCode();
    EXPECT_TRUE(ParamsUntouched());
    ExFreePoolWithTag(device, AudioDeviceTag);
}

// The entry's acquisition and release balance: a holder that came before keeps the device's
// release waiting through any number of bus calls, and the release finishes only when that
// holder leaves. Calls made while the release waits neither block nor release anything.
TEST_F(BusDispatchEntry, BusCallsNeitherEndAnotherHoldNorWaitForTheRelease) {
    auto* device =
        static_cast<AudioDevice*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AudioDevice), AudioDeviceTag));
    ASSERT_NE(device, nullptr);
    std::memset(device, 0, sizeof *device);
    PublishAudioDevice(&fdo_, device);
    ASSERT_EQ(AcquireAudioDevice(&fdo_), device);  // a control request in progress
    AudioBusDispatch(&fdo_.BusContext, BusCode::BusCodeLast + 1, &params_);

    AudioDevice* retracted = nullptr;
    PKTHREAD release = sim::sched::StartThread("release", [&] { retracted = RetractAudioDevice(&fdo_); });
    ASSERT_NE(release, nullptr);
    machine_.RunFor(5);
    EXPECT_EQ(retracted, nullptr);  // still waiting for the holder
    CallEveryCode();                // no-ops that return at once
    machine_.RunFor(5);
    EXPECT_EQ(retracted, nullptr);
    EXPECT_TRUE(ParamsUntouched());

    ReleaseAudioDevice(&fdo_);
    KeWaitForSingleObject(release, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(release);
    EXPECT_EQ(retracted, device);
    ExFreePoolWithTag(device, AudioDeviceTag);
}

}  // namespace
