// The output mixer and router: one output period per completed isochronous output request.
// Each playback client's channels are taken from their source (a WDM stream ring, the ASIO
// playback ring, or silence), copied or added with saturation into MixBuffer, routed into the
// routing rings the input path reads, metered, and converted to the device's width.
//
// One output completion, in this order:
//     KeAcquireSpinLockAtDpcLevel(&engine->OutputLock);
//     frames = OutputPeriodFrames(engine, transfer length of the completed request);
//     MixGate(engine, frames);
//     ConvertOutputToDevice(engine, request, frames);
//     FinishOutputPeriodLocked(engine);          // clears MixBuffer, still under the lock
//     rebuild and resubmit the request;
//     KeReleaseSpinLockFromDpcLevel(&engine->OutputLock);
//     FinishOutputPeriod(engine);                // render callbacks, outside the lock
#pragma once

#include <wdm.h>

#include "usb_audio_engine.h"

// Consecutive samples of one channel: Count samples, Stride samples apart.
struct SampleRun {
    const LONG* Samples;
    LONG Stride;
    LONG Count;
};

// A channel's samples for one period: run 1 then run 2 (run 2 empty unless the source's data
// is cut at the end of its ring's storage).
struct ChannelSource {
    SampleRun Run1;
    SampleRun Run2;
};

// The ReadPending mark a WDM ring carries from its first fetch of a period to its release.
constexpr UCHAR RingNotFetched = 0;
constexpr UCHAR RingPeriodHeld = 1;   // the first fetch found a whole period: release it
constexpr UCHAR RingPeriodShort = 2;  // the first fetch found less: silence, keep the index

// Frames of the period an output request carried: ceiling(length / (2 x OutBytesPerSample)).
ULONG OutputPeriodFrames(const UsbAudioEngine* engine, ULONG transferLength);

// Mixes the period unless the gate is closed (the first completion after a start or prepare
// sends the cleared buffer); opens the gate in every case. Under the output lock.
VOID MixGate(UsbAudioEngine* engine, ULONG frames);

// Mixes one output period of `frames` frames into MixBuffer. Under the output lock.
LONG MixPeriod(UsbAudioEngine* engine, ULONG frames);

// The period's samples of one channel of one playback client; moves no ring index.
ChannelSource FetchChannelSource(UsbAudioEngine* engine, ULONG channel, ULONG client,
                                 ULONG frames);

// Releases what the client's fetches of this period took and clears the marks its rings
// carry: a WDM ring by the period its first fetch granted, the ASIO ring when it was read.
VOID ReleaseClientSources(UsbAudioEngine* engine, ULONG client, ULONG frames);

// Saturating add of run 1 then run 2 into consecutive samples of the output channel.
VOID MixAddSpans(ChannelBuffer output, const SampleRun& run1, const SampleRun& run2);
// Copy of run 1 then run 2 into consecutive samples of the output channel.
VOID MixCopySpans(ChannelBuffer output, const SampleRun& run1, const SampleRun& run2);

// Copy or saturating add of the source's samples into a ring's two write spans (stride 1);
// either sequence may continue from its first part into its second.
VOID RouteCopyIntoRing(const ChannelSource& source, PLONG span1, LONG count1, PLONG span2,
                       LONG count2);
VOID RouteAddIntoRing(const ChannelSource& source, PLONG span1, LONG count1, PLONG span2,
                      LONG count2);

// Clears all of MixBuffer for the next period. Under the output lock, so that no other
// completion has mixed into it yet.
VOID FinishOutputPeriodLocked(UsbAudioEngine* engine);
// Runs the render period callbacks. After the output lock is released.
VOID FinishOutputPeriod(UsbAudioEngine* engine);

// Request 2/10: queues the finished ASIO output half `Half` into AsioPlaybackRing. Takes the
// output lock; PASSIVE_LEVEL. A `Half` other than 0 or 1 changes nothing.
NTSTATUS AsioOutputReady(UsbAudioEngine* engine, ULONG Half, ULONG Valid);
