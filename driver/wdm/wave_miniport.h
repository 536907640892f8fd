// CMiniportWavePci, the miniport of the wave filter "QDR_Wave1": describes the filter, answers
// intersections at the device's current rate, relays the USB driver's period callbacks to the
// running streams' service groups, and stops the USB driver's engine when the device goes to
// D3. The WavePci port drives it.
#pragma once

#include <portcls.h>

#include "bus_client.h"
#include "unknown.h"
#include "wave_descriptors.h"

// Device power states as the power notification numbers them.
constexpr ULONG WavePowerD0 = PowerDeviceD0;
constexpr ULONG WavePowerD3 = PowerDeviceD3;

class CMiniportWavePci : public IMiniportWavePci, public IPowerNotify, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWavePci(PUNKNOWN outer) : CUnknown(outer) {}

    // IMiniport
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override;
    // IMiniportWavePci
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                      PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                           PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;
    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;

    // The miniport a property request is addressed to (the port's MajorTarget).
    static CMiniportWavePci* FromPropertyRequest(PPCPROPERTY_REQUEST PropertyRequest);

    // The port and the running streams' service groups: the period notification's context.
    StreamServiceGroups Streams{};
    PPORTEVENTS PortEvents = nullptr;
    BusClient Bus{};
    ULONG PowerState = 0;
    ULONG ChannelMask = 0;
    USHORT Channels = 0;
    PDMACHANNEL DmaChannel = nullptr;
    UCHAR PinBusy[kBusDirections][kBusPinsPerDirection] = {};  // [Capture][Pin]

protected:
    ~CMiniportWavePci() override;
};

// The port's creator of the wave miniport: the IMiniportWavePci interface with one reference,
// or STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateMiniportWavePci(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// The property handlers and their helpers. Every handler answers STATUS_INVALID_PARAMETER for
// a request it cannot serve.
NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest);
// A basic-support answer with AccessFlags; ValueType NoPropertyValueType gives the flags only.
NTSTATUS PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG ValueType);
NTSTATUS ValidatePropertyValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG Size, ULONG InstanceSize);
constexpr ULONG NoPropertyValueType = 0xFFFF;
