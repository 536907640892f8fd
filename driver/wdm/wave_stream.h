// CMiniportWavePciStream, one open stream of the wave filter: the render stream of pin 0 or the
// capture stream of pin 2. It moves samples between the port's mappings (pieces of the client's
// buffers) and one WdmAudioRingBuffer shared with the USB driver, converting between the host's
// 16-, 24- or 32-bit samples and the ring's 32-bit left-justified ones. The USB driver clocks it:
// the period callback registered with bus code 0 makes the miniport notify the stream's service
// group, and the port calls Service.
#pragma once

#include <portcls.h>

#include <common/ring_buffer.h>

#include "unknown.h"

class CMiniportWavePci;
struct AudioBusContext;

// Ring geometry: 16384 samples of 32 bits each way.
constexpr ULONG StreamRingCapacity = 16384;
constexpr ULONG StreamRingElementBytes = 4;
// The capture scratch holds one period at the largest BufferFrames.
constexpr ULONG StreamScratchFramesMax = 4096;
// The largest host frame: two channels of 32-bit samples. A frame split between two mappings is
// carried in a field of this size.
constexpr ULONG StreamMaxFrameBytes = 8;
// Allocator framing answered to the port.
constexpr ULONG StreamFramingFlags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
constexpr ULONG StreamFramingFileAlignment = 3;  // long alignment
// A byte position's time unit: 100 ns.
constexpr LONGLONG StreamTimeUnitsPerSecond = 10000000;

class CMiniportWavePciStream : public IMiniportWavePciStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWavePciStream(PUNKNOWN outer) : CUnknown(outer) {}

    // From NewStream, PASSIVE_LEVEL: keeps the miniport and the port stream (a reference each),
    // takes the format (SetFormat) and makes the stream's service group, which *ServiceGroup
    // receives with a reference of the caller's. A failure status fails the creation; the caller
    // then releases the stream.
    NTSTATUS Init(CMiniportWavePci* Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Instance, ULONG Pin,
                  BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup);

    // IMiniportWavePciStream
    STDMETHODIMP SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP SetState(KSSTATE State) override;
    STDMETHODIMP GetPosition(PULONGLONG Position) override;
    STDMETHODIMP NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    STDMETHODIMP GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) override;
    STDMETHODIMP RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) override;
    STDMETHODIMP_(void) MappingAvailable() override;
    STDMETHODIMP_(void) Service() override;

    // Host bytes of one period: Channels x HostBytesPerSample x the USB driver's published
    // frames of the stream's direction (4 while they are not valid). Any IRQL.
    ULONG GetPeriodBytes() const;

    // Read by tests; written only by the stream.
    WdmAudioRingBuffer CaptureRing{};
    PUCHAR CaptureRingMemory = nullptr;
    ULONG BufferFrames = 0;
    CMiniportWavePci* Miniport = nullptr;
    PSERVICEGROUP ServiceGroup = nullptr;
    ULONG SampleRate = 0;
    PPORTWAVEPCISTREAM PortStream = nullptr;
    PKSDATAFORMAT DataFormat = nullptr;
    ULONG Running = 0;
    WdmAudioRingBuffer RenderRing{};
    PUCHAR RenderRingMemory = nullptr;
    PUCHAR CaptureScratch = nullptr;
    ULONG MappingTag = 0;
    PUCHAR MappingVirtual = nullptr;
    LONG MappingRemaining = 0;
    ULONG ScratchPeriodBytes = 0;
    ULONG ScratchBytes = 0;
    ULONG FramingBytes = 0;
    ULONG RingCapacity = 0;
    ULONG RingElementBytes = 0;
    ULONG HostBytesPerSample = 0;
    ULONG RingsRegistered = 0;
    ULONG Pin = 0;
    ULONG Capture = 0;
    ULONG Instance = 0;
    ULONG Channels = 0;
    ULONGLONG Position = 0;
    KSPIN_LOCK SpinLock = 0;
    ULONG NonPcm = 0;
    // A host frame that straddles two mappings: render collects its bytes until the frame is
    // whole and goes into the ring; capture keeps the converted frame's bytes that did not fit
    // into the mapping before. FrameCarryBytes is 0 when nothing is carried.
    UCHAR FrameCarry[StreamMaxFrameBytes] = {};
    ULONG FrameCarryBytes = 0;
    // 1 while a used-up mapping is being given back with SpinLock released: no path takes a new
    // mapping under the same tag before the old one is back.
    ULONG MappingReleasing = 0;

protected:
    ~CMiniportWavePciStream() override;

private:
    ULONG FrameBytes() const { return Channels * HostBytesPerSample; }
    const AudioBusContext* BusContext() const;

    NTSTATUS SetStateRender(KSSTATE State);
    NTSTATUS SetStateCapture(KSSTATE State);
    NTSTATUS RunRender();
    NTSTATUS RunCapture();
    // Stops the channels and takes scratch, ring and callback back from the USB driver, in that
    // order, when they are registered. The memory stays until FreeRingMemory.
    VOID UnregisterRings();
    VOID FreeRingMemory();
    VOID StartStreaming();
    VOID StopStreaming();
    VOID ResetStreaming();
    VOID SetRunning(ULONG running);

    // The following run with SpinLock held (acquired at *Irql); they release it only around
    // ReleaseMapping.
    NTSTATUS GetNextMapping(PKIRQL Irql);
    VOID ReleaseCurrentMapping(PKIRQL Irql);
    VOID ProcessRender(PKIRQL Irql);
    VOID ProcessCapture(PKIRQL Irql);
    VOID FillRenderRing(PKIRQL Irql);
    ULONG CopyToRenderRing(const UCHAR* Source, LONG Samples);
    ULONG CopyFromCaptureRing(PUCHAR Destination, LONG Frames);
};

// The stream's creator: the stream interface with one reference, or
// STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateMiniportWavePciStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// Sample conversion between host samples (2, 3 or 4 little-endian bytes) and 32-bit
// left-justified ring samples. The host side need not be aligned.
VOID ConvertToRingSamples(PLONG Destination, const UCHAR* Source, LONG Samples, ULONG HostBytesPerSample);
VOID ConvertFromRingSamples(PUCHAR Destination, const LONG* Source, LONG Samples, ULONG HostBytesPerSample);
