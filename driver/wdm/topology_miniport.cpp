// The topology miniport: its description and the COM plumbing the port expects.
#include "topology_miniport.h"

#include "adapter_object.h"
#include "topology_descriptors.h"

LONG PhysicalConnectionTable[kConnectionTableEntries];

NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    auto* miniport = new (PoolType, kObjectPoolTag) CMiniportTopology(OuterUnknown);
    if (!miniport) {
        *Unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->AddRef();
    *Unknown = static_cast<IMiniportTopology*>(miniport);
    return STATUS_SUCCESS;
}

CMiniportTopology::~CMiniportTopology() {
    if (PPORTTOPOLOGY port = Port_) {
        Port_ = nullptr;
        port->Release();
    }
}

STDMETHODIMP CMiniportTopology::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportTopology) {
        *out = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY Port) {
    NTSTATUS status = GetAdapterBusClient(UnknownAdapter, &Bus_);
    if (!NT_SUCCESS(status)) return status;
    Port->AddRef();
    Port_ = Port;
    return STATUS_SUCCESS;
}

STDMETHODIMP CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    PhysicalConnectionTable[kConnectionTopologyFromWave] = LONG(TopologyPinFromWave);
    PhysicalConnectionTable[kConnectionTopologyToWave] = LONG(TopologyPinToWave);
    PhysicalConnectionTable[kConnectionWaveCaptureBridge] = LONG(WavePinCaptureBridge);
    PhysicalConnectionTable[kConnectionWaveRenderBridge] = LONG(WavePinRenderBridge);
    // The connector pins of instance 0, the only instance of this driver.
    TopologyPins[TopologyPinSpeaker].KsPinDescriptor.Category = &KSNODETYPE_SPEAKER;
    TopologyPins[TopologyPinSpeaker].KsPinDescriptor.Name = &TopologyConnectorPinName;
    TopologyPins[TopologyPinLineIn].KsPinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
    TopologyPins[TopologyPinLineIn].KsPinDescriptor.Name = &TopologyConnectorPinName;
    *Description = &TopologyFilterDescriptor;
    return STATUS_SUCCESS;
}

// The port's own intersection serves the bridge pins.
STDMETHODIMP CMiniportTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}
