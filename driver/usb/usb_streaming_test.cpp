#include <numeric>
#include <string>

#include <debug_log.h>
#include <memory/pool.h>

#include "streaming_test_support.h"

namespace streaming_test {
namespace {

using sim::usb::Fault;
using sim::usb::FaultKind;

struct GeometryCase {
    ULONG rate;
    UCHAR alt;
    ULONG outPacketBytes;
    ULONG inFramesMax;
    ULONG inPacketBytes;
};

constexpr GeometryCase kGeometry[] = {
    {44100, 2, 264, 48, 288}, {44100, 1, 176, 48, 192}, {48000, 2, 288, 50, 300},
    {48000, 1, 192, 50, 200}, {96000, 2, 576, 98, 588}, {96000, 1, 384, 98, 392},
};

// Starts the streams at the given rate, width and count as the engine computes them.
void StartWith(LiveEngine& live, ULONG rate, UCHAR alt, ULONG count) {
    UsbAudioEngine* e = live.engine;
    e->RateInForce = rate;
    e->CountInForce = count;
    live.SetAltSettings(alt);
    EngineComputePacketSizes(e);
    ASSERT_EQ(SelectStreamingAlternateSettings(e), STATUS_SUCCESS);
    ASSERT_EQ(EngineStartStreaming(e), STATUS_SUCCESS);
    ASSERT_NE(e->OutStream, nullptr);
    ASSERT_NE(e->InStream, nullptr);
}

TEST_F(StreamingTest, RequestBlocksFollowTheGeometryAtEveryRateWidthAndCount) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    for (const GeometryCase& g : kGeometry) {
        for (ULONG count = 2; count <= 5; ++count) {
            SCOPED_TRACE(testing::Message() << g.rate << " Hz, alt " << int(g.alt) << ", count " << count);
            StartWith(live_, g.rate, g.alt, count);
            EXPECT_EQ(engine_->InFramesPerPacketMax, g.inFramesMax);
            for (ULONG i = 0; i < EngineRequestsPerDirection; ++i) {
                const auto& out = engine_->OutStream->Requests[i]->Urb->UrbIsochronousTransfer;
                EXPECT_EQ(out.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
                EXPECT_EQ(out.Hdr.Length, sizeof(struct _URB_ISOCH_TRANSFER) + 12 * count);
                EXPECT_EQ(out.NumberOfPackets, count);
                EXPECT_EQ(out.TransferFlags, ULONG(USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP));
                const ULONG extra = engine_->OutStream->Requests[i]->Frames % 2 ? 2 * (g.alt + 1u) : 0;
                EXPECT_EQ(out.TransferBufferLength, count * g.outPacketBytes + extra);
                EXPECT_EQ(out.TransferBuffer, live_.shared + i * RequestBufferBytes);
                for (ULONG p = 0; p < count; ++p) EXPECT_EQ(out.IsoPacket[p].Offset, p * g.outPacketBytes);

                const auto& in = engine_->InStream->Requests[i]->Urb->UrbIsochronousTransfer;
                EXPECT_EQ(in.NumberOfPackets, 1u);
                EXPECT_EQ(in.Hdr.Length, sizeof(struct _URB_ISOCH_TRANSFER) + 12);
                EXPECT_EQ(in.TransferBufferLength, g.inPacketBytes);
                EXPECT_EQ(in.TransferFlags, ULONG(USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP |
                                                  USBD_TRANSFER_DIRECTION_IN));
                EXPECT_EQ(in.TransferBuffer, live_.shared + InRequestBuffersOffset + i * RequestBufferBytes);
            }
            machine_.RunFor(20);  // every request through the host controller's validation once
            EXPECT_EQ(engine_->OutStream->Outstanding, 5);
            EXPECT_EQ(engine_->InStream->Outstanding, 5);
            ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
        }
    }
}

TEST_F(StreamingTest, At48000Hz24BitCount5RequestsCarry1440And300Bytes) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    StartWith(live_, 48000, 2, 5);
    const auto& out = engine_->OutStream->Requests[0]->Urb->UrbIsochronousTransfer;
    EXPECT_EQ(out.TransferBufferLength, 1440u);
    EXPECT_EQ(out.NumberOfPackets, 5u);
    EXPECT_EQ(out.IsoPacket[4].Offset, 4u * 288);
    const auto& in = engine_->InStream->Requests[0]->Urb->UrbIsochronousTransfer;
    EXPECT_EQ(in.TransferBufferLength, 300u);
    EXPECT_EQ(in.NumberOfPackets, 1u);
}

// Positions (in device milliseconds) of the 45-frame packets, and the totals per 10 ms.
struct PatternCase {
    ULONG count;
    std::vector<ULONG> extraGaps;  // distance between consecutive 45-frame packets, repeating
};

TEST_F(StreamingTest, At44100HzTheExtraFrameKeeps441FramesPer10Ms) {
    const PatternCase cases[] = {{2, {10}}, {3, {9, 9, 12}}, {4, {8, 12}}, {5, {10}}};
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        live_.usb->ClearSink();
        StartWith(live_, 44100, 2, c.count);
        machine_.RunFor(600);
        ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
        const std::vector<ULONG>& packets = live_.usb->SinkPacketFrames();
        ASSERT_GE(packets.size(), 500u);
        std::vector<ULONG> extras;
        for (ULONG ms = 0; ms < packets.size(); ++ms) {
            ASSERT_TRUE(packets[ms] == 44 || packets[ms] == 45) << ms << ": " << packets[ms];
            if (packets[ms] == 45) extras.push_back(ms);
        }
        ASSERT_GE(extras.size(), 40u);
        // The gaps repeat the pattern from some phase on the first request.
        const size_t n = c.extraGaps.size();
        bool matched = false;
        for (size_t r = 0; r < n && !matched; ++r) {
            matched = true;
            for (size_t k = 1; k < extras.size(); ++k)
                matched = matched && extras[k] - extras[k - 1] == c.extraGaps[(k - 1 + r) % n];
        }
        EXPECT_TRUE(matched) << "gaps " << extras[1] - extras[0] << ", " << extras[2] - extras[1]
                             << ", " << extras[3] - extras[2];
        // From the very first request on.
        EXPECT_LE(extras[0], 11u);
        ULONG total = 0;
        for (ULONG ms = 0; ms < packets.size(); ++ms) {
            total += packets[ms];
            if ((ms + 1) % 10 != 0) continue;
            const LONG off = LONG(total) - LONG(441 * (ms + 1) / 10);
            EXPECT_TRUE(off >= -1 && off <= 1) << ms << ": " << off;
        }
    }
}

TEST_F(StreamingTest, ARampArrivesWithoutGapOrRepeatAtEveryCount) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    for (ULONG count = 2; count <= 5; ++count) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        live_.usb->ClearSink();
        RampClient ramp(engine_);
        StartWith(live_, 44100, 2, count);
        machine_.RunFor(10000);
        ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);

        const std::vector<INT32>& samples = live_.usb->SinkSamples();
        const ULONG bits = live_.usb->SinkBitsPerSample();
        size_t f = 0;
        while (f < samples.size() / 2 && samples[2 * f] == 0) ++f;  // the first period is silent
        ASSERT_LT(f, 2000u) << "the ramp starts within the first round";
        EXPECT_EQ(RampClient::Value(samples[2 * f], bits), 1u);
        // The stop clears the buffers of the requests it cancels: silence at the end.
        size_t end = samples.size() / 2;
        while (end > f && samples[2 * end - 2] == 0) --end;
        ULONG gaps = 0;
        for (size_t g = f + 1; g < end; ++g) {
            const ULONG expected = (RampClient::Value(samples[2 * g - 2], bits) + 1) & 0x7FFF;
            if (RampClient::Value(samples[2 * g], bits) != expected && gaps++ < 5)
                ADD_FAILURE() << "frame " << g << ": " << RampClient::Value(samples[2 * g], bits)
                              << " after " << RampClient::Value(samples[2 * g - 2], bits);
            EXPECT_EQ(samples[2 * g], samples[2 * g + 1]);
            if (HasFailure() && gaps > 5) break;
        }
        EXPECT_EQ(gaps, 0u);
        EXPECT_GE(end - f, 435000u);  // 10 s less the pipeline at either end
    }
}

TEST_F(StreamingTest, StreamingAllocatesNothing) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    RampClient ramp(engine_);
    StartWith(live_, 48000, 2, 2);
    machine_.RunFor(20);
    const sim::pool::Usage before = sim::pool::TotalLive();
    sim::pool::FailAllocationsWithTag(UsbStreamTag, 1000000);  // a completion's allocation fails
    machine_.RunFor(10000);
    sim::pool::ResetFaults();
    EXPECT_EQ(sim::pool::TotalLive(), before);
    EXPECT_EQ(engine_->OutStream->Outstanding, 5);
    EXPECT_EQ(engine_->InStream->Outstanding, 5);
}

TEST_F(StreamingTest, AStopWithRequestsInFlightFreesEverything) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    const sim::pool::Usage idle = sim::pool::Counts(UsbStreamTag);
    RampClient ramp(engine_);
    for (ULONG round = 0; round < 3; ++round) {
        StartWith(live_, 44100, 2, 3);
        machine_.RunFor(7 + round);
        EXPECT_GT(live_.usb->Bus().QueuedTransfers(OutputEndpointAddress), 0u);
        ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
        EXPECT_EQ(engine_->OutStream, nullptr);
        EXPECT_EQ(engine_->InStream, nullptr);
        EXPECT_EQ(sim::pool::Counts(UsbStreamTag), idle);
        EXPECT_EQ(live_.usb->Bus().QueuedTransfers(OutputEndpointAddress), 0u);
        machine_.RunFor(20);  // nothing completes into the freed requests
    }
}

TEST_F(StreamingTest, NotRespondingInputRequestsDropOutWithTheirDiagnostics) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    live_.usb->Bus().InjectFault({InputEndpointAddress, FaultKind::NotResponding, 0, Fault::kEvery});
    sim::dbg::Clear();
    StartWith(live_, 48000, 2, 2);
    machine_.RunFor(50);
    EXPECT_EQ(engine_->InStream->Outstanding, 0);
    EXPECT_EQ(engine_->OutStream->Outstanding, 5);
    std::vector<std::string> pieces;
    for (const sim::dbg::Line& line : sim::dbg::Lines()) {
        EXPECT_EQ(line.component, unsigned(DPFLTR_IHVAUDIO_ID));
        EXPECT_EQ(line.level, unsigned(DPFLTR_ERROR_LEVEL));
        pieces.push_back(line.text);
    }
    const std::vector<std::string> one = {"USB Common: ", "I AsyncInComplete ErrorCount-1", "\n",
                                          "USB Common: ", "II AsyncInComplete ErrorPacket[0] - C0000005",
                                          "\n", "USB Common: ", "III in INPUT \n", "\n"};
    ASSERT_EQ(pieces.size(), 5 * one.size());
    for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], one[i % one.size()]) << i;
}

TEST_F(StreamingTest, FailedIrpsAndAGoneDeviceDropOutSilently) {
    const struct {
        UCHAR endpoint;
        FaultKind kind;
    } cases[] = {{OutputEndpointAddress, FaultKind::IrpFailure},
                 {InputEndpointAddress, FaultKind::IrpFailure},
                 {Fault::kAnyEndpoint, FaultKind::DeviceGone},
                 {OutputEndpointAddress, FaultKind::NotResponding}};
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        live_.usb->Bus().InjectFault({c.endpoint, c.kind, 0, Fault::kEvery});
        sim::dbg::Clear();
        StartWith(live_, 48000, 2, 2);
        machine_.RunFor(50);
        const bool out = c.endpoint != InputEndpointAddress;
        const bool in = c.endpoint != OutputEndpointAddress;
        EXPECT_EQ(engine_->OutStream->Outstanding, out ? 0 : 5);
        EXPECT_EQ(engine_->InStream->Outstanding, in ? 0 : 5);
        EXPECT_EQ(sim::dbg::Text(), "");
        live_.usb->Bus().ClearFaults();
        ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
    }
}

TEST_F(StreamingTest, NoIsochronousPipeRefusesTheStart) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(UnconfigureDevice(engine_), STATUS_SUCCESS);
    EXPECT_EQ(EngineStartStreaming(engine_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->InStream, nullptr);
}

TEST_F(StreamingTest, NotificationSizesAreValidExactlyWhenComputed) {
    EXPECT_EQ(EngineCaptureNotificationFrames(engine_), DefaultNotificationFrames);
    EXPECT_EQ(EngineRenderNotificationFrames(engine_), DefaultNotificationFrames);
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(EngineCaptureNotificationFrames(engine_), 48u);  // 44100 Hz by default
    EXPECT_EQ(EngineRenderNotificationFrames(engine_), DefaultNotificationFrames);
    StartWith(live_, 48000, 2, 3);
    EXPECT_EQ(EngineCaptureNotificationFrames(engine_), 50u);
    EXPECT_EQ(EngineRenderNotificationFrames(engine_), 144u);
}

TEST_F(StreamingTest, ScribblingOnTheStatusBlockChangesNothing) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetBufferFrames(engine_, 256), STATUS_SUCCESS);
    const ULONG outBytes = engine_->OutUrbBytes;
    DriverStatusBlock* status = live_.Status();
    status->SampleRate = 96000;
    status->BufferFrames = 32;
    status->BufferCount = 5;
    machine_.RunFor(50);
    ASSERT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
    EXPECT_EQ(EngineSetSampleRate(engine_, 44100, 0), STATUS_SUCCESS);  // still in force: nothing
    EXPECT_EQ(engine_->OutStream, nullptr);
    ASSERT_EQ(EngineResyncClock(engine_), STATUS_SUCCESS);
    EXPECT_EQ(engine_->OutUrbBytes, outBytes);
    EXPECT_EQ(engine_->PrimingTarget, 0u);
    EXPECT_EQ(GetStatusBufferFrames(engine_), 256u);
    EXPECT_EQ(GetStatusSampleRate(engine_, 0), 44100u);
}

}  // namespace
}  // namespace streaming_test
