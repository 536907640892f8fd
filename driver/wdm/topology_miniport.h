// The miniport of the topology subdevice "QDR_Mixer1": it only describes the filter. It has no
// controls and never calls the USB driver.
#pragma once

#include <portcls.h>

#include "bus_client.h"
#include "unknown.h"

// The physical connections between the two filters, written by GetDescription and read by the
// start routine: four pin numbers, a negative one meaning no connection.
constexpr ULONG kConnectionTopologyFromWave = 0;   // topology pin fed by the wave render bridge
constexpr ULONG kConnectionTopologyToWave = 1;     // topology pin that feeds the wave capture bridge
constexpr ULONG kConnectionWaveCaptureBridge = 2;  // the wave filter's capture bridge pin
constexpr ULONG kConnectionWaveRenderBridge = 3;   // the wave filter's render bridge pin
constexpr ULONG kConnectionTableEntries = 4;
extern LONG PhysicalConnectionTable[kConnectionTableEntries];

class CMiniportTopology final : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportTopology(PUNKNOWN outer) : CUnknown(outer) {}

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override;
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    const BusClient& Bus() const { return Bus_; }
    PPORTTOPOLOGY PortOf() const { return Port_; }

private:
    ~CMiniportTopology() override;

    PPORTTOPOLOGY Port_ = nullptr;  // one reference held from Init
    BusClient Bus_{};               // copied from the adapter at Init
};

// The creator the installation calls: a zeroed object from `PoolType` with the driver's tag,
// answered as its IMiniportTopology with one reference; STATUS_INSUFFICIENT_RESOURCES without
// memory.
NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
