// The FDO's device rundown: acquisitions never block and fail once the release began, and the
// release waits for the holders. The device record is only a token here.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dispatcher/scheduler.h>
#include <machine/machine.h>

#include "device_extension.h"

namespace {

class DeviceRundown : public ::testing::Test {
protected:
    DeviceRundown() { InitializeDeviceRundown(&fdo_); }

    // Starts a machine thread; the handle is kept to be waited for.
    void Start(const std::string& name, std::function<void()> fn) {
        threads_.push_back(sim::sched::StartThread(name, std::move(fn)));
    }
    ~DeviceRundown() override {
        for (PKTHREAD thread : threads_) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
    }

    sim::Machine machine_;
    FdoExtension fdo_{};
    AudioDevice* const device_ = reinterpret_cast<AudioDevice*>(&token_);
    std::vector<PKTHREAD> threads_;
    std::vector<std::string> events_;

private:
    ULONG64 token_ = 0;
};

TEST_F(DeviceRundown, ThereIsADeviceOnlyFromItsPublicationToItsRetraction) {
    EXPECT_EQ(AcquireAudioDevice(&fdo_), nullptr) << "none before the start";
    EXPECT_EQ(RetractAudioDevice(&fdo_), nullptr);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        PublishAudioDevice(&fdo_, device_);
        EXPECT_EQ(fdo_.BusContext.Device, device_);
        EXPECT_EQ(fdo_.AudioDevice, device_);
        ASSERT_EQ(AcquireAudioDevice(&fdo_), device_);
        EXPECT_EQ(AcquireAudioDevice(&fdo_), device_) << "holders do not exclude each other";
        ReleaseAudioDevice(&fdo_);
        ReleaseAudioDevice(&fdo_);
        EXPECT_EQ(RetractAudioDevice(&fdo_), device_);
        EXPECT_EQ(fdo_.BusContext.Device, nullptr);
        EXPECT_EQ(fdo_.AudioDevice, nullptr);
        EXPECT_EQ(AcquireAudioDevice(&fdo_), nullptr);
        EXPECT_EQ(RetractAudioDevice(&fdo_), nullptr) << "a second release finds none";
    }
}

TEST_F(DeviceRundown, TheRetractionWaitsForTheHolderAndRefusesNewAcquisitions) {
    PublishAudioDevice(&fdo_, device_);
    KEVENT finish;
    KeInitializeEvent(&finish, NotificationEvent, FALSE);
    AudioDevice* retracted = nullptr;
    Start("holder", [&] {
        ASSERT_EQ(AcquireAudioDevice(&fdo_), device_);
        events_.push_back("acquired");
        // A request that waits inside, as a rate change does.
        KeWaitForSingleObject(&finish, Executive, KernelMode, FALSE, nullptr);
        events_.push_back("released");
        ReleaseAudioDevice(&fdo_);
    });
    machine_.RunFor(1);
    Start("release", [&] {
        retracted = RetractAudioDevice(&fdo_);
        events_.push_back("retracted");
    });
    machine_.RunFor(100);
    EXPECT_EQ(events_, (std::vector<std::string>{"acquired"})) << "the release still waits";
    EXPECT_EQ(AcquireAudioDevice(&fdo_), nullptr) << "no new holder during the release";
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(AcquireAudioDevice(&fdo_), nullptr);
    KeLowerIrql(irql);

    KeSetEvent(&finish, IO_NO_INCREMENT, FALSE);
    machine_.RunFor(1);
    EXPECT_EQ(events_, (std::vector<std::string>{"acquired", "released", "retracted"}));
    EXPECT_EQ(retracted, device_);
}

TEST_F(DeviceRundown, AcquisitionWorksAtDispatchLevel) {
    PublishAudioDevice(&fdo_, device_);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(AcquireAudioDevice(&fdo_), device_);
    ReleaseAudioDevice(&fdo_);
    KeLowerIrql(irql);
    EXPECT_EQ(RetractAudioDevice(&fdo_), device_);
}

}  // namespace
