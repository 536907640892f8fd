#include "output_mixer.h"

#include "audio_device.h"
#include "sample_convert.h"

namespace {

constexpr ULONG SampleBytes = 4;
constexpr ULONG AsioElementsPerFrame = 2;
constexpr ULONG PlaybackClients[] = {AudioClient::MME, AudioClient::DOLBY, AudioClient::ASIO};
constexpr ULONG OutputDirection = Direction::Output;

const RoutingEntry& EntryOf(const UsbAudioEngine* engine, ULONG client, ULONG channel) {
    return engine->Settings.Params.Routing[client * 2 + channel];
}

// The slot an entry routes into, or EngineRoutingSlots when its words name none.
ULONG DestinationSlot(const RoutingEntry& entry) {
    const ULONG client = ULONG(ReadParamsWord(entry.DestClient));
    const ULONG channel = ULONG(ReadParamsWord(entry.DestChannel));
    if (client >= AudioClientCount || channel >= EngineOutputChannels) return EngineRoutingSlots;
    return RoutingSlot(client, channel);
}

ChannelSource Silence(const UsbAudioEngine* engine, ULONG frames) {
    return {{reinterpret_cast<const LONG*>(engine->SilenceBuffer), 1, LONG(frames)},
            {nullptr, 1, 0}};
}

const LONG* At(PVOID span, ULONG byteOffset) {
    return reinterpret_cast<const LONG*>(static_cast<PUCHAR>(span) + byteOffset);
}

ChannelSource FetchWdmSource(UsbAudioEngine* engine, ULONG channel, ULONG client, ULONG frames) {
    WdmAudioRingBuffer* ring =
        engine->ClientRings[ClientRingIndex(client, OutputDirection, channel)];
    if (!ring || ring->ElementsPerFrame < 1) return Silence(engine, frames);
    const LONG e = ring->ElementsPerFrame;
    const LONG wanted = e * LONG(frames);
    // Decided once per ring and period: a second channel of the ring fetched later must see
    // the same answer even if the producer has added data since, and the release must match.
    if (ring->ReadPending == RingNotFetched)
        ring->ReadPending = RingBufferUsed(ring) >= wanted ? RingPeriodHeld : RingPeriodShort;
    if (ring->ReadPending != RingPeriodHeld) return Silence(engine, frames);

    const LONG o = LONG(channel) % e;
    PVOID first;
    PVOID second;
    LONG firstCount;
    LONG secondCount;
    RingBufferReadSpansAt(ring, wanted, &first, &firstCount, &second, &secondCount,
                          LONG(SampleBytes) * o);
    ChannelSource source{{static_cast<const LONG*>(first), e, firstCount / e}, {nullptr, e, 0}};
    if (secondCount == 0) return source;
    const LONG q = firstCount % e;
    if (q == 0) {
        source.Run2 = {At(second, SampleBytes * ULONG(o)), e, secondCount / e};
    } else if (o < q) {
        // The split frame's sample of this channel still lies in the first span.
        source.Run1.Count += 1;
        source.Run2.Samples = At(second, SampleBytes * ULONG(o + e - q));
    } else {
        source.Run2.Samples = At(second, SampleBytes * ULONG(o - q));
    }
    if (q != 0) source.Run2.Count = LONG(frames) - source.Run1.Count;
    return source;
}

ChannelSource FetchAsioSource(UsbAudioEngine* engine, ULONG channel, ULONG frames) {
    WdmAudioRingBuffer* ring = &engine->AsioPlaybackRing;
    const LONG wanted = LONG(AsioElementsPerFrame * frames);
    if (engine->PrimingCount <= engine->PrimingTarget || RingBufferUsed(ring) < wanted)
        return Silence(engine, frames);
    const ULONG offset = SampleBytes * (channel % AsioElementsPerFrame);
    PVOID first;
    PVOID second;
    LONG firstCount;
    LONG secondCount;
    RingBufferReadSpansAt(ring, wanted, &first, &firstCount, &second, &secondCount, LONG(offset));
    ring->ReadPending = 1;
    const LONG stride = LONG(AsioElementsPerFrame);
    ChannelSource source{{static_cast<const LONG*>(first), stride, firstCount / stride},
                         {nullptr, stride, secondCount / stride}};
    if (secondCount) source.Run2.Samples = At(second, offset);
    return source;
}

// Walks the source's two runs and a destination's two parts of stride 1 together.
template <typename Op>
LONG MergeIntoSpans(const ChannelSource& source, PLONG span1, LONG count1, PLONG span2,
                    LONG count2, Op op) {
    const SampleRun* runs[] = {&source.Run1, &source.Run2};
    PLONG spans[] = {span1, span2};
    const LONG counts[] = {count1, count2};
    ULONG run = 0;
    const LONG* from = runs[0]->Samples;
    LONG fromLeft = runs[0]->Count;
    LONG merged = 0;
    for (ULONG s = 0; s < 2; ++s) {
        PLONG to = spans[s];
        for (LONG toLeft = counts[s]; toLeft > 0;) {
            while (fromLeft == 0) {
                if (++run == 2) return merged;
                from = runs[run]->Samples;
                fromLeft = runs[run]->Count;
            }
            const LONG chunk = toLeft < fromLeft ? toLeft : fromLeft;
            const LONG stride = runs[run]->Stride;
            for (LONG i = 0; i < chunk; ++i, ++to, from += stride) *to = op(*to, *from);
            toLeft -= chunk;
            fromLeft -= chunk;
            merged += chunk;
        }
    }
    return merged;
}

LONG Copy(LONG, LONG source) { return source; }

// Copies into or adds onto the output channel's consecutive samples from `first` on.
template <typename Op>
ULONG MixRun(ChannelBuffer output, ULONG first, const SampleRun& run, Op op) {
    PLONG to = output.Samples + first * ULONG(output.Stride);
    const LONG* from = run.Samples;
    for (LONG i = 0; i < run.Count; ++i, to += output.Stride, from += run.Stride)
        *to = op(*to, *from);
    return first + ULONG(run.Count);
}

bool StreamsExist(const UsbAudioEngine* engine) { return engine->OutStream || engine->InStream; }

VOID SetPeakByte(UsbAudioEngine* engine, ULONG channel, UCHAR value) {
    if (engine->StatusBlock) engine->StatusBlock->Peaks[OutputDirection * 2 + channel] = value;
}

VOID RouteChannel(UsbAudioEngine* engine, const RoutingEntry& entry, const ChannelSource& source,
                  ULONG frames) {
    const ULONG k = DestinationSlot(entry);
    if (k >= EngineRoutingSlots) return;
    engine->RouteUsers[k] += 1;
    WdmAudioRingBuffer* ring = engine->RoutingRings[k];
    if (!ring) return;
    PVOID span1;
    PVOID span2;
    LONG count1;
    LONG count2;
    if (RingBufferWriteSpans(ring, LONG(frames), &span1, &count1, &span2, &count2) < LONG(frames))
        return;  // no room for a whole period: nothing this period
    if (engine->RouteUsers[k] == 1)
        RouteCopyIntoRing(source, static_cast<PLONG>(span1), count1, static_cast<PLONG>(span2),
                          count2);
    else
        RouteAddIntoRing(source, static_cast<PLONG>(span1), count1, static_cast<PLONG>(span2),
                         count2);
    engine->RouteWritten[k] += 1;
}

VOID MixChannel(UsbAudioEngine* engine, ULONG client, ULONG channel, ULONG frames) {
    const RoutingEntry& entry = EntryOf(engine, client, channel);
    const bool enabled = ReadParamsWord(entry.Enable) != 0;
    engine->UsersPerChannel[channel] += 1;
    const ChannelSource source = FetchChannelSource(engine, channel, client, frames);
    const ChannelBuffer output = engine->MixChannels[channel];

    if (enabled && ReadParamsWord(EntryOf(engine, client, 0).Mute) != 0) {
        for (ULONG f = 0; f < frames; ++f) output.Samples[f * ULONG(output.Stride)] = 0;
        SetPeakByte(engine, channel, 0);
    } else {
        if (engine->UsersPerChannel[channel] >= 2)
            MixAddSpans(output, source.Run1, source.Run2);
        else
            MixCopySpans(output, source.Run1, source.Run2);
        if (!StreamsExist(engine))
            SetPeakByte(engine, channel, 0);
        else
            UpdatePeak(engine, output.Samples, output.Stride, ULONG(source.Run1.Count),
                       OutputDirection, channel);
    }
    if (enabled) RouteChannel(engine, entry, source, frames);
}

VOID PublishRoutingRings(UsbAudioEngine* engine, ULONG frames) {
    // Per slot rather than per naming entry: a slot that received samples is published once,
    // whatever the number of sources routed into it.
    for (ULONG k = 0; k < EngineRoutingSlots; ++k) {
        if (!engine->RouteWritten[k]) continue;
        engine->RouteWritten[k] = 0;
        WdmAudioRingBuffer* ring = engine->RoutingRings[k];
        if (!ring) continue;
        RingBufferAdvanceWrite(ring, LONG(frames));
        WriteRoutingPeriods(engine, k, ReadRoutingPeriods(engine, k) + 1);
    }
}

}  // namespace

ULONG OutputPeriodFrames(const UsbAudioEngine* engine, ULONG transferLength) {
    const ULONG frameBytes = 2 * engine->OutBytesPerSample;
    if (frameBytes == 0) return 0;
    return (transferLength + frameBytes - 1) / frameBytes;
}

VOID MixGate(UsbAudioEngine* engine, ULONG frames) {
    if (frames > MixBufferFrames) frames = MixBufferFrames;  // MixBuffer holds no more
    if (engine->MixGateOpen) MixPeriod(engine, frames);
    engine->MixGateOpen = 1;
}

LONG MixPeriod(UsbAudioEngine* engine, ULONG frames) {
    RtlZeroMemory(engine->UsersPerChannel, sizeof(engine->UsersPerChannel));
    RtlZeroMemory(engine->RouteUsers, sizeof(engine->RouteUsers));
    RtlZeroMemory(engine->RouteWritten, sizeof(engine->RouteWritten));
    const bool monitor = ReadParamsWord(engine->Settings.Params.MonitorForce) != 0;

    for (ULONG client : PlaybackClients) {
        const ULONG mask = ReadActiveMask(engine, client, OutputDirection);
        if (mask == 0) continue;  // also with MonitorForce
        // Served channels in order; the ring marks are cleared below for every ring visited.
        for (ULONG i = 0; i < EngineOutputChannels; ++i) {
            const bool served =
                (mask >> i & 1) || ReadParamsWord(EntryOf(engine, client, i).Enable) || monitor;
            if (served) MixChannel(engine, client, i, frames);
        }
        ReleaseClientSources(engine, client, frames);
    }
    PublishRoutingRings(engine, frames);
    return 0;
}

ChannelSource FetchChannelSource(UsbAudioEngine* engine, ULONG channel, ULONG client,
                                 ULONG frames) {
    if (client == AudioClient::ASIO) return FetchAsioSource(engine, channel, frames);
    return FetchWdmSource(engine, channel, client, frames);
}

VOID ReleaseClientSources(UsbAudioEngine* engine, ULONG client, ULONG frames) {
    const ULONG mask = ReadActiveMask(engine, client, OutputDirection);
    if (client == AudioClient::ASIO) {
        WdmAudioRingBuffer* ring = &engine->AsioPlaybackRing;
        if (ring->ReadPending) {
            const LONG used = RingBufferUsed(ring);
            const LONG period = LONG(AsioElementsPerFrame * frames);
            RingBufferAdvanceRead(ring, used < period ? used : period);
            ring->ReadPending = 0;
        }
        return;
    }
    for (ULONG i = 0; i < EngineOutputChannels; ++i) {
        WdmAudioRingBuffer* ring = engine->ClientRings[ClientRingIndex(client, OutputDirection, i)];
        if (!ring) continue;
        const LONG e = ring->ElementsPerFrame;
        // Released exactly as the first fetch granted it, never by looking at the ring again.
        const bool lastOfFrame = e >= 1 && LONG(i) % e == e - 1;
        if ((mask >> i & 1) && lastOfFrame && ring->ReadPending == RingPeriodHeld)
            RingBufferAdvanceRead(ring, e * LONG(frames));
        // Last channel of the client: the ring's mark must not outlive the period.
        const bool lastUse =
            i + 1 == EngineOutputChannels ||
            ring != engine->ClientRings[ClientRingIndex(client, OutputDirection, i + 1)];
        if (lastUse) ring->ReadPending = RingNotFetched;
    }
}

VOID MixAddSpans(ChannelBuffer output, const SampleRun& run1, const SampleRun& run2) {
    MixRun(output, MixRun(output, 0, run1, SaturatingAdd), run2, SaturatingAdd);
}

VOID MixCopySpans(ChannelBuffer output, const SampleRun& run1, const SampleRun& run2) {
    MixRun(output, MixRun(output, 0, run1, Copy), run2, Copy);
}

VOID RouteCopyIntoRing(const ChannelSource& source, PLONG span1, LONG count1, PLONG span2,
                       LONG count2) {
    MergeIntoSpans(source, span1, count1, span2, count2, Copy);
}

VOID RouteAddIntoRing(const ChannelSource& source, PLONG span1, LONG count1, PLONG span2,
                      LONG count2) {
    MergeIntoSpans(source, span1, count1, span2, count2, SaturatingAdd);
}

VOID FinishOutputPeriodLocked(UsbAudioEngine* engine) {
    // Inside the locked sequence: once the lock is released another completion may mix.
    RtlZeroMemory(EngineMixBuffer(engine), MixBufferBytes);
}

VOID FinishOutputPeriod(UsbAudioEngine* engine) {
    if (engine->Device) FireRenderCallbacks(engine->Device);
}

NTSTATUS AsioOutputReady(UsbAudioEngine* engine, ULONG Half, ULONG Valid) {
    if (Half > 1) return STATUS_SUCCESS;
    KIRQL oldIrql;
    KeAcquireSpinLock(&engine->OutputLock, &oldIrql);
    WdmAudioRingBuffer* ring = &engine->AsioPlaybackRing;
    const ULONG frames = engine->FramesInForce;
    const LONG n = LONG(AsioElementsPerFrame * frames);
    const ULONG mask = ReadActiveMask(engine, AudioClient::ASIO, OutputDirection);
    if (mask != 0) {
        if (engine->PrimingCount <= engine->PrimingTarget) engine->PrimingCount += 1;
        const bool monitor = ReadParamsWord(engine->Settings.Params.MonitorForce) != 0;
        bool copied = false;
        if (Valid && RingBufferFree(ring) >= n) {
            ring->WriterBusy = 1;
            PVOID span1;
            PVOID span2;
            LONG count1;
            LONG count2;
            RingBufferWriteSpans(ring, n, &span1, &count1, &span2, &count2);
            for (ULONG c = 0; c < EngineOutputChannels; ++c) {
                ChannelBuffer buffer{nullptr, 0};
                if ((mask >> c & 1) || monitor)
                    buffer = ChannelTableAccess(
                        engine, ChannelTableIndex(AudioClient::ASIO, OutputDirection, c, Half),
                        frames);
                // A channel not copied (not served, no buffer, or a buffer whose bound the
                // period would pass) is silent, not what an earlier lap left in the ring.
                const LONG* from = buffer.Samples;
                const LONG stride = buffer.Stride;
                PLONG spans[] = {static_cast<PLONG>(span1), static_cast<PLONG>(span2)};
                const LONG counts[] = {count1, count2};
                for (ULONG s = 0; s < 2; ++s) {
                    PLONG to = spans[s] ? spans[s] + c : nullptr;
                    for (LONG f = 0; f < counts[s] / LONG(AsioElementsPerFrame); ++f) {
                        to[f * LONG(AsioElementsPerFrame)] = from ? *from : 0;
                        if (from) from += stride;
                    }
                }
                copied = copied || buffer.Samples;
            }
        }
        if (copied) {
            const LONG free = RingBufferFree(ring);
            RingBufferAdvanceWrite(ring, n < free ? n : free);  // both channels at once
        }
    }
    ring->WriterBusy = 0;
    KeReleaseSpinLock(&engine->OutputLock, oldIrql);
    return STATUS_SUCCESS;
}
