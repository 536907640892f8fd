// The audio path as the isochronous completions run it, at 96000 Hz with BufferCount 5 and
// every source busy: a WDM stream and ASIO on both output channels, two routes (ASIO 0 into
// the MME capture slot 0, MME 1 into the ASIO capture slot 1), the WDM capture stream and ASIO
// input on both input channels taking those routes, period callbacks and the ASIO period event
// registered. Each iteration is one completion, at DISPATCH_LEVEL with the engine's lock
// taken as the completion takes it. The rings' other sides (the WDM driver, the ASIO host, the
// mixer for the input side) are stood in for by moving their index only, a few nanoseconds.
//
// The memcpy beside each figure copies the stereo 32-bit samples of the frames the completion
// carries, once: the figure's ratio is its cost in copies of its own period.
#include <string>

#include <wdm.h>

#include <common/audio_client.h>
#include <common/ring_buffer.h>

#include "audio_device.h"
#include "copy_baseline.h"
#include "engine_test_support.h"
#include "figures.h"
#include "input_period.h"
#include "output_mixer.h"
#include "pool_watch.h"
#include "sample_convert.h"
#include "usb_audio_engine.h"

namespace bench {
namespace {

using engine_test::TestEngine;

constexpr ULONG kRate = 96000;
constexpr ULONG kBufferCount = 5;
constexpr ULONG kFramesPerMillisecond = kRate / 1000;
constexpr ULONG kStereo = 2;
constexpr ULONG kSampleBytes = 4;
constexpr ULONG kOutputFrameBytes = kStereo * kSampleBytes;
constexpr ULONG kOutputBufferFrames = 256;  // the input side's period; the output ignores it
constexpr LONG kClientRingElements = 8192;
constexpr ULONG kInputBytesPerSample = 3;
constexpr ULONG kInputFramesPerPeriod[] = {32, 256, 1024};
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;
constexpr ULONG kFiringInstance = 0;

VOID NTAPI CountPeriod(ULONG, ULONG, PVOID context) {
    ++*static_cast<ULONG64*>(context);
}

// A signal that exercises the saturating add: a sawtooth over most of the range.
void FillSawtooth(PVOID storage, SIZE_T samples, ULONG step) {
    auto* s = static_cast<PLONG>(storage);
    for (SIZE_T i = 0; i < samples; ++i) s[i] = LONG(ULONG(i) * step);
}

void RouteFrom(TestEngine& t, ULONG client, ULONG channel, ULONG destClient, ULONG destChannel) {
    RoutingEntry& e = t.Routing(client, channel);
    e.Enable = 1;
    e.DestClient = LONG(destClient);
    e.DestChannel = LONG(destChannel);
}

void RouteInto(TestEngine& t, ULONG client, ULONG channel, LONG link) {
    RoutingEntry& e = t.Routing(client, channel);
    e.InboundCount = 1;
    e.Link = link;
}

class DispatchLevel {
public:
    DispatchLevel() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~DispatchLevel() { KeLowerIrql(old_); }
    DispatchLevel(const DispatchLevel&) = delete;
    DispatchLevel& operator=(const DispatchLevel&) = delete;

private:
    KIRQL old_;
};

// One output completion: mix, convert to the device width, clear, render callbacks.
void OutputCompletion(benchmark::State& state, ULONG deviceBytesPerSample) {
    TestEngine t;
    UsbAudioEngine* engine = t.engine;
    t.Configure(kRate, kOutputBufferFrames, kBufferCount, deviceBytesPerSample);
    t.MarkStreamsExisting();
    engine->MixGateOpen = 1;
    const ULONG frames = OutputPeriodFrames(engine, engine->OutUrbBytes);
    const LONG periodElements = LONG(kStereo * frames);

    for (ULONG client : {ULONG(AudioClient::MME), ULONG(AudioClient::ASIO)})
        for (ULONG c = 0; c < EngineOutputChannels; ++c)
            t.StartChannel(client, Direction::Output, c);
    WdmAudioRingBuffer* wdm =
        t.ClientRing(AudioClient::MME, Direction::Output, 0, kStereo, kClientRingElements, kStereo);
    FillSawtooth(wdm->Buffer, SIZE_T(kClientRingElements), 0x00A00001);
    FillSawtooth(engine->AsioPlaybackStorage, AsioPlaybackRingElements, 0x00C00003);
    engine->PrimingCount = engine->PrimingTarget + 1;
    RouteFrom(t, AudioClient::ASIO, 0, AudioClient::MME, 0);
    RouteFrom(t, AudioClient::MME, 1, AudioClient::ASIO, 1);
    WdmAudioRingBuffer* routes[] = {engine->RoutingRings[RoutingSlot(AudioClient::MME, 0)],
                                    engine->RoutingRings[RoutingSlot(AudioClient::ASIO, 1)]};
    ULONG64 renderPeriods = 0;
    SetPeriodCallbackSlot(t.device, RenderDirection, kFiringInstance, kRenderPin, CountPeriod,
                          &renderPeriods);
    UsbRequestContext* request = &t.outRequests[0];

    {
        DispatchLevel dispatch;
        PoolWatch watch;
        for (auto _ : state) {
            RingBufferAdvanceWrite(wdm, periodElements);
            RingBufferAdvanceWrite(&engine->AsioPlaybackRing, periodElements);

            KeAcquireSpinLockAtDpcLevel(&engine->OutputLock);
            MixGate(engine, frames);
            ConvertOutputToDevice(engine, request, frames);
            FinishOutputPeriodLocked(engine);
            KeReleaseSpinLockFromDpcLevel(&engine->OutputLock);
            FinishOutputPeriod(engine);

            for (WdmAudioRingBuffer* route : routes)
                RingBufferAdvanceRead(route, RingBufferUsed(route));
            benchmark::DoNotOptimize(request->TransferBuffer);
            benchmark::ClobberMemory();
        }
        FinishFigure(state, watch, frames * kOutputFrameBytes);
    }
    SetPeriodCallbackSlot(t.device, RenderDirection, kFiringInstance, kRenderPin, nullptr, nullptr);

    // The figure counts only if every source was mixed and both routes were fed each period.
    const ULONG64 periods = ULONG64(state.iterations());
    const bool ran = RingBufferUsed(wdm) == 0 && RingBufferUsed(&engine->AsioPlaybackRing) == 0 &&
                     renderPeriods == periods &&
                     engine->RoutingPeriods[RoutingSlot(AudioClient::MME, 0)] == periods &&
                     engine->RoutingPeriods[RoutingSlot(AudioClient::ASIO, 1)] == periods &&
                     engine->StatusBlock->PeakOutL != 0 && engine->StatusBlock->PeakOutR != 0;
    if (!ran && !state.error_occurred())
        state.SkipWithError("the output path did not run as set up");
}

void OutputMemcpy(benchmark::State& state, ULONG) {
    MemcpyBaseline(state, kBufferCount * kFramesPerMillisecond * kOutputFrameBytes, 1);
}

// Periods one input completion of one packet (1 ms) completes when InputRing already holds
// the rest of the first one.
ULONG PeriodsPerCompletion(ULONG framesPerPeriod) {
    return framesPerPeriod < kFramesPerMillisecond ? kFramesPerMillisecond / framesPerPeriod : 1;
}

// One input completion that completes a period: the packet compacted into InputRing, then the
// period (three of them at 32 frames) processed.
void InputCompletion(benchmark::State& state, ULONG framesPerPeriod) {
    TestEngine t;
    UsbAudioEngine* engine = t.engine;
    t.Configure(kRate, framesPerPeriod, kBufferCount, kInputBytesPerSample);
    t.MarkStreamsExisting();
    const ULONG periods = PeriodsPerCompletion(framesPerPeriod);
    const ULONG packetFrames = kFramesPerMillisecond;
    const LONG carried =
        LONG(InputFrameBytes) * (LONG(periods * framesPerPeriod) - LONG(packetFrames));

    for (ULONG client : {ULONG(AudioClient::MME), ULONG(AudioClient::ASIO)})
        for (ULONG c = 0; c < EngineInputChannels; ++c) t.StartChannel(client, Direction::Input, c);
    for (ULONG c = 0; c < EngineInputChannels; ++c)
        for (ULONG half = 0; half < 2; ++half)
            t.ChannelBuffer(AudioClient::ASIO, Direction::Input, c, half, framesPerPeriod, 1, true);
    auto* scratch = static_cast<PLONG>(t.Block(SIZE_T(kStereo) * framesPerPeriod * kSampleBytes));
    for (ULONG c = 0; c < EngineInputChannels; ++c)
        SetChannelTableEntry(engine, AudioClient::MME, Direction::Input, c, 0, scratch + c,
                             LONG(kStereo), nullptr);
    WdmAudioRingBuffer* capture =
        t.ClientRing(AudioClient::MME, Direction::Input, 0, 1, kClientRingElements, kStereo);

    // ASIO input 0 takes its routed playback plus device input 1; MME 1 plus device input 0.
    RouteInto(t, AudioClient::ASIO, 0, 1);
    RouteInto(t, AudioClient::MME, 1, 0);
    const ULONG routedSlots[] = {RoutingSlot(AudioClient::ASIO, 0),
                                 RoutingSlot(AudioClient::MME, 1)};
    for (ULONG slot : routedSlots) {
        FillSawtooth(engine->RoutingRings[slot]->Buffer, RoutingRingElements, 0x00B00007);
        engine->RoutingPeriods[slot] = 2;
    }

    ULONG64 capturePeriods = 0;
    SetPeriodCallbackSlot(t.device, CaptureDirection, kFiringInstance, kCapturePin, CountPeriod,
                          &capturePeriods);
    auto* periodEvent = static_cast<PKEVENT>(t.Block(sizeof(KEVENT)));
    KeInitializeEvent(periodEvent, SynchronizationEvent, FALSE);
    SetAsioPeriodEvent(t.device, periodEvent);

    PUCHAR packet = engine->UrbBuffers[Direction::Input][0];
    const ULONG packetBytes = packetFrames * kStereo * kInputBytesPerSample;
    for (ULONG i = 0; i < packetBytes; ++i) packet[i] = UCHAR(i * 7 + 1);
    struct IsoPacket {
        ULONG Offset;
        ULONG Length;
        LONG Status;
    } received{0, packetBytes, 0};

    LONG routedAtStart = 0;
    {
        DispatchLevel dispatch;
        PoolWatch watch;
        for (auto _ : state) {
            RingBufferAdvanceWrite(&engine->InputRing, carried);
            for (ULONG slot : routedSlots)
                RingBufferAdvanceWrite(engine->RoutingRings[slot], LONG(periods * framesPerPeriod));

            KeAcquireSpinLockAtDpcLevel(&engine->InputLock);
            CompactInputPackets(engine, packet, engine->InPacketsPerUrb, &received);
            ProcessInputPeriod(engine);
            KeReleaseSpinLockFromDpcLevel(&engine->InputLock);

            RingBufferAdvanceRead(capture, RingBufferUsed(capture));
            benchmark::ClobberMemory();
        }
        FinishFigure(state, watch, SIZE_T(periods) * framesPerPeriod * kOutputFrameBytes);
        for (ULONG slot : routedSlots) routedAtStart += RingBufferUsed(engine->RoutingRings[slot]);
    }
    SetPeriodCallbackSlot(t.device, CaptureDirection, kFiringInstance, kCapturePin, nullptr,
                          nullptr);
    SetAsioPeriodEvent(t.device, nullptr);

    // The figure counts only if every period was processed and both routes were taken.
    const bool ran = capturePeriods == ULONG64(state.iterations()) * periods &&
                     RingBufferUsed(&engine->InputRing) == 0 && routedAtStart == 0 &&
                     engine->StatusBlock->PeakInL != 0 && engine->StatusBlock->PeakInR != 0;
    if (!ran && !state.error_occurred())
        state.SkipWithError("the input path did not run as set up");
}

void InputMemcpy(benchmark::State& state, ULONG framesPerPeriod) {
    MemcpyBaseline(
        state, SIZE_T(PeriodsPerCompletion(framesPerPeriod)) * framesPerPeriod * kOutputFrameBytes,
        1);
}

using Measure = void (*)(benchmark::State&, ULONG);

void RegisterFigure(const std::string& figure, ULONG arg, Measure measure, Measure copy) {
    benchmark::RegisterBenchmark(Named(figure).c_str(), measure, arg);
    benchmark::RegisterBenchmark(Named(figure, kMemcpySuffix).c_str(), copy, arg);
}

}  // namespace

void RegisterHotPathFigures() {
    RegisterFigure("output/mix_convert/24bit", 3, OutputCompletion, OutputMemcpy);
    RegisterFigure("output/mix_convert/16bit", 2, OutputCompletion, OutputMemcpy);
    for (ULONG frames : kInputFramesPerPeriod)
        RegisterFigure("input/compact_process/" + std::to_string(frames) + "f", frames,
                       InputCompletion, InputMemcpy);
}

}  // namespace bench
