#include "wave_stream.h"

#include <algorithm>
#include <cstring>

#include <common/audio_client.h>
#include <common/bus_context.h>

#include "formats.h"
#include "wave_miniport.h"

namespace {

constexpr ULONG BitsPerByte = 8;
constexpr ULONG LargestBufferFrames = 1024;  // the USB driver's limit: the scratch covers it
constexpr USHORT SubFormatTagAc3 = 0x92;
constexpr USHORT SubFormatTagWma = 0x164;

// Before a capture stream changes the device's rate: ASIO either way and the WDM render paths
// must be idle.
struct BusyQuery {
    LONG Client;
    LONG Direction;
};
constexpr BusyQuery CaptureRateQueries[] = {
    {AudioClient::ASIO, Direction::Output},
    {AudioClient::ASIO, Direction::Input},
    {AudioClient::MME, Direction::Output},
    {AudioClient::DOLBY, Direction::Output},
};
constexpr LONG AnyClient = -1;
constexpr LONG AnyDirection = -1;

PUCHAR AllocateCleared(ULONG bytes) {
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kObjectPoolTag));
    if (block) RtlZeroMemory(block, bytes);
    return block;
}

void FreeBlock(PUCHAR* block) {
    if (*block) ExFreePoolWithTag(*block, kObjectPoolTag);
    *block = nullptr;
}

// The tag is the low word of the subformat's first field.
USHORT SubFormatTag(PKSDATAFORMAT format) { return USHORT(format->SubFormat.Data1 & 0xFFFF); }

}  // namespace

VOID ConvertToRingSamples(PLONG Destination, const UCHAR* Source, LONG Samples, ULONG HostBytesPerSample) {
    for (LONG i = 0; i < Samples; ++i, Source += HostBytesPerSample) {
        ULONG sample = 0;
        switch (HostBytesPerSample) {
        case 2: sample = (ULONG(Source[0]) | ULONG(Source[1]) << 8) << 16; break;
        case 3: sample = ULONG(Source[0]) << 8 | ULONG(Source[1]) << 16 | ULONG(Source[2]) << 24; break;
        default: std::memcpy(&sample, Source, sizeof(sample)); break;
        }
        Destination[i] = LONG(sample);
    }
}

VOID ConvertFromRingSamples(PUCHAR Destination, const LONG* Source, LONG Samples, ULONG HostBytesPerSample) {
    for (LONG i = 0; i < Samples; ++i, Destination += HostBytesPerSample) {
        const ULONG sample = ULONG(Source[i]);
        switch (HostBytesPerSample) {
        case 2:
            Destination[0] = UCHAR(sample >> 16);
            Destination[1] = UCHAR(sample >> 24);
            break;
        case 3:
            Destination[0] = UCHAR(sample >> 8);
            Destination[1] = UCHAR(sample >> 16);
            Destination[2] = UCHAR(sample >> 24);
            break;
        default: std::memcpy(Destination, &sample, sizeof(sample)); break;
        }
    }
}

NTSTATUS CreateMiniportWavePciStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    *Stream = nullptr;
    auto* stream = new (PoolType, kObjectPoolTag) CMiniportWavePciStream(OuterUnknown);
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    return stream->NonDelegatingQueryInterface(IID_IMiniportWavePciStream, reinterpret_cast<PVOID*>(Stream));
}

STDMETHODIMP CMiniportWavePciStream::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (id != IID_IUnknown && id != IID_IMiniportWavePciStream) {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    *out = static_cast<IMiniportWavePciStream*>(this);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWavePciStream::Init(CMiniportWavePci* miniport, PPORTWAVEPCISTREAM portStream, ULONG instance,
                                      ULONG pin, BOOLEAN capture, PKSDATAFORMAT format, PSERVICEGROUP* group) {
    *group = nullptr;
    static_cast<IMiniportWavePci*>(miniport)->AddRef();
    Miniport = miniport;
    portStream->AddRef();
    PortStream = portStream;
    Pin = pin;
    Capture = capture ? 1 : 0;
    Instance = instance;
    KeInitializeSpinLock(&SpinLock);

    PWAVEFORMATEX wave = GetWaveFormatEx(format);
    if (!wave) return STATUS_INVALID_PARAMETER;
    DataFormat = format;
    Channels = wave->nChannels;
    SampleRate = wave->nSamplesPerSec;
    HostBytesPerSample = wave->wBitsPerSample / BitsPerByte;
    BufferFrames = BusGetBufferFrames(Miniport->Bus);
    RingCapacity = StreamRingCapacity;
    RingElementBytes = StreamRingElementBytes;
    ScratchPeriodBytes = Channels * RingElementBytes * BufferFrames;
    ScratchBytes = Channels * RingElementBytes * LargestBufferFrames;
    FramingBytes = BufferFrames * Channels * HostBytesPerSample;

    NTSTATUS status = SetFormat(format);
    if (!NT_SUCCESS(status)) return status;
    status = PcNewServiceGroup(&ServiceGroup, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ServiceGroup->AddRef();
    *group = ServiceGroup;

    MappingRemaining = 0;
    Position = 0;
    RingsRegistered = 0;
    ResetStreaming();
    return STATUS_SUCCESS;
}

CMiniportWavePciStream::~CMiniportWavePciStream() {
    if (Miniport) {
        UnregisterRings();  // stops the channels first
        // The period notification reads the slot without a lock: empty it before the group goes.
        PSERVICEGROUP volatile& slot = Miniport->Streams.ServiceGroups[Capture][Pin];
        if (slot == ServiceGroup) slot = nullptr;
        Miniport->PinBusy[Capture][Pin] = 0;
    }
    if (PSERVICEGROUP group = ServiceGroup) {
        ServiceGroup = nullptr;
        group->Release();
    }
    FreeRingMemory();
    if (PPORTWAVEPCISTREAM port = PortStream) {
        PortStream = nullptr;
        port->Release();
    }
    if (CMiniportWavePci* miniport = Miniport) {
        Miniport = nullptr;
        static_cast<IMiniportWavePci*>(miniport)->Release();
    }
}

const AudioBusContext* CMiniportWavePciStream::BusContext() const {
    return Miniport ? static_cast<const AudioBusContext*>(Miniport->Bus.DispatchContext) : nullptr;
}

ULONG CMiniportWavePciStream::GetPeriodBytes() const {
    const ULONG direction = Capture ? BusCaptureDirection : BusRenderDirection;
    return Channels * HostBytesPerSample * BusNotificationFrames(BusContext(), direction);
}

// ---- Format ----

STDMETHODIMP CMiniportWavePciStream::SetFormat(PKSDATAFORMAT Format) {
    if (Running) return STATUS_INVALID_DEVICE_STATE;
    const BusClient& bus = Miniport->Bus;
    PWAVEFORMATEX wave = GetWaveFormatEx(Format);
    // Another rate changes the device's rate for every client: only while nobody else streams.
    if (wave && BusQuerySampleRate(bus, wave->nSamplesPerSec) != wave->nSamplesPerSec) {
        if (Capture) {
            for (const BusyQuery& query : CaptureRateQueries)
                if (BusQueryBusy(bus, query.Client, query.Direction)) return STATUS_UNSUCCESSFUL;
        } else if (BusQueryBusy(bus, AnyClient, AnyDirection)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (!wave || !NT_SUCCESS(ValidateFormat(Format))) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "[SetFormat] ValidateFormat Fail *************\n");
        return STATUS_INVALID_DEVICE_STATE;
    }
    const USHORT tag = SubFormatTag(Format);
    const ULONG frameBytesBefore = FrameBytes();
    NonPcm = tag == SubFormatTagAc3 || tag == SubFormatTagWma;
    DataFormat = Format;
    SampleRate = wave->nSamplesPerSec;
    Channels = wave->nChannels;
    HostBytesPerSample = wave->wBitsPerSample / BitsPerByte;
    FramingBytes = BufferFrames * Channels * HostBytesPerSample;
    if (FrameBytes() != frameBytesBefore) {
        KIRQL irql;
        KeAcquireSpinLock(&SpinLock, &irql);
        FrameCarryBytes = 0;  // a carried frame of the old format means nothing in the new one
        KeReleaseSpinLock(&SpinLock, irql);
    }
    return BusSetFormat(bus, Instance, wave->nSamplesPerSec, wave->nChannels, wave->wBitsPerSample, NonPcm);
}

// ---- States ----

STDMETHODIMP CMiniportWavePciStream::SetState(KSSTATE State) {
    return Capture ? SetStateCapture(State) : SetStateRender(State);
}

NTSTATUS CMiniportWavePciStream::SetStateRender(KSSTATE State) {
    switch (State) {
    case KSSTATE_STOP:
        UnregisterRings();
        FreeRingMemory();
        ResetStreaming();  // the port revokes what is outstanding at stop; Position 0
        return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
        StopStreaming();  // Position stays
        return STATUS_SUCCESS;
    case KSSTATE_RUN: return RunRender();
    default: return STATUS_SUCCESS;
    }
}

NTSTATUS CMiniportWavePciStream::SetStateCapture(KSSTATE State) {
    switch (State) {
    case KSSTATE_STOP:
        UnregisterRings();
        FreeRingMemory();
        ResetStreaming();
        return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE: {
        StopStreaming();
        KIRQL irql;
        KeAcquireSpinLock(&SpinLock, &irql);
        Position = 0;  // a capture stream restarts its position at every pause
        KeReleaseSpinLock(&SpinLock, irql);
        return STATUS_SUCCESS;
    }
    case KSSTATE_RUN: return RunCapture();
    default: return STATUS_SUCCESS;
    }
}

NTSTATUS CMiniportWavePciStream::RunRender() {
    if (Running) return STATUS_SUCCESS;
    // A RUN after a PAUSE: the USB driver must never hold a ring whose memory is replaced.
    UnregisterRings();
    FreeRingMemory();
    PUCHAR memory = AllocateCleared(RingCapacity * RingElementBytes);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    RenderRingMemory = memory;
    RingBufferInit(&RenderRing, LONG(RingElementBytes), LONG(RingCapacity), memory, LONG(Channels),
                   LONG(HostBytesPerSample));
    RingBufferZero(&RenderRing);
    const BusClient& bus = Miniport->Bus;
    BusSetPeriodCallback(bus, Capture, Pin, TRUE, &Miniport->Streams);
    BusRegisterRing(bus, Capture, Instance, Pin, Channels, &RenderRing, Channels);
    RingBufferReset(&RenderRing);
    RingsRegistered = 1;

    // The ring is primed before the device stream starts.
    KIRQL irql;
    KeAcquireSpinLock(&SpinLock, &irql);
    FillRenderRing(&irql);
    KeReleaseSpinLock(&SpinLock, irql);
    StartStreaming();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWavePciStream::RunCapture() {
    if (Running) return STATUS_SUCCESS;
    UnregisterRings();
    FreeRingMemory();
    PUCHAR memory = AllocateCleared(RingCapacity * RingElementBytes);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    CaptureRingMemory = memory;
    RingBufferInit(&CaptureRing, LONG(RingElementBytes), LONG(RingCapacity), memory, LONG(Channels),
                   LONG(HostBytesPerSample));
    CaptureScratch = AllocateCleared(ScratchBytes);
    if (!CaptureScratch) return STATUS_INSUFFICIENT_RESOURCES;  // the ring goes at the next RUN or STOP
    const BusClient& bus = Miniport->Bus;
    BusSetPeriodCallback(bus, Capture, Pin, TRUE, &Miniport->Streams);
    BusSetChannelBuffer(bus, Capture, Instance, Pin, Channels, CaptureScratch, ScratchPeriodBytes, Channels);
    BusRegisterRing(bus, Capture, Instance, Pin, Channels, &CaptureRing, Channels);
    RingBufferReset(&CaptureRing);
    RingBufferZero(&CaptureRing);
    RingsRegistered = 1;
    StartStreaming();
    return STATUS_SUCCESS;
}

VOID CMiniportWavePciStream::UnregisterRings() {
    // No channel of the stream may run on what is taken back.
    if (Running) {
        SetRunning(0);
        BusStopStream(Miniport->Bus, Capture, Instance, Pin, Channels);
    }
    if (!RingsRegistered) return;
    const BusClient& bus = Miniport->Bus;
    if (Capture) BusSetChannelBuffer(bus, Capture, Instance, Pin, Channels, nullptr, 0, Channels);
    BusRegisterRing(bus, Capture, Instance, Pin, Channels, nullptr, 0);
    BusSetPeriodCallback(bus, Capture, Pin, FALSE, nullptr);
    RingsRegistered = 0;
}

VOID CMiniportWavePciStream::FreeRingMemory() {
    FreeBlock(&RenderRingMemory);
    FreeBlock(&CaptureRingMemory);
    FreeBlock(&CaptureScratch);
    RtlZeroMemory(&RenderRing, sizeof(RenderRing));
    RtlZeroMemory(&CaptureRing, sizeof(CaptureRing));
}

VOID CMiniportWavePciStream::SetRunning(ULONG running) {
    KIRQL irql;
    KeAcquireSpinLock(&SpinLock, &irql);
    Running = running;
    KeReleaseSpinLock(&SpinLock, irql);
}

VOID CMiniportWavePciStream::StartStreaming() {
    // A capture mapping held from before the pause is filled on: the port completes buffers in
    // order and waits for it.
    BusStartStream(Miniport->Bus, Capture, Instance, Pin, Channels);
    SetRunning(1);
    Miniport->Streams.ServiceGroups[Capture][Pin] = ServiceGroup;
}

VOID CMiniportWavePciStream::StopStreaming() {
    if (!Running) return;
    SetRunning(0);
    BusStopStream(Miniport->Bus, Capture, Instance, Pin, Channels);
    BusSetPeriodCallback(Miniport->Bus, Capture, Pin, FALSE, nullptr);
}

VOID CMiniportWavePciStream::ResetStreaming() {
    if (Running) BusStopStream(Miniport->Bus, Capture, Instance, Pin, Channels);
    KIRQL irql;
    KeAcquireSpinLock(&SpinLock, &irql);
    // The current mapping is dropped, not released: the port has taken it back.
    MappingVirtual = nullptr;
    MappingRemaining = 0;
    FrameCarryBytes = 0;
    Running = 0;
    Position = 0;
    KeReleaseSpinLock(&SpinLock, irql);
}

STDMETHODIMP CMiniportWavePciStream::RevokeMappings(PVOID, PVOID, PULONG MappingsRevoked) {
    const ULONG wasRunning = Running;
    StopStreaming();
    ResetStreaming();
    if (wasRunning) {
        BusSetPeriodCallback(Miniport->Bus, Capture, Pin, TRUE, &Miniport->Streams);
        StartStreaming();
    }
    if (MappingsRevoked) *MappingsRevoked = 1;  // the stream holds at most one mapping
    return STATUS_SUCCESS;
}

// ---- Mappings ----

NTSTATUS CMiniportWavePciStream::GetNextMapping(PKIRQL Irql) {
    if (MappingRemaining > 0) return STATUS_SUCCESS;
    // A used-up mapping on its way back still carries the tag.
    if (MappingReleasing) return STATUS_UNSUCCESSFUL;
    PHYSICAL_ADDRESS physical{};
    PVOID virtualAddress = nullptr;
    ULONG bytes = 0, flags = 0;
    NTSTATUS status = PortStream->GetMapping(&MappingTag, &physical, &virtualAddress, &bytes, &flags);
    if (!NT_SUCCESS(status)) return status;
    MappingVirtual = static_cast<PUCHAR>(virtualAddress);
    MappingRemaining = LONG(bytes);
    if (MappingRemaining > 0) return STATUS_SUCCESS;
    ReleaseCurrentMapping(Irql);  // nothing to move: give it back at once
    return STATUS_UNSUCCESSFUL;
}

VOID CMiniportWavePciStream::ReleaseCurrentMapping(PKIRQL Irql) {
    MappingVirtual = nullptr;
    MappingRemaining = 0;
    MappingReleasing = 1;
    KeReleaseSpinLock(&SpinLock, *Irql);
    PortStream->ReleaseMapping(&MappingTag);
    KeAcquireSpinLock(&SpinLock, Irql);
    MappingReleasing = 0;
}

STDMETHODIMP_(void) CMiniportWavePciStream::MappingAvailable() {
    KIRQL irql;
    KeAcquireSpinLock(&SpinLock, &irql);
    if (Running && NT_SUCCESS(GetNextMapping(&irql))) {
        if (Capture) ProcessCapture(&irql);
        else ProcessRender(&irql);
    }
    KeReleaseSpinLock(&SpinLock, irql);
}

STDMETHODIMP_(void) CMiniportWavePciStream::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&SpinLock, &irql);
    if (Running) {
        if (Capture) {
            if (NT_SUCCESS(GetNextMapping(&irql))) ProcessCapture(&irql);
        } else {
            Position += GetPeriodBytes();  // one output request's worth consumed by the device
            FillRenderRing(&irql);
        }
    }
    KeReleaseSpinLock(&SpinLock, irql);
}

VOID CMiniportWavePciStream::FillRenderRing(PKIRQL Irql) {
    // The threshold compares samples held with a byte count: four periods of 16-bit samples,
    // eight of 32-bit ones. Mappings are taken one after another until the ring reaches it.
    const LONG threshold = LONG(2 * GetPeriodBytes());
    while (RingBufferUsed(&RenderRing) < threshold) {
        if (!NT_SUCCESS(GetNextMapping(Irql))) return;
        ProcessRender(Irql);
        if (MappingRemaining > 0) return;  // the ring is full
    }
}

ULONG CMiniportWavePciStream::CopyToRenderRing(const UCHAR* Source, LONG Samples) {
    PVOID first = nullptr, second = nullptr;
    LONG firstCount = 0, secondCount = 0;
    RenderRing.WriterBusy = 1;
    const LONG granted = RingBufferWriteSpans(&RenderRing, Samples, &first, &firstCount, &second, &secondCount);
    ConvertToRingSamples(static_cast<PLONG>(first), Source, firstCount, HostBytesPerSample);
    if (secondCount)
        ConvertToRingSamples(static_cast<PLONG>(second), Source + firstCount * HostBytesPerSample, secondCount,
                             HostBytesPerSample);
    RenderRing.WriterBusy = 0;
    RingBufferAdvanceWrite(&RenderRing, granted);
    return ULONG(granted) * HostBytesPerSample;
}

ULONG CMiniportWavePciStream::CopyFromCaptureRing(PUCHAR Destination, LONG Frames) {
    PVOID first = nullptr, second = nullptr;
    LONG firstCount = 0, secondCount = 0;
    const LONG granted =
        RingBufferReadSpans(&CaptureRing, Frames * LONG(Channels), &first, &firstCount, &second, &secondCount);
    ConvertFromRingSamples(Destination, static_cast<const LONG*>(first), firstCount, HostBytesPerSample);
    if (secondCount)
        ConvertFromRingSamples(Destination + firstCount * HostBytesPerSample, static_cast<const LONG*>(second),
                               secondCount, HostBytesPerSample);
    RingBufferAdvanceRead(&CaptureRing, granted);
    return ULONG(granted) * HostBytesPerSample;
}

// Whole frames go straight from the mapping into the ring. A frame that the mapping ends in the
// middle of is collected in FrameCarry and finished from the next mapping, so that a packed
// 24-bit stream split at page boundaries loses and repeats nothing.
VOID CMiniportWavePciStream::ProcessRender(PKIRQL Irql) {
    const ULONG frameBytes = FrameBytes();
    if (frameBytes == 0 || frameBytes > StreamMaxFrameBytes || !RenderRingMemory) return;
    for (;;) {
        const LONG freeFrames = RingBufferFree(&RenderRing) / LONG(Channels);
        if (FrameCarryBytes == frameBytes) {
            if (freeFrames == 0) return;
            CopyToRenderRing(FrameCarry, LONG(Channels));
            FrameCarryBytes = 0;
            continue;
        }
        if (MappingRemaining <= 0) return;
        if (FrameCarryBytes > 0 || ULONG(MappingRemaining) < frameBytes) {
            const ULONG take = std::min(frameBytes - FrameCarryBytes, ULONG(MappingRemaining));
            std::memcpy(FrameCarry + FrameCarryBytes, MappingVirtual, take);
            FrameCarryBytes += take;
            MappingVirtual += take;
            MappingRemaining -= LONG(take);
        } else {
            const LONG frames = std::min(freeFrames, MappingRemaining / LONG(frameBytes));
            if (frames == 0) return;  // the ring is full; the mapping stays current
            const ULONG bytes = CopyToRenderRing(MappingVirtual, frames * LONG(Channels));
            MappingVirtual += bytes;
            MappingRemaining -= LONG(bytes);
        }
        // Used up: given back; the next one is fetched by Service or MappingAvailable.
        if (MappingRemaining <= 0) ReleaseCurrentMapping(Irql);
    }
}

// Whole frames go from the ring into the mapping. When the mapping has room for part of a frame
// only, the frame is converted into FrameCarry, its first bytes end the mapping and the rest
// begin the next one.
VOID CMiniportWavePciStream::ProcessCapture(PKIRQL Irql) {
    const ULONG frameBytes = FrameBytes();
    if (frameBytes == 0 || frameBytes > StreamMaxFrameBytes || !CaptureRingMemory) return;
    while (MappingRemaining > 0) {
        ULONG written = 0;
        if (FrameCarryBytes > 0) {
            written = std::min(FrameCarryBytes, ULONG(MappingRemaining));
            std::memcpy(MappingVirtual, FrameCarry, written);
            std::memmove(FrameCarry, FrameCarry + written, FrameCarryBytes - written);
            FrameCarryBytes -= written;
        } else {
            const LONG availableFrames = RingBufferUsed(&CaptureRing) / LONG(Channels);
            if (availableFrames == 0) return;
            if (ULONG(MappingRemaining) < frameBytes) {
                CopyFromCaptureRing(FrameCarry, 1);
                FrameCarryBytes = frameBytes;
                continue;
            }
            const LONG frames = std::min(availableFrames, MappingRemaining / LONG(frameBytes));
            written = CopyFromCaptureRing(MappingVirtual, frames);
        }
        Position += written;
        MappingVirtual += written;
        MappingRemaining -= LONG(written);
        if (MappingRemaining <= 0) {
            ReleaseCurrentMapping(Irql);
            if (!Running || !NT_SUCCESS(GetNextMapping(Irql))) return;
        }
    }
}

// ---- Positions and framing ----

STDMETHODIMP CMiniportWavePciStream::GetPosition(PULONGLONG PositionOut) {
    KIRQL irql;
    KeAcquireSpinLock(&SpinLock, &irql);
    *PositionOut = Running ? Position : 0;
    KeReleaseSpinLock(&SpinLock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP CMiniportWavePciStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG bytesPerSecond = LONGLONG(SampleRate) * LONGLONG(Channels) * LONGLONG(HostBytesPerSample);
    if (bytesPerSecond == 0) return STATUS_SUCCESS;
    // Whole seconds first: the product of a long position with the time unit would overflow.
    const LONGLONG position = *PhysicalPosition;
    *PhysicalPosition = position / bytesPerSecond * StreamTimeUnitsPerSecond +
                        position % bytesPerSecond * StreamTimeUnitsPerSecond / bytesPerSecond;
    return STATUS_SUCCESS;
}

STDMETHODIMP CMiniportWavePciStream::GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) {
    AllocatorFraming->RequirementsFlags = StreamFramingFlags;
    AllocatorFraming->PoolType = NonPagedPool;
    AllocatorFraming->Frames = 1;
    AllocatorFraming->FrameSize = FramingBytes;
    AllocatorFraming->FileAlignment = StreamFramingFileAlignment;
    return STATUS_SUCCESS;
}
