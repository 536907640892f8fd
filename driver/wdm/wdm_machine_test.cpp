// The driver on the machine: the USB driver's module from the driver table on the simulated
// interface, and this driver on its child. The child's driver is this program's copy (it is
// registered before the table's entry, so that the tests reach its objects), with an upper
// filter that records how each start completed and a lower one that can refuse the bus query.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <audio_interface.h>
#include <machine/machine.h>

#include "../usb/device_extension.h"  // the parent's record, for its interface count
#include "adapter.h"
#include "debug_log.h"
#include "ks_sim.h"
#include "memory/pool.h"
#include "pnp/pnp_manager.h"
#include "topology_miniport.h"
#include "wave_miniport.h"
#include "wdm_test_filters.h"

namespace {

using sim::ks::Fault;
using sim::pnp::DeviceState;

const std::wstring kChildId = L"QDR\\KZ5WDM_01";
const std::wstring kDriverName = L"KZ5WDM";
const std::wstring kWave = L"QDR_Wave1";
const std::wstring kMixer = L"QDR_Mixer1";
// This driver's objects and adapter object, the port-class library's objects, and every tag of
// the USB driver.
const char* const kTags[] = {"PcCr", "QdAd", "PcLb", "Qvx2", "Qvx3", "Qvx5", "Qvx6", "Qvx9", "Qv11", "Qv22"};
constexpr char kUnloadLine[] = "WDM DriverUnload >>>>>>\n";

std::vector<SIZE_T> TagCounts() {
    std::vector<SIZE_T> counts;
    for (const char* tag : kTags) counts.push_back(sim::pool::Counts(tag).allocations);
    return counts;
}

// ---- What the filters must look like ----

struct ExpectedPin {
    ULONG maxGlobal, maxFilter, minFilter;
    KSPIN_DATAFLOW flow;
    KSPIN_COMMUNICATION communication;
    GUID category, name;
    bool pcm;  // else the bridge range
};

constexpr GUID kRenderName = {0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kCaptureName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kConnectorName = {0xBA6CA476, 0x1E62, 0x4D30, {0xAC, 0xE0, 0xA4, 0xBF, 0x61, 0x65, 0xAA, 0x96}};

std::vector<BYTE> PcmRangeBytes() {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = 88;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 44100;
    range.MaximumSampleFrequency = 96000;
    std::vector<BYTE> bytes(88, 0);
    std::memcpy(bytes.data(), &range, std::min<size_t>(sizeof(range), 84));
    return bytes;
}

std::vector<BYTE> BridgeRangeBytes() {
    KSDATARANGE range{};
    range.FormatSize = 64;
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    std::vector<BYTE> bytes(64);
    std::memcpy(bytes.data(), &range, 64);
    return bytes;
}

void ExpectPins(const sim::ks::FilterView& filter, const std::vector<ExpectedPin>& pins) {
    ASSERT_EQ(filter.pins.size(), pins.size());
    for (size_t i = 0; i < pins.size(); ++i) {
        SCOPED_TRACE(i);
        const sim::ks::PinView& seen = filter.pins[i];
        const ExpectedPin& want = pins[i];
        EXPECT_EQ(seen.maxGlobalInstances, want.maxGlobal);
        EXPECT_EQ(seen.maxFilterInstances, want.maxFilter);
        EXPECT_EQ(seen.minFilterInstances, want.minFilter);
        EXPECT_EQ(seen.dataFlow, want.flow);
        EXPECT_EQ(seen.communication, want.communication);
        EXPECT_EQ(seen.category, want.category);
        EXPECT_EQ(seen.name, want.name);
        ASSERT_EQ(seen.dataRanges.size(), 1u);
        EXPECT_EQ(seen.dataRanges[0], want.pcm ? PcmRangeBytes() : BridgeRangeBytes());
    }
}

void ExpectConnections(const sim::ks::FilterView& filter, const std::vector<PCCONNECTION_DESCRIPTOR>& connections) {
    ASSERT_EQ(filter.connections.size(), connections.size());
    for (size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&filter.connections[i], &connections[i], sizeof(PCCONNECTION_DESCRIPTOR)), 0);
    }
}

void ExpectWaveFilter(const sim::ks::FilterView& wave) {
    const KSPIN_DATAFLOW in = KSPIN_DATAFLOW_IN, out = KSPIN_DATAFLOW_OUT;
    const KSPIN_COMMUNICATION sink = KSPIN_COMMUNICATION_SINK, none = KSPIN_COMMUNICATION_NONE;
    ExpectPins(wave, {{1, 1, 0, in, sink, KSCATEGORY_AUDIO, kRenderName, true},
                      {0, 0, 0, out, none, KSCATEGORY_AUDIO, GUID_NULL, false},
                      {1, 1, 0, out, sink, KSCATEGORY_AUDIO, kCaptureName, true},
                      {0, 0, 0, in, none, KSCATEGORY_AUDIO, GUID_NULL, false}});
    ASSERT_EQ(wave.nodes.size(), 2u);
    EXPECT_EQ(wave.nodes[0].type, KSNODETYPE_DAC);
    EXPECT_EQ(wave.nodes[0].propertyCount, 1u);
    EXPECT_EQ(wave.nodes[1].type, KSNODETYPE_ADC);
    EXPECT_EQ(wave.nodes[1].propertyCount, 0u);
    for (const auto& node : wave.nodes) EXPECT_EQ(node.name, GUID_NULL);
    ExpectConnections(wave, {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 3, 1, 1}, {1, 0, PCFILTER_NODE, 2}});
    EXPECT_TRUE(wave.categories.empty());
}

void ExpectTopologyFilter(const sim::ks::FilterView& topology) {
    const KSPIN_DATAFLOW in = KSPIN_DATAFLOW_IN, out = KSPIN_DATAFLOW_OUT;
    const KSPIN_COMMUNICATION none = KSPIN_COMMUNICATION_NONE;
    ExpectPins(topology, {{0, 0, 0, in, none, KSNODETYPE_LEGACY_AUDIO_CONNECTOR, GUID_NULL, false},
                          {0, 0, 0, out, none, KSNODETYPE_SPEAKER, kConnectorName, false},
                          {0, 0, 0, in, none, KSNODETYPE_LINE_CONNECTOR, kConnectorName, false},
                          {0, 0, 0, out, none, KSNODETYPE_LINE_CONNECTOR, GUID_NULL, false}});
    EXPECT_TRUE(topology.nodes.empty());
    ExpectConnections(topology, {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 2, PCFILTER_NODE, 3}});
    EXPECT_TRUE(topology.categories.empty());
}

// ---- The machine ----

class WdmOnMachine : public ::testing::Test {
protected:
    WdmOnMachine() {
        sim::ks::ResetFaults();
        wdm_test::g_filters = {};
        sim::pnp::RegisterDriver(kChildId, L"WdmStartProbe", wdm_test::UpperFilterEntry, sim::pnp::DriverRole::UpperFilter);
        sim::pnp::RegisterDriver(kChildId, L"WdmBusRefuser", wdm_test::LowerFilterEntry, sim::pnp::DriverRole::LowerFilter);
        sim::pnp::RegisterDriver(kChildId, kDriverName, DriverEntry);
        EXPECT_EQ(machine.InstallDriverModules(), STATUS_SUCCESS);
    }
    ~WdmOnMachine() override {
        usb.reset();
        sim::ks::ResetFaults();
    }

    void PlugIn() {
        usb = std::make_unique<sim::device::AudioInterface>();
        ASSERT_NE(usb->Pdo(), nullptr);
        machine.Plug(*usb);
        ASSERT_EQ(sim::pnp::StateOf(usb->Pdo()), DeviceState::Started);
    }
    PDEVICE_OBJECT Child() {
        auto children = sim::pnp::ChildrenOf(usb->Pdo());
        return children.empty() ? nullptr : children.front();
    }
    static PDEVICE_OBJECT Above(PDEVICE_OBJECT pdo, const std::wstring& driverName) {
        PDRIVER_OBJECT driver = sim::pnp::LoadedDriver(driverName);
        for (PDEVICE_OBJECT d = pdo ? pdo->AttachedDevice : nullptr; d && driver; d = d->AttachedDevice)
            if (d->DriverObject == driver) return d;
        return nullptr;
    }
    PDEVICE_OBJECT Adapter() { return Above(Child(), kDriverName); }
    FdoExtension* Parent() {
        PDEVICE_OBJECT fdo = Above(usb->Pdo(), L"KZ5DRV");
        EXPECT_NE(fdo, nullptr);
        return fdo ? FdoExtensionOf(fdo) : nullptr;
    }
    static std::vector<std::wstring> FilterNames() {
        std::vector<std::wstring> names;
        for (const auto& f : sim::ks::Filters()) names.push_back(f.name);
        return names;
    }

    // The miniports of the registered filters, as this program's objects.
    static CMiniportWavePci* WaveMiniport() {
        PUNKNOWN unknown = sim::ks::FilterMiniport(kWave);
        if (!unknown) return nullptr;
        PVOID found = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportWavePci, &found), STATUS_SUCCESS);
        unknown->Release();
        auto* miniport = static_cast<IMiniportWavePci*>(found);
        miniport->Release();  // the filter keeps it
        return static_cast<CMiniportWavePci*>(miniport);
    }
    static CMiniportTopology* TopologyMiniport() {
        PUNKNOWN unknown = sim::ks::FilterMiniport(kMixer);
        if (!unknown) return nullptr;
        PVOID found = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &found), STATUS_SUCCESS);
        unknown->Release();
        auto* miniport = static_cast<IMiniportTopology*>(found);
        miniport->Release();
        return static_cast<CMiniportTopology*>(miniport);
    }

    // Both filters registered as the description gives them, connected, with miniports that
    // call the USB driver as instance 0.
    void ExpectInstalled() {
        EXPECT_EQ(wdm_test::g_filters.LastStartStatus, STATUS_SUCCESS);
        PDEVICE_OBJECT adapter = Adapter();
        ASSERT_NE(adapter, nullptr);
        auto filters = sim::ks::Filters();
        ASSERT_EQ(FilterNames(), (std::vector<std::wstring>{kWave, kMixer}));
        for (const auto& f : filters) EXPECT_EQ(f.device, adapter);
        {
            SCOPED_TRACE("wave");
            ExpectWaveFilter(filters[0]);
        }
        {
            SCOPED_TRACE("topology");
            ExpectTopologyFilter(filters[1]);
        }
        EXPECT_EQ(sim::ks::PhysicalConnections(),
                  (std::vector<sim::ks::PhysicalConnectionView>{{kWave, 1, kMixer, 0}, {kMixer, 3, kWave, 3}}));

        const AudioBusInterface* record = BusInterfaceOf(adapter);
        FdoExtension* parent = Parent();
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(record->Size, sizeof(AudioBusInterface));
        EXPECT_EQ(record->Version, 1u);
        EXPECT_NE(record->Dispatch, nullptr);
        EXPECT_EQ(record->DispatchContext, &parent->BusContext);
        EXPECT_EQ(record->InstanceIndex, 1u);  // 0 for the installation, 1 afterwards
        CMiniportWavePci* wave = WaveMiniport();
        CMiniportTopology* topology = TopologyMiniport();
        ASSERT_NE(wave, nullptr);
        ASSERT_NE(topology, nullptr);
        for (const BusClient& bus : {wave->Bus, topology->Bus()}) {
            EXPECT_EQ(bus.Dispatch, record->Dispatch);
            EXPECT_EQ(bus.DispatchContext, record->DispatchContext);
            EXPECT_EQ(bus.InstanceIndex, 0u);
        }
        EXPECT_EQ(parent->BusInterfaceUsers, 1);
    }

    sim::Machine machine;
    std::unique_ptr<sim::device::AudioInterface> usb;
};

TEST_F(WdmOnMachine, PlugInstallsBothFiltersForInstanceZero) {
    PlugIn();
    EXPECT_EQ(sim::pnp::StateOf(Child()), DeviceState::Started);
    EXPECT_EQ(wdm_test::g_filters.Starts, 1u);
    ExpectInstalled();
    EXPECT_EQ(sim::pool::Counts("QdAd").allocations, 0u);  // the adapter object lived through the start only
}

// Each stop and start of the child installs everything again; what the first start took is
// what every later one holds, and the parent counts one interface user throughout.
TEST_F(WdmOnMachine, ChildStopAndStartInstallAgainWithoutLeaks) {
    PlugIn();
    const auto pool = TagCounts();
    const LONG users = Parent()->BusInterfaceUsers;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(sim::pnp::StopDevice(Child()), STATUS_SUCCESS);
        EXPECT_EQ(sim::pnp::StateOf(Child()), DeviceState::Started);
        EXPECT_EQ(wdm_test::g_filters.Starts, ULONG(cycle + 2));
        ExpectInstalled();
        EXPECT_EQ(TagCounts(), pool);
        EXPECT_EQ(Parent()->BusInterfaceUsers, users);
    }
}

// A stopped child has no filters and holds no interface; unplugging (surprise removal, then
// removal) leaves no filter, connection, driver or pool behind.
TEST_F(WdmOnMachine, StopUnregistersAndUnplugLeavesNothing) {
    PlugIn();
    ASSERT_EQ(sim::pnp::StopDevice(Child(), false), STATUS_SUCCESS);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_TRUE(sim::ks::PhysicalConnections().empty());
    EXPECT_EQ(Parent()->BusInterfaceUsers, 0);
    ASSERT_EQ(sim::pnp::StartDevice(Child()), STATUS_SUCCESS);
    ExpectInstalled();

    sim::dbg::Clear();
    machine.Unplug(*usb);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_TRUE(sim::ks::PhysicalConnections().empty());
    EXPECT_EQ(sim::pnp::LoadedDriver(kDriverName), nullptr);
    EXPECT_EQ(TagCounts(), std::vector<SIZE_T>(std::size(kTags), 0));
    auto lines = sim::dbg::Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const sim::dbg::Line& l) {
                  return l.text == kUnloadLine && l.component == DPFLTR_IHVAUDIO_ID && l.level == DPFLTR_ERROR_LEVEL;
              }),
              1);
}

// What a start tried and answered when a step fails: every failure stops the installation
// there and is the start's status; the library then takes back whatever was registered.
TEST_F(WdmOnMachine, InjectedFailuresStopTheInstallationWhereTheyHappen) {
    constexpr NTSTATUS kFault = STATUS_INSUFFICIENT_RESOURCES;
    struct Attempts {
        ULONG ports, subdevices, connections, dmaChannels;
        bool operator==(const Attempts&) const = default;
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        NTSTATUS status;
        Attempts attempts;
    };
    const Case cases[] = {
        {"nothing fails", [] {}, STATUS_SUCCESS, {3, 2, 2, 1}},
        {"bus interface refused", [] { wdm_test::g_filters.RefuseBusInterfaceWith = STATUS_NOT_SUPPORTED; },
         STATUS_NOT_SUPPORTED, {0, 0, 0, 0}},
        {"no port events", [] { sim::ks::SetPortsWithoutEvents(true); }, STATUS_UNSUCCESSFUL, {1, 0, 0, 0}},
        {"no port for the events check", [] { sim::ks::InjectFault(Fault::NewPort, kFault); }, kFault, {1, 0, 0, 0}},
        {"no wave port", [] { sim::ks::InjectFault(Fault::NewPort, kFault, 1, 1); }, kFault, {2, 0, 0, 0}},
        {"no DMA channel for the wave miniport", [] { sim::ks::InjectFault(Fault::DmaChannel, kFault); }, kFault,
         {2, 0, 0, 1}},
        {"wave registration", [] { sim::ks::InjectFault(Fault::RegisterSubdevice, kFault); }, kFault, {2, 1, 0, 1}},
        {"no topology port", [] { sim::ks::InjectFault(Fault::NewPort, kFault, 1, 2); }, kFault, {3, 1, 0, 1}},
        {"topology registration", [] { sim::ks::InjectFault(Fault::RegisterSubdevice, kFault, 1, 1); }, kFault,
         {3, 2, 0, 1}},
        {"first connection", [] { sim::ks::InjectFault(Fault::PhysicalConnection, kFault); }, kFault, {3, 2, 1, 1}},
        {"second connection", [] { sim::ks::InjectFault(Fault::PhysicalConnection, kFault, 1, 1); }, kFault,
         {3, 2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ks::ResetFaults();
        wdm_test::g_filters = {};
        c.arrange();
        PlugIn();
        EXPECT_EQ(wdm_test::g_filters.LastStartStatus, c.status);
        EXPECT_EQ((Attempts{sim::ks::Attempts(Fault::NewPort), sim::ks::Attempts(Fault::RegisterSubdevice),
                            sim::ks::Attempts(Fault::PhysicalConnection), sim::ks::Attempts(Fault::DmaChannel)}),
                  c.attempts);
        if (NT_SUCCESS(c.status)) {
            ExpectInstalled();
        } else {
            EXPECT_EQ(sim::pnp::StateOf(Child()), DeviceState::Failed);
            EXPECT_TRUE(sim::ks::Filters().empty());
            EXPECT_TRUE(sim::ks::PhysicalConnections().empty());
            EXPECT_EQ(sim::pnp::LoadedDriver(kDriverName), nullptr);
            for (const char* tag : {"PcCr", "QdAd", "PcLb"}) EXPECT_EQ(sim::pool::Counts(tag).allocations, 0u) << tag;
        }
        sim::ks::ResetFaults();
        machine.Unplug(*usb);
        usb.reset();
    }
}

// The wave miniport hears of every change to D3 once, and stops the USB driver's engine
// (bus code 4 with Direction 4) each time; the same state twice changes nothing.
TEST_F(WdmOnMachine, EachEntryIntoD3StopsTheEngineOnce) {
    struct Sent {
        ULONG engineStops = 0;
        BusDispatchRoutine* real = nullptr;
    };
    static Sent sent;
    struct Case {
        const char* what;
        std::function<void()> run;
        ULONG engineStops;
    };
    auto device = [this](DEVICE_POWER_STATE state) {
        POWER_STATE power;
        power.DeviceState = state;
        EXPECT_EQ(sim::pnp::SendPowerIrp(Child(), IRP_MN_SET_POWER, DevicePowerState, power), STATUS_SUCCESS);
    };
    auto sleep = [this] { EXPECT_EQ(machine.Sleep(), STATUS_SUCCESS); };
    auto wake = [this] { EXPECT_EQ(machine.Wake(), STATUS_SUCCESS); };
    const Case cases[] = {
        {"sleep", [&] { sleep(); }, 1},
        {"sleep, wake, sleep", [&] { sleep(); wake(); sleep(); }, 2},
        {"D3 twice", [&] { device(PowerDeviceD3); device(PowerDeviceD3); }, 1},
        {"D3, D0, D3", [&] { device(PowerDeviceD3); device(PowerDeviceD0); device(PowerDeviceD3); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlugIn();
        CMiniportWavePci* wave = WaveMiniport();
        ASSERT_NE(wave, nullptr);
        // Count the engine stops on their way to the USB driver.
        sent = {0, wave->Bus.Dispatch};
        wave->Bus.Dispatch = [](PVOID context, ULONG code, BusParams* params) {
            if (code == BusCode::BusStopStream && params->Stream.Direction == BusStopEngineDirection) ++sent.engineStops;
            sent.real(context, code, params);
        };
        c.run();
        EXPECT_EQ(sent.engineStops, c.engineStops);
        if (sim::pnp::SystemState() != PowerSystemWorking) wake();
        machine.Unplug(*usb);
        usb.reset();
    }
}

// The topology filter has no properties: every request stops at the port. Its pins take the
// port's own intersection, which answers the bridge range.
TEST_F(WdmOnMachine, TopologyFilterRequests) {
    PlugIn();
    KSPROPERTY property{KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET};
    BYTE value[72];
    ULONG returned = 1;
    EXPECT_EQ(sim::ks::PropertyRequest(kMixer, &property, sizeof(property), value, sizeof(value), &returned), STATUS_NOT_FOUND);
    EXPECT_EQ(returned, 0u);
    for (ULONG pin = 0; pin < 4; ++pin) {
        SCOPED_TRACE(pin);
        KSDATARANGE client{};
        client.FormatSize = sizeof(client);
        client.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        BYTE result[64];
        ULONG length = 0;
        EXPECT_EQ(sim::ks::DataIntersection(kMixer, pin, &client, result, sizeof(result), &length), STATUS_SUCCESS);
        ASSERT_EQ(length, 64u);
        EXPECT_EQ(std::vector<BYTE>(result, result + 64), BridgeRangeBytes());
    }
}

// As the machine loads it: both modules from the driver table; the child gets the module's
// own copy of this driver, which registers the two filters and leaves nothing when unplugged.
TEST(WdmModule, LoadsOnTheChildThroughTheDriverTable) {
    sim::Machine machine;
    sim::ks::ResetFaults();
    ASSERT_EQ(machine.InstallDriverModules(), STATUS_SUCCESS);
    {
        sim::device::AudioInterface usb;
        machine.Plug(usb);
        auto children = sim::pnp::ChildrenOf(usb.Pdo());
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(sim::pnp::StateOf(children.front()), DeviceState::Started);
        PDRIVER_OBJECT driver = sim::pnp::LoadedDriver(kDriverName);
        ASSERT_NE(driver, nullptr);
        EXPECT_NE(driver->DriverInit, &DriverEntry);  // the module's, not this program's
        std::vector<std::wstring> names;
        for (const auto& f : sim::ks::Filters()) names.push_back(f.name);
        EXPECT_EQ(names, (std::vector<std::wstring>{kWave, kMixer}));
        EXPECT_EQ(sim::ks::PhysicalConnections().size(), 2u);
        machine.Unplug(usb);
    }
    EXPECT_EQ(sim::pnp::LoadedDriver(kDriverName), nullptr);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_EQ(TagCounts(), std::vector<SIZE_T>(std::size(kTags), 0));
}

}  // namespace
