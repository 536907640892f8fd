#include "input_period.h"

#include <climits>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "audio_device.h"
#include "engine_test_support.h"
#include "sample_convert.h"

namespace {

// One packet of the transfer block, as the completed request reports it.
struct TestIsoPacket {
    ULONG Offset;
    ULONG Length;
    LONG Status;
};

constexpr LONG kSentinel = 0x5A5A5A5A;
constexpr ULONG kRequestFrames = 32;  // fits one input packet at every rate

// Device frame n, channel c: a running index in the top 16 bits, exact at 2 bytes and more.
LONG Pattern(ULONG n, ULONG c) { return LONG((n * 2 + c + 1) << 16); }

TEST(ConvertSpanToInt32, DeviceBytesFillTheTopOfTheSample) {
    struct Case {
        ULONG bytes;
        UCHAR device[4];
        ULONG expected;
    };
    const Case cases[] = {
        {1, {0x11}, 0x11000000},
        {2, {0x44, 0x55}, 0x55440000},
        {3, {0x11, 0x22, 0x33}, 0x33221100},
        {4, {0x11, 0x22, 0x33, 0x44}, 0x44332211},
        {3, {0x00, 0x00, 0x80}, 0x80000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Two interleaved device channels; channel 1 holds the case, then an all-ones sample.
        UCHAR device[2 * 2 * 4];
        std::memset(device, 0xEE, sizeof(device));
        std::memcpy(device + c.bytes, c.device, c.bytes);
        std::memset(device + 3 * c.bytes, 0xFF, c.bytes);
        LONG out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        ConvertSpanToInt32({out, 2}, {device + c.bytes, 2}, 2, c.bytes);
        EXPECT_EQ(ULONG(out[0]), c.expected);
        EXPECT_EQ(ULONG(out[2]), 0xFFFFFFFFu << (32 - 8 * c.bytes));
        EXPECT_EQ(out[1], kSentinel);
        EXPECT_EQ(out[3], kSentinel);
    }
}

class InputPeriodTest : public engine_test::EngineTest {
protected:
    struct Observation {
        ULONG pin;
        LONG statusAsioHalf;
        ULONG inputHalf;
        ULONG asioHalfIndex;
        LONG eventState;       // before this period's event
        LONG inputRingUsed;    // bytes, before this period's read advance
        LONG captureRingUsed;  // elements
    };

    InputPeriodTest() {
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        SetAsioPeriodEvent(test_.device, &event_);
        SetPeriodCallbackSlot(test_.device, CaptureDirection, 0, 2, OnCapture, this);
    }
    ~InputPeriodTest() override { SetAsioPeriodEvent(test_.device, nullptr); }

    // Clears the event after noting its state, so each period's set shows in the next note.
    static VOID NTAPI OnCapture(ULONG, ULONG pin, PVOID context) {
        auto* self = static_cast<InputPeriodTest*>(context);
        UsbAudioEngine* e = self->engine_;
        WdmAudioRingBuffer* capture =
            e->ClientRings[ClientRingIndex(AudioClient::MME, Direction::Input, 0)];
        self->seen_.push_back({pin, e->StatusBlock->AsioHalf, e->InputHalf, e->AsioHalfIndex,
                               KeReadStateEvent(&self->event_), RingBufferUsed(&e->InputRing),
                               capture ? RingBufferUsed(capture) : -1});
        KeClearEvent(&self->event_);
    }

    // What an input completion does, under the input lock.
    NTSTATUS Complete(const TestIsoPacket* packets, ULONG count) {
        KIRQL irql;
        KeAcquireSpinLock(&engine_->InputLock, &irql);
        const NTSTATUS status =
            CompactInputPackets(engine_, engine_->UrbBuffers[1][0], count, packets);
        ProcessInputPeriod(engine_);
        KeReleaseSpinLock(&engine_->InputLock, irql);
        return status;
    }

    // Writes device frames [first, first + frames) at `offset` of the request buffer.
    void WriteDeviceFrames(ULONG offset, ULONG first, ULONG frames) {
        const ULONG b = engine_->InBytesPerSample;
        PUCHAR out = engine_->UrbBuffers[1][0] + offset;
        for (ULONG f = 0; f < frames; ++f)
            for (ULONG c = 0; c < 2; ++c, out += b)
                SampleToDeviceBytes(signal_(first + f, c), b, out);
    }

    // One request of one packet carrying the next `frames` device frames.
    void Deliver(ULONG frames) {
        WriteDeviceFrames(0, nextFrame_, frames);
        nextFrame_ += frames;
        const TestIsoPacket packet{0, frames * 2 * engine_->InBytesPerSample, 0};
        EXPECT_EQ(Complete(&packet, 1), STATUS_SUCCESS);
    }
    void DeliverFrames(ULONG frames) {
        for (ULONG sent = 0; sent < frames; sent += kRequestFrames) Deliver(kRequestFrames);
    }

    // Both halves of both ASIO input channels, F samples each, bounded by their ends.
    void StartAsioInput() {
        for (ULONG c = 0; c < 2; ++c) {
            test_.StartChannel(AudioClient::ASIO, Direction::Input, c);
            for (ULONG h = 0; h < 2; ++h)
                asio_[c][h] = test_.ChannelBuffer(AudioClient::ASIO, Direction::Input, c, h,
                                                  engine_->FramesInForce, 1, true);
        }
    }
    // The WDM capture stream: one interleaved scratch period and a stereo ring.
    void StartWdmCapture() {
        const ULONG frames = engine_->FramesInForce;
        scratch_ = static_cast<PLONG>(test_.Block(SIZE_T(frames) * 2 * 4));
        for (ULONG c = 0; c < 2; ++c) {
            test_.StartChannel(AudioClient::MME, Direction::Input, c);
            SetChannelTableEntry(engine_, AudioClient::MME, Direction::Input, c, 0, scratch_ + c,
                                 2, nullptr);
        }
        captureRing_ = test_.ClientRing(AudioClient::MME, Direction::Input, 0, 2, 4096, 2);
    }

    // What the mixer leaves after one output period routed into `slot`.
    void FeedRouting(ULONG slot, ULONG frames, const std::function<LONG(ULONG)>& sample) {
        WdmAudioRingBuffer* ring = engine_->RoutingRings[slot];
        for (ULONG i = 0; i < frames; ++i, ++routedFed_) {
            const LONG value = sample(routedFed_);
            ASSERT_EQ(RingBufferWrite(ring, &value, 1), 1);
        }
        WriteRoutingPeriods(engine_, slot, ReadRoutingPeriods(engine_, slot) + 1);
    }

    KEVENT event_;
    std::vector<Observation> seen_;
    std::function<LONG(ULONG, ULONG)> signal_ = Pattern;
    ULONG nextFrame_ = 0;
    ULONG routedFed_ = 0;
    PLONG asio_[2][2] = {};
    PLONG scratch_ = nullptr;
    WdmAudioRingBuffer* captureRing_ = nullptr;
};

TEST_F(InputPeriodTest, PacketsAreJoinedFromTheirSlotsOrNotAtAll) {
    struct Case {
        const char* name;
        ULONG packetsPerUrb;
        std::vector<ULONG> packetFrames;
        ULONG expectedFrames;
        ULONG extraBytes;  // a partial frame at the end of the last packet
    };
    const Case cases[] = {
        {"one packet", 1, {48}, 48, 0},
        {"three packets joined", 3, {10, 0, 7}, 17, 0},
        {"partial frame dropped", 1, {5}, 5, 4},
        {"more packets than a request has", 1, {20, 20}, 0, 0},
        {"fewer packets than a request has", 3, {20}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_.Configure(48000, 256, 2, 3);
        engine_->InPacketsPerUrb = c.packetsPerUrb;
        std::vector<TestIsoPacket> packets;
        ULONG frame = 0;
        for (ULONG i = 0; i < c.packetFrames.size(); ++i) {
            const ULONG offset = i * engine_->InPacketBytes;
            WriteDeviceFrames(offset, frame, c.packetFrames[i]);
            frame += c.packetFrames[i];
            ULONG length = c.packetFrames[i] * 2 * 3;
            if (i + 1 == c.packetFrames.size()) length += c.extraBytes;
            packets.push_back({offset, length, 0});
        }
        EXPECT_EQ(Complete(packets.data(), ULONG(packets.size())), STATUS_SUCCESS);

        ASSERT_EQ(RingBufferUsed(&engine_->InputRing), LONG(8 * c.expectedFrames));
        std::vector<LONG> ring(2 * c.expectedFrames);
        RingBufferRead(&engine_->InputRing, ring.data(), LONG(8 * c.expectedFrames));
        for (ULONG f = 0; f < c.expectedFrames; ++f)
            for (ULONG ch = 0; ch < 2; ++ch) ASSERT_EQ(ring[2 * f + ch], Pattern(f, ch)) << f;
    }
    TestIsoPacket packet{0, 48, 0};
    EXPECT_EQ(CompactInputPackets(engine_, nullptr, 1, &packet), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CompactInputPackets<TestIsoPacket>(engine_, engine_->UrbBuffers[1][0], 1, nullptr),
              STATUS_INVALID_PARAMETER);
}

// 48000 Hz, 256 frames: requests of 48 frames; a period completes in the request that brings
// the ring to 256 frames or more, and the rest waits for the next period.
TEST_F(InputPeriodTest, RemainderOfARequestCarriesIntoTheNextPeriod) {
    test_.Configure(48000, 256, 2, 3);
    StartAsioInput();
    for (ULONG request = 1; request <= 11; ++request) {
        Deliver(48);
        const ULONG periods = 48 * request / 256;
        ASSERT_EQ(seen_.size(), periods) << request;
        ASSERT_EQ(RingBufferUsed(&engine_->InputRing), LONG(8 * (48 * request - 256 * periods)));
    }
    // Period 1 went into half 1 and starts with the frames that request 6 carried over.
    for (ULONG h = 0; h < 2; ++h)
        for (ULONG f = 0; f < 256; ++f)
            for (ULONG c = 0; c < 2; ++c) ASSERT_EQ(asio_[c][h][f], Pattern(256 * h + f, c)) << f;
}

TEST_F(InputPeriodTest, CaptureRingReceivesTheInterleavedPeriod) {
    test_.Configure(48000, 64, 2, 3);
    StartWdmCapture();
    DeliverFrames(128);
    ASSERT_EQ(RingBufferUsed(captureRing_), 2 * 128);
    std::vector<LONG> captured(2 * 128);
    RingBufferRead(captureRing_, captured.data(), 2 * 128);
    for (ULONG f = 0; f < 128; ++f)
        for (ULONG c = 0; c < 2; ++c) ASSERT_EQ(captured[2 * f + c], Pattern(f, c)) << f;
}

// 96000 Hz, 16-bit, 32 frames: one request of 96 frames completes three periods, each with its
// steps in order: the status half is written from AsioHalfIndex, InputHalf toggles, the
// callbacks run, AsioHalfIndex toggles, the event is set, and only then is the period released.
TEST_F(InputPeriodTest, OnePacketCompletesThreePeriodsInStepOrder) {
    test_.Configure(96000, 32, 5, 2);
    StartAsioInput();
    StartWdmCapture();
    Deliver(96);

    struct Expected {
        LONG statusAsioHalf;
        ULONG inputHalf;
        ULONG asioHalfIndex;
        LONG eventState;
        LONG inputRingUsed;
        LONG captureRingUsed;
    };
    const Expected expected[] = {
        {0, 1, 0, 0, 8 * 96, 2 * 32},
        {1, 0, 1, 1, 8 * 64, 2 * 64},
        {0, 1, 0, 1, 8 * 32, 2 * 96},
    };
    ASSERT_EQ(seen_.size(), 3u);
    for (ULONG k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(seen_[k].pin, 2u);
        EXPECT_EQ(seen_[k].statusAsioHalf, expected[k].statusAsioHalf);
        EXPECT_EQ(seen_[k].inputHalf, expected[k].inputHalf);
        EXPECT_EQ(seen_[k].asioHalfIndex, expected[k].asioHalfIndex);
        EXPECT_EQ(seen_[k].eventState, expected[k].eventState);
        EXPECT_EQ(seen_[k].inputRingUsed, expected[k].inputRingUsed);
        EXPECT_EQ(seen_[k].captureRingUsed, expected[k].captureRingUsed);
    }
    EXPECT_EQ(KeReadStateEvent(&event_), 1);  // the third period's event
    EXPECT_EQ(engine_->InputHalf, 1u);
    EXPECT_EQ(engine_->AsioHalfIndex, 1u);
    EXPECT_EQ(RingBufferUsed(&engine_->InputRing), 0);
    // The halves alternate: half 0 holds period 2, half 1 period 1.
    for (ULONG f = 0; f < 32; ++f)
        for (ULONG c = 0; c < 2; ++c) {
            ASSERT_EQ(asio_[c][0][f], Pattern(64 + f, c));
            ASSERT_EQ(asio_[c][1][f], Pattern(32 + f, c));
        }
}

// 100 frames do not divide the ring's 2048: period 20 (frames 2000..2099) wraps its end.
TEST_F(InputPeriodTest, PeriodAcrossTheRingEndIsReadFromBothRuns) {
    test_.Configure(48000, 100, 2, 3);
    test_.MarkStreamsExisting();
    StartAsioInput();
    constexpr ULONG kLoudFrame = 2090;  // in the run after the ring's end
    signal_ = [](ULONG n, ULONG c) {
        return n == kLoudFrame && c == 0 ? 0x40000000 : Pattern(n, c);
    };
    for (ULONG request = 0; request < 42; ++request) Deliver(50);

    ASSERT_EQ(seen_.size(), 21u);
    for (ULONG f = 0; f < 100; ++f)
        for (ULONG c = 0; c < 2; ++c) ASSERT_EQ(asio_[c][0][f], signal_(2000 + f, c)) << f;
    EXPECT_EQ(engine_->StatusBlock->PeakInL, 64);
    EXPECT_EQ(engine_->StatusBlock->PeakInR, ULONG(Pattern(2099, 1)) >> 24);
}

TEST_F(InputPeriodTest, InputPeaksNeedAStream) {
    struct Case {
        bool streams;
        LONG loudest;
        UCHAR peak;
    };
    const Case cases[] = {{true, 0x40000000, 64}, {true, INT_MIN, 127}, {false, 0x40000000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loudest);
        test_.Configure(48000, 32, 2, 3);
        nextFrame_ = 0;
        engine_->InStream = engine_->OutStream = nullptr;
        if (c.streams) test_.MarkStreamsExisting();
        engine_->StatusBlock->PeakInR = 99;
        signal_ = [&c](ULONG n, ULONG ch) { return n == 5 && ch == 1 ? c.loudest : 0; };
        DeliverFrames(32);
        EXPECT_EQ(engine_->StatusBlock->PeakInL, 0);
        EXPECT_EQ(engine_->StatusBlock->PeakInR, c.peak);
    }
}

// A capture channel that takes routed signals while its routing ring has no full period:
// the linked device input, or nothing (the buffer keeps its content).
TEST_F(InputPeriodTest, UnfedRoutedChannelTakesItsLinkedInput) {
    struct Case {
        LONG link;
        LONG (*expected)(ULONG f);
    };
    const Case cases[] = {
        {-1, [](ULONG) { return kSentinel; }},
        {0, [](ULONG f) { return Pattern(f, 0); }},
        {1, [](ULONG f) { return Pattern(f, 1); }},
        {2, [](ULONG) { return kSentinel; }},  // no device input 2: as -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        test_.Configure(48000, 32, 2, 3);
        nextFrame_ = 0;
        test_.StartChannel(AudioClient::ASIO, Direction::Input, 0);
        PLONG half0 = test_.ChannelBuffer(AudioClient::ASIO, Direction::Input, 0, 0, 32, 1, true);
        engine_->InputHalf = 0;
        for (ULONG f = 0; f < 32; ++f) half0[f] = kSentinel;
        test_.Routing(AudioClient::ASIO, 0).InboundCount = 1;
        test_.Routing(AudioClient::ASIO, 0).Link = c.link;
        DeliverFrames(32);
        for (ULONG f = 0; f < 32; ++f) ASSERT_EQ(half0[f], c.expected(f)) << f;
    }
}

// 48000 Hz, BufferCount 2 (output periods of 96 frames), 256 frames per period, InboundCount 1
// and Link 1 on ASIO channel 0: two output periods feed the routing ring only 192 samples, so
// the first input period carries device input 1; the third feed makes 288, and the next input
// period carries the routed playback plus input 1, saturating.
TEST_F(InputPeriodTest, RoutedAsioInputWaitsForAFullPeriodInItsRing) {
    test_.Configure(48000, 256, 2, 3);
    StartAsioInput();
    test_.Routing(AudioClient::ASIO, 0).InboundCount = 1;
    test_.Routing(AudioClient::ASIO, 0).Link = 1;
    const ULONG slot = RoutingSlot(AudioClient::ASIO, 0);
    WdmAudioRingBuffer* ring = engine_->RoutingRings[slot];
    constexpr ULONG kLoudSample = 10;
    const auto routed = [](ULONG i) {
        return i == kLoudSample ? LONG(0x7FFFFF00) : LONG(0x01000000 + (i << 8));
    };

    FeedRouting(slot, 96, routed);
    FeedRouting(slot, 96, routed);
    DeliverFrames(256);
    ASSERT_EQ(seen_.size(), 1u);
    for (ULONG f = 0; f < 256; ++f) ASSERT_EQ(asio_[0][0][f], Pattern(f, 1)) << f;
    EXPECT_EQ(RingBufferUsed(ring), 192);

    FeedRouting(slot, 96, routed);
    DeliverFrames(256);
    ASSERT_EQ(seen_.size(), 2u);
    for (ULONG f = 0; f < 256; ++f)
        ASSERT_EQ(asio_[0][1][f], SaturatingAdd(routed(f), Pattern(256 + f, 1))) << f;
    EXPECT_EQ(asio_[0][1][kLoudSample], SampleMax);
    EXPECT_EQ(RingBufferUsed(ring), 288 - 256);
    // Channel 1 takes no routed signal: its own input.
    for (ULONG f = 0; f < 256; ++f) ASSERT_EQ(asio_[1][1][f], Pattern(256 + f, 1)) << f;
}

// An ASIO entry reaches only up to the end of its user block: a period that would pass it is
// not written at all.
TEST_F(InputPeriodTest, AsioEntryIsNotWrittenPastItsBlock) {
    struct Case {
        ULONG boundSamples;
        LONG stride;
        bool written;
    };
    const Case cases[] = {{32, 1, true}, {31, 1, false}, {63, 2, true}, {62, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.boundSamples << " samples, stride " << c.stride);
        test_.Configure(48000, 32, 2, 3);
        nextFrame_ = 0;
        engine_->InputHalf = 0;
        test_.StartChannel(AudioClient::ASIO, Direction::Input, 0);
        auto* block = static_cast<PLONG>(test_.Block(64 * 4));
        for (ULONG i = 0; i < 64; ++i) block[i] = kSentinel;
        SetChannelTableEntry(engine_, AudioClient::ASIO, Direction::Input, 0, 0, block, c.stride,
                             reinterpret_cast<PUCHAR>(block + c.boundSamples));
        DeliverFrames(32);
        ASSERT_FALSE(seen_.empty());
        for (ULONG i = 0; i < 64; ++i) {
            const bool sample = c.written && i % ULONG(c.stride) == 0 && i / c.stride < 32;
            ASSERT_EQ(block[i], sample ? Pattern(i / c.stride, 0) : kSentinel) << i;
        }
    }
}

}  // namespace
