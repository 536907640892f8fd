// The USB driver's per-device streaming object: the USB configuration state, the two
// isochronous streams, the rings and buffers of the audio path and the live settings block.
// The completion routines of the isochronous requests run the whole audio path at
// DISPATCH_LEVEL on these fields; the control operations run at PASSIVE_LEVEL.
#pragma once

#include <atomic>
#include <cstddef>

#include <wdm.h>

#include <common/audio_client.h>
#include <common/driver_params.h>
#include <common/ring_buffer.h>
#include <common/status_block.h>

#include "settings_block.h"

struct AudioDevice;
struct UsbAudioEngine;
struct _URB;
struct _USB_DEVICE_DESCRIPTOR;
struct _USB_CONFIGURATION_DESCRIPTOR;
struct _USBD_INTERFACE_INFORMATION;
struct _USBD_PIPE_INFORMATION;

constexpr ULONG UsbAudioEngineTag = '6xvQ';  // shown as "Qvx6"

// Geometry of the engine's tables.
constexpr ULONG EngineDirections = 2;
constexpr ULONG EngineRequestsPerDirection = 5;
constexpr ULONG EngineMaxPipes = 30;
constexpr ULONG EngineRoutingSlots = 8;
constexpr ULONG EngineOutputChannels = 2;
constexpr ULONG EngineInputChannels = 2;
constexpr ULONG EngineClientRingCount = 16;
constexpr ULONG EngineActiveMaskCount = 8;
constexpr ULONG ChannelTableEntries = 32;

// Ring and buffer sizes.
constexpr ULONG MidiOutQueueBytes = 2048;
constexpr ULONG MidiInQueueBytes = 512;
constexpr ULONG AsioPlaybackRingElements = 32768;  // 32-bit samples, 2 per frame
constexpr ULONG AsioPlaybackRingBytes = AsioPlaybackRingElements * 4;
constexpr ULONG InputRingBytes = 16384;  // 1-byte elements, 8 per stereo frame
constexpr ULONG InputFrameBytes = 8;
constexpr ULONG RoutingRingElements = 4096;  // 32-bit samples, 1 per frame
constexpr ULONG RoutingRingCount = 4;        // destinations MME and ASIO, two channels each
constexpr ULONG RoutingBlockBytes = RoutingRingCount * RoutingRingElements * 4;
constexpr ULONG SilenceBufferBytes = 32768;
constexpr ULONG SilenceBufferSamples = SilenceBufferBytes / 4;

// The shared area of the device object: request buffers, the mix area, and the status block
// at its end (the only part ever mapped into a user process).
constexpr ULONG SharedAreaBytes = 0x1C040;
constexpr ULONG OutRequestBuffersOffset = 0x00000;
constexpr ULONG InRequestBuffersOffset = 0x0A000;
constexpr ULONG RequestBufferBytes = 8192;
constexpr ULONG MixBufferOffset = 0x14000;
constexpr ULONG MixBufferBytes = 8192;
constexpr ULONG MixBufferFrames = MixBufferBytes / 8;  // interleaved stereo 32-bit samples
constexpr ULONG MixAreaBytes = 16384;                  // MixBuffer and the reserved half after it
constexpr ULONG StatusBlockOffset = 0x1C000;

// Frames per buffer period accepted by the engine.
constexpr ULONG EngineMinBufferFrames = 32;
constexpr ULONG EngineMaxBufferFrames = 1024;

// ChannelTable index of one channel buffer.
constexpr ULONG ChannelTableIndex(ULONG client, ULONG direction, ULONG channel, ULONG half) {
    return client * 8 + direction * 4 + channel * 2 + half;
}
// ClientRings index of one WDM stream channel.
constexpr ULONG ClientRingIndex(ULONG client, ULONG direction, ULONG channel) {
    return client * 4 + direction * 2 + channel;
}
// ActiveMasks index; bit n of the mask is channel n.
constexpr ULONG ActiveMaskIndex(ULONG client, ULONG direction) { return client * 2 + direction; }
// Routing slot of a destination: the index into RoutingRings and RoutingPeriods.
constexpr ULONG RoutingSlot(ULONG destClient, ULONG destChannel) {
    return destClient * 2 + destChannel;
}

// One channel of a buffer: its first 32-bit sample and the distance between samples.
struct ChannelBuffer {
    PLONG Samples;
    LONG Stride;  // in samples
};

// A ChannelTable entry. Entries of the ASIO client point into a block that user mode also
// writes; End is the end of that block and no access may pass it. Entries stored through the
// bus come from the WDM driver, a kernel peer, and carry no bound (End null).
struct ChannelTableEntry {
    PLONG Samples;  // null: the channel has no buffer
    LONG Stride;    // in samples
    PUCHAR End;     // one past the last byte the entry may reach; null: unbounded
};

struct UsbStream;

// One isochronous request of a stream, allocated once and resubmitted from its completion.
struct UsbRequestContext {
    ULONG Index;                 // 0..4
    PIRP Irp;                    // stack size of LowerDevice + 1, reused for every resubmission
    struct _URB* Urb;            // the isochronous transfer block
    PUCHAR TransferBuffer;       // UrbBuffers[direction][Index]
    ULONG BufferBytes;           // the buffer's byte count
    ULONG Frames;                // output: frames of the request
    UsbStream* Stream;
    ULONG InFlight;              // submitted and not yet dropped: only then may it be cancelled
};

// One running stream per direction.
struct UsbStream {
    UsbAudioEngine* Engine;
    ULONG Direction;            // 0 output, 1 input
    volatile LONG Outstanding;  // requests in flight, interlocked
    KEVENT NoneOutstanding;     // notification event, set when Outstanding drops to 0
    PDEVICE_OBJECT Fdo;
    struct _USBD_PIPE_INFORMATION* Pipe;
    UsbRequestContext* Requests[EngineRequestsPerDirection];
    // Set by a stop under the path's lock; a completion that finds it set drops its request
    // instead of resubmitting it.
    ULONG Stopping;
};

// Allocated from nonpaged pool with UsbAudioEngineTag and zeroed before use.
struct UsbAudioEngine {
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT LowerDevice;  // every request of the engine goes there
    ULONG InFramesPerPacketMax;  // published for the WDM driver's capture notifications
    ULONG OutUrbFrames;          // published for the WDM driver's render notifications
    struct _USB_DEVICE_DESCRIPTOR* DeviceDescriptor;
    struct _USB_CONFIGURATION_DESCRIPTOR* ConfigDescriptor;
    // Per-period counts of the mixer.
    LONG RouteUsers[EngineRoutingSlots];
    LONG UsersPerChannel[EngineOutputChannels];
    LONG RouteWritten[EngineRoutingSlots];
    PVOID ConfigurationHandle;  // of the selected configuration; null when unconfigured
    struct _USBD_INTERFACE_INFORMATION* Interfaces;  // pool copy of every interface's information
    struct _USBD_PIPE_INFORMATION* Pipes[EngineMaxPipes];
    ULONG PipeCount;
    UsbStream* OutStream;  // null when stopped
    UsbStream* InStream;
    AudioDevice* Device;  // owner: the period callbacks and the ASIO period event
    PUCHAR UrbBuffers[EngineDirections][EngineRequestsPerDirection];  // inside the shared area
    ChannelTableEntry ChannelTable[ChannelTableEntries];
    WdmAudioRingBuffer* ClientRings[EngineClientRingCount];
    WdmAudioRingBuffer MidiOutQueue;
    UCHAR MidiOutStorage[MidiOutQueueBytes];
    WdmAudioRingBuffer MidiInQueue;
    UCHAR MidiInStorage[MidiInQueueBytes];
    LONG MidiInOpenCount;
    LONG MidiOutOpenCount;
    WdmAudioRingBuffer AsioPlaybackRing;
    alignas(8) UCHAR AsioPlaybackStorage[AsioPlaybackRingBytes];
    WdmAudioRingBuffer InputRing;
    alignas(8) UCHAR InputStorage[InputRingBytes];
    WdmAudioRingBuffer* RoutingRings[EngineRoutingSlots];  // slots 0, 1, 4, 5 only
    PUCHAR RoutingBlock;                                   // storage of the routing rings
    ULONG RoutingBlockSize;                                // RoutingBlockBytes
    WdmAudioRingBuffer RoutingRingRecords[RoutingRingCount];  // what RoutingRings point at
    ChannelBuffer MixChannels[EngineOutputChannels];          // MixBuffer's channels, stride 2
    PUCHAR SilenceBuffer;                                     // SilenceBufferBytes of zeros
    ULONG InputHalf;  // ASIO input half of the next input period
    ULONG PrimingCount;
    ULONG PrimingTarget;
    alignas(8) ULONG64 RoutingPeriods[EngineRoutingSlots];  // periods published per slot
    ULONG ActiveMasks[EngineActiveMaskCount];    // started channels
    // Params (the live block), PendingParams, VersionBytes and the save thread's state.
    ParamsFields Settings;
    // What the engine runs with; the status block only receives copies of these.
    ULONG RateInForce;
    ULONG FramesInForce;
    ULONG CountInForce;
    PUCHAR SharedArea;
    DriverStatusBlock* StatusBlock;
    ULONG OutChannels;  // 2
    ULONG InChannels;   // 2
    ULONG InBytesPerSample;   // device widths, alternate setting + 1
    ULONG OutBytesPerSample;
    UCHAR InAltSetting;
    UCHAR OutAltSetting;
    ULONG RateNonPcmFlag;  // the format flag stored with the rate in force
    ULONG OutPacketBytes;
    ULONG InPacketBytes;
    ULONG InUrbBytes;
    ULONG OutUrbBytes;
    ULONG OutPacketsPerUrb;
    ULONG InPacketsPerUrb;
    ULONG ExtraFrameCounter;  // 44100 Hz phase in milliseconds
    ULONG AsioHalfIndex;      // copied into AsioHalf each input period
    ULONG MixGateOpen;
    KSPIN_LOCK OutputLock;
    KSPIN_LOCK InputLock;
    ULONG Streaming;   // 1 once the streams were started, 0 after an idle stop
    ULONG NonPcmFlag;  // the format flag of the last BusSetFormat

    // Serialises the PASSIVE_LEVEL reconfigurations; taken once, at their outer entry.
    KMUTEX ReconfigMutex;
    volatile LONG StopInProgress;  // a stop runs: a second one returns STATUS_PENDING at once
    // Streams whose stop ended its bounded wait with requests still in flight; they own
    // transfer buffers in the shared area until those requests come back.
    UsbStream* ParkedStreams[EngineDirections];
    ULONG ParamsBuilt;        // the live block was built: the teardown stores it
    ULONG InFramesValid;      // InFramesPerPacketMax computed at least once
    ULONG OutUrbFramesValid;  // an output request was built since the last start
    PDEVICE_OBJECT Pdo;       // the USB device's PDO, whose driver key holds the settings
    // The settings block's view of this engine (constructed in place by EngineConstruct).
    alignas(void*) UCHAR ParamsAdapter[2 * sizeof(void*)];
};

// The mix buffer: interleaved stereo, channel c of frame f is sample 2f + c.
inline PLONG EngineMixBuffer(UsbAudioEngine* engine) {
    return reinterpret_cast<PLONG>(engine->SharedArea + MixBufferOffset);
}

// Bytes of one input period in InputRing.
inline ULONG InputPeriodBytes(const UsbAudioEngine* engine) {
    return InputFrameBytes * engine->FramesInForce;
}

// ActiveMasks are changed with plain read-modify-writes at PASSIVE_LEVEL while the
// completions read them: every read is one whole 32-bit word.
inline ULONG ReadActiveMask(const UsbAudioEngine* engine, ULONG client, ULONG direction) {
    return std::atomic_ref<ULONG>(
               const_cast<ULONG&>(engine->ActiveMasks[ActiveMaskIndex(client, direction)]))
        .load(std::memory_order_relaxed);
}

// Stores a channel buffer. `end` bounds an entry whose block user mode shares (the ASIO
// client's); null leaves the entry unbounded (the WDM driver's). The entry is emptied first and
// its pointer written last, so a completion reading it sees an empty entry or a whole one.
inline VOID SetChannelTableEntry(UsbAudioEngine* engine, ULONG client, ULONG direction,
                                 ULONG channel, ULONG half, PVOID samples, LONG stride,
                                 PUCHAR end) {
    ChannelTableEntry& entry =
        engine->ChannelTable[ChannelTableIndex(client, direction, channel, half)];
    std::atomic_ref<PLONG>(entry.Samples).store(nullptr, std::memory_order_seq_cst);
    std::atomic_ref<LONG>(entry.Stride).store(stride, std::memory_order_seq_cst);
    std::atomic_ref<PUCHAR>(entry.End).store(end, std::memory_order_seq_cst);
    std::atomic_ref<PLONG>(entry.Samples).store(static_cast<PLONG>(samples),
                                                std::memory_order_seq_cst);
}

// The entry's channel when `count` samples at its stride stay inside its bound; else an empty
// channel (Samples null), so the caller treats the entry as having no buffer this period.
inline ChannelBuffer ChannelTableAccess(const UsbAudioEngine* engine, ULONG index, ULONG count) {
    auto& entry = const_cast<ChannelTableEntry&>(engine->ChannelTable[index]);
    PLONG samples = std::atomic_ref<PLONG>(entry.Samples).load(std::memory_order_seq_cst);
    const LONG stride = std::atomic_ref<LONG>(entry.Stride).load(std::memory_order_seq_cst);
    PUCHAR endByte = std::atomic_ref<PUCHAR>(entry.End).load(std::memory_order_seq_cst);
    const ChannelBuffer none{nullptr, 0};
    // An entry changed while it was read is taken as empty for this period.
    const PLONG again = std::atomic_ref<PLONG>(entry.Samples).load(std::memory_order_seq_cst);
    if (!samples || again != samples) return none;
    const ChannelBuffer channel{samples, stride};
    if (!endByte || count == 0) return channel;
    if (stride < 0) return none;  // a bound says nothing about what lies below the start
    const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(samples);
    const ULONG_PTR end = reinterpret_cast<ULONG_PTR>(endByte);
    if (first >= end) return none;
    const ULONG64 reach = (ULONG64(count) - 1) * ULONG64(ULONG(stride)) * 4 + 4;
    return reach <= ULONG64(end - first) ? channel : none;
}

// RoutingPeriods are counted by the output path and read by the input path, each under its
// own lock: whole 64-bit accesses, also in a 32-bit build.
inline ULONG64 ReadRoutingPeriods(const UsbAudioEngine* engine, ULONG slot) {
    return std::atomic_ref<ULONG64>(const_cast<ULONG64&>(engine->RoutingPeriods[slot]))
        .load(std::memory_order_acquire);
}
inline VOID WriteRoutingPeriods(UsbAudioEngine* engine, ULONG slot, ULONG64 value) {
    std::atomic_ref<ULONG64>(engine->RoutingPeriods[slot]).store(value, std::memory_order_release);
}
