// Races of a stop against the completions of both pipes: the output and the input completion
// run on the two processors while a stop, alone or inside a reconfiguration, runs on a machine
// thread. The engine's requests go through a filter that passes them on to the interface and
// watches what the engine sends once a stop has begun; on the parking path it holds requests
// past the stop's bound. Each scenario runs under many schedule seeds, at every buffer count.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dispatcher/scheduler.h>
#include <memory/pool.h>
#include <race_runner.h>

#include "race_test_support.h"
#include "streaming_test_support.h"

namespace streaming_test {
namespace {

constexpr int kRounds = 5;

void SleepUntil(LONGLONG due) {
    LARGE_INTEGER interval;
    interval.QuadPart = -(due - sim::sched::Now());
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The frame boundary where the next output request comes back, and an input request with it:
// the output requests follow each other without a gap, `count` frames each.
LONGLONG NextOutputReturn(const HoldingLowerDevice& filter, ULONG count) {
    const LONGLONG period = count * sim::sched::kTicksPerMillisecond;
    LONGLONG due = filter.LastOutputReturn() + period;
    while (due <= sim::sched::Now()) due += period;
    return due;
}

bool OutputBuffersSilent(const UsbAudioEngine* engine) {
    for (PUCHAR buffer : engine->UrbBuffers[OutputStreamDirection])
        if (std::any_of(buffer, buffer + RequestBufferBytes, [](UCHAR b) { return b != 0; })) return false;
    return true;
}

// Whether the stream's blocks, those of its requests included, are still in pool.
bool StreamLive(const UsbStream* stream) {
    sim::pool::Allocation block;
    if (!sim::pool::FindBlock(stream, sizeof(UsbStream), &block)) return false;
    for (const UsbRequestContext* request : stream->Requests)
        if (!sim::pool::FindBlock(request, sizeof(*request), &block) ||
            !sim::pool::FindBlock(request->Urb, IsoUrbBytes(1), &block))
            return false;
    return true;
}

// The filter's rule: the next transfer of each request named is held, once. Once held, a
// request is forgotten, so a later stream at the same address is not taken for it.
class HoldOnce {
public:
    void Add(const UsbStream* stream, ULONG index) { pending_->emplace_back(stream, index); }
    HoldingLowerDevice::HoldRule Rule() const {
        return [pending = pending_](const UsbRequestContext& r) {
            const auto it = std::find(pending->begin(), pending->end(),
                                      std::pair<const UsbStream*, ULONG>(r.Stream, r.Index));
            if (it == pending->end()) return false;
            pending->erase(it);
            return true;
        };
    }

private:
    std::shared_ptr<std::vector<std::pair<const UsbStream*, ULONG>>> pending_ =
        std::make_shared<std::vector<std::pair<const UsbStream*, ULONG>>>();
};

// A stop from the frame boundary on; `restarts` when the operation starts the streams again.
struct StopCase {
    const char* name;
    std::function<NTSTATUS(UsbAudioEngine*)> run;
    bool restarts;
};

const StopCase kStops[] = {
    {"stop", [](UsbAudioEngine* e) { return EngineStopStreaming(e); }, false},
    {"buffer count", [](UsbAudioEngine* e) { return EngineSetBufferCount(e, e->CountInForce); }, true},
    {"buffer frames",
     [](UsbAudioEngine* e) { return EngineSetBufferFrames(e, e->FramesInForce == 256 ? 512 : 256); }, true},
    {"sample rate",
     [](UsbAudioEngine* e) { return EngineSetSampleRate(e, e->RateInForce == 48000 ? 44100 : 48000, 0); },
     true},
    {"clock resync", [](UsbAudioEngine* e) { return EngineResyncClock(e); }, true},
};

// Which streams a stop finds with requests it cannot cancel. The input is parked alone with
// request 0 held, so that its stop meets input completions of the other four; both are parked
// with output request 0 held and every input request held from the frame boundary on, as the
// input would otherwise stream through the whole bounded wait of the output.
enum class Parking { None, Input, Both };
constexpr Parking kParkings[] = {Parking::None, Parking::Input, Parking::Both};

// The engine's requests go through the filter; its driver unloads last, once the engine's
// blocks are freed.
struct FilteredEngine {
    std::unique_ptr<HoldingLowerDevice> owner;
    LiveEngine live;
    HoldingLowerDevice& filter;
    UsbAudioEngine* engine = live.engine;

    FilteredEngine() : filter(*(owner = std::make_unique<HoldingLowerDevice>(live.usb->Pdo()))) {
        engine->LowerDevice = filter.Device();
    }
    ~FilteredEngine() {
        filter.RefuseNewTransfers();
        live.Destroy();
    }
};

// Both streams at 48000 Hz with `count` packets per output request and a ramp playing, stopped
// again and again at a frame boundary where both pipes complete, by each kind of stop in turn,
// and a last time before the teardown, with or without requests held past the stop's bound
// (which stop meets which parking turns with the seed; the last parks both streams). Once a
// stop has begun no request of its streams is resubmitted and the output requests still in
// flight come back silent; a stream with a request in flight is parked, not freed, and the next
// start or the teardown waits for it; nothing is left behind.
void StopsAgainstBothCompletions(ULONG count) {
    sim::Machine machine;
    FilteredEngine f;
    HoldingLowerDevice& filter = f.filter;
    UsbAudioEngine* engine = f.engine;
    ASSERT_EQ(f.live.Initialize(), STATUS_SUCCESS);
    const sim::pool::Usage idle = sim::pool::Counts(UsbStreamTag);
    filter.PassOn();
    filter.SetHoldMs(kBeyondStopBoundMs);
    ASSERT_EQ(EngineSetBufferCount(engine, count), STATUS_SUCCESS);  // stored only
    ASSERT_EQ(EngineSetSampleRate(engine, 48000, 0), STATUS_SUCCESS);  // starts the streams
    ASSERT_EQ(engine->CountInForce, count);
    auto ramp = std::make_unique<RampClient>(engine);
    machine.RunFor(2 * count);
    const sim::pool::Usage running = sim::pool::Counts(UsbStreamTag);

    uint64_t points = 0;
    LONGLONG began = 0;
    bool parked[EngineDirections] = {};
    const auto raceAStop = [&](const StopCase& c, Parking parking) {
        parked[OutputStreamDirection] = parking == Parking::Both;
        parked[InputStreamDirection] = parking != Parking::None;
        HoldOnce holds;
        filter.PassOn(holds.Rule());
        if (parking != Parking::None) {
            holds.Add(parking == Parking::Both ? engine->OutStream : engine->InStream, 0);
            machine.RunFor(EngineRequestsPerDirection * count + 2);  // each request once round
            ASSERT_EQ(filter.Held(), 1u);
        }
        machine.RunFor(2);
        began = NextOutputReturn(filter, count);
        sim::sched::ScheduleWindow window;
        SleepUntil(began);
        if (parking == Parking::Both)
            for (ULONG i = 0; i < EngineRequestsPerDirection; ++i) holds.Add(engine->InStream, i);
        EXPECT_EQ(c.run(engine), STATUS_SUCCESS);
        points += window.Points();
    };
    // A stream is freed only with none of its requests in flight.
    const auto checkStopped = [&] {
        EXPECT_EQ(engine->OutStream, nullptr);
        EXPECT_EQ(engine->InStream, nullptr);
        for (ULONG d = 0; d < EngineDirections; ++d) {
            SCOPED_TRACE("direction " + std::to_string(d));
            EXPECT_EQ(filter.InFlight(d) != 0, parked[d]);
            const UsbStream* stream = engine->ParkedStreams[d];
            EXPECT_EQ(stream != nullptr, parked[d]);
            if (stream) {
                EXPECT_TRUE(StreamLive(stream)) << "a parked stream was freed";
            }
        }
        if (!parked[InputStreamDirection]) {
            EXPECT_EQ(sim::pool::Counts(UsbStreamTag), idle);
        } else if (parked[OutputStreamDirection]) {
            EXPECT_EQ(sim::pool::Counts(UsbStreamTag), running);
        }
        EXPECT_TRUE(OutputBuffersSilent(engine)) << "a completion wrote after the stop cleared";
    };
    // What followed the stop went on only once the held requests had come back.
    const auto checkParkedReleased = [&] {
        if (!parked[InputStreamDirection]) return;
        EXPECT_EQ(filter.Held(), 0u);
        EXPECT_GT(filter.LastCompletion(), began);
        EXPECT_EQ(engine->ParkedStreams[OutputStreamDirection], nullptr);
        EXPECT_EQ(engine->ParkedStreams[InputStreamDirection], nullptr);
    };

    for (int round = 0; round < kRounds; ++round) {
        const StopCase& c = kStops[round % std::size(kStops)];
        const Parking parking = kParkings[(sim::sched::Seed() + round) % std::size(kParkings)];
        SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(raceAStop(c, parking));
        if (!c.restarts) {
            checkStopped();
            EXPECT_EQ(EngineStartStreaming(engine), STATUS_SUCCESS);
        }
        checkParkedReleased();
        ASSERT_NE(engine->OutStream, nullptr);
        ASSERT_NE(engine->InStream, nullptr);
        machine.RunFor(2 * count);
        EXPECT_EQ(filter.InFlight(OutputStreamDirection), EngineRequestsPerDirection);
        EXPECT_EQ(filter.InFlight(InputStreamDirection), EngineRequestsPerDirection);
        EXPECT_EQ(sim::pool::Counts(UsbStreamTag), running) << "the old streams were not freed";
    }
    {
        SCOPED_TRACE("teardown");
        ASSERT_NO_FATAL_FAILURE(raceAStop(kStops[0], Parking::Both));
        checkStopped();
        ramp.reset();
        f.live.Destroy();
        checkParkedReleased();
        EXPECT_EQ(sim::pool::Counts(UsbStreamTag), (sim::pool::Usage{0, 0})) << "all freed";
    }
    sim::testing::ReportWindowPoints(points / (kRounds + 1));
    EXPECT_EQ(filter.SubmittedWhileStopping(), 0u) << "requests resubmitted after their stop began";
    EXPECT_EQ(filter.SoundAfterStop(), 0u) << "output requests in flight after a stop carried sound";
}

TEST(StopRaces, AStopAgainstBothCompletionsAtEveryBufferCount) {
    for (ULONG count = 2; count <= EngineRequestsPerDirection; ++count) {
        sim::testing::ExpectNoFailingSeed(
            "stop against both completions, buffer count " + std::to_string(count),
            [count] { StopsAgainstBothCompletions(count); });
    }
}

}  // namespace
}  // namespace streaming_test
