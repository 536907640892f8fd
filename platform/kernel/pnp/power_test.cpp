#include "pnp/pnp_test_support.h"

#include "kernel.h"
#include "verifier.h"

namespace {

using namespace pnptest;
using Lines = std::vector<std::string>;

class PowerTest : public Fixture {
protected:
    void SetUp() override {
        sim::pnp::RegisterDriver(L"TEST\\PARENT", L"Filter", DriverEntry, sim::pnp::DriverRole::LowerFilter);
        sim::pnp::RegisterDriver(L"TEST\\PARENT", L"Func", DriverEntry);
    }
    sim::Kernel kernel;
};

// The policy owner's S-IRP goes down first and its completion asks for the D-IRP; the filter
// below completes at once or 1 ms later (from a DPC, so the D-IRP is requested at
// DISPATCH_LEVEL and sent to the pageable stack from a passive worker).
TEST_F(PowerTest, SleepAndWakeMapSystemIrpsToDeviceIrps) {
    world.behaviours["Func"].powerPolicy = true;
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "lower driver completes later" : "lower driver completes at once");
        world.behaviours["Filter"].powerLater = later;
        PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
        PDEVICE_OBJECT fdo = pdo->AttachedDevice->AttachedDevice;
        Take();
        ULONG startNext = sim::pnp::StartNextPowerIrpCalls();

        EXPECT_EQ(sim::pnp::SleepSystem(), STATUS_SUCCESS);
        EXPECT_EQ(Take(), (Lines{"Func query S3", "Filter query S3", "Func query D3", "Filter query D3",
                                 "Func set S3", "Filter set S3", "Func set D3", "Filter set D3"}));
        EXPECT_EQ(sim::pnp::SystemState(), PowerSystemSleeping3);
        EXPECT_EQ(sim::pnp::DevicePowerStateOf(fdo), PowerDeviceD3);
        EXPECT_EQ(sim::pnp::SleepSystem(), STATUS_INVALID_DEVICE_STATE);  // asleep already

        EXPECT_EQ(sim::pnp::WakeSystem(), STATUS_SUCCESS);
        EXPECT_EQ(Take(), (Lines{"Func set S0", "Filter set S0", "Func set D0", "Filter set D0"}));
        EXPECT_EQ(sim::pnp::SystemState(), PowerSystemWorking);
        EXPECT_EQ(sim::pnp::DevicePowerStateOf(fdo), PowerDeviceD0);
        EXPECT_EQ(sim::pnp::DevicePowerStateOf(pdo), PowerDeviceD0);  // the bus recorded it too
        // Six IRPs, each started-next once by each of its three drivers.
        EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 18u);
        sim::pnp::Unplug(pdo);
    }
}

TEST_F(PowerTest, SleepOrdersChildrenFirstAndWakeParentsFirst) {
    sim::pnp::RegisterDriver(L"TEST\\CHILD_01", L"ChildFn", DriverEntry);
    world.behaviours["Func"].bus = true;
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    Take();
    sim::pnp::SleepSystem();
    EXPECT_EQ(Take(), (Lines{"ChildFn query S3", "Func query S3", "Filter query S3", "ChildFn set S3",
                             "Func set S3", "Filter set S3"}));
    sim::pnp::WakeSystem();
    EXPECT_EQ(Take(), (Lines{"Func set S0", "Filter set S0", "ChildFn set S0"}));
    sim::pnp::Unplug(pdo);
}

struct Requested {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    UCHAR minor = 0;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
};

VOID RequestDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status) {
    auto* requested = static_cast<Requested*>(context);
    requested->calls++;
    requested->minor = minor;
    requested->state = state.DeviceState;
    requested->status = status->Status;
}

TEST_F(PowerTest, SecondStartNextByOneDriverIsCaught) {
    std::string rule;
    sim::io::DeviceNodeInfo info = DeviceInfo(L"TEST\\TWICE\\1");
    info.hardwareIds = {L"TEST\\TWICE"};  // no driver: requests reach this PDO directly
    info.dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
            return sim::io::DefaultPdoDispatch(device, irp);
        PoStartNextPowerIrp(irp);
        rule = sim::RuleBroken([&] { PoStartNextPowerIrp(irp); });
        return Complete(irp, STATUS_SUCCESS);
    };
    PDEVICE_OBJECT pdo = sim::pnp::Plug(info);
    Requested requested;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, RequestDone, &requested, nullptr), STATUS_PENDING);
    EXPECT_EQ(rule, "PO_START_NEXT_POWER_IRP_TWICE");
    EXPECT_EQ(requested.calls, 1);
    EXPECT_EQ(requested.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(requested.state, PowerDeviceD2);
    EXPECT_EQ(requested.status, STATUS_SUCCESS);
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_POWER_SEQUENCE, d2, RequestDone, &requested, nullptr),
              STATUS_INVALID_PARAMETER);
    sim::pnp::RemoveDevice(pdo);
}

TEST_F(PowerTest, PoCallDriverTakesOnlyPowerIrps) {
    PDEVICE_OBJECT pdo = sim::pnp::Plug(DeviceInfo());
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    EXPECT_EQ(sim::RuleBroken([&] { PoCallDriver(pdo, irp); }), "PO_CALL_DRIVER_WITHOUT_POWER_IRP");
    IoFreeIrp(irp);
    sim::pnp::Unplug(pdo);
}

}  // namespace
