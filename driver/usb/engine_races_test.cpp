// Races of the streaming engine made to happen on the simulated machine: a stop against
// completions that it cannot cancel, and reconfigurations from two threads at once.
#include <functional>
#include <memory>

#include <dispatcher/scheduler.h>
#include <memory/pool.h>

#include "race_test_support.h"
#include "streaming_test_support.h"

namespace streaming_test {
namespace {

// The engine's requests go through the holding filter. The filter's driver unloads last,
// once the engine's blocks are freed.
class HeldStreamingTest : public ::testing::Test {
protected:
    HeldStreamingTest()
        : filter_(*(filterOwner_ = std::make_unique<HoldingLowerDevice>(live_.usb->Pdo()))) {
        engine_->LowerDevice = filter_.Device();
    }
    ~HeldStreamingTest() override {
        filter_.RefuseNewTransfers();
        live_.Destroy();
    }
    // Streams at 48000 Hz, 24-bit, two packets per output request.
    void Start() {
        ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
        idle_ = sim::pool::Counts(UsbStreamTag);
        engine_->CountInForce = 2;
        EngineComputePacketSizes(engine_);
        ASSERT_EQ(SelectStreamingAlternateSettings(engine_), STATUS_SUCCESS);
        ASSERT_EQ(EngineStartStreaming(engine_), STATUS_SUCCESS);
        ASSERT_NE(engine_->OutStream, nullptr);
        ASSERT_NE(engine_->InStream, nullptr);
    }
    // Streams whose requests outlive the stop's bounded wait, then that stop: both streams are
    // parked with every request still held.
    void StartAndParkBoth() {
        filter_.SetHoldMs(kBeyondStopBoundMs);
        ASSERT_NO_FATAL_FAILURE(Start());
        running_ = sim::pool::Counts(UsbStreamTag);
        ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
        ASSERT_EQ(engine_->OutStream, nullptr);
        ASSERT_EQ(engine_->InStream, nullptr);
        ASSERT_NE(engine_->ParkedStreams[OutputStreamDirection], nullptr);
        ASSERT_NE(engine_->ParkedStreams[InputStreamDirection], nullptr);
        ASSERT_EQ(filter_.Held(), 2 * EngineRequestsPerDirection);
    }

    sim::Machine machine_;
    std::unique_ptr<HoldingLowerDevice> filterOwner_;
    LiveEngine live_;
    UsbAudioEngine* engine_ = live_.engine;
    HoldingLowerDevice& filter_;
    sim::pool::Usage idle_{};     // the pool of the stopped engine
    sim::pool::Usage running_{};  // and of two running streams
};

TEST_F(HeldStreamingTest, AStopResubmitsNothingOnceItBegan) {
    ASSERT_NO_FATAL_FAILURE(Start());
    RampClient ramp(engine_);
    machine_.RunFor(55);  // several rounds through the filter, requests due mid-stop
    const LONGLONG stopBegan = sim::sched::Now();
    ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
    EXPECT_EQ(filter_.SubmittedWhileStopping(), 0u) << "a completion resubmitted after its stop";
    EXPECT_EQ(filter_.Held(), 0u);
    EXPECT_EQ(engine_->ParkedStreams[OutputStreamDirection], nullptr);
    EXPECT_EQ(engine_->ParkedStreams[InputStreamDirection], nullptr);
    EXPECT_EQ(sim::pool::Counts(UsbStreamTag), idle_);
    EXPECT_LE(sim::sched::Now() - stopBegan, 100 * sim::sched::kTicksPerMillisecond)
        << "the stop waited only for the requests it found in flight";
}

TEST_F(HeldStreamingTest, AStopFreesNothingThatIsStillInFlight) {
    ASSERT_NO_FATAL_FAILURE(StartAndParkBoth());
    EXPECT_EQ(sim::pool::Counts(UsbStreamTag), running_) << "requests freed under the filter";
    machine_.RunFor(kBeyondStopBoundMs);  // the held requests come back into live memory
    EXPECT_EQ(filter_.Held(), 0u);
    EXPECT_EQ(filter_.Submitted(), 2 * EngineRequestsPerDirection) << "none resubmitted";
    EXPECT_EQ(engine_->ParkedStreams[OutputStreamDirection]->Outstanding, 0);
    EXPECT_EQ(engine_->ParkedStreams[InputStreamDirection]->Outstanding, 0);
}

// What comes after a stop that parked its streams: each must wait for the parked requests.
struct AfterParkCase {
    const char* name;
    std::function<void(LiveEngine&)> run;
    bool streamsAfter;
};

TEST_F(HeldStreamingTest, AStartOrTheDestructionWaitsForParkedRequests) {
    const AfterParkCase cases[] = {
        {"start", [](LiveEngine& l) { EXPECT_EQ(EngineStartStreaming(l.engine), STATUS_SUCCESS); },
         true},
        {"destroy", [](LiveEngine& l) { l.Destroy(); }, false},
    };
    bool first = true;
    for (const AfterParkCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            live_.Reconstruct();
            engine_->LowerDevice = filter_.Device();
        }
        first = false;
        ASSERT_NO_FATAL_FAILURE(StartAndParkBoth());
        const LONGLONG parkedAt = sim::sched::Now();
        Worker worker([&] { c.run(live_); });
        if (!worker.JoinWithin(2 * kBeyondStopBoundMs)) {
            ADD_FAILURE() << "the parked requests never came back";
            filter_.RefuseNewTransfers();
        }
        const LONGLONG ended = worker.Join();
        EXPECT_GT(filter_.LastCompletion(), parkedAt);
        EXPECT_GE(ended, filter_.LastCompletion()) << "it went on while requests were held";
        EXPECT_EQ(engine_->ParkedStreams[OutputStreamDirection], nullptr);
        EXPECT_EQ(engine_->ParkedStreams[InputStreamDirection], nullptr);
        if (c.streamsAfter) {
            EXPECT_NE(engine_->OutStream, nullptr);
            EXPECT_EQ(sim::pool::Counts(UsbStreamTag), running_) << "the parked streams were freed";
            EXPECT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
            machine_.RunFor(kBeyondStopBoundMs);
        } else {
            EXPECT_EQ(filter_.Held(), 0u);
            EXPECT_EQ(sim::pool::Counts(UsbStreamTag), (sim::pool::Usage{0, 0})) << "all freed";
        }
    }
}

TEST_F(HeldStreamingTest, TwoStartsAtOnceStartOneStreamPair) {
    ASSERT_NO_FATAL_FAILURE(StartAndParkBoth());
    NTSTATUS first = STATUS_UNSUCCESSFUL;
    NTSTATUS second = STATUS_UNSUCCESSFUL;
    {
        // Both find no stream; the one that comes first (two processors: either) waits for the
        // parked requests, the other behind it.
        Worker a([&] { first = EngineStartStreaming(engine_); });
        Worker b([&] { second = EngineStartStreaming(engine_); });
        if (!a.JoinWithin(2 * kBeyondStopBoundMs) || !b.JoinWithin(2 * kBeyondStopBoundMs)) {
            ADD_FAILURE() << "a start never returned";
            filter_.RefuseNewTransfers();
        }
    }
    EXPECT_TRUE((first == STATUS_SUCCESS && second == STATUS_INVALID_PARAMETER) ||
                (second == STATUS_SUCCESS && first == STATUS_INVALID_PARAMETER))
        << "first " << first << ", second " << second;
    EXPECT_EQ(sim::pool::Counts(UsbStreamTag), running_) << "one stream per direction";
    EXPECT_EQ(filter_.Held(), 2 * EngineRequestsPerDirection);
    ASSERT_NE(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->OutStream->Outstanding, LONG(EngineRequestsPerDirection));
    EXPECT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
    machine_.RunFor(kBeyondStopBoundMs);
}

// A reconfiguration on a second thread while a stop waits for its requests: it runs after
// the stop, as a whole, and leaves the streams running with its values.
struct ReconfigurationCase {
    const char* name;
    std::function<NTSTATUS(UsbAudioEngine*)> run;
    std::function<void(UsbAudioEngine*)> check;
};

bool IsSetInterface(const sim::device::AudioInterface::ControlRecord& r, UCHAR iface, UCHAR alt) {
    return r.setup.bmRequestType == 0x01 && r.setup.bRequest == USB_REQUEST_SET_INTERFACE &&
           r.setup.wIndex == iface && r.setup.wValue == alt;
}

class ReconfigurationRaceTest : public StreamingTest {
protected:
    // Streams at 48000 Hz, 256 frames, two packets per request, then a stop and `c` from two
    // threads, the stop first.
    void StartStreams() {
        live_.Reconstruct();
        ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(EngineSetSampleRate(engine_, 48000, 0), STATUS_SUCCESS);
        ASSERT_EQ(EngineSetBufferFrames(engine_, 256), STATUS_SUCCESS);  // whatever was stored
        ASSERT_EQ(EngineSetBufferCount(engine_, 2), STATUS_SUCCESS);
        ASSERT_NE(engine_->OutStream, nullptr);
        machine_.RunFor(20);
    }
    void RaceAStop(const ReconfigurationCase& c) {
        ASSERT_NO_FATAL_FAILURE(StartStreams());
        const size_t mark = live_.usb->ControlLog().size();

        NTSTATUS stop = STATUS_UNSUCCESSFUL;
        NTSTATUS change = STATUS_UNSUCCESSFUL;
        {
            Worker a([&] { stop = EngineStopStreaming(engine_); });  // waits for its cancels
            // Once the stop has begun: two processors start the workers in either order.
            Worker b([&] {
                LARGE_INTEGER interval;
                interval.QuadPart = -1 * sim::sched::kTicksPerMillisecond;
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
                change = c.run(engine_);
            });
        }
        EXPECT_EQ(stop, STATUS_SUCCESS);
        EXPECT_EQ(change, STATUS_SUCCESS);
        // The change began with both interfaces idle: nothing reached the device while the
        // stopping streams still had their bandwidth.
        const auto& log = live_.usb->ControlLog();
        ASSERT_GE(log.size(), mark + 2);
        EXPECT_TRUE(IsSetInterface(log[mark], OutputStreamingInterface, IdleAltSetting));
        EXPECT_TRUE(IsSetInterface(log[mark + 1], InputStreamingInterface, IdleAltSetting));

        ASSERT_NE(engine_->OutStream, nullptr) << "the change ran inside the stop";
        ASSERT_NE(engine_->InStream, nullptr);
        EXPECT_EQ(engine_->Streaming, 1u);
        machine_.RunFor(20);
        EXPECT_EQ(engine_->OutStream->Outstanding, LONG(EngineRequestsPerDirection));
        EXPECT_EQ(engine_->InStream->Outstanding, LONG(EngineRequestsPerDirection));
        c.check(engine_);
        EXPECT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
    }
};

TEST_F(ReconfigurationRaceTest, AReconfigurationDuringAStopRunsAfterIt) {
    const ReconfigurationCase cases[] = {
        {"rate", [](UsbAudioEngine* e) { return EngineSetSampleRate(e, 96000, 0); },
         [](UsbAudioEngine* e) {
             EXPECT_EQ(e->RateInForce, 96000u);
             EXPECT_EQ(e->OutPacketBytes, 384u);
             const auto& out = e->OutStream->Requests[0]->Urb->UrbIsochronousTransfer;
             EXPECT_EQ(out.TransferBufferLength, 2 * 384u);
         }},
        {"frames", [](UsbAudioEngine* e) { return EngineSetBufferFrames(e, 512); },
         [](UsbAudioEngine* e) { EXPECT_EQ(e->FramesInForce, 512u); }},
        {"count", [](UsbAudioEngine* e) { return EngineSetBufferCount(e, 4); },
         [](UsbAudioEngine* e) {
             EXPECT_EQ(e->CountInForce, 4u);
             EXPECT_EQ(e->OutStream->Requests[0]->Urb->UrbIsochronousTransfer.NumberOfPackets, 4u);
         }},
    };
    for (const ReconfigurationCase& c : cases) {
        SCOPED_TRACE(c.name);
        RaceAStop(c);
    }
}

TEST_F(ReconfigurationRaceTest, ASecondStopWhileAStopWaitsReturnsPendingAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartStreams());
    NTSTATUS first = STATUS_UNSUCCESSFUL;
    NTSTATUS second = STATUS_UNSUCCESSFUL;
    LONGLONG secondBegan = 0;
    LONGLONG secondEnded = 0;
    LONGLONG firstEnded = 0;
    {
        Worker a([&] { first = EngineStopStreaming(engine_); });
        // Once the first stop has begun (two processors start the workers in either order); its
        // busy wait keeps only its own processor.
        Worker b([&] {
            LARGE_INTEGER interval;
            interval.QuadPart = -1 * sim::sched::kTicksPerMillisecond;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            secondBegan = sim::sched::Now();
            second = EngineStopStreaming(engine_);
        });
        secondEnded = b.Join();
        firstEnded = a.Join();
    }
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_PENDING);
    // The first stop's busy wait moves the clock on its processor meanwhile, so "at once" is
    // well within one of its 100 us steps, long before the first ends.
    EXPECT_LE(secondEnded - secondBegan, 100 * sim::sched::kTicksPerMicrosecond);
    EXPECT_LT(secondEnded, firstEnded) << "the second stop returned while the first still ran, not after it";
    EXPECT_EQ(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->InStream, nullptr);
}

}  // namespace
}  // namespace streaming_test
