#include "machine.h"

#include "memory/pool.h"
#include "pnp/pnp_test_support.h"

namespace {

using namespace pnptest;
using Lines = std::vector<std::string>;

class MachineTest : public Fixture {
protected:
    MachineTest() : machine(std::make_unique<sim::Machine>()) {
        sim::pnp::RegisterDriver(L"TEST\\PARENT", L"Func", DriverEntry);
        sim::pnp::RegisterDriver(L"TEST\\CHILD_01", L"ChildFn", DriverEntry);
        world.behaviours["Func"].bus = true;
    }
    std::unique_ptr<sim::Machine> machine;
};

TEST_F(MachineTest, PlugStopSleepAndRemove) {
    sim::PluggedDevice device = machine->Plug(DeviceInfo());
    ASSERT_TRUE(device);
    EXPECT_EQ(sim::pnp::StateOf(device.pdo), sim::pnp::DeviceState::Started);
    EXPECT_EQ(machine->StopDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(machine->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(machine->Wake(), STATUS_SUCCESS);
    Take();
    EXPECT_EQ(machine->RemoveDevice(device), STATUS_SUCCESS);
    EXPECT_FALSE(device);
    EXPECT_EQ(Take(), (Lines{"ChildFn query-remove", "Func.child query-remove", "Func query-remove",
                             "ChildFn remove", "Func.child remove", "Func remove"}));
}

TEST_F(MachineTest, PlugAndUnplugTenTimesLeavesNoPool) {
    sim::pool::Usage before{};
    for (int cycle = 0; cycle < 10; ++cycle) {
        sim::PluggedDevice device = machine->Plug(DeviceInfo());
        ASSERT_EQ(sim::pnp::ChildrenOf(device.pdo).size(), 1u);
        machine->Unplug(device);
        EXPECT_FALSE(device);
        // The first cycle leaves the device's registry keys; later ones leave nothing.
        if (cycle == 0) before = sim::pool::TotalLive();
        EXPECT_EQ(sim::pool::TotalLive(), before);
    }
}

TEST_F(MachineTest, TeardownRemovesWhatIsStillPlugged) {
    machine->Plug(DeviceInfo());
    Take();
    machine.reset();
    EXPECT_EQ(Take(), (Lines{"ChildFn query-remove", "Func.child query-remove", "Func query-remove",
                             "ChildFn remove", "Func.child remove", "Func remove"}));
}

// A parent that refuses orderly removal (its child's user holds an interface) is still taken
// away at teardown, as at an unplug.
TEST_F(MachineTest, TeardownUnplugsWhatRefusesRemoval) {
    world.behaviours["Func"].refusedPnp = {IRP_MN_QUERY_REMOVE_DEVICE};
    machine->Plug(DeviceInfo());
    Take();
    machine.reset();
    EXPECT_EQ(Take(), (Lines{"ChildFn query-remove", "Func.child query-remove", "Func query-remove",
                             "Func cancel-remove", "ChildFn cancel-remove", "Func.child cancel-remove",
                             "ChildFn surprise-removal", "Func.child surprise-removal", "Func surprise-removal",
                             "ChildFn remove", "Func.child remove", "Func remove"}));
}

}  // namespace
