// Races between the ASIO host's period-event requests and the input completions that set the
// event, on two processors: the host replaces and clears its event while the streams run, and
// the driver holds the last reference to the event it gives up. Runs under many schedule seeds.
#include <gtest/gtest.h>

#include <dispatcher/scheduler.h>
#include <race_runner.h>

#include "audio_device.h"
#include "control_test_support.h"
#include "driver_test_support.h"
#include "usb_audio_engine.h"

namespace {

using control_test::ControlClient;
using control_test::Request;
using namespace DeviceRequestCode;

constexpr int kRounds = 48;
constexpr ULONG kRate = 48000;
constexpr ULONG kFrames = 48;  // a capture period every 1 ms frame
constexpr int kPolledPeriods = 3;
constexpr int kMostReads = 100000;  // looks at the view before a period counts as missing

// Sleeps until `offset` ticks past the next millisecond boundary: what falls due at the
// boundary has run by then.
void SleepPastNextFrame(LONGLONG offset) {
    const LONGLONG now = sim::sched::Now();
    LARGE_INTEGER interval;
    interval.QuadPart =
        -(sim::sched::kTicksPerMillisecond - now % sim::sched::kTicksPerMillisecond + offset);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

ULONG64 HandleValue(HANDLE handle) {
    return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(handle));
}

// The whole driver with an ASIO host that opened it, mapped its status view and started the
// streams.
class PeriodEventScenario : public driver_test::DriverOnMachine {
public:
    PeriodEventScenario() { EXPECT_TRUE(host_.Open()); }

    void Run() {
        DeviceRequest rate = Request(DeviceRequestGroup::Asio, AsioSetSampleRate);
        rate.SampleRate = kRate;
        ASSERT_EQ(host_.Send(rate).status, STATUS_SUCCESS);
        DeviceRequest frames = Request(DeviceRequestGroup::Panel, PanelSetBufferFrames);
        frames.BufferFrames = kFrames;
        frames.Force = 1;
        ASSERT_EQ(host_.Send(frames).status, STATUS_SUCCESS);
        DeviceRequest map = Request(DeviceRequestGroup::Asio, AsioMapStatusBlock);
        map.Map = 1;
        const ULONG64 view = host_.Send(map).request.UserAddress;
        ASSERT_NE(view, 0u);
        status_ = reinterpret_cast<DriverStatusBlock*>(static_cast<ULONG_PTR>(view));
        AudioDevice* device = Ext()->AudioDevice;
        ASSERT_NE(device->Engine->InStream, nullptr);
        ASSERT_EQ(device->Status->SampleRate, kRate);
        machine.RunFor(10);

        uint64_t points = 0;
        int unset = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Once its handle is closed, the driver's reference is the event's last.
            const HANDLE first = host_.NewEvent();
            ASSERT_EQ(SetPeriodEvent(HandleValue(first)), STATUS_SUCCESS);
            host_.CloseInProcess(first);
            machine.RunFor(1);

            const HANDLE second = host_.NewEvent();
            points += Raced(HandleValue(second));
            for (int period = 0; period < kPolledPeriods; ++period) {
                SleepPastNextFrame(sim::sched::kTicksPerMillisecond / 2);
                if (host_.Wait(second) != WAIT_OBJECT_0) ++unset;
            }
            host_.CloseInProcess(second);
            points += Raced(0);
            machine.RunFor(1);
        }
        sim::testing::ReportWindowPoints(points / (2 * kRounds));
        EXPECT_EQ(unset, 0) << "periods that did not set the new event, of "
                            << kRounds * kPolledPeriods;
        EXPECT_EQ(device->AsioPeriodEvent, nullptr);
    }

private:
    void TestBody() override {}

    NTSTATUS SetPeriodEvent(ULONG64 handle) {
        DeviceRequest request = Request(DeviceRequestGroup::Asio, AsioSetPeriodEvent);
        request.Event = handle;
        return host_.Send(request).status;
    }
    // The half the input period last filled, as the host reads it in its view.
    LONG AsioHalf() {
        ControlClient::Inside in(host_);
        return InterlockedCompareExchange(&status_->AsioHalf, 0, 0);
    }
    // At a frame boundary the host waits in its view until the input period has written its
    // half, which it does just before it sets the event, and sends its event request at once.
    // The window's points.
    uint64_t Raced(ULONG64 handle) {
        machine.Settle();
        const LONG before = AsioHalf();
        sim::sched::ScheduleWindow window;
        sim::testing::SleepToNextMillisecond();
        int reads = 0;
        while (AsioHalf() == before && ++reads < kMostReads) {
        }
        EXPECT_LT(reads, kMostReads) << "no input period came";
        EXPECT_EQ(SetPeriodEvent(handle), STATUS_SUCCESS);
        return window.Points();
    }

    ControlClient host_{"asio host"};
    DriverStatusBlock* status_ = nullptr;  // the host's view
};

// The host registers an event and closes its handle, then replaces it with another at a frame
// boundary, polls that one, closes it too and clears the registration at another boundary.
// Once a replacing or clearing request returns, no completion sets the event it gave up
// (freed with the driver's reference: the verifier and the pool's poison catch a late set),
// and the new event is set in every period.
void ReplacedAndClearedWhileInputPeriodsSetIt() {
    PeriodEventScenario scenario;
    scenario.Run();
}

TEST(AsioEventRaces, ThePeriodEventIsReplacedAndClearedWhileInputPeriodsSetIt) {
    sim::testing::ExpectNoFailingSeed("period event replaced and cleared",
                                      ReplacedAndClearedWhileInputPeriodsSetIt);
}

}  // namespace
