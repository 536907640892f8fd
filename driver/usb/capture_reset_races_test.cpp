// A channel stop clears the WDM capture ring while the WDM driver reads it on the other
// processor: its service DPC takes a period's spans, copies them out and only then advances
// its read index. The ring must stay whole (never more used than it holds, never a write past
// its free room) whatever the interleaving.
#include <cstring>

#include <dispatcher/scheduler.h>
#include <race_runner.h>

#include "streaming_test_support.h"

namespace streaming_test {
namespace {

constexpr ULONG kFrames = 48;  // a capture period every frame at 48000 Hz
constexpr int kRounds = 16;

// The capture stream as the WDM driver runs it: the period callback queues a DPC that reads
// what the ring holds through its spans, works on it (a stall: the port's mapping calls), then
// releases it.
class CaptureReader {
public:
    explicit CaptureReader(UsbAudioEngine* engine) : engine_(engine) {
        ring_ = static_cast<WdmAudioRingBuffer*>(ZeroedPool(sizeof(WdmAudioRingBuffer), TestTag));
        storage_ = ZeroedPool(SIZE_T(kCapacity) * 4, TestTag);
        scratch_ = static_cast<PLONG>(ZeroedPool(2 * kFrames * 4, TestTag));
        RingBufferInit(ring_, 4, kCapacity, storage_, 2, 4);
        KeInitializeDpc(&dpc_, Serve, this);
        EngineSetChannelTableEntry(engine, AudioClient::MME, Direction::Input, 0, 0, scratch_, 2, nullptr);
        SetClientRing(engine, AudioClient::MME, Direction::Input, 0, ring_);
        SetPeriodCallbackSlot(engine->Device, CaptureDirection, 0, 2, &Period, this);
        for (ULONG c = 0; c < 2; ++c) EngineSetChannelState(engine, AudioClient::MME, Direction::Input, c, 1);
    }
    ~CaptureReader() {
        SetPeriodCallbackSlot(engine_->Device, CaptureDirection, 0, 2, nullptr, nullptr);
        SetClientRing(engine_, AudioClient::MME, Direction::Input, 0, nullptr);
        EngineSetChannelTableEntry(engine_, AudioClient::MME, Direction::Input, 0, 0, nullptr, 0, nullptr);
        KeRemoveQueueDpc(&dpc_);
        sim::sched::RunUntil(sim::sched::Now());  // a read in progress on the other processor ends
        ExFreePoolWithTag(scratch_, TestTag);
        ExFreePoolWithTag(storage_, TestTag);
        ExFreePoolWithTag(ring_, TestTag);
    }
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // The ring holds no more than its capacity.
    bool Whole() const { return ULONG(RingBufferUsed(ring_)) <= ULONG(kCapacity); }

private:
    static constexpr LONG kCapacity = 1024;

    static VOID NTAPI Period(ULONG, ULONG, PVOID context) {
        auto* self = static_cast<CaptureReader*>(context);
        KeInsertQueueDpc(&self->dpc_, nullptr, nullptr);
    }
    static VOID Serve(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<CaptureReader*>(context);
        PVOID first, second;
        LONG count1, count2;
        const LONG granted = RingBufferReadSpans(self->ring_, 2 * LONG(kFrames), &first, &count1, &second, &count2);
        if (granted <= 0) return;
        KeStallExecutionProcessor(5);
        std::memcpy(self->copy_, first, size_t(count1) * 4);
        if (count2) std::memcpy(self->copy_ + count1, second, size_t(count2) * 4);
        RingBufferAdvanceRead(self->ring_, granted);
    }

    UsbAudioEngine* engine_;
    WdmAudioRingBuffer* ring_ = nullptr;
    PVOID storage_ = nullptr;
    PLONG scratch_ = nullptr;
    KDPC dpc_;
    LONG copy_[2 * kFrames] = {};
};

// Render channels stop and start again at frame boundaries while the capture stream reads.
void ChannelStopsWhileTheCaptureStreamReads() {
    sim::Machine machine;
    LiveEngine live;
    UsbAudioEngine* engine = live.engine;
    ASSERT_EQ(live.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetSampleRate(engine, 48000, 0), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetBufferFrames(engine, kFrames), STATUS_SUCCESS);
    {
        CaptureReader reader(engine);
        machine.RunFor(10);
        uint64_t points = 0;
        int broken = 0;
        for (int round = 0; round < kRounds; ++round) {
            EngineSetChannelState(engine, AudioClient::MME, Direction::Output, 0, 1);
            machine.RunFor(2);
            {
                sim::sched::ScheduleWindow window;
                sim::testing::SleepToNextMillisecond();
                EngineSetChannelState(engine, AudioClient::MME, Direction::Output, 0, 0);
                points += window.Points();
            }
            machine.RunFor(3);
            broken += !reader.Whole();
        }
        sim::testing::ReportWindowPoints(points / kRounds);
        EXPECT_EQ(broken, 0) << "the capture ring showed more used than it holds";
        EXPECT_TRUE(engine->InStream) << "the capture stream goes on";
    }
    EngineStopStreaming(engine);
}

TEST(CaptureRingRaces, AChannelStopClearsTheCaptureRingWhileTheWdmDriverReadsIt) {
    sim::testing::ExpectNoFailingSeed("capture ring cleared while read",
                                      ChannelStopsWhileTheCaptureStreamReads);
}

}  // namespace
}  // namespace streaming_test
