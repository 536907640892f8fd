#include "audio_device.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

using engine_test::EngineTest;

struct Call {
    ULONG direction, pin;
    PVOID context;
    bool operator==(const Call&) const = default;
};

std::vector<Call> g_calls;

VOID NTAPI Record(ULONG direction, ULONG pin, PVOID context) {
    g_calls.push_back({direction, pin, context});
}

class PeriodCallbacks : public EngineTest {
protected:
    PeriodCallbacks() { g_calls.clear(); }
    AudioDevice* device_ = test_.device;
    int contexts_[4]{};
};

TEST_F(PeriodCallbacks, EachDirectionFiresItsTwoSlotsOfInstanceZeroInOrder) {
    // Every slot of instance 0 and 1 is filled; only pins 0, 6 (render) and 2, 6 (capture) of
    // instance 0 are ever called.
    for (ULONG d = 0; d < 2; ++d)
        for (ULONG instance = 0; instance < 2; ++instance)
            for (ULONG pin = 0; pin < PeriodCallbackPins; ++pin)
                SetPeriodCallbackSlot(device_, d, instance, pin, Record, &contexts_[pin % 4]);
    FireRenderCallbacks(device_);
    EXPECT_EQ(g_calls, (std::vector<Call>{{0, 0, &contexts_[0]}, {0, 6, &contexts_[2]}}));
    g_calls.clear();
    FireCaptureCallbacks(device_);
    EXPECT_EQ(g_calls, (std::vector<Call>{{1, 2, &contexts_[2]}, {1, 6, &contexts_[2]}}));
}

TEST_F(PeriodCallbacks, ANullContextDisablesAndOutOfRangeSlotsAreIgnored) {
    SetPeriodCallbackSlot(device_, 1, 0, 2, Record, &contexts_[0]);
    SetPeriodCallbackSlot(device_, 1, 0, 6, Record, &contexts_[1]);
    SetPeriodCallbackSlot(device_, 1, 0, 2, Record, nullptr);
    SetPeriodCallbackSlot(device_, 2, 0, 2, Record, &contexts_[2]);
    SetPeriodCallbackSlot(device_, 1, 16, 2, Record, &contexts_[2]);
    SetPeriodCallbackSlot(device_, 1, 0, 16, Record, &contexts_[2]);
    FireCaptureCallbacks(device_);
    EXPECT_EQ(g_calls, (std::vector<Call>{{1, 6, &contexts_[1]}}));
    EXPECT_EQ(device_->PeriodCallbackSlots[PeriodCallbackSlotIndex(1, 0, 2)].Enabled, 0u);
}

// A render firing whose callback is held inside, and a disable of its slot from another thread.
struct Race {
    AudioDevice* device;
    KEVENT release;
    std::vector<std::string> events;
};

VOID NTAPI HeldCallback(ULONG, ULONG, PVOID context) {
    auto* race = static_cast<Race*>(context);
    race->events.push_back("callback entered");
    KeWaitForSingleObject(&race->release, Executive, KernelMode, FALSE, nullptr);
    race->events.push_back("callback left");
}

VOID FireThread(PVOID context) {
    FireRenderCallbacks(static_cast<Race*>(context)->device);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID DisableThread(PVOID context) {
    auto* race = static_cast<Race*>(context);
    SetPeriodCallbackSlot(race->device, 0, 0, 0, nullptr, nullptr);
    race->events.push_back("disable returned");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void Start(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                   context),
              STATUS_SUCCESS);
    ZwClose(handle);
}

TEST_F(PeriodCallbacks, ADisableReturnsOnlyAfterTheFiringInProgressHasLeftTheCallback) {
    Race race{device_, {}, {}};
    KeInitializeEvent(&race.release, NotificationEvent, FALSE);
    SetPeriodCallbackSlot(device_, 0, 0, 0, HeldCallback, &race);
    Start(FireThread, &race);
    machine_.RunFor(1);
    Start(DisableThread, &race);
    machine_.RunFor(10);
    EXPECT_EQ(race.events, (std::vector<std::string>{"callback entered"}));
    EXPECT_EQ(device_->PeriodCallbackSlots[PeriodCallbackSlotIndex(0, 0, 0)].Enabled, 0u)
        << "no new firing may start the old callback";
    KeSetEvent(&race.release, IO_NO_INCREMENT, FALSE);
    machine_.RunFor(5);
    EXPECT_EQ(race.events, (std::vector<std::string>{"callback entered", "callback left",
                                                     "disable returned"}));
}

TEST_F(PeriodCallbacks, TheAsioPeriodEventIsSetWhenOneIsRegistered) {
    EXPECT_EQ(SignalAsioPeriodEvent(device_), 0);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    EXPECT_EQ(SetAsioPeriodEvent(device_, &event), nullptr);
    EXPECT_EQ(SignalAsioPeriodEvent(device_), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(SetAsioPeriodEvent(device_, nullptr), &event) << "handed back to be dereferenced";
    KeClearEvent(&event);
    EXPECT_EQ(SignalAsioPeriodEvent(device_), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

}  // namespace
