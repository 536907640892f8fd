#include "input_period.h"

#include <atomic>

#include "audio_device.h"
#include "sample_convert.h"
#include "settings_block.h"

namespace {

constexpr ULONG InputSamplesPerFrame = 2;  // interleaved stereo in InputRing
constexpr ULONG InputPeakFirst = 2;        // Peaks[2 x Direction + channel], input direction
constexpr ULONG HalfMask = 1;

// Consecutive samples at a stride; a period cut by the end of a ring's storage is two of them.
struct SampleRun {
    const LONG* Samples;
    LONG Stride;
    ULONG Count;
};

struct PeriodRuns {
    SampleRun Runs[2];
};

template <ULONG Bytes>
void ConvertWidth(PLONG destination, LONG stride, const UCHAR* source, ULONG step,
                  ULONG frames) {
    for (ULONG f = 0; f < frames; ++f, destination += stride, source += step) {
        // The whole word is stored: its lower bytes are 0 as the cleared ring holds them.
        *destination = SampleFromDeviceBytes(source, Bytes);
    }
}

// Writes the runs into consecutive samples of `destination`.
void CopyRuns(ChannelBuffer destination, const PeriodRuns& source) {
    PLONG out = destination.Samples;
    for (const SampleRun& run : source.Runs) {
        const LONG* in = run.Samples;
        for (ULONG i = 0; i < run.Count; ++i, in += run.Stride, out += destination.Stride)
            *out = *in;
    }
}

void AddRuns(ChannelBuffer destination, const PeriodRuns& source) {
    PLONG out = destination.Samples;
    for (const SampleRun& run : source.Runs) {
        const LONG* in = run.Samples;
        for (ULONG i = 0; i < run.Count; ++i, in += run.Stride, out += destination.Stride)
            *out = SaturatingAdd(*out, *in);
    }
}

UCHAR PeakOfRuns(const PeriodRuns& source) {
    UCHAR peak = 0;
    for (const SampleRun& run : source.Runs) {
        const UCHAR runPeak = run.Count ? PeakByte(run.Samples, run.Stride, run.Count) : 0;
        if (runPeak > peak) peak = runPeak;
    }
    return peak;
}

bool AnyStreamExists(const UsbAudioEngine* engine) {
    return std::atomic_ref<UsbStream*>(const_cast<UsbStream*&>(engine->InStream))
               .load(std::memory_order_relaxed) ||
           std::atomic_ref<UsbStream*>(const_cast<UsbStream*&>(engine->OutStream))
               .load(std::memory_order_relaxed);
}

WdmAudioRingBuffer* LoadRing(WdmAudioRingBuffer* const& slot) {
    return std::atomic_ref<WdmAudioRingBuffer*>(const_cast<WdmAudioRingBuffer*&>(slot))
        .load(std::memory_order_acquire);
}

// The period's samples of one input channel: `frames1` frames from `first`, then the rest from
// `second` where the period wraps the ring.
PeriodRuns InputChannelRuns(PVOID first, ULONG frames1, PVOID second, ULONG frames2,
                            ULONG channel) {
    PeriodRuns runs{};
    runs.Runs[0] = {static_cast<const LONG*>(first) + channel, LONG(InputSamplesPerFrame),
                    frames1};
    if (frames2)
        runs.Runs[1] = {static_cast<const LONG*>(second) + channel, LONG(InputSamplesPerFrame),
                        frames2};
    return runs;
}

// One capture channel: its device input, or the routed playback signal that its routing slot
// carries plus the linked device input.
void FillCaptureChannel(UsbAudioEngine* engine, ChannelBuffer destination,
                        const RoutingEntry& entry, ULONG slot, const PeriodRuns (&input)[2],
                        ULONG channel, ULONG frames) {
    if (ReadParamsWord(entry.InboundCount) == 0) {
        CopyRuns(destination, input[channel]);
        return;
    }
    // The stored block does not bound Link: anything but a device input channel means none.
    const LONG link = ReadParamsWord(entry.Link);
    const PeriodRuns* linked =
        link >= 0 && ULONG(link) < EngineInputChannels ? &input[link] : nullptr;

    WdmAudioRingBuffer* ring = LoadRing(engine->RoutingRings[slot]);
    const ULONG64 fed = ReadRoutingPeriods(engine, slot);
    // Two feeds need not make a period (an output period is 2 to 5 ms, a capture period up to
    // 1024 frames): the routed signal is taken only once the ring holds the whole period.
    if (!ring || fed < 2 || ULONG(RingBufferUsed(ring)) < frames) {
        if (linked) CopyRuns(destination, *linked);
        return;
    }
    PVOID first = nullptr;
    PVOID second = nullptr;
    LONG count1 = 0;
    LONG count2 = 0;
    const LONG granted = RingBufferReadSpans(ring, LONG(frames), &first, &count1, &second, &count2);
    PeriodRuns routed{};
    routed.Runs[0] = {static_cast<const LONG*>(first), 1, ULONG(count1)};
    routed.Runs[1] = {static_cast<const LONG*>(second), 1, ULONG(count2)};
    CopyRuns(destination, routed);
    RingBufferAdvanceRead(ring, granted);
    if (linked) AddRuns(destination, *linked);
}

// One period whose frames lie in InputRing at `first` and `second`: peaks, capture channels,
// capture ring, halves, callbacks and event; the period is released last.
void ProcessOnePeriod(UsbAudioEngine* engine, PVOID first, ULONG frames1, PVOID second,
                      ULONG frames2) {
    const ULONG frames = frames1 + frames2;
    const PeriodRuns input[EngineInputChannels] = {
        InputChannelRuns(first, frames1, second, frames2, 0),
        InputChannelRuns(first, frames1, second, frames2, 1)};
    const bool streaming = AnyStreamExists(engine);
    const ULONG asioMask = ReadActiveMask(engine, AudioClient::ASIO, Direction::Input);
    const ULONG wdmMask = ReadActiveMask(engine, AudioClient::MME, Direction::Input);
    const RoutingEntry* routing = engine->Settings.Params.Routing;
    const ULONG inputHalf = engine->InputHalf & HalfMask;

    for (ULONG ch = 0; ch < EngineInputChannels; ++ch) {
        // The peak covers both runs of a period cut by the ring's end.
        if (DriverStatusBlock* status = engine->StatusBlock)
            status->Peaks[InputPeakFirst + ch] = streaming ? PeakOfRuns(input[ch]) : 0;

        if (asioMask & (1u << ch)) {
            const ULONG slot = RoutingSlot(AudioClient::ASIO, ch);
            // An entry whose period would pass the end of its user block is left empty.
            const ChannelBuffer destination = ChannelTableAccess(
                engine, ChannelTableIndex(AudioClient::ASIO, Direction::Input, ch, inputHalf),
                frames);
            if (destination.Samples)
                FillCaptureChannel(engine, destination, routing[slot], slot, input, ch, frames);
        }
        if (wdmMask & (1u << ch)) {
            const ULONG slot = RoutingSlot(AudioClient::MME, ch);
            const ChannelBuffer destination = ChannelTableAccess(
                engine, ChannelTableIndex(AudioClient::MME, Direction::Input, ch, 0), frames);
            if (destination.Samples)
                FillCaptureChannel(engine, destination, routing[slot], slot, input, ch, frames);
        }
    }

    if (wdmMask & 1u) {
        WdmAudioRingBuffer* captureRing =
            LoadRing(engine->ClientRings[ClientRingIndex(AudioClient::MME, Direction::Input, 0)]);
        const ChannelBuffer scratch = ChannelTableAccess(
            engine, ChannelTableIndex(AudioClient::MME, Direction::Input, 0, 0), 0);
        if (captureRing && scratch.Samples)
            RingBufferWrite(captureRing, scratch.Samples,
                            captureRing->ElementsPerFrame * LONG(frames));
    }

    if (DriverStatusBlock* status = engine->StatusBlock)
        status->AsioHalf = LONG(engine->AsioHalfIndex);
    engine->InputHalf = inputHalf ^ HalfMask;
    FireCaptureCallbacks(engine->Device);
    engine->AsioHalfIndex = (engine->AsioHalfIndex & HalfMask) ^ HalfMask;
    SignalAsioPeriodEvent(engine->Device);
    RingBufferAdvanceRead(&engine->InputRing, LONG(InputFrameBytes * (frames1 + frames2)));
}

}  // namespace

VOID ConvertSpanToInt32(ChannelBuffer destination, DeviceSamples source, ULONG frames,
                        ULONG bytesPerSample) {
    PLONG out = destination.Samples;
    const LONG stride = destination.Stride;
    const ULONG step = source.Channels * bytesPerSample;
    // One loop per width keeps the per-sample work to the shifts of that width.
    switch (bytesPerSample) {
    case 1: ConvertWidth<1>(out, stride, source.Bytes, step, frames); break;
    case 2: ConvertWidth<2>(out, stride, source.Bytes, step, frames); break;
    case 3: ConvertWidth<3>(out, stride, source.Bytes, step, frames); break;
    case 4: ConvertWidth<4>(out, stride, source.Bytes, step, frames); break;
    default: break;  // no device width: nothing is converted
    }
}

VOID AppendInputFrames(UsbAudioEngine* engine, const UCHAR* joined, ULONG joinedBytes) {
    const ULONG b = engine->InBytesPerSample;
    if (b < DeviceMinBytesPerSample || b > DeviceMaxBytesPerSample) return;
    const ULONG frames = joinedBytes / (InputSamplesPerFrame * b);
    WdmAudioRingBuffer* ring = &engine->InputRing;
    ring->WriterBusy = 1;
    PVOID first = nullptr;
    PVOID second = nullptr;
    LONG bytes1 = 0;
    LONG bytes2 = 0;
    RingBufferWriteSpans(ring, LONG(InputFrameBytes * frames), &first, &bytes1, &second, &bytes2);
    const ULONG frames1 = ULONG(bytes1) / InputFrameBytes;
    const ULONG frames2 = ULONG(bytes2) / InputFrameBytes;
    for (ULONG c = 0; c < InputSamplesPerFrame; ++c) {
        const UCHAR* source = joined + c * b;
        ConvertSpanToInt32({static_cast<PLONG>(first) + c, LONG(InputSamplesPerFrame)},
                           {source, InputSamplesPerFrame}, frames1, b);
        if (frames2)
            ConvertSpanToInt32({static_cast<PLONG>(second) + c, LONG(InputSamplesPerFrame)},
                               {source + frames1 * InputSamplesPerFrame * b, InputSamplesPerFrame},
                               frames2, b);
    }
    RingBufferAdvanceWrite(ring, LONG(InputFrameBytes * (frames1 + frames2)));
    ring->WriterBusy = 0;
}

VOID ProcessInputPeriod(UsbAudioEngine* engine) {
    const ULONG periodBytes = InputPeriodBytes(engine);
    // A period that cannot be gathered would never end the loop, or never start it.
    if (periodBytes == 0 || periodBytes > InputRingBytes) return;
    WdmAudioRingBuffer* ring = &engine->InputRing;
    while (ULONG(RingBufferUsed(ring)) >= periodBytes) {
        PVOID first = nullptr;
        PVOID second = nullptr;
        LONG bytes1 = 0;
        LONG bytes2 = 0;
        RingBufferReadSpans(ring, LONG(periodBytes), &first, &bytes1, &second, &bytes2);
        // A period that wraps the ring is read from both spans, not past the first one's end;
        // the ring moves whole frames, so the cut falls between two of them.
        ProcessOnePeriod(engine, first, ULONG(bytes1) / InputFrameBytes, second,
                         ULONG(bytes2) / InputFrameBytes);
    }
}
