// Fixtures of the wave miniport's tests: a bus that records every dispatch, a WavePci port of
// the test's own for calling the miniport directly, and a machine on which a test adapter
// installs the wave miniport as a registered filter, so that requests go through the port.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <portcls.h>

#include <machine/machine.h>

#include "adapter_object.h"
#include "io/io_manager.h"
#include "ks_sim.h"
#include "pnp/pnp_manager.h"
#include "wave_miniport.h"

namespace wavetest {

// The USB driver's side as the miniport sees it: every call with a copy of its block, and the
// device's sample rate for code 6.
struct RecordingBus {
    struct Call {
        ULONG code;
        BusParams params;
    };
    std::vector<Call> calls;
    ULONG sampleRate = 48000;

    static VOID NTAPI Dispatch(PVOID context, ULONG code, BusParams* params) {
        auto* self = static_cast<RecordingBus*>(context);
        if (code == BusCode::BusQuerySampleRate) params->QuerySampleRate.CurrentSampleRate = self->sampleRate;
        self->calls.push_back({code, *params});
    }
    BusClient Client() { return {Dispatch, this, 0}; }
    ULONG CountOf(ULONG code) const {
        ULONG n = 0;
        for (const Call& call : calls) n += call.code == code;
        return n;
    }
};

// A DMA channel that counts its references.
class CountedDmaChannel final : public IDmaChannel {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(void) FreeBuffer() override {}
    STDMETHODIMP_(ULONG) TransferCount() override { return 0; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return 0; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return 0; }
    STDMETHODIMP_(ULONG) BufferSize() override { return 0; }
    STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
    STDMETHODIMP_(PVOID) SystemAddress() override { return nullptr; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return {}; }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID, PVOID, ULONG) override {}
    STDMETHODIMP_(void) CopyFrom(PVOID, PVOID, ULONG) override {}
    LONG refs = 0;
};

// The arguments of the port's DMA channel creation as the miniport passed them.
struct DmaRequest {
    PUNKNOWN outer;
    POOL_TYPE pool;
    PRESOURCELIST resources;
    BOOLEAN scatterGather, dma32, dma64, ignoreCount;
    ULONG width, speed, maximumLength, dmaPort;
};

// A WavePci port of the test's own: port events on request, a DMA channel or a failure, and
// the references the miniport holds on it. `onLastRelease` runs when the miniport lets go.
class TestPort final : public IPortWavePci, public IPortEvents {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id == IID_IPortEvents && withEvents) *out = static_cast<IPortEvents*>(this);
        else if (id == IID_IUnknown || id == IID_IPort || id == IID_IPortWavePci) *out = static_cast<IPortWavePci*>(this);
        else return STATUS_INVALID_PARAMETER;
        ++refs;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG left = --refs;
        if (left == 0 && onLastRelease) onLastRelease();
        return ULONG(left);
    }
    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP NewRegistryKey(PVOID* key, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override {
        *key = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP group) override { notified.push_back(group); }
    STDMETHODIMP NewMasterDmaChannel(PDMACHANNEL* channel, PUNKNOWN outer, POOL_TYPE pool, PRESOURCELIST resources,
                                     BOOLEAN scatterGather, BOOLEAN dma32, BOOLEAN dma64, BOOLEAN ignoreCount,
                                     DMA_WIDTH width, DMA_SPEED speed, ULONG maximumLength, ULONG dmaPort) override {
        dmaRequests.push_back({outer, pool, resources, scatterGather, dma32, dma64, ignoreCount, ULONG(width),
                               ULONG(speed), maximumLength, dmaPort});
        *channel = nullptr;
        if (!NT_SUCCESS(dmaStatus)) return dmaStatus;
        dma.AddRef();
        *channel = &dma;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY) override {}
    STDMETHODIMP_(void) GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL, ULONG) override {}

    bool withEvents = true;
    NTSTATUS dmaStatus = STATUS_SUCCESS;
    LONG refs = 0;
    CountedDmaChannel dma;
    std::vector<DmaRequest> dmaRequests;
    std::vector<PSERVICEGROUP> notified;
    std::function<void()> onLastRelease;
};

inline CMiniportWavePci* MiniportOf(PUNKNOWN unknown) {
    return static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(unknown));
}

// A booted machine with a miniport made by its creator and the test's port and bus.
class DirectMiniport : public ::testing::Test {
protected:
    ~DirectMiniport() override {
        if (unknown_) unknown_->Release();
        if (adapter_) adapter_->Release();
    }
    // Creates the miniport and runs its Init with the adapter object; the Init status.
    NTSTATUS Init() {
        EXPECT_EQ(CreateMiniportWavePci(&unknown_, CLSID_PortWavePci, nullptr, NonPagedPool), STATUS_SUCCESS);
        EXPECT_EQ(NewAdapterBusClient(&adapter_, bus_.Client()), STATUS_SUCCESS);
        PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(this);  // the miniport must clear it
        NTSTATUS status = Wave()->Init(adapter_, nullptr, &port_, &group);
        EXPECT_EQ(group, nullptr);
        return status;
    }
    PMINIPORTWAVEPCI Wave() { return static_cast<PMINIPORTWAVEPCI>(unknown_); }
    CMiniportWavePci* Miniport() { return MiniportOf(unknown_); }

    sim::Machine machine_;
    RecordingBus bus_;
    TestPort port_;
    PUNKNOWN adapter_ = nullptr;
    PUNKNOWN unknown_ = nullptr;
};

// The test adapter's state: the bus its miniport calls and the miniport it installed.
struct AdapterWorld {
    RecordingBus bus;
    CMiniportWavePci* miniport = nullptr;  // valid while the filter is registered
    NTSTATUS startStatus = STATUS_PENDING;
};
inline AdapterWorld* g_adapterWorld;
inline constexpr WCHAR kTestFilterName[] = L"Test_Wave1";

// The PDO's standard bus interface hands out a memory-only adapter.
inline VOID PutTestAdapter(PDMA_ADAPTER) {}
inline DMA_OPERATIONS g_testDmaOperations = [] {
    DMA_OPERATIONS ops{};
    ops.Size = sizeof(DMA_OPERATIONS);
    ops.PutDmaAdapter = PutTestAdapter;
    return ops;
}();
inline DMA_ADAPTER g_testDmaAdapter{1, sizeof(DMA_ADAPTER), &g_testDmaOperations};
inline PDMA_ADAPTER GetTestAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG) { return &g_testDmaAdapter; }
inline VOID NoReference(PVOID) {}

inline NTSTATUS TestPdoDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
        *stack->Parameters.QueryInterface.InterfaceType == GUID_BUS_INTERFACE_STANDARD) {
        auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
        bus->Size = sizeof(BUS_INTERFACE_STANDARD);
        bus->Version = 1;
        bus->Context = pdo;
        bus->InterfaceReference = NoReference;
        bus->InterfaceDereference = NoReference;
        bus->GetDmaAdapter = GetTestAdapter;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return sim::io::DefaultPdoDispatch(pdo, irp);
}

// Installs the wave miniport alone under kTestFilterName, with the recording bus behind the
// adapter object.
inline NTSTATUS TestStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PUNKNOWN adapter = nullptr;
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    NTSTATUS status = NewAdapterBusClient(&adapter, g_adapterWorld->bus.Client());
    if (NT_SUCCESS(status)) status = PcNewPort(&port, CLSID_PortWavePci);
    if (NT_SUCCESS(status)) status = CreateMiniportWavePci(&miniport, CLSID_PortWavePci, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, adapter, resources);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, const_cast<PWSTR>(kTestFilterName), port);
    if (NT_SUCCESS(status)) g_adapterWorld->miniport = MiniportOf(miniport);
    if (miniport) miniport->Release();
    if (port) port->Release();
    if (adapter) adapter->Release();
    return g_adapterWorld->startStatus = status;
}
inline NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, TestStartDevice, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, TestAddDevice);
}

// A machine with the test adapter registered; Plug() starts it.
class WaveFilter : public ::testing::Test {
protected:
    WaveFilter() {
        g_adapterWorld = &world_;
        sim::ks::ResetFaults();
        sim::pnp::RegisterDriver(L"TEST\\KZ5WAVE", L"WaveTest", TestDriverEntry);
    }
    ~WaveFilter() override {
        machine_.reset();  // removes the adapter while the world lives
        sim::ks::ResetFaults();
        g_adapterWorld = nullptr;
    }
    sim::PluggedDevice Plug() {
        sim::io::DeviceNodeInfo info;
        info.instancePath = L"TEST\\KZ5WAVE\\1";
        info.hardwareIds = {L"TEST\\KZ5WAVE"};
        info.dispatch = TestPdoDispatch;
        return machine_->Plug(info);
    }

    AdapterWorld world_;
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
};

}  // namespace wavetest
