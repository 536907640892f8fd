// The port drivers: WavePci, WaveCyclic (made only for its port-events interface) and
// Topology. A port's Init hands the miniport the adapter's unknown and resource list, reads
// the filter description, and holds the miniport until the subdevice is unregistered.
#include "ks_internal.h"
#include "verifier.h"

namespace sim::ks::internal {
namespace {

bool IsPortInterface(REFIID id) { return id == IID_IUnknown || id == IID_IPort; }

// What every port shares; `Interface` is the port's class interface (IPortWavePci...).
template <class Interface>
class PortBase : public Interface, public IPortEvents, public ISubdevice, public RefCounted {
public:
    explicit PortBase(const GUID& interfaceId) : interfaceId_(interfaceId), events_(!PortsWithoutEvents()) {}

    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (IsPortInterface(id) || id == interfaceId_) *out = static_cast<Interface*>(this);
        else if (id == IID_IPortEvents && events_) *out = static_cast<IPortEvents*>(this);
        else if (id == IID_ISubdeviceInternal) *out = static_cast<ISubdevice*>(this);
        else return STATUS_INVALID_PARAMETER;
        AddRefImpl();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    // A port that is not registered and whose last references are those its miniport took at
    // Init (a failed installation) goes with the miniport: nothing else could break that cycle.
    STDMETHODIMP_(ULONG) Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        else if (left == miniportRefs_ && miniport_ && !registered_) ReleaseChildren();  // may delete this
        return ULONG(left);
    }

    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override {
        RequireIrqlAtMost(PASSIVE_LEVEL, "IPort::Init");
        if (miniport_) VerifierFail("PC_PORT_INIT_TWICE", "IPort::Init on a port that has a miniport");
        if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
        device_ = DeviceObject;
        LONG before = refs_;
        NTSTATUS status = InitMiniport(UnknownMiniport, UnknownAdapter, ResourceList);
        if (!NT_SUCCESS(status)) return status;
        miniportRefs_ = refs_ - before;
        PPCFILTER_DESCRIPTOR description = nullptr;
        status = miniport_->GetDescription(&description);
        if (NT_SUCCESS(status) && !description) status = STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) {
            ReleaseChildren();
            return status;
        }
        CheckDescription(description);
        descriptor_ = description;
        PVOID notify = nullptr;
        if (NT_SUCCESS(miniport_->QueryInterface(IID_IPowerNotify, &notify))) powerNotify_ = static_cast<PPOWERNOTIFY>(notify);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP NewRegistryKey(PVOID* key, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override {
        *key = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }

    // Event entries come with the event requests of the kernel-streaming dispatch.
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override { AddToEventList(this, EventEntry); }
    STDMETHODIMP_(void) GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL, ULONG) override {}

    const PCFILTER_DESCRIPTOR* Descriptor() override { return descriptor_; }
    PMINIPORT Miniport() override { return miniport_; }
    PPOWERNOTIFY PowerNotify() override { return powerNotify_; }
    void SetRegistered(bool registered) override { registered_ = registered; }
    void ReleaseChildren() override {
        descriptor_ = nullptr;
        miniportRefs_ = 0;
        if (PPOWERNOTIFY notify = powerNotify_) {
            powerNotify_ = nullptr;
            notify->Release();
        }
        if (PSERVICEGROUP group = serviceGroup_) {
            serviceGroup_ = nullptr;
            group->Release();
        }
        if (PMINIPORT miniport = miniport_) {
            miniport_ = nullptr;
            miniport->Release();
        }
    }

protected:
    ~PortBase() override {
        ReleaseChildren();
        DropEventList(this);  // the enabled events go with the port's filter
    }
    // Finds the miniport's interface for this port and runs its Init; sets miniport_.
    virtual NTSTATUS InitMiniport(PUNKNOWN unknown, PUNKNOWN adapter, PRESOURCELIST resources) = 0;

    static void CheckDescription(const PCFILTER_DESCRIPTOR* d) {
        if ((d->PinCount && d->PinSize < sizeof(PCPIN_DESCRIPTOR)) || (d->NodeCount && d->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
            VerifierFail("PC_BAD_DESCRIPTION", "pin or node descriptor size below the platform's record");
        auto valid = [d](ULONG node, ULONG pin) {
            return node == PCFILTER_NODE ? pin < d->PinCount : node < d->NodeCount;
        };
        for (ULONG i = 0; i < d->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
            if (!valid(c.FromNode, c.FromNodePin) || !valid(c.ToNode, c.ToNodePin))
                VerifierFail("PC_BAD_DESCRIPTION", "a connection names a pin or node the filter does not have");
        }
        auto checkTable = [](const PCAUTOMATION_TABLE* table) {
            if (table && table->PropertyCount && table->PropertyItemSize < sizeof(PCPROPERTY_ITEM))
                VerifierFail("PC_BAD_DESCRIPTION", "property item size below the platform's record");
        };
        checkTable(d->AutomationTable);
        for (ULONG i = 0; i < d->NodeCount; ++i)
            checkTable(reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Nodes) + i * d->NodeSize)->AutomationTable);
    }

    template <class MiniportInterface>
    MiniportInterface* Find(PUNKNOWN unknown, REFIID id) {
        PVOID found = nullptr;
        if (!NT_SUCCESS(unknown->QueryInterface(id, &found))) return nullptr;
        return static_cast<MiniportInterface*>(found);
    }

    const GUID interfaceId_;
    const bool events_;
    PDEVICE_OBJECT device_ = nullptr;
    PMINIPORT miniport_ = nullptr;
    PPOWERNOTIFY powerNotify_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    LONG miniportRefs_ = 0;  // references the miniport kept from its Init
    bool registered_ = false;
};

class PortWavePci final : public PortBase<IPortWavePci> {
public:
    PortWavePci() : PortBase(IID_IPortWavePci) {}

    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        RequireIrqlAtMost(DISPATCH_LEVEL, "IPortWavePci::Notify");
        if (ServiceGroup) ServiceGroup->RequestService();
    }
    STDMETHODIMP NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, POOL_TYPE, PRESOURCELIST, BOOLEAN ScatterGather,
                                     BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount,
                                     DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed, ULONG MaximumLength, ULONG DmaPort) override {
        RequireIrqlAtMost(PASSIVE_LEVEL, "IPortWavePci::NewMasterDmaChannel");
        *DmaChannel = nullptr;
        if (!device_) return STATUS_INVALID_DEVICE_REQUEST;
        NTSTATUS status;
        if (TakeFault(Fault::DmaChannel, &status)) return status;
        DEVICE_DESCRIPTION description{};
        description.Version = DEVICE_DESCRIPTION_VERSION;
        description.Master = TRUE;
        description.ScatterGather = ScatterGather;
        description.Dma32BitAddresses = Dma32BitAddresses;
        description.Dma64BitAddresses = Dma64BitAddresses;
        description.IgnoreCount = IgnoreCount;
        description.InterfaceType = PCIBus;
        description.DmaWidth = DmaWidth;
        description.DmaSpeed = DmaSpeed;
        description.MaximumLength = MaximumLength;
        description.DmaPort = DmaPort;
        return internal::NewMasterDmaChannel(DmaChannel, device_, &description);
    }

private:
    NTSTATUS InitMiniport(PUNKNOWN unknown, PUNKNOWN adapter, PRESOURCELIST resources) override {
        auto* miniport = Find<IMiniportWavePci>(unknown, IID_IMiniportWavePci);
        if (!miniport) return STATUS_INVALID_PARAMETER;
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = miniport->Init(adapter, resources, this, &group);
        if (!NT_SUCCESS(status)) {
            if (group) group->Release();
            miniport->Release();
            return status;
        }
        miniport_ = miniport;
        serviceGroup_ = group;
        return STATUS_SUCCESS;
    }
};

class PortWaveCyclic final : public PortBase<IPortWaveCyclic> {
public:
    PortWaveCyclic() : PortBase(IID_IPortWaveCyclic) {}

    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup) ServiceGroup->RequestService();
    }
    STDMETHODIMP NewSlaveDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN, DMA_SPEED) override {
        *DmaChannel = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED) override {
        *DmaChannel = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    // No cyclic miniport exists in this system.
    NTSTATUS InitMiniport(PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_INVALID_PARAMETER; }
};

class PortTopology final : public PortBase<IPortTopology> {
public:
    PortTopology() : PortBase(IID_IPortTopology) {}

private:
    NTSTATUS InitMiniport(PUNKNOWN unknown, PUNKNOWN adapter, PRESOURCELIST resources) override {
        auto* miniport = Find<IMiniportTopology>(unknown, IID_IMiniportTopology);
        if (!miniport) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = miniport->Init(adapter, resources, this);
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        miniport_ = miniport;
        return STATUS_SUCCESS;
    }
};

}  // namespace
}  // namespace sim::ks::internal

using namespace sim::ks;
using namespace sim::ks::internal;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "PcNewPort");
    *OutPort = nullptr;
    NTSTATUS status;
    if (TakeFault(Fault::NewPort, &status)) return status;
    PPORT port = nullptr;
    if (ClassId == CLSID_PortWavePci) port = new PortWavePci;
    else if (ClassId == CLSID_PortWaveCyclic) port = new PortWaveCyclic;
    else if (ClassId == CLSID_PortTopology) port = new PortTopology;
    else return STATUS_INVALID_PARAMETER;
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = port;
    return STATUS_SUCCESS;
}

// The library carries no miniports of its own.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID) {
    *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}
