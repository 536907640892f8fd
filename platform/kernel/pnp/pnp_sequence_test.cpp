#include "pnp/pnp_test_support.h"

#include "kernel.h"
#include "memory/pool.h"

namespace {

using namespace pnptest;
using sim::pnp::DeviceState;
using Lines = std::vector<std::string>;

class PnpTest : public Fixture {
protected:
    void SetUp() override {
        sim::pnp::RegisterDriver(L"test\\parent", L"Filter", DriverEntry, sim::pnp::DriverRole::LowerFilter);
        sim::pnp::RegisterDriver(L"TEST\\PARENT", L"Func", DriverEntry);
        sim::pnp::RegisterDriver(L"TEST\\CHILD_01", L"ChildFn", DriverEntry);
    }
    sim::Kernel kernel;
};

TEST_F(PnpTest, StartReachesTheLowerStackFirstAndKeepsTheCapabilities) {
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    EXPECT_EQ(Take(), (Lines{"Filter add-device", "Func add-device", "Func start", "Filter start",
                             "Filter started", "Func started"}));
    EXPECT_EQ(sim::pnp::StateOf(pdo), DeviceState::Started);
    DEVICE_CAPABILITIES caps = sim::pnp::CapabilitiesOf(pdo);
    EXPECT_EQ(caps.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(caps.Version, 1);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);  // the bus's answer
    EXPECT_NE(sim::pnp::LoadedDriver(L"Func"), nullptr);
    sim::pnp::Unplug(pdo);
    EXPECT_EQ(sim::pnp::LoadedDriver(L"Func"), nullptr);  // its last device is gone
    EXPECT_EQ(sim::pnp::LoadedDriver(L"Filter"), nullptr);
}

// One sequence on a device, the log its drivers wrote, and the state it ends in.
struct Sequence {
    const char* what;
    bool withChild;
    const char* refuser;  // driver that refuses `refused`
    UCHAR refused;
    std::function<NTSTATUS(PDEVICE_OBJECT)> run;
    NTSTATUS status;
    Lines log;
};

NTSTATUS Stop(PDEVICE_OBJECT pdo) { return sim::pnp::StopDevice(pdo); }
NTSTATUS Remove(PDEVICE_OBJECT pdo) { return sim::pnp::RemoveDevice(pdo); }
NTSTATUS Unplug(PDEVICE_OBJECT pdo) {
    sim::pnp::Unplug(pdo);
    return STATUS_SUCCESS;
}

TEST_F(PnpTest, SequencesInThePlatformsOrder) {
    const Sequence cases[] = {
        {"rebalance", false, "", 0, Stop, STATUS_SUCCESS,
         {"Func query-stop", "Filter query-stop", "Func stop", "Filter stop", "Func start", "Filter start",
          "Filter started", "Func started"}},
        {"refused stop", false, "Filter", IRP_MN_QUERY_STOP_DEVICE, Stop, STATUS_UNSUCCESSFUL,
         {"Func query-stop", "Filter query-stop", "Func cancel-stop", "Filter cancel-stop"}},
        {"removal", false, "", 0, Remove, STATUS_SUCCESS,
         {"Func query-remove", "Filter query-remove", "Func remove", "Filter remove"}},
        {"refused removal", false, "Func", IRP_MN_QUERY_REMOVE_DEVICE, Remove, STATUS_UNSUCCESSFUL,
         {"Func query-remove", "Func cancel-remove", "Filter cancel-remove"}},
        {"unplug", false, "", 0, Unplug, STATUS_SUCCESS,
         {"Func surprise-removal", "Filter surprise-removal", "Func remove", "Filter remove"}},
        // A parent and its child: children are asked and stopped or removed first.
        {"child rebalance", true, "", 0, Stop, STATUS_SUCCESS,
         {"ChildFn query-stop", "Func.child query-stop", "Func query-stop", "ChildFn stop", "Func.child stop",
          "Func stop", "Func start", "Func started",
          // the restarted bus reports a new child: the old one goes, the new one starts
          "ChildFn remove", "Func.child remove", "ChildFn add-device", "ChildFn start", "Func.child start",
          "ChildFn started"}},
        {"child refuses stop", true, "ChildFn", IRP_MN_QUERY_STOP_DEVICE, Stop, STATUS_UNSUCCESSFUL,
         {"ChildFn query-stop", "ChildFn cancel-stop", "Func.child cancel-stop"}},
        {"parent refuses stop", true, "Func", IRP_MN_QUERY_STOP_DEVICE, Stop, STATUS_UNSUCCESSFUL,
         {"ChildFn query-stop", "Func.child query-stop", "Func query-stop", "Func cancel-stop",
          "ChildFn cancel-stop", "Func.child cancel-stop"}},
        {"child removal", true, "", 0, Remove, STATUS_SUCCESS,
         {"ChildFn query-remove", "Func.child query-remove", "Func query-remove", "ChildFn remove",
          "Func.child remove", "Func remove"}},
        {"parent refuses removal", true, "Func", IRP_MN_QUERY_REMOVE_DEVICE, Remove, STATUS_UNSUCCESSFUL,
         {"ChildFn query-remove", "Func.child query-remove", "Func query-remove", "Func cancel-remove",
          "ChildFn cancel-remove", "Func.child cancel-remove"}},
        {"child unplug", true, "", 0, Unplug, STATUS_SUCCESS,
         {"ChildFn surprise-removal", "Func.child surprise-removal", "Func surprise-removal", "ChildFn remove",
          "Func.child remove", "Func remove"}},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.what);
        world.behaviours.clear();
        if (c.withChild) {
            sim::pnp::RegisterDriver(L"TEST\\BUS", L"Func", DriverEntry);
            world.behaviours["Func"].bus = true;
        }
        if (c.refused) world.behaviours[c.refuser].refusedPnp = {c.refused};
        sim::io::DeviceNodeInfo info = DeviceInfo();
        if (c.withChild) info.hardwareIds = {L"TEST\\BUS"};
        PDEVICE_OBJECT pdo = sim::pnp::Plug(info);
        Take();
        EXPECT_EQ(c.run(pdo), c.status);
        EXPECT_EQ(Take(), c.log);
        if (!NT_SUCCESS(c.status)) {
            // A refusal leaves every stack as it was.
            EXPECT_EQ(sim::pnp::StateOf(pdo), DeviceState::Started);
            for (PDEVICE_OBJECT child : sim::pnp::ChildrenOf(pdo))
                EXPECT_EQ(sim::pnp::StateOf(child), DeviceState::Started);
        }
        if (sim::pnp::IsDevice(pdo)) sim::pnp::Unplug(pdo);
        EXPECT_EQ(sim::pnp::LoadedDriver(L"Func"), nullptr);
        EXPECT_EQ(sim::pnp::LoadedDriver(L"ChildFn"), nullptr);
    }
}

TEST_F(PnpTest, ChildStackIsBuiltFromTheIdsItsBusAnswers) {
    world.behaviours["Func"].bus = true;
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    EXPECT_EQ(Take(), (Lines{"Filter add-device", "Func add-device", "Func start", "Filter start", "Filter started",
                             "Func started", "ChildFn add-device", "ChildFn start", "Func.child start",
                             "ChildFn started"}));
    auto children = sim::pnp::ChildrenOf(pdo);
    ASSERT_EQ(children.size(), 1u);
    sim::io::DeviceNodeInfo node = sim::pnp::NodeInfoOf(children[0]);
    EXPECT_EQ(node.hardwareIds, std::vector<std::wstring>{L"TEST\\CHILD_01"});
    EXPECT_TRUE(node.compatibleIds.empty());  // the child keeps that query's status
    EXPECT_EQ(sim::io::InstancePath(children[0]), L"TEST\\CHILD\\0001");
    EXPECT_EQ(sim::pnp::StateOf(children[0]), DeviceState::Started);
    EXPECT_EQ(children[0]->AttachedDevice->DriverObject, sim::pnp::LoadedDriver(L"ChildFn"));
}

TEST_F(PnpTest, BusRelationsMergeWithALowerDriversList) {
    world.behaviours["Func"].bus = true;
    world.behaviours["Filter"].bus = true;
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    auto children = sim::pnp::ChildrenOf(pdo);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_STREQ(Ext(children[0])->name, "Func");  // the list from above comes first
    EXPECT_STREQ(Ext(children[1])->name, "Filter");
    for (PDEVICE_OBJECT child : children) EXPECT_EQ(sim::pnp::StateOf(child), DeviceState::Started);
}

TEST_F(PnpTest, InvalidatedRelationsRemoveAVanishedChildLater) {
    world.behaviours["Func"].bus = true;
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    Take();
    Ext(pdo->AttachedDevice->AttachedDevice)->child = nullptr;  // Func no longer reports it
    IoInvalidateDeviceRelations(pdo, BusRelations);
    EXPECT_EQ(sim::pnp::ChildrenOf(pdo).size(), 1u);  // the query comes from the manager's worker
    LARGE_INTEGER delay;
    delay.QuadPart = -sim::sched::kTicksPerMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(Take(), (Lines{"ChildFn surprise-removal", "Func.child surprise-removal", "ChildFn remove",
                             "Func.child remove"}));
    EXPECT_TRUE(sim::pnp::ChildrenOf(pdo).empty());
    EXPECT_EQ(sim::pnp::LoadedDriver(L"ChildFn"), nullptr);
}

// A host controller's PDO: Plug and Play builds and takes away its stack; the PDO and its node
// stay with the controller, which may have it enumerated again.
TEST_F(PnpTest, PdoItsCreatorKeepsOutlivesItsUnplug) {
    PDEVICE_OBJECT pdo = sim::io::CreatePdo(DeviceInfo());
    ASSERT_NE(pdo, nullptr);
    for (int round = 0; round < 2; ++round) {
        sim::pnp::PlugPdo(pdo);
        EXPECT_EQ(sim::pnp::StateOf(pdo), DeviceState::Started);
        EXPECT_EQ(sim::pnp::NodeInfoOf(pdo).hardwareIds, DeviceInfo().hardwareIds);
        if (round == 0) sim::pnp::Unplug(pdo);
        else EXPECT_EQ(sim::pnp::RemoveDevice(pdo), STATUS_SUCCESS);
        EXPECT_FALSE(sim::pnp::IsDevice(pdo));
        EXPECT_TRUE(sim::io::HasDeviceNode(pdo));
        EXPECT_EQ(pdo->AttachedDevice, nullptr);
    }
    EXPECT_EQ(Take(), (Lines{"Filter add-device", "Func add-device", "Func start", "Filter start", "Filter started",
                             "Func started", "Func surprise-removal", "Filter surprise-removal", "Func remove",
                             "Filter remove", "Filter add-device", "Func add-device", "Func start", "Filter start",
                             "Filter started", "Func started", "Func query-remove", "Filter query-remove",
                             "Func remove", "Filter remove"}));
    sim::io::DeleteDeviceNode(pdo);
}

// A restart that fails removes the stopped children of the earlier start before the parent.
TEST_F(PnpTest, FailedRestartRemovesTheChildrenFirst) {
    world.behaviours["Func"].bus = true;
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    ASSERT_EQ(sim::pnp::StopDevice(pdo, false), STATUS_SUCCESS);
    Take();
    world.behaviours["Func"].refusedPnp = {IRP_MN_START_DEVICE};
    EXPECT_EQ(sim::pnp::StartDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Take(), (Lines{"Func start", "ChildFn remove", "Func.child remove", "Func remove", "Filter remove"}));
    EXPECT_EQ(sim::pnp::StateOf(pdo), DeviceState::Failed);
    EXPECT_TRUE(sim::pnp::ChildrenOf(pdo).empty());
    sim::pnp::Unplug(pdo);
}

TEST_F(PnpTest, DeviceWithoutADriverKeepsOnlyItsPdo) {
    sim::io::DeviceNodeInfo info = DeviceInfo(L"TEST\\NONE\\1");
    info.hardwareIds = {L"TEST\\NONE"};
    PDEVICE_OBJECT pdo = sim::pnp::Plug(info);
    EXPECT_EQ(sim::pnp::StateOf(pdo), DeviceState::NoDriver);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(sim::pnp::RemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(sim::pnp::IsDevice(pdo));
}

}  // namespace
