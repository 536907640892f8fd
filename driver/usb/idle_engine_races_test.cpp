// The stop of an idle engine (requests 2/4 and 2/7 with On 0) against a WDM stream that starts
// its channels through the bus at the same tick, on two processors, under many schedule seeds.
#include <string>

#include <common/device_request.h>
#include <dispatcher/scheduler.h>
#include <race_runner.h>

#include "bus_codes.h"
#include "control_requests.h"
#include "streaming_test_support.h"

namespace streaming_test {
namespace {

constexpr ULONG kFrames = 96;
constexpr int kRounds = 16;

// An ASIO request that stops the engine when it finds no channel started.
struct IdleStopCase {
    const char* name;
    ULONG code;
    ULONG mask;         // 2/4: the ASIO output channels it turns off before it looks
    ULONG asioStarted;  // the ASIO output channels started before it
};

const IdleStopCase kCases[] = {
    {"2/7 with On 0", DeviceRequestCode::AsioSetStreaming, 0, 0},
    {"2/4 with On 0 after its last channel", DeviceRequestCode::AsioSetChannelMask, 1, 1},
};

// The WDM playback stream on MME channels 0 and 1 as it starts and stops at RUN and STOP.
void WdmStream(AudioDevice* device, ULONG code) {
    BusParams p{};
    p.Stream = {BusRenderDirection, 0, 0, 2};
    BusDispatchCode(device, code, &p);
}

// With the streams running, the request and a WDM start at the same tick, round after round:
// a channel that is on once both have returned is served by running streams. The request
// stops them only when no channel is started; a channel that came on while it looked must
// not be left without streams (silence until the next reconfiguration).
void IdleStopAgainstAWdmStart(const IdleStopCase& c) {
    sim::Machine machine;
    LiveEngine live;
    UsbAudioEngine* engine = live.engine;
    ASSERT_EQ(live.Initialize(), STATUS_SUCCESS);
    uint64_t points = 0;
    int silent = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!engine->OutStream) {
            ASSERT_EQ(EngineSetBufferFrames(engine, kFrames), STATUS_SUCCESS);
        }
        if (c.asioStarted) EngineSetChannelState(engine, AudioClient::ASIO, Direction::Output, 0, 1);
        machine.RunFor(3);

        DeviceRequest request{};
        request.Group = DeviceRequestGroup::Asio;
        request.Code = c.code;
        request.Mask = c.mask;
        request.On = 0;
        {
            sim::sched::ScheduleWindow window;
            {
                sim::testing::AtNextMillisecond asio([&] { ControlGroupAsio(live.device, &request, KernelMode); });
                sim::testing::AtNextMillisecond wdm([&] { WdmStream(live.device, BusCode::BusStartStream); });
            }
            points += window.Points();
        }
        machine.RunFor(3);
        const bool on = IsChannelActive(engine, AudioClient::MME, Direction::Output, 0);
        if (on && !(engine->OutStream && engine->InStream)) ++silent;
        WdmStream(live.device, BusCode::BusStopStream);
    }
    sim::testing::ReportWindowPoints(points / kRounds);
    EXPECT_EQ(silent, 0) << "rounds that left the WDM stream's channels on with the streams stopped";
    EngineStopStreaming(engine);
}

TEST(IdleEngineRaces, AnIdleStopLeavesNoChannelStartedAtTheSameTickWithoutStreams) {
    for (const IdleStopCase& c : kCases) {
        SCOPED_TRACE(c.name);
        sim::testing::ExpectNoFailingSeed(std::string("idle stop by ") + c.name,
                                          [&] { IdleStopAgainstAWdmStart(c); });
    }
}

}  // namespace
}  // namespace streaming_test
