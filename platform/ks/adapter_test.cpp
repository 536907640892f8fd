#include "ks_test_adapter.h"

#include "verifier.h"

namespace {

using namespace kstest;
using sim::ks::Fault;

ULONG LibraryBlocks() { return ULONG(sim::pool::Counts("PcLb").allocations); }

class AdapterTest : public Fixture {};

TEST_F(AdapterTest, StartInstallsTwoFiltersAndTheirConnection) {
    sim::PluggedDevice device = PlugAdapter();
    ASSERT_TRUE(device);
    EXPECT_EQ(world.startStatus, STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::StateOf(device.pdo), sim::pnp::DeviceState::Started);
    EXPECT_EQ(world.adapterSeen, &g_adapterRecord);  // handed through, never called
    EXPECT_TRUE(world.portHadEvents);
    EXPECT_EQ(world.log, (std::vector<std::string>{"get-dma-adapter master=1 sg=1", "install 1 0", "install 0 0"}));

    auto filters = sim::ks::Filters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, L"Test_Wave1");
    EXPECT_EQ(filters[0].device, device.pdo->AttachedDevice);
    ASSERT_EQ(filters[0].pins.size(), 2u);
    EXPECT_EQ(filters[0].pins[0].dataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(filters[0].pins[0].communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(filters[0].pins[0].category, KSCATEGORY_AUDIO);
    EXPECT_EQ(filters[0].pins[0].name, GUID_NULL);
    ASSERT_EQ(filters[0].pins[0].dataRanges.size(), 1u);
    EXPECT_EQ(filters[0].pins[0].dataRanges[0].size(), sizeof(KSDATARANGE_AUDIO));
    EXPECT_EQ(filters[0].pins[1].dataRanges[0].size(), sizeof(KSDATARANGE));
    ASSERT_EQ(filters[0].nodes.size(), 1u);
    EXPECT_EQ(filters[0].nodes[0].type, KSNODETYPE_DAC);
    EXPECT_EQ(filters[0].nodes[0].propertyCount, 1u);
    EXPECT_EQ(filters[0].connections.size(), 2u);
    EXPECT_EQ(filters[1].name, L"Test_Mixer1");
    EXPECT_EQ(filters[1].pins[1].category, KSNODETYPE_SPEAKER);
    EXPECT_EQ(sim::ks::PhysicalConnections(),
              (std::vector<sim::ks::PhysicalConnectionView>{{L"Test_Wave1", 1, L"Test_Mixer1", 0}}));
    EXPECT_EQ(world.liveObjects, 3);  // two miniports and the DMA adapter's one user
}

TEST_F(AdapterTest, StopAndRemovalReleaseEverything) {
    sim::PluggedDevice device = PlugAdapter();
    ASSERT_TRUE(device);
    ULONG started = LibraryBlocks();
    EXPECT_GT(started, 0u);

    ASSERT_EQ(machine->StopDevice(device), STATUS_SUCCESS);  // stop, then start again
    EXPECT_EQ(sim::ks::Filters().size(), 2u);
    EXPECT_EQ(sim::ks::PhysicalConnections().size(), 1u);
    EXPECT_EQ(LibraryBlocks(), started);
    EXPECT_EQ(world.liveObjects, 3);

    ASSERT_EQ(sim::pnp::StopDevice(device.pdo, false), STATUS_SUCCESS);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_TRUE(sim::ks::PhysicalConnections().empty());
    EXPECT_EQ(world.liveObjects, 0);
    EXPECT_EQ(LibraryBlocks(), 0u);
    EXPECT_EQ(sim::pool::Counts(kDmaTag).allocations, 0u);

    ASSERT_EQ(sim::pnp::StartDevice(device.pdo), STATUS_SUCCESS);
    EXPECT_EQ(sim::ks::Filters().size(), 2u);
    machine->Unplug(device);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_EQ(world.liveObjects, 0);
    EXPECT_EQ(LibraryBlocks(), 0u);
}

TEST_F(AdapterTest, OrderlyRemovalLeavesNothing) {
    sim::PluggedDevice device = PlugAdapter();
    ASSERT_EQ(sim::ks::Filters().size(), 2u);
    ASSERT_EQ(machine->RemoveDevice(device), STATUS_SUCCESS);
    EXPECT_FALSE(device);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_TRUE(sim::ks::PhysicalConnections().empty());
    EXPECT_EQ(world.liveObjects, 0);
    EXPECT_EQ(LibraryBlocks(), 0u);
    EXPECT_EQ(sim::pnp::LoadedDriver(L"KsTest"), nullptr);  // unloaded with its last device
}

struct FaultCase {
    const char* what;
    Fault fault;
    NTSTATUS status;
};

TEST_F(AdapterTest, InjectedFaultsFailTheStartWithTheirStatus) {
    const FaultCase cases[] = {
        {"port creation", Fault::NewPort, STATUS_INSUFFICIENT_RESOURCES},
        {"subdevice registration", Fault::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES},
        {"physical connection", Fault::PhysicalConnection, STATUS_INVALID_PARAMETER},
        {"DMA channel", Fault::DmaChannel, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ks::InjectFault(c.fault, c.status);
        sim::PluggedDevice device = PlugAdapter();
        ASSERT_TRUE(device);
        EXPECT_EQ(world.startStatus, c.status);
        EXPECT_EQ(sim::pnp::StateOf(device.pdo), sim::pnp::DeviceState::Failed);
        EXPECT_TRUE(sim::ks::Filters().empty());  // a failed start unregisters what it made
        EXPECT_EQ(world.liveObjects, 0);
        EXPECT_EQ(LibraryBlocks(), 0u);
        machine->Unplug(device);
    }
}

TEST_F(AdapterTest, PortWithoutEventsAndRefusedBusInterface) {
    sim::ks::SetPortsWithoutEvents(true);
    sim::PluggedDevice device = PlugAdapter();
    EXPECT_EQ(world.startStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sim::ks::Filters().empty());
    machine->Unplug(device);

    sim::ks::ResetFaults();
    world.refuseBusInterface = true;  // no DMA adapter: the wave miniport's Init fails
    device = PlugAdapter();
    EXPECT_EQ(world.startStatus, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_EQ(world.liveObjects, 0);
    machine->Unplug(device);
}

TEST_F(AdapterTest, DevicePowerReachesTheMiniportsPowerNotify) {
    sim::PluggedDevice device = PlugAdapter();
    POWER_STATE state;
    for (DEVICE_POWER_STATE d : {PowerDeviceD3, PowerDeviceD0, PowerDeviceD3}) {
        state.DeviceState = d;
        EXPECT_EQ(sim::pnp::SendPowerIrp(device.pdo, IRP_MN_SET_POWER, DevicePowerState, state), STATUS_SUCCESS);
    }
    EXPECT_EQ(world.powerStates, (std::vector<ULONG>{PowerDeviceD3, PowerDeviceD0, PowerDeviceD3}));
    world.powerStates.clear();
    EXPECT_EQ(machine->Wake(), STATUS_INVALID_DEVICE_STATE);  // awake already
    EXPECT_EQ(machine->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(machine->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(world.powerStates, (std::vector<ULONG>{PowerDeviceD0}));  // D3 already before the sleep
}

TEST_F(AdapterTest, RegistrationChecksItsArguments) {
    sim::PluggedDevice device = PlugAdapter();
    PDEVICE_OBJECT fdo = device.pdo->AttachedDevice;
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    WCHAR name[] = L"Late";
    EXPECT_EQ(PcRegisterSubdevice(fdo, name, port), STATUS_INVALID_DEVICE_REQUEST);  // no Init yet
    port->Release();
    PPORT none = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&none, IID_IUnknown), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    sim::ScopedVerifierTrap trap;
    EXPECT_EQ(sim::RuleBroken([&] { PcRegisterSubdevice(device.pdo, name, nullptr); }), "PC_NOT_ADAPTER_DEVICE");
}

}  // namespace
