// Races between the completions of both pipes and passive code that changes what they read:
// client rings and channel-table entries cleared while the output and the input completion
// use them, on two processors. Each scenario runs under many schedule seeds.
#include <cstring>
#include <string>
#include <vector>

#include <dispatcher/scheduler.h>
#include <race_runner.h>

#include "race_test_support.h"
#include "streaming_test_support.h"

namespace streaming_test {
namespace {

// Bytes a completion may write: a record and its storage, compared before and after.
struct Watched {
    const char* what;
    const void* at;
    size_t bytes;
    std::vector<UCHAR> copy;
    void Take() { copy.assign(static_cast<const UCHAR*>(at), static_cast<const UCHAR*>(at) + bytes); }
    bool Unchanged() const { return std::memcmp(at, copy.data(), bytes) == 0; }
};

// A ring with its storage in pool, as the WDM driver hands one over.
struct PoolRing {
    static constexpr LONG kCapacity = 4096;
    WdmAudioRingBuffer* ring = static_cast<WdmAudioRingBuffer*>(ZeroedPool(sizeof(WdmAudioRingBuffer), TestTag));
    PVOID storage = ZeroedPool(SIZE_T(kCapacity) * 4, TestTag);
    PoolRing() { RingBufferInit(ring, 4, kCapacity, storage, 2, 4); }
    ~PoolRing() {
        ExFreePoolWithTag(storage, TestTag);
        ExFreePoolWithTag(ring, TestTag);
    }
    void Fill() {
        const LONG frame[2] = {0x10000, 0x10000};
        while (RingBufferFree(ring) >= 2) RingBufferWrite(ring, frame, 2);
    }
};

constexpr int kRounds = 24;
constexpr ULONG kFrames = 48;  // a capture period each frame at 48000 Hz
constexpr ULONG kAsioBytes = kFrames * 4;

// What the scenario hands to the engine and takes back, over and over.
struct ClientSlots {
    UsbAudioEngine* engine;
    PoolRing playback, capture;
    LONG* asio = static_cast<LONG*>(ZeroedPool(4 * kAsioBytes, TestTag));
    std::vector<Watched> watched;
    int late = 0;
    std::string changed;  // what was written late

    explicit ClientSlots(UsbAudioEngine* e) : engine(e) {}
    ~ClientSlots() { ExFreePoolWithTag(asio, TestTag); }

    void Set() {
        playback.Fill();
        for (ULONG c = 0; c < 2; ++c) {
            SetClientRing(engine, AudioClient::MME, Direction::Output, c, playback.ring);
            for (ULONG half = 0; half < 2; ++half) {
                LONG* buffer = asio + (c * 2 + half) * kFrames;
                EngineSetChannelTableEntry(engine, AudioClient::ASIO, Direction::Input, c, half, buffer, 1,
                                           reinterpret_cast<PUCHAR>(buffer + kFrames));
            }
        }
        SetClientRing(engine, AudioClient::MME, Direction::Input, 0, capture.ring);
    }
    // Each clear is watched from its return on.
    void Clear() {
        watched.clear();
        for (ULONG c = 0; c < 2; ++c) SetClientRing(engine, AudioClient::MME, Direction::Output, c, nullptr);
        Watch("the playback ring", playback.ring, sizeof(WdmAudioRingBuffer));
        SetClientRing(engine, AudioClient::MME, Direction::Input, 0, nullptr);
        Watch("the capture ring", capture.ring, sizeof(WdmAudioRingBuffer));
        Watch("the capture ring's storage", capture.storage, PoolRing::kCapacity * 4);
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG half = 0; half < 2; ++half)
                EngineSetChannelTableEntry(engine, AudioClient::ASIO, Direction::Input, c, half, nullptr, 0, nullptr);
        Watch("the ASIO input buffers", asio, 4 * kAsioBytes);
    }
    void Check() {
        for (const Watched& w : watched)
            if (!w.Unchanged()) {
                ++late;
                changed += std::string(changed.empty() ? "" : ", ") + w.what;
            }
        watched.clear();
    }

private:
    void Watch(const char* what, const void* at, size_t bytes) {
        watched.push_back({what, at, bytes, {}});
        watched.back().Take();
    }
};

// The WDM client's playback and capture rings and the ASIO input buffers, handed to the engine
// and taken back again and again at a frame boundary while both streams run: once a clear
// returns, no completion writes to what it took back.
void ClearsAgainstBothCompletions() {
    sim::Machine machine;
    LiveEngine live;
    UsbAudioEngine* engine = live.engine;
    ASSERT_EQ(live.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(StartTwoBufferStreams(engine, kFrames), STATUS_SUCCESS);
    for (ULONG c = 0; c < 2; ++c) {
        EngineSetChannelState(engine, AudioClient::MME, Direction::Output, c, 1);
        EngineSetChannelState(engine, AudioClient::MME, Direction::Input, c, 1);
        EngineSetChannelState(engine, AudioClient::ASIO, Direction::Input, c, 1);
    }
    auto* scratch = static_cast<LONG*>(ZeroedPool(2 * kFrames * 4, TestTag));
    EngineSetChannelTableEntry(engine, AudioClient::MME, Direction::Input, 0, 0, scratch, 2, nullptr);
    machine.RunFor(10);

    ClientSlots slots(engine);
    uint64_t points = 0;
    for (int round = 0; round < kRounds; ++round) {
        slots.Set();
        machine.RunFor(3);
        {
            sim::sched::ScheduleWindow window;
            sim::testing::SleepToNextMillisecond();
            slots.Clear();
            points += window.Points();
        }
        machine.RunFor(3);
        slots.Check();
    }
    sim::testing::ReportWindowPoints(points / kRounds);
    EXPECT_EQ(slots.late, 0) << "a completion wrote after its clear returned to " << slots.changed;
    EngineStopStreaming(engine);
    EngineSetChannelTableEntry(engine, AudioClient::MME, Direction::Input, 0, 0, nullptr, 0, nullptr);
    ExFreePoolWithTag(scratch, TestTag);
}

TEST(ClientSlotRaces, RingsAndChannelEntriesClearedWhileBothCompletionsReadThem) {
    sim::testing::ExpectNoFailingSeed("rings and entries cleared", ClearsAgainstBothCompletions);
}

}  // namespace
}  // namespace streaming_test
