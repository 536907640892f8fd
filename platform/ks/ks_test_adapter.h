// A small adapter driver for the library's tests: a WavePci miniport with a render pin, a
// bridge pin and a DAC node, a topology miniport with two bridge pins, and a start routine that
// installs both under names and connects them. The test PDO answers the standard bus interface
// with a memory-only DMA adapter.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <portcls.h>

#include "io/io_manager.h"
#include "ks_sim.h"
#include "machine/machine.h"
#include "memory/pool.h"
#include "pnp/pnp_manager.h"

namespace kstest {

constexpr ULONG kDmaTag = 'amDT';  // "TDma"

struct World {
    std::vector<std::string> log;
    LONG liveObjects = 0;           // miniports and the test DMA adapter's users
    PVOID adapterSeen = nullptr;    // UnknownAdapter as the wave miniport's Init saw it
    bool portHadEvents = false;
    bool refuseBusInterface = false;
    NTSTATUS startStatus = STATUS_SUCCESS;
    std::vector<ULONG> powerStates;
    ULONG componentCalls = 0;
    PCPROPERTY_REQUEST lastRequest{};
    ULONG lastInstance = 0;
    LONG channelConfig = 0;
    ULONG intersectionCalls = 0;
};
inline World* g_world;

// The test DMA adapter: common buffers are tagged pool.
inline VOID PutAdapter(PDMA_ADAPTER) { --g_world->liveObjects; }
inline PVOID AllocateCommon(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    logical->QuadPart = 0;
    return ExAllocatePoolWithTag(NonPagedPool, length, kDmaTag);
}
inline VOID FreeCommon(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID buffer, BOOLEAN) { ExFreePoolWithTag(buffer, kDmaTag); }
inline DMA_OPERATIONS g_operations = [] {
    DMA_OPERATIONS ops{};
    ops.Size = sizeof(DMA_OPERATIONS);
    ops.PutDmaAdapter = PutAdapter;
    ops.AllocateCommonBuffer = AllocateCommon;
    ops.FreeCommonBuffer = FreeCommon;
    return ops;
}();
inline DMA_ADAPTER g_adapter{1, sizeof(DMA_ADAPTER), &g_operations};
inline PDMA_ADAPTER GetAdapter(PVOID, PDEVICE_DESCRIPTION description, PULONG) {
    g_world->log.push_back("get-dma-adapter master=" + std::to_string(description->Master) +
                           " sg=" + std::to_string(description->ScatterGather));
    ++g_world->liveObjects;
    return &g_adapter;
}
inline VOID NoReference(PVOID) {}

inline NTSTATUS PdoDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
        *stack->Parameters.QueryInterface.InterfaceType == GUID_BUS_INTERFACE_STANDARD) {
        NTSTATUS status = irp->IoStatus.Status;
        if (!g_world->refuseBusInterface) {
            auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
            bus->Size = sizeof(BUS_INTERFACE_STANDARD);
            bus->Version = 1;
            bus->Context = pdo;
            bus->InterfaceReference = NoReference;
            bus->InterfaceDereference = NoReference;
            bus->GetDmaAdapter = GetAdapter;
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    return sim::io::DefaultPdoDispatch(pdo, irp);
}

// Counted COM plumbing of the test miniports.
template <class Self>
struct Counted {
    LONG refs = 1;
    Counted() { ++g_world->liveObjects; }
    ULONG Up() { return ULONG(InterlockedIncrement(&refs)); }
    ULONG Down(Self* self) {
        LONG left = InterlockedDecrement(&refs);
        if (left == 0) {
            --g_world->liveObjects;
            delete self;
        }
        return ULONG(left);
    }
};

inline KSDATARANGE_AUDIO g_pcmRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    2, 16, 32, 44100, 96000};
inline KSDATARANGE g_bridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                     KSDATAFORMAT_SPECIFIER_NONE}};
inline PKSDATARANGE g_pcmRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_pcmRange)};
inline PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

inline NTSTATUS ComponentHandler(PPCPROPERTY_REQUEST request) {
    ++g_world->componentCalls;
    g_world->lastRequest = *request;
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    *static_cast<PULONG>(request->Value) = 0x1234;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}
inline NTSTATUS ChannelConfigHandler(PPCPROPERTY_REQUEST request) {
    g_world->lastRequest = *request;
    g_world->lastInstance = request->InstanceSize >= sizeof(ULONG) ? *static_cast<PULONG>(request->Instance) : 0;
    g_world->channelConfig = static_cast<PKSAUDIO_CHANNEL_CONFIG>(request->Value)->ActiveSpeakerPositions;
    return STATUS_SUCCESS;
}
inline const PCPROPERTY_ITEM g_filterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, ComponentHandler}};
inline const PCPROPERTY_ITEM g_dacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, ChannelConfigHandler}};
inline DEFINE_PCAUTOMATION_TABLE_PROP(g_filterAutomation, g_filterProperties);
inline DEFINE_PCAUTOMATION_TABLE_PROP(g_dacAutomation, g_dacProperties);

inline const PCPIN_DESCRIPTOR g_wavePins[] = {
    {1, 1, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, {}}},
    {0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {}}},
};
inline const PCNODE_DESCRIPTOR g_waveNodes[] = {{0, &g_dacAutomation, &KSNODETYPE_DAC, nullptr}};
inline const PCCONNECTION_DESCRIPTOR g_waveConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
inline PCFILTER_DESCRIPTOR g_waveFilter = {0, &g_filterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, g_wavePins,
                                           sizeof(PCNODE_DESCRIPTOR), 1, g_waveNodes, 2, g_waveConnections, 0, nullptr};

inline const PCPIN_DESCRIPTOR g_topologyPins[] = {
    {0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_bridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr, {}}},
    {0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, nullptr, {}}},
};
inline const PCCONNECTION_DESCRIPTOR g_topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
inline PCFILTER_DESCRIPTOR g_topologyFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, g_topologyPins, 0, 0, nullptr,
                                               1, g_topologyConnections, 0, nullptr};

class WaveMiniport final : public IMiniportWavePci, public IPowerNotify {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportWavePci) *out = static_cast<IMiniportWavePci*>(this);
        else if (id == IID_IPowerNotify) *out = static_cast<IPowerNotify*>(this);
        else return STATUS_INVALID_PARAMETER;
        count_.Up();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return count_.Up(); }
    STDMETHODIMP_(ULONG) Release() override { return count_.Down(this); }

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &g_waveFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE, ULONG length, PVOID result,
                                       PULONG resultLength) override {
        ++g_world->intersectionCalls;
        if (pin != 0) return STATUS_NOT_IMPLEMENTED;
        *resultLength = sizeof(KSDATAFORMAT);
        if (length < sizeof(KSDATAFORMAT)) return length ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
        *static_cast<PKSDATAFORMAT>(result) = *client;
        static_cast<PKSDATAFORMAT>(result)->FormatSize = sizeof(KSDATAFORMAT);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVEPCI port, PSERVICEGROUP* group) override {
        g_world->adapterSeen = adapter;
        *group = nullptr;
        port_ = port;
        port_->AddRef();
        PVOID events = nullptr;
        g_world->portHadEvents = NT_SUCCESS(port->QueryInterface(IID_IPortEvents, &events));
        if (events) static_cast<PPORTEVENTS>(events)->Release();
        return port->NewMasterDmaChannel(&dma_, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                         DMA_WIDTH(-1), DMA_SPEED(-1), 0, 0);
    }
    STDMETHODIMP NewStream(PMINIPORTWAVEPCISTREAM*, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM, ULONG, BOOLEAN,
                           PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) Service() override {}
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override { g_world->powerStates.push_back(state.DeviceState); }

private:
    ~WaveMiniport() {
        if (dma_) dma_->Release();
        if (port_) port_->Release();
    }
    friend struct Counted<WaveMiniport>;
    Counted<WaveMiniport> count_;
    PPORTWAVEPCI port_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
};

class TopologyMiniport final : public IMiniportTopology {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IMiniport && id != IID_IMiniportTopology) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IMiniportTopology*>(this);
        count_.Up();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return count_.Up(); }
    STDMETHODIMP_(ULONG) Release() override { return count_.Down(this); }
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &g_topologyFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override {
        port_ = port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }

private:
    ~TopologyMiniport() {
        if (port_) port_->Release();
    }
    friend struct Counted<TopologyMiniport>;
    Counted<TopologyMiniport> count_;
    PPORTTOPOLOGY port_ = nullptr;
};

inline ULONG g_adapterRecord = 0x5A5A;  // what travels as UnknownAdapter: not an IUnknown

inline NTSTATUS Install(PDEVICE_OBJECT device, PIRP irp, PWSTR name, REFCLSID portClass, PUNKNOWN miniport,
                        PRESOURCELIST resources, PUNKNOWN* portUnknown) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, reinterpret_cast<PUNKNOWN>(&g_adapterRecord), resources);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
    if (NT_SUCCESS(status)) status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(portUnknown));
    miniport->Release();
    if (port) port->Release();
    g_world->log.push_back("install " + std::to_string(name[5] == L'W') + " " + std::to_string(status));
    return status;
}

inline NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PPORT cyclic = nullptr;
    NTSTATUS status = PcNewPort(&cyclic, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) return g_world->startStatus = status;
    PVOID events = nullptr;
    status = cyclic->QueryInterface(IID_IPortEvents, &events);
    cyclic->Release();
    if (!NT_SUCCESS(status)) return g_world->startStatus = STATUS_UNSUCCESSFUL;
    static_cast<PPORTEVENTS>(events)->Release();

    static WCHAR wave[] = L"Test_Wave1";
    static WCHAR mixer[] = L"Test_Mixer1";
    PUNKNOWN waveUnknown = nullptr, topologyUnknown = nullptr;
    status = Install(device, irp, wave, CLSID_PortWavePci, static_cast<IMiniportWavePci*>(new WaveMiniport), resources, &waveUnknown);
    if (NT_SUCCESS(status))
        status = Install(device, irp, mixer, CLSID_PortTopology, new TopologyMiniport, nullptr, &topologyUnknown);
    if (NT_SUCCESS(status)) status = PcRegisterPhysicalConnection(device, waveUnknown, 1, topologyUnknown, 0);
    if (waveUnknown) waveUnknown->Release();
    if (topologyUnknown) topologyUnknown->Release();
    return g_world->startStatus = status;
}

inline NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2, PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(PVOID));
}
inline NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddDevice);
}

// A machine with the test adapter's driver registered for the test PDO's id.
struct Fixture : ::testing::Test {
    Fixture() {
        g_world = &world;
        sim::ks::ResetFaults();
        sim::pnp::RegisterDriver(L"TEST\\KSADAPTER", L"KsTest", DriverEntry);
    }
    ~Fixture() override {
        machine.reset();  // removes what is still plugged while the world lives
        sim::ks::ResetFaults();
        g_world = nullptr;
    }
    sim::PluggedDevice PlugAdapter() {
        sim::io::DeviceNodeInfo info;
        info.instancePath = L"TEST\\KSADAPTER\\1";
        info.hardwareIds = {L"TEST\\KSADAPTER"};
        info.dispatch = PdoDispatch;
        return machine->Plug(info);
    }
    World world;
    std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>();
};

}  // namespace kstest
