#include "wave_miniport.h"

#include "adapter_object.h"
#include "formats.h"
#include "wave_stream.h"

namespace {

// The state the miniport reports after Init: D0, a stereo speaker configuration.
constexpr ULONG InitialChannelMask = KSAUDIO_SPEAKER_STEREO;
constexpr USHORT InitialChannels = 2;

}  // namespace

NTSTATUS CreateMiniportWavePci(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    *Unknown = nullptr;
    auto* miniport = new (PoolType, kObjectPoolTag) CMiniportWavePci(OuterUnknown);
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    // The reference is the object's own, whoever aggregates it; IID_IUnknown answers the
    // IMiniportWavePci interface.
    return miniport->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(Unknown));
}

CMiniportWavePci::~CMiniportWavePci() {
    if (PDMACHANNEL channel = DmaChannel) {
        DmaChannel = nullptr;
        channel->Release();
    }
    Bus.Dispatch = nullptr;  // no bus call follows
    if (PPORTEVENTS events = PortEvents) {
        PortEvents = nullptr;
        events->Release();
    }
    if (PPORTWAVEPCI port = Streams.Port) {
        Streams.Port = nullptr;
        port->Release();
    }
}

STDMETHODIMP CMiniportWavePci::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportWavePci) {
        *out = static_cast<IMiniportWavePci*>(this);
    } else if (id == IID_IPowerNotify) {
        *out = static_cast<IPowerNotify*>(this);
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

CMiniportWavePci* CMiniportWavePci::FromPropertyRequest(PPCPROPERTY_REQUEST PropertyRequest) {
    // The port addresses its miniport through the interface it initialised.
    return static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(PropertyRequest->MajorTarget));
}

STDMETHODIMP CMiniportWavePci::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVEPCI Port,
                                    PSERVICEGROUP* ServiceGroup) {
    *ServiceGroup = nullptr;  // the miniport has no service group of its own
    NTSTATUS status = GetAdapterBusClient(UnknownAdapter, &Bus);
    if (!NT_SUCCESS(status)) return status;

    Port->AddRef();
    Streams.Port = Port;
    PVOID events = nullptr;
    // A port without port events is not an error: only event requests need them.
    if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events))) PortEvents = static_cast<PPORTEVENTS>(events);

    for (auto& direction : Streams.ServiceGroups)
        for (auto& group : direction) group = nullptr;
    RtlZeroMemory(PinBusy, sizeof(PinBusy));
    Channels = InitialChannels;
    PowerState = WavePowerD0;
    ChannelMask = InitialChannelMask;

    // The child's bus hands out a memory-only adapter; width and speed mean nothing to it.
    status = Port->NewMasterDmaChannel(&DmaChannel, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                       DMA_WIDTH(-1), DMA_SPEED(-1), 0, 0);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

STDMETHODIMP CMiniportWavePci::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    *Description = &WaveFilterDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP CMiniportWavePci::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE,
                                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                                     PULONG ResultantFormatLength) {
    // The bridge pins take the port's own answer.
    if (PinId != WavePinRender && PinId != WavePinCapture) return STATUS_NOT_IMPLEMENTED;
    ULONG bits = 0, channels = 0;
    NTSTATUS status =
        IntersectClientRange(PinId, ClientDataRange, OutputBufferLength, ResultantFormatLength, &bits, &channels);
    if (status != STATUS_SUCCESS) return status;
    FillWaveFormat(ResultantFormat, BusQuerySampleRate(Bus, 0), channels, bits);
    *ResultantFormatLength = WaveFormatResultBytes;
    return STATUS_SUCCESS;
}

STDMETHODIMP CMiniportWavePci::NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                         PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                                         PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannelOut,
                                         PSERVICEGROUP* ServiceGroup) {
    *Stream = nullptr;
    *DmaChannelOut = nullptr;
    *ServiceGroup = nullptr;
    const ULONG direction = Capture ? 1 : 0;
    if (Pin >= kBusPinsPerDirection) return STATUS_INVALID_PARAMETER;
    // One stream per direction and pin.
    if (PinBusy[direction][Pin]) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ValidateFormat(DataFormat);
    if (!NT_SUCCESS(status)) return status;

    PMINIPORTWAVEPCISTREAM created = nullptr;
    status = CreateMiniportWavePciStream(&created, OuterUnknown, PoolType);
    if (!NT_SUCCESS(status)) return status;
    auto* stream = static_cast<CMiniportWavePciStream*>(created);
    PSERVICEGROUP group = nullptr;
    status = stream->Init(this, PortStream, Bus.InstanceIndex, Pin, Capture, DataFormat, &group);
    if (!NT_SUCCESS(status)) {
        stream->NonDelegatingRelease();  // the creator's reference is the object's own
        return status;
    }
    *Stream = created;
    *ServiceGroup = group;
    if (DmaChannel) DmaChannel->AddRef();
    *DmaChannelOut = DmaChannel;
    PinBusy[direction][Pin] = 1;
    Streams.ServiceGroups[direction][Pin] = nullptr;  // the stream sets it when it runs
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWavePci::Service() {}

STDMETHODIMP_(void) CMiniportWavePci::PowerChangeNotify(POWER_STATE NewState) {
    ULONG state = ULONG(NewState.DeviceState);
    if (state == PowerState || state < WavePowerD0 || state > WavePowerD3) return;
    PowerState = state;
    // Leaving for D3 stops the USB driver's engine; the next rate or buffer change starts it.
    if (state == WavePowerD3) BusStopStream(Bus, BusStopEngineDirection, 0, 0, 0);
}
