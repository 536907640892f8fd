// The topology miniport on its own: description, interfaces, Init and lifetime.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "adapter_object.h"
#include "memory/pool.h"
#include "topology_descriptors.h"
#include "topology_miniport.h"

namespace {

VOID NTAPI SomeDispatch(PVOID, ULONG, BusParams*) {}
int g_context;

// A port's references, read without changing them.
ULONG RefsOf(PUNKNOWN object) {
    ULONG n = object->AddRef();
    object->Release();
    return n - 1;
}

class TopologyMiniport : public ::testing::Test {
protected:
    TopologyMiniport() {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        port_ = static_cast<PPORTTOPOLOGY>(port);
        EXPECT_EQ(NewAdapterBusClient(&adapter_, BusClient{SomeDispatch, &g_context, 0}), STATUS_SUCCESS);
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateMiniportTopology(&unknown, CLSID_PortTopology, nullptr, NonPagedPool), STATUS_SUCCESS);
        miniport_ = static_cast<IMiniportTopology*>(unknown);
    }
    ~TopologyMiniport() override {
        if (miniport_) miniport_->Release();
        adapter_->Release();
        port_->Release();
        sim::pool::ResetFaults();
    }
    CMiniportTopology* Object() { return static_cast<CMiniportTopology*>(miniport_); }
    SIZE_T Live() { return sim::pool::Counts(kObjectPoolTag).allocations; }

    sim::Machine machine;
    PPORTTOPOLOGY port_ = nullptr;
    PUNKNOWN adapter_ = nullptr;
    IMiniportTopology* miniport_ = nullptr;
};

// The filter as GetDescription gives it: four bridge pins, no nodes, two straight paths, and
// the connection table the adapter reads.
TEST_F(TopologyMiniport, Description) {
    for (LONG& entry : PhysicalConnectionTable) entry = -7;
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&d), STATUS_SUCCESS);
    ASSERT_EQ(d, &TopologyFilterDescriptor);
    EXPECT_EQ(PhysicalConnectionTable[0], 0);
    EXPECT_EQ(PhysicalConnectionTable[1], 3);
    EXPECT_EQ(PhysicalConnectionTable[2], 3);
    EXPECT_EQ(PhysicalConnectionTable[3], 1);

    EXPECT_EQ(d->Version, 0u);
    ASSERT_NE(d->AutomationTable, nullptr);
    EXPECT_EQ(d->AutomationTable->PropertyCount + d->AutomationTable->MethodCount + d->AutomationTable->EventCount, 0u);
    EXPECT_EQ(d->NodeCount, 0u);
    EXPECT_EQ(d->CategoryCount, 0u);
    struct Pin {
        KSPIN_DATAFLOW flow;
        const GUID* category;
        const GUID* name;
    };
    const Pin pins[] = {
        {KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr},
        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &TopologyConnectorPinName},
        {KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &TopologyConnectorPinName},
        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR, nullptr},
    };
    ASSERT_EQ(d->PinCount, 4u);
    ASSERT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const PCPIN_DESCRIPTOR& p = d->Pins[i];
        EXPECT_EQ(p.MaxGlobalInstanceCount + p.MaxFilterInstanceCount + p.MinFilterInstanceCount, 0u);
        EXPECT_EQ(p.AutomationTable, nullptr);
        const KSPIN_DESCRIPTOR& ks = p.KsPinDescriptor;
        EXPECT_EQ(ks.InterfacesCount + ks.MediumsCount, 0u);
        EXPECT_EQ(ks.DataFlow, pins[i].flow);
        EXPECT_EQ(ks.Communication, KSPIN_COMMUNICATION_NONE);
        ASSERT_NE(ks.Category, nullptr);
        EXPECT_EQ(*ks.Category, *pins[i].category);
        if (pins[i].name) {
            ASSERT_NE(ks.Name, nullptr);
            EXPECT_EQ(*ks.Name, *pins[i].name);
        } else {
            EXPECT_EQ(ks.Name, nullptr);
        }
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        EXPECT_EQ(range.FormatSize, 64u);
        EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
    }
    ASSERT_EQ(d->ConnectionCount, 2u);
    const PCCONNECTION_DESCRIPTOR expected[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 2, PCFILTER_NODE, 3}};
    EXPECT_EQ(std::memcmp(d->Connections, expected, sizeof(expected)), 0);
}

// Every pin leaves the intersection to the port.
TEST_F(TopologyMiniport, IntersectionIsThePorts) {
    BYTE result[128];
    for (ULONG pin = 0; pin < TopologyPinCount; ++pin) {
        ULONG length = 0;
        EXPECT_EQ(miniport_->DataRangeIntersection(pin, &BridgeDataRange, &BridgeDataRange, sizeof(result), result, &length),
                  STATUS_NOT_IMPLEMENTED);
    }
}

TEST_F(TopologyMiniport, QueryInterfaceTable) {
    struct Row {
        const char* what;
        const GUID* id;
        bool found;
    };
    const Row rows[] = {
        {"IUnknown", &IID_IUnknown, true},          {"IMiniport", &IID_IMiniport, true},
        {"IMiniportTopology", &IID_IMiniportTopology, true}, {"IMiniportWavePci", &IID_IMiniportWavePci, false},
        {"IPowerNotify", &IID_IPowerNotify, false}, {"IPort", &IID_IPort, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PVOID out = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(miniport_->QueryInterface(*r.id, &out), r.found ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(out, r.found ? static_cast<PVOID>(miniport_) : nullptr);
        EXPECT_EQ(Object()->ReferenceCount(), r.found ? 2 : 1);
        if (r.found) static_cast<PUNKNOWN>(out)->Release();
    }
}

// Init copies the adapter's values and holds the port; the last release destroys the
// miniport once, frees its pool and gives the port back.
TEST_F(TopologyMiniport, InitAndLifetime) {
    const ULONG portRefs = RefsOf(port_);
    EXPECT_EQ(Live(), 1u);
    ASSERT_EQ(miniport_->Init(adapter_, nullptr, port_), STATUS_SUCCESS);
    EXPECT_EQ(Object()->Bus().Dispatch, &SomeDispatch);
    EXPECT_EQ(Object()->Bus().DispatchContext, &g_context);
    EXPECT_EQ(Object()->Bus().InstanceIndex, 0u);
    EXPECT_EQ(Object()->PortOf(), port_);
    EXPECT_EQ(RefsOf(port_), portRefs + 1);
    EXPECT_EQ(RefsOf(adapter_), 1u);  // the values are copied, the adapter object is not kept
    struct Step {
        const char* what;
        std::function<ULONG()> run;
        ULONG answer;
        SIZE_T live;
    };
    const Step steps[] = {
        {"add-ref", [&] { return miniport_->AddRef(); }, 2, 1},
        {"release", [&] { return miniport_->Release(); }, 1, 1},
        {"last release", [&] { return miniport_->Release(); }, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.run(), s.answer);
        EXPECT_EQ(Live(), s.live);
    }
    miniport_ = nullptr;
    EXPECT_EQ(RefsOf(port_), portRefs);
}

// Without the adapter object there is nothing to copy: Init fails and keeps no port.
TEST_F(TopologyMiniport, InitRefusesAnotherAdapter) {
    const ULONG portRefs = RefsOf(port_);
    EXPECT_EQ(miniport_->Init(port_, nullptr, port_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RefsOf(port_), portRefs);
}

TEST_F(TopologyMiniport, CreationWithoutMemory) {
    sim::pool::FailAllocationsWithTag(kObjectPoolTag, 1);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(CreateMiniportTopology(&unknown, CLSID_PortTopology, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(Live(), 1u);  // the fixture's own
}

}  // namespace
