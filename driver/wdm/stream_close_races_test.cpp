// Races between a wave stream's close and the USB driver's period callbacks: the system audio
// client stops and closes a pin at a frame boundary, while the completion on the other
// processor notifies the stream's service group and its DPC is queued or running. Once the
// close returned, nothing may touch the freed stream or its freed group, and nothing stays
// behind. Each scenario runs under many schedule seeds.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dispatcher/scheduler.h>
#include <race_runner.h>

#include "ks_sim.h"
#include "machine_stack_support.h"
#include "memory/pool.h"
#include "system_audio_client.h"
#include "wave_miniport.h"
#include "wave_stream.h"

namespace {

using sim::ks::SystemAudioClient;
using wdm_test::kCapturePin;
using wdm_test::kRenderPin;
using wdm_test::kWave;
using wdm_test::MachineStack;

// The streams start with a short period, so that every frame brings callbacks in both
// directions.
constexpr ULONG kBufferFrames = 64;
constexpr ULONG kBufferBytes = 4096;  // 1024 frames of 16-bit stereo
constexpr ULONG kBuffers = 12;
constexpr int kRounds = 6;
// The stream objects and their rings, the port-class library's objects, the client's buffers.
const char* const kTags[] = {"PcCr", "PcLb", "PcBf"};
constexpr UCHAR kFreedFill = 0xF0;  // what the pool writes over a freed block

std::vector<SIZE_T> TagCounts() {
    std::vector<SIZE_T> counts;
    for (const char* tag : kTags) counts.push_back(sim::pool::Counts(tag).allocations);
    return counts;
}

std::vector<const void*> LiveBlocks(const char* tag) {
    std::vector<const void*> blocks;
    const ULONG value = [tag] {
        ULONG v = 0;
        std::memcpy(&v, tag, 4);
        return v;
    }();
    for (const sim::pool::Allocation& a : sim::pool::LiveAllocations())
        if (a.tag == value) blocks.push_back(a.address);
    return blocks;
}

// A block that was freed: it must keep the pool's fill until the pool hands its space out again
// (the quarantine holds it far longer than a round). Read past the address sanitizer, which
// holds freed blocks poisoned.
struct FreedBlock {
    const char* what;
    const void* address;
    SIZE_T bytes;

    __attribute__((no_sanitize("address"))) bool Untouched() const {
        const auto* p = static_cast<const UCHAR*>(address);
        for (SIZE_T i = 0; i < bytes; ++i)
            if (p[i] != kFreedFill) return false;
        return true;
    }
};

// The wave filter's miniport, as the running stack installed it.
CMiniportWavePci* WaveMiniport() {
    PUNKNOWN unknown = sim::ks::FilterMiniport(kWave);
    if (!unknown) return nullptr;
    PVOID found = nullptr;
    NTSTATUS status = unknown->QueryInterface(IID_IMiniportWavePci, &found);
    unknown->Release();
    if (!NT_SUCCESS(status)) return nullptr;
    auto* miniport = static_cast<IMiniportWavePci*>(found);
    miniport->Release();  // the filter keeps it
    return static_cast<CMiniportWavePci*>(miniport);
}

// An open pin with its queued buffers; the stream object and its group as the pool holds them.
struct OpenPin {
    ULONG pin;
    std::unique_ptr<SystemAudioClient> client;
    const CMiniportWavePciStream* stream = nullptr;
    PSERVICEGROUP group = nullptr;
    std::vector<FreedBlock> blocks;  // the stream and its group, once they are known

    bool Capture() const { return pin == kCapturePin; }

    void Open(ULONG pinId) {
        pin = pinId;
        const std::vector<const void*> before = LiveBlocks("PcCr");
        ASSERT_EQ(SystemAudioClient::Open(kWave, pin, SystemAudioClient::PcmFormat(48000, 2, 16, 16, false), client),
                  STATUS_SUCCESS);
        for (const void* block : LiveBlocks("PcCr"))
            if (std::find(before.begin(), before.end(), block) == before.end()) {
                ASSERT_EQ(stream, nullptr) << "the open made one object of the driver";
                stream = static_cast<const CMiniportWavePciStream*>(block);
            }
        ASSERT_NE(stream, nullptr);
        group = stream->ServiceGroup;
        sim::pool::Allocation object{}, groupObject{};
        ASSERT_TRUE(sim::pool::FindBlock(stream, 1, &object));
        ASSERT_TRUE(sim::pool::FindBlock(group, sizeof(PVOID), &groupObject));
        blocks = {{"the stream", object.address, object.bytes},
                  {"its service group", groupObject.address, groupObject.bytes}};
        for (ULONG b = 0; b < kBuffers; ++b) {
            const ULONG id = Capture() ? client->SubmitCapture(kBufferBytes)
                                       : client->Submit(std::vector<UCHAR>(kBufferBytes, UCHAR(b + 1)));
            ASSERT_NE(id, 0u);
        }
    }
    NTSTATUS Run() { return client->SetState(KSSTATE_RUN); }
    // The notification's table entry of the pin.
    PSERVICEGROUP Slot() const {
        CMiniportWavePci* miniport = WaveMiniport();
        return miniport ? miniport->Streams.ServiceGroups[Capture() ? 1 : 0][pin] : nullptr;
    }
    // What the close left of the stream and its group: both freed and untouched since.
    std::string Leftovers() const {
        std::string found;
        for (const FreedBlock& b : blocks) {
            sim::pool::Allocation live{};
            if (sim::pool::FindBlock(b.address, 1, &live)) found += std::string(" ") + b.what + " is live;";
            else if (!b.Untouched()) found += std::string(" ") + b.what + " was written after its free;";
        }
        if (Slot() == group) found += " the miniport's table still names the freed group;";
        return found;
    }
};

// How the stream reaches its close; every step inside the window runs against the completions.
enum class Path { ClosedFromRun, PausedThenClosed, StoppedThenClosed, NeverRan };
struct CloseCase {
    const char* name;
    ULONG pin;
    Path path;
};
constexpr CloseCase kCases[] = {
    {"render closed from RUN", kRenderPin, Path::ClosedFromRun},
    {"capture closed from RUN", kCapturePin, Path::ClosedFromRun},
    {"render paused, then closed", kRenderPin, Path::PausedThenClosed},
    {"capture paused, then closed", kCapturePin, Path::PausedThenClosed},
    {"render stopped, then closed", kRenderPin, Path::StoppedThenClosed},
    {"capture stopped, then closed", kCapturePin, Path::StoppedThenClosed},
    {"render never ran", kRenderPin, Path::NeverRan},
    {"capture never ran", kCapturePin, Path::NeverRan},
};

// The pin of the case opens and, but on the last path, runs; at a frame boundary it is stopped
// and closed along its path. A capture pin closes while a render pin runs on, whose callbacks
// go through the same notification table; a render pin closes alone, as stopping render
// channels resets the ring of a running capture stream under its reader, which is a race of
// its own.
void CloseOnePin(MachineStack& stack, const CloseCase& c, uint64_t* points, std::string* failures) {
    OpenPin other;
    if (c.pin == kCapturePin) {
        other.Open(kRenderPin);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(other.Run(), STATUS_SUCCESS);
        stack.machine.RunFor(2);
    }
    const std::vector<SIZE_T> counts = TagCounts();

    OpenPin target;
    target.Open(c.pin);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.path == Path::NeverRan) ASSERT_EQ(target.client->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    else ASSERT_EQ(target.Run(), STATUS_SUCCESS);
    stack.machine.RunFor(3);
    if (c.path != Path::NeverRan) {
        ASSERT_EQ(target.Slot(), target.group) << "a running stream is notified";
    }
    {
        sim::sched::ScheduleWindow window;
        sim::testing::SleepToNextMillisecond();
        if (c.path == Path::PausedThenClosed || c.path == Path::StoppedThenClosed) {
            EXPECT_EQ(target.client->SetState(c.path == Path::PausedThenClosed ? KSSTATE_PAUSE : KSSTATE_STOP),
                      STATUS_SUCCESS);
            sim::testing::SleepToNextMillisecond();  // the last period's DPC may still be on its way
        }
        target.client.reset();
        *points += window.Points();
    }
    stack.machine.RunFor(3);
    std::string left = target.Leftovers();
    if (TagCounts() != counts) left += " pool blocks stayed behind;";
    if (!left.empty()) *failures += std::string(c.name) + ":" + left + "\n";

    if (!other.client) return;
    other.client.reset();
    stack.machine.Settle();
    std::string otherLeft = other.Leftovers();
    if (!otherLeft.empty()) *failures += std::string(c.name) + ", the render pin alongside:" + otherLeft + "\n";
}

void ClosesAgainstPeriodCallbacks() {
    MachineStack stack(kBufferFrames);
    ASSERT_NE(WaveMiniport(), nullptr);
    uint64_t points = 0;
    int closes = 0;
    std::string failures;
    for (int round = 0; round < kRounds; ++round)
        for (const CloseCase& c : kCases) {
            SCOPED_TRACE(c.name);
            CloseOnePin(stack, c, &points, &failures);
            ++closes;
            if (::testing::Test::HasFatalFailure()) return;
        }
    sim::testing::ReportWindowPoints(points / closes);
    EXPECT_EQ(failures, "");
}

TEST(StreamCloseRaces, StreamClosedWhileItsServiceGroupIsNotified) {
    sim::testing::ExpectNoFailingSeed("stream closed while notified", ClosesAgainstPeriodCallbacks);
}

}  // namespace
