// The wave stream against a bus and a port stream of the test's own: creation, formats and the
// rate check, states with what the USB driver holds after each, the mapping and ring copies
// (page-split mappings included), positions and framing.
#include "wave_stream.h"

#include <cstring>
#include <string>
#include <vector>

#include "debug_log.h"
#include "formats.h"
#include "stream_test_support.h"

namespace {

using namespace streamtest;
using Codes = std::vector<std::string>;

// ---- Sample conversion ----

TEST(StreamConversion, HostSamplesBecomeLeftJustifiedRingSamplesAndBack) {
    struct Case {
        ULONG bytes;
        std::vector<UCHAR> host;
        ULONG ring;         // host -> ring
        std::vector<UCHAR> fromRing;  // ring sample 0x12345678 -> host
    } cases[] = {
        {2, {0x34, 0x12}, 0x12340000, {0x34, 0x12}},
        {3, {0x56, 0x34, 0x12}, 0x12345600, {0x56, 0x34, 0x12}},
        {4, {0x78, 0x56, 0x34, 0x12}, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        LONG ring = 0;
        ConvertToRingSamples(&ring, c.host.data(), 1, c.bytes);
        EXPECT_EQ(ULONG(ring), c.ring);
        std::vector<UCHAR> host(c.bytes + 1, 0xEE);
        const LONG sample = 0x12345678;
        ConvertFromRingSamples(host.data(), &sample, 1, c.bytes);
        EXPECT_EQ(std::vector<UCHAR>(host.begin(), host.end() - 1), c.fromRing);
        EXPECT_EQ(host.back(), 0xEE) << "wrote past the sample";
    }
}

// ---- Creation ----

using StreamCreation = StreamTest;

TEST_F(StreamCreation, OneStreamPerPinAndTheObjectsGoWithTheLast) {
    const ULONG before = ObjectAllocations();
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    EXPECT_EQ(dma_, &port_.dma);
    EXPECT_EQ(port_.dma.refs, 2) << "the miniport's and the stream's caller's";
    ASSERT_NE(group_, nullptr);
    EXPECT_EQ(Miniport()->PinBusy[0][kRenderPin], 1);
    EXPECT_EQ(Miniport()->Streams.ServiceGroups[0][kRenderPin], nullptr) << "set when the stream runs";

    PMINIPORTWAVEPCISTREAM second = reinterpret_cast<PMINIPORTWAVEPCISTREAM>(this);
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(Wave()->NewStream(&second, nullptr, NonPagedPool, &portStream_, kRenderPin, FALSE,
                                reinterpret_cast<PKSDATAFORMAT>(format_.data()), &dma, &group),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);

    Close();
    EXPECT_EQ(Miniport()->PinBusy[0][kRenderPin], 0);
    EXPECT_EQ(ObjectAllocations(), before);
    EXPECT_EQ(portStream_.refs, 0);
    EXPECT_EQ(port_.dma.refs, 1);
    ASSERT_EQ(Open(false), STATUS_SUCCESS) << "a second open after close";
}

TEST_F(StreamCreation, RefusalsAreReturnedAsTheyAreAndLeaveNothing) {
    const ULONG before = ObjectAllocations();
    struct Case {
        const char* what;
        std::vector<UCHAR> format;
        std::function<void()> arrange;
        NTSTATUS status;
    } cases[] = {
        {"8 bits", StreamFormat(48000, 8), [] {}, STATUS_INVALID_PARAMETER},
        {"32000 Hz", StreamFormat(32000, 16), [] {}, STATUS_INVALID_PARAMETER},
        {"another rate while a client streams", StreamFormat(44100, 16), [this] { bus_.busy = {{-1, -1}}; },
         STATUS_UNSUCCESSFUL},
        {"no memory for the stream", StreamFormat(48000, 16),
         [] { sim::pool::FailAllocationsWithTag(kObjectPoolTag, 1); }, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        PMINIPORTWAVEPCISTREAM stream = reinterpret_cast<PMINIPORTWAVEPCISTREAM>(this);
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        EXPECT_EQ(Wave()->NewStream(&stream, nullptr, NonPagedPool, &portStream_, kRenderPin, FALSE,
                                    reinterpret_cast<PKSDATAFORMAT>(c.format.data()), &dma, &group),
                  c.status);
        sim::pool::ResetFaults();
        bus_.busy.clear();
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(group, nullptr);
        EXPECT_EQ(dma, nullptr);
        EXPECT_EQ(Miniport()->PinBusy[0][kRenderPin], 0);
        EXPECT_EQ(ObjectAllocations(), before);
        EXPECT_EQ(portStream_.refs, 0);
    }
}

// ---- Formats ----

using StreamFormats = StreamTest;

TEST_F(StreamFormats, AnotherRateIsTakenOnlyWhileTheOtherClientsAreIdle) {
    using Query = std::pair<LONG, LONG>;
    const std::vector<Query> captureQueries = {{2, 0}, {2, 1}, {0, 0}, {1, 0}};
    struct Case {
        const char* what;
        bool capture;
        ULONG rate;
        std::set<Query> busy;
        NTSTATUS status;
        std::vector<Query> asked;
    } cases[] = {
        {"capture, all idle", true, 44100, {}, STATUS_SUCCESS, captureQueries},
        {"capture, ASIO input runs", true, 44100, {{2, 1}}, STATUS_UNSUCCESSFUL, {{2, 0}, {2, 1}}},
        {"capture, ASIO output runs", true, 44100, {{2, 0}}, STATUS_UNSUCCESSFUL, {{2, 0}}},
        {"capture, MME render runs", true, 44100, {{0, 0}}, STATUS_UNSUCCESSFUL, {{2, 0}, {2, 1}, {0, 0}}},
        {"render, all idle", false, 96000, {}, STATUS_SUCCESS, {{-1, -1}}},
        {"render, someone runs", false, 44100, {{-1, -1}}, STATUS_UNSUCCESSFUL, {{-1, -1}}},
        {"capture, same rate", true, 48000, {{2, 0}, {2, 1}, {0, 0}}, STATUS_SUCCESS, {}},
        {"render, same rate", false, 48000, {{-1, -1}}, STATUS_SUCCESS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus_.sampleRate = 48000;
        ASSERT_EQ(Open(c.capture), STATUS_SUCCESS);
        bus_.busy = c.busy;
        const size_t from = bus_.calls.size();
        std::vector<UCHAR> format = StreamFormat(c.rate, 16);
        EXPECT_EQ(stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(format.data())), c.status);
        std::vector<Query> asked;
        ULONG setFormats = 0;
        for (size_t i = from; i < bus_.calls.size(); ++i) {
            const FakeBus::Call& call = bus_.calls[i];
            if (call.code == BusCode::BusQueryBusy)
                asked.push_back({call.params.QueryBusy.Client, call.params.QueryBusy.Direction});
            if (call.code == BusCode::BusSetFormat) {
                ++setFormats;
                EXPECT_EQ(call.params.SetFormat.SampleRate, c.rate);
                EXPECT_EQ(call.params.SetFormat.Bits, 16u);
                EXPECT_EQ(call.params.SetFormat.Channels, 2u);
                EXPECT_EQ(call.params.SetFormat.NonPcm, 0u);
            }
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(setFormats, NT_SUCCESS(c.status) ? 1u : 0u);
        EXPECT_EQ(S()->SampleRate, NT_SUCCESS(c.status) ? c.rate : 48000u) << "a refusal changes nothing";
        Close();
        bus_.busy.clear();
    }
}

TEST_F(StreamFormats, RunningAndRefusedFormatsAreInvalidDeviceStates) {
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    std::vector<UCHAR> eight = StreamFormat(48000, 8);
    sim::dbg::Clear();
    EXPECT_EQ(stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(eight.data())), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sim::dbg::Text(), "[SetFormat] ValidateFormat Fail *************\n");

    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> other = StreamFormat(48000, 24);
    EXPECT_EQ(stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(S()->HostBytesPerSample, 2u);
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())), STATUS_SUCCESS);
    EXPECT_EQ(S()->HostBytesPerSample, 3u);
    EXPECT_EQ(S()->FramingBytes, 256u * 2 * 3);
}

// ---- States: what the USB driver holds ----

using StreamStates = StreamTest;

// Every way a running stream is taken down: its channels stop before anything is taken back,
// and scratch, ring and callback are taken back before their memory goes.
TEST_F(StreamStates, TeardownStopsTheChannelsThenTakesEverythingBackThenFrees) {
    struct Case {
        const char* what;
        bool capture;
        std::function<void()> down;
        Codes codes;  // what the teardown sends
    } cases[] = {
        {"render STOP from RUN", false, [this] { stream_->SetState(KSSTATE_STOP); }, {"4", "22-", "0-"}},
        {"capture STOP from RUN", true, [this] { stream_->SetState(KSSTATE_STOP); },
         {"4", "2-", "22-", "0-"}},
        {"capture stepped to STOP", true, [this] { Step(KSSTATE_STOP); },
         {"4", "0-", "2-", "22-", "0-"}},
        {"render destroyed running", false, [this] { Close(); }, {"4", "22-", "0-"}},
        {"capture destroyed running", true, [this] { Close(); }, {"4", "2-", "22-", "0-"}},
        {"capture destroyed paused", true,
         [this] {
             Step(KSSTATE_PAUSE);
             Close();
         },
         {"4", "0-", "2-", "22-", "0-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG before = ObjectAllocations();
        ASSERT_EQ(Open(c.capture), STATUS_SUCCESS);
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_TRUE(bus_.started[c.capture] && bus_.callback[c.capture] && bus_.ring[c.capture]);
        EXPECT_EQ(bus_.scratch[c.capture] != nullptr, c.capture);
        const ULONG pin = c.capture ? kCapturePin : kRenderPin;
        EXPECT_EQ(Miniport()->Streams.ServiceGroups[c.capture][pin], group_);
        const size_t from = bus_.calls.size();
        c.down();
        EXPECT_EQ(bus_.CodesSince(from), c.codes);
        EXPECT_FALSE(bus_.HoldsAnything());
        EXPECT_EQ(bus_.violations, std::vector<std::string>{});
        Close();
        state_ = KSSTATE_STOP;
        EXPECT_EQ(Miniport()->Streams.ServiceGroups[c.capture][pin], nullptr);
        EXPECT_EQ(ObjectAllocations(), before);
        bus_.calls.clear();
    }
}

TEST_F(StreamStates, RunAfterPauseTakesTheOldRegistrationBackBeforeItReplacesTheMemory) {
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture);
        ASSERT_EQ(Open(capture), STATUS_SUCCESS);
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_FALSE(bus_.started[capture]);
        EXPECT_TRUE(bus_.ring[capture]) << "still registered while paused";
        const size_t from = bus_.calls.size();
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        const Codes expected = capture ? Codes{"2-", "22-", "0-", "0+", "2+", "22+", "3"} : Codes{"22-", "0-", "0+", "22+", "3"};
        EXPECT_EQ(bus_.CodesSince(from), expected);
        EXPECT_EQ(bus_.violations, std::vector<std::string>{});
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_FALSE(bus_.HoldsAnything());
        Close();
    }
}

TEST_F(StreamStates, RunWithoutMemoryRegistersNothing) {
    struct Case {
        const char* what;
        bool capture;
        ULONG failNth;  // 1: the ring, 2: the scratch
        bool afterPause;
    } cases[] = {
        {"render ring", false, 1, false}, {"render ring after pause", false, 1, true},
        {"capture ring", true, 1, false}, {"capture scratch", true, 2, false},
        {"capture scratch after pause", true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Open(c.capture), STATUS_SUCCESS);
        const ULONG opened = ObjectAllocations();
        if (c.afterPause) {
            ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
            ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
        }
        sim::pool::FailNthAllocation(c.failNth);
        EXPECT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
        sim::pool::ResetFaults();
        EXPECT_FALSE(bus_.HoldsAnything());
        EXPECT_EQ(S()->Running, 0u);
        EXPECT_EQ(bus_.violations, std::vector<std::string>{});
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(ObjectAllocations(), opened) << "what the failed RUN allocated goes at STOP";
        Close();
    }
}

// ---- Mappings, the ring, positions ----

// Host ramp bytes: frame f, channel c carries f * 2 + c + 1 scaled into the top of the sample.
std::vector<UCHAR> HostRamp(ULONG frames, ULONG bytesPerSample) {
    std::vector<UCHAR> bytes;
    for (ULONG i = 0; i < frames * 2; ++i) {
        const ULONG value = (i + 1) * 0x01010101u;
        for (ULONG b = 0; b < bytesPerSample; ++b) bytes.push_back(UCHAR(value >> (8 * b)));
    }
    return bytes;
}
// What the ring holds for the ramp: the host bytes at the top of each 32-bit sample.
ULONG RingOfHost(const std::vector<UCHAR>& host, size_t sample, ULONG bytesPerSample) {
    ULONG value = 0;
    for (ULONG b = 0; b < bytesPerSample; ++b) value |= ULONG(host[sample * bytesPerSample + b]) << (8 * (4 - bytesPerSample + b));
    return value;
}

class StreamData : public StreamTest {
protected:
    std::vector<LONG> DrainRenderRing() {
        std::vector<LONG> out(StreamRingCapacity);
        LONG n = RingBufferRead(&S()->RenderRing, out.data(), LONG(out.size()));
        out.resize(size_t(n));
        return out;
    }
    void FillCaptureRing(const std::vector<LONG>& samples) {
        ASSERT_EQ(RingBufferWrite(&S()->CaptureRing, samples.data(), LONG(samples.size())), LONG(samples.size()));
    }
};

TEST_F(StreamData, RenderCopiesWhatTheRingTakesAndKeepsTheRestOfTheMapping) {
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);  // nothing queued: nothing primed
    RingBufferAdvanceWrite(&S()->RenderRing, LONG(StreamRingCapacity) - 300);
    portStream_.Queue(HostRamp(250, 2));  // 1000 bytes
    MappingAvailable();
    EXPECT_EQ(RingBufferFree(&S()->RenderRing), 0);
    EXPECT_EQ(S()->MappingRemaining, 400);
    EXPECT_EQ(portStream_.outstanding.size(), 1u);
}

TEST_F(StreamData, EachRenderServiceAddsOnePeriodAndRefillsBelowTheThreshold) {
    struct Case {
        ULONG published;
        USHORT bits;
        ULONG periodBytes;
    } cases[] = {{48, 16, 192}, {BusFramesNotValid, 16, 16}, {48, 32, 384}, {BusFramesNotValid, 24, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periodBytes);
        Publish(BusRenderDirection, c.published);
        ASSERT_EQ(Open(false, 48000, c.bits), STATUS_SUCCESS);
        EXPECT_EQ(S()->GetPeriodBytes(), c.periodBytes);
        for (int i = 0; i < 8; ++i) portStream_.Queue(HostRamp(1024, c.bits / 8));
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        const LONG threshold = LONG(2 * c.periodBytes);
        ASSERT_GE(RingBufferUsed(&S()->RenderRing), threshold) << "primed before the device stream starts";
        // The USB driver reads the ring down to the threshold: no new mapping is taken.
        std::vector<LONG> sink(StreamRingCapacity);
        RingBufferRead(&S()->RenderRing, sink.data(), RingBufferUsed(&S()->RenderRing) - threshold);
        const ULONG calls = portStream_.getMappingCalls;
        ULONG mappingsBefore = ULONG(portStream_.outstanding.size());
        Service();
        ULONGLONG position = 0;
        stream_->GetPosition(&position);
        EXPECT_EQ(position, c.periodBytes);
        EXPECT_EQ(RingBufferUsed(&S()->RenderRing), threshold);
        EXPECT_EQ(portStream_.outstanding.size(), mappingsBefore);
        // One sample below it: refilled.
        RingBufferRead(&S()->RenderRing, sink.data(), 1);
        Service();
        stream_->GetPosition(&position);
        EXPECT_EQ(position, 2 * c.periodBytes);
        EXPECT_GT(RingBufferUsed(&S()->RenderRing), threshold);
        EXPECT_GT(portStream_.getMappingCalls, calls);
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        Close();
        portStream_ = {};
    }
    Publish(BusCaptureDirection, 98);
    ASSERT_EQ(Open(true), STATUS_SUCCESS);
    EXPECT_EQ(S()->GetPeriodBytes(), 2u * 2 * 98) << "capture: the most frames of one input packet";
}

TEST_F(StreamData, PositionsAcrossPauseAndRun) {
    Publish(BusRenderDirection, 48);
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) portStream_.Queue(HostRamp(1024, 2));
    ULONGLONG position = 1;
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 0u);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) Service();
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 576u);
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    Service();
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 0u) << "paused";
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    Service();
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 768u) << "render keeps its position";
    ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 0u) << "after STOP";
    ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
    Close();

    ASSERT_EQ(Open(true), STATUS_SUCCESS);
    portStream_.Queue(std::vector<UCHAR>(8192));
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    FillCaptureRing(std::vector<LONG>(200, 0x10000));
    Service();
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 400u) << "capture counts the bytes it wrote";
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    FillCaptureRing(std::vector<LONG>(20, 0x10000));
    Service();
    stream_->GetPosition(&position);
    EXPECT_EQ(position, 40u) << "capture starts again at 0";
}

TEST_F(StreamData, CaptureFillsTheMappingItHeldBeforeThePause) {
    ASSERT_EQ(Open(true), STATUS_SUCCESS);
    portStream_.Queue(std::vector<UCHAR>(kPage));
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<LONG> first(200), second(2048 - 200);
    for (size_t i = 0; i < first.size(); ++i) first[i] = LONG(i << 16);
    for (size_t i = 0; i < second.size(); ++i) second[i] = LONG((i + 200) << 16);
    FillCaptureRing(first);
    Service();
    ASSERT_EQ(S()->MappingRemaining, LONG(kPage - 400));
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    FillCaptureRing(second);
    Service();
    EXPECT_TRUE(portStream_.outstanding.empty());
    auto done = portStream_.TakeCompleted();
    ASSERT_EQ(done.size(), 1u) << "the held buffer completes";
    for (ULONG s = 0; s < 2048; ++s) {
        USHORT value;
        std::memcpy(&value, done[0].data() + 2 * s, 2);
        ASSERT_EQ(value, USHORT(s)) << s;
    }
    EXPECT_EQ(portStream_.violations, std::vector<std::string>{});
}

TEST_F(StreamData, RevokeOnARunningStreamDropsTheMappingAndRunsOn) {
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture);
        Publish(BusRenderDirection, 48);
        ASSERT_EQ(Open(capture), STATUS_SUCCESS);
        portStream_.Queue(capture ? std::vector<UCHAR>(kPage) : HostRamp(4096, 2));
        portStream_.Queue(capture ? std::vector<UCHAR>(kPage) : HostRamp(4096, 2));
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        // A mapping held part-way: the ring had room for part of it (render), or the ring held
        // less than it (capture).
        if (capture) FillCaptureRing(std::vector<LONG>(10, 0));
        else RingBufferAdvanceWrite(&S()->RenderRing, RingBufferFree(&S()->RenderRing) - 100);
        MappingAvailable();
        Service();
        ASSERT_EQ(portStream_.outstanding.size(), 1u);
        ULONGLONG position = 0;
        stream_->GetPosition(&position);
        ASSERT_GT(position, 0u);
        EXPECT_EQ(portStream_.RevokeAll(stream_), 1u);
        stream_->GetPosition(&position);
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(S()->Running, 1u);
        EXPECT_TRUE(bus_.callback[capture]);
        EXPECT_TRUE(bus_.started[capture]);
        EXPECT_EQ(S()->MappingRemaining, 0);
        const ULONG calls = portStream_.getMappingCalls;
        if (capture) FillCaptureRing(std::vector<LONG>(10, 0));
        else DrainRenderRing();
        Service();
        EXPECT_GT(portStream_.getMappingCalls, calls) << "runs on with the next mapping";
        EXPECT_EQ(portStream_.violations, std::vector<std::string>{});
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        Close();
        portStream_ = {};
    }
}

// Buffers split at page boundaries in the middle of a frame: every sample arrives once, in order.
TEST_F(StreamData, FramesSplitBetweenMappingsArriveWhole) {
    struct Case {
        USHORT bits;
        ULONG pageOffset;
    } cases[] = {{16, 2}, {16, 0}, {24, 0}, {24, 1000}, {32, 4}, {32, 4095}};
    for (const Case& c : cases) {
        const ULONG bytes = c.bits / 8;
        SCOPED_TRACE(std::to_string(c.bits) + " bits at offset " + std::to_string(c.pageOffset));
        // Render: a ramp over three buffers, drained by the test as the USB driver would.
        Publish(BusRenderDirection, 48);
        ASSERT_EQ(Open(false, 48000, c.bits), STATUS_SUCCESS);
        const ULONG frames = 3001;
        std::vector<UCHAR> ramp = HostRamp(frames * 3, bytes);
        const size_t third = ramp.size() / 3;
        for (int i = 0; i < 3; ++i)
            portStream_.Queue(std::vector<UCHAR>(ramp.begin() + LONG(i * third), ramp.begin() + LONG((i + 1) * third)),
                              c.pageOffset);
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<LONG> arrived;
        for (int i = 0; i < 200 && portStream_.CompletedIds().size() < 3; ++i) {
            Service();
            for (LONG s : DrainRenderRing()) arrived.push_back(s);
        }
        for (LONG s : DrainRenderRing()) arrived.push_back(s);
        ASSERT_EQ(arrived.size(), size_t(frames) * 3 * 2);
        for (size_t s = 0; s < arrived.size(); ++s) ASSERT_EQ(ULONG(arrived[s]), RingOfHost(ramp, s, bytes)) << s;
        EXPECT_EQ(portStream_.CompletedIds(), (std::vector<ULONG>{1, 2, 3}));
        EXPECT_TRUE(portStream_.outstanding.empty());
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        Close();
        portStream_ = {};

        // Capture: a running index from the ring into three buffers.
        ASSERT_EQ(Open(true, 48000, c.bits), STATUS_SUCCESS);
        const ULONG bufferBytes = frames * 2 * bytes;
        for (int i = 0; i < 3; ++i) portStream_.Queue(std::vector<UCHAR>(bufferBytes, 0xEE), c.pageOffset);
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<LONG> produced;
        for (ULONG s = 0; s < frames * 3 * 2; ++s) produced.push_back(LONG((s + 1) * 0x01010101u));
        for (size_t at = 0; at < produced.size(); at += 500) {
            FillCaptureRing(std::vector<LONG>(produced.begin() + LONG(at),
                                              produced.begin() + LONG(std::min(at + 500, produced.size()))));
            Service();
        }
        std::vector<UCHAR> received;
        for (const auto& buffer : portStream_.TakeCompleted()) received.insert(received.end(), buffer.begin(), buffer.end());
        ASSERT_EQ(received.size(), size_t(bufferBytes) * 3);
        std::vector<UCHAR> expected(received.size());
        for (size_t s = 0; s < produced.size(); ++s)
            for (ULONG b = 0; b < bytes; ++b) expected[s * bytes + b] = UCHAR(ULONG(produced[s]) >> (8 * (4 - bytes + b)));
        EXPECT_EQ(received, expected);
        ULONGLONG position = 0;
        stream_->GetPosition(&position);
        EXPECT_EQ(position, ULONGLONG(bufferBytes) * 3);
        EXPECT_TRUE(portStream_.outstanding.empty());
        EXPECT_EQ(portStream_.violations, std::vector<std::string>{});
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        Close();
        portStream_ = {};
    }
}

TEST_F(StreamData, MappingsAreFetchedUnderTheStreamLock) {
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture);
        ASSERT_EQ(Open(capture), STATUS_SUCCESS);
        ULONG unlocked = 0;
        portStream_.onGetMapping = [&] { unlocked += S()->SpinLock == 0; };
        for (int i = 0; i < 4; ++i) portStream_.Queue(std::vector<UCHAR>(kPage));
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        if (capture) FillCaptureRing(std::vector<LONG>(4096, 0));
        else DrainRenderRing();
        MappingAvailable();
        Service();
        EXPECT_GT(portStream_.getMappingCalls, 1u);
        EXPECT_EQ(unlocked, 0u);
        EXPECT_EQ(portStream_.violations, std::vector<std::string>{});
        portStream_.onGetMapping = nullptr;
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        Close();
        portStream_ = {};
    }
}

TEST_F(StreamData, ServiceAndMappingAvailableAllocateNothing) {
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture);
        Publish(BusRenderDirection, 48);
        ASSERT_EQ(Open(capture), STATUS_SUCCESS);
        for (int i = 0; i < 4; ++i) portStream_.Queue(std::vector<UCHAR>(3 * kPage));
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        const sim::pool::Usage live = sim::pool::TotalLive();
        sim::pool::FailNthAllocation(1);  // any allocation inside uses up the fault
        for (int i = 0; i < 20; ++i) {
            if (capture) FillCaptureRing(std::vector<LONG>(500, 0));
            else DrainRenderRing();
            Service();
            MappingAvailable();
        }
        PVOID probe = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
        EXPECT_EQ(probe, nullptr) << "an allocation happened inside";
        if (probe) ExFreePoolWithTag(probe, 'tseT');
        sim::pool::ResetFaults();
        EXPECT_EQ(sim::pool::TotalLive(), live);
        ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
        Close();
        portStream_ = {};
    }
}

// ---- Time and framing ----

TEST_F(StreamData, NormalizedPositionsAreTimesIn100NanosecondUnits) {
    struct Case {
        ULONG rate;
        USHORT bits;
        LONGLONG bytes;
        LONGLONG time;
    } cases[] = {
        {48000, 16, 192000, 10000000},
        {48000, 24, 288000, 10000000},
        {44100, 16, 176400 * 3 + 17640, 31000000},
        {48000, 16, 1, 52},  // a remainder below one second
        // Two weeks at 96000 Hz of 32-bit stereo: the byte count times the unit passes 2^63.
        {96000, 32, 768000LL * 86400 * 14, 86400LL * 14 * 10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(Open(false, c.rate, c.bits), STATUS_SUCCESS);
        LONGLONG position = c.bytes;
        EXPECT_EQ(stream_->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, c.time);
        Close();
    }
}

TEST_F(StreamData, FramingIsOneBufferPeriodOfHostBytes) {
    bus_.bufferFrames = 256;
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    KSALLOCATOR_FRAMING framing;
    std::memset(&framing, 0xAA, sizeof(framing));
    EXPECT_EQ(stream_->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000002u);
    EXPECT_EQ(framing.PoolType, NonPagedPool);
    EXPECT_EQ(framing.Frames, 1u);
    EXPECT_EQ(framing.FrameSize, 1024u);
    EXPECT_EQ(framing.FileAlignment, 3u);
    EXPECT_EQ(framing.Reserved, 0xAAAAAAAAu) << "not written";
    EXPECT_EQ(S()->ScratchPeriodBytes, 2u * 4 * 256);
    EXPECT_EQ(S()->ScratchBytes, 2u * 4096);
}

}  // namespace
