// The FDO's power machine on a stack built by hand: an observer above the FDO that logs what
// reaches it and when each IRP completes, the FDO with its extension, and a lower device for
// the USB stack that completes power IRPs inside the call or 1 ms later from a DPC.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include <dispatcher/scheduler.h>
#include <io/io_manager.h>
#include <machine/machine.h>
#include <memory/pool.h>
#include <pnp/pnp_manager.h>
#include <verifier.h>

#include "audio_device.h"
#include "device_extension.h"
#include "driver_test_support.h"
#include "engine_control.h"
#include "power.h"

namespace {

using Lines = std::vector<std::string>;
constexpr ULONG kIrpTag = ' prI';        // the I/O manager's packets
constexpr ULONG kObjectTag = 'TjbO';     // kernel objects

// Live pool apart from kernel objects: the power manager keeps the thread objects of the
// passive workers that called the pageable FDO until the machine stops.
sim::pool::Usage LivePoolButObjects() {
    sim::pool::Usage usage{};
    for (const auto& block : sim::pool::LiveAllocations()) {
        if (block.tag == kObjectTag) continue;
        usage.allocations++;
        usage.bytes += block.bytes;
    }
    return usage;
}

std::string PowerLine(PIO_STACK_LOCATION stack) {
    const char* what = stack->MinorFunction == IRP_MN_SET_POWER     ? "set "
                       : stack->MinorFunction == IRP_MN_QUERY_POWER ? "query "
                                                                    : "other ";
    bool system = stack->Parameters.Power.Type == SystemPowerState;
    ULONG state = system ? ULONG(stack->Parameters.Power.State.SystemState) : ULONG(stack->Parameters.Power.State.DeviceState);
    return what + std::string(system ? "S" : "D") + std::to_string(state - 1);
}

POWER_STATE System(SYSTEM_POWER_STATE state) {
    POWER_STATE power;
    power.SystemState = state;
    return power;
}
POWER_STATE Device(DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return power;
}

// How the lower device answers.
struct LowerBehaviour {
    bool later = false;                         // complete 1 ms later, from a DPC
    std::map<std::string, NTSTATUS> failures;   // "set D3": completed with this status
    std::string failRequestAfter;               // a log line after which the next packet allocation fails
};

class PowerStack : public ::testing::Test {
protected:
    void SetUp() override {
        g_stack = this;
        sim::io::DeviceNodeInfo node;
        node.instancePath = L"USB\\VID_0A12&PID_5A05\\7";
        node.hardwareIds = {L"USB\\VID_0A12&PID_5A05"};
        node.dispatch = [this](PDEVICE_OBJECT device, PIRP irp) { return LowerDispatch(device, irp); };
        pdo = sim::io::CreatePdo(node);
        ASSERT_NE(pdo, nullptr);

        fdoDriver = sim::io::LoadDriver(L"\\Driver\\KzPowerFdo", FdoEntry, nullptr);
        ASSERT_NE(fdoDriver, nullptr);
        ASSERT_EQ(IoCreateDevice(fdoDriver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
                  STATUS_SUCCESS);
        ext = FdoExtensionOf(fdo);
        RtlZeroMemory(ext, sizeof(*ext));
        ext->Self = fdo;
        ext->Pdo = pdo;
        ext->DriverObject = fdoDriver;
        ext->LowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
        InitializeRemoveLock(&ext->RemoveLock);
        ext->DevicePowerState = PowerDeviceD0;
        ext->SystemPowerState = PowerSystemWorking;
        ext->Capabilities.Size = sizeof(DEVICE_CAPABILITIES);
        ext->Capabilities.Version = 1;
        ext->Capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s)
            ext->Capabilities.DeviceState[s] = s == PowerSystemSleeping3 ? PowerDeviceD2 : PowerDeviceD3;
        fdo->Flags |= DO_POWER_PAGABLE;
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;

        observerDriver = sim::io::LoadDriver(L"\\Driver\\KzPowerObserver", ObserverEntry, nullptr);
        ASSERT_NE(observerDriver, nullptr);
        ASSERT_EQ(IoCreateDevice(observerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &observer), STATUS_SUCCESS);
        observerLower = IoAttachDeviceToDeviceStack(observer, fdo);
        observer->Flags |= DO_POWER_PAGABLE;
        observer->Flags &= ~DO_DEVICE_INITIALIZING;
        poolBefore = LivePoolButObjects();
    }
    void TearDown() override {
        sim::pool::ResetFaults();
        EXPECT_EQ(sim::pool::Counts(PowerContextTag).allocations, 0u) << "a power context left behind";
        IoDetachDevice(fdo);
        IoDeleteDevice(observer);
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        sim::io::DeleteDeviceNode(pdo);
        sim::io::UnloadDriver(observerDriver);
        sim::io::UnloadDriver(fdoDriver);
        g_stack = nullptr;
    }

    // Returns once the IRP completed and the drivers finished with it (the completion may end
    // on another processor after it woke the sender).
    NTSTATUS Send(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
        NTSTATUS status = sim::pnp::SendPowerIrp(pdo, minor, type, state);
        machine.Settle();
        return status;
    }
    NTSTATUS SetSystem(SYSTEM_POWER_STATE s) { return Send(IRP_MN_SET_POWER, SystemPowerState, System(s)); }
    NTSTATUS SetDevice(DEVICE_POWER_STATE d) { return Send(IRP_MN_SET_POWER, DevicePowerState, Device(d)); }
    Lines Take() {
        Lines lines;
        lines.swap(log);
        return lines;
    }

    sim::Machine machine;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT fdoDriver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    FdoExtension* ext = nullptr;
    PDRIVER_OBJECT observerDriver = nullptr;
    PDEVICE_OBJECT observer = nullptr;
    PDEVICE_OBJECT observerLower = nullptr;
    LowerBehaviour lower;
    Lines log;
    // The FDO's DevicePowerState when each D-IRP reached the lower device and when it left it.
    std::vector<ULONG> stateAtLower;
    std::vector<ULONG> stateAtLowerCompletion;
    sim::pool::Usage poolBefore{};

private:
    inline static PowerStack* g_stack = nullptr;

    void Log(const std::string& line) {
        log.push_back(line);
        if (line == lower.failRequestAfter) sim::pool::FailAllocationsWithTag(kIrpTag, 1);
    }

    static NTSTATUS FdoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
        return STATUS_SUCCESS;
    }

    static NTSTATUS ObserverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        driver->MajorFunction[IRP_MJ_POWER] = ObserverPower;
        return STATUS_SUCCESS;
    }
    static NTSTATUS ObserverCompleted(PDEVICE_OBJECT, PIRP irp, PVOID) {
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        g_stack->Log("done " + PowerLine(stack) + (NT_SUCCESS(irp->IoStatus.Status) ? "" : " failed"));
        return STATUS_CONTINUE_COMPLETION;
    }
    static NTSTATUS ObserverPower(PDEVICE_OBJECT, PIRP irp) {
        g_stack->Log("above " + PowerLine(IoGetCurrentIrpStackLocation(irp)));
        PoStartNextPowerIrp(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ObserverCompleted, nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(g_stack->observerLower, irp);
    }

    NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_POWER) return sim::io::DefaultPdoDispatch(device, irp);
        std::string line = PowerLine(stack);
        if (stack->Parameters.Power.Type == DevicePowerState) stateAtLower.push_back(ext->DevicePowerState);
        Log("lower " + line);
        auto failure = lower.failures.find(line);
        NTSTATUS status = failure == lower.failures.end() ? STATUS_SUCCESS : failure->second;
        auto complete = [this, irp, status, isDeviceIrp = stack->Parameters.Power.Type == DevicePowerState] {
            if (isDeviceIrp) stateAtLowerCompletion.push_back(ext->DevicePowerState);
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        };
        if (!lower.later) {
            complete();
            return status;
        }
        IoMarkIrpPending(irp);
        sim::sched::ScheduleAt(sim::sched::Now() + sim::sched::kTicksPerMillisecond, complete);
        return STATUS_PENDING;
    }
};

// Each case runs with a lower driver that completes inside the call and with one that
// completes from a DPC: the machine's runs nest in the first and follow each other in the other.
class PowerMachine : public PowerStack, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PowerStack::SetUp();
        lower.later = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(LowerDriver, PowerMachine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CompletesLater" : "CompletesAtOnce"; });

TEST_P(PowerMachine, SleepRequestsD3FirstThenTheSystemIrpGoesDown) {
    ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
    LONGLONG start = sim::sched::Now();
    EXPECT_EQ(SetSystem(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sim::sched::Now() - start, GetParam() ? 2 * sim::sched::kTicksPerMillisecond : 0);
    // DeviceState[S3] is D2, but the device sleeps at least in D3.
    EXPECT_EQ(Take(), (Lines{"above set S3", "above set D3", "lower set D3", "done set D3", "lower set S3",
                             "done set S3"}));
    EXPECT_EQ(ext->SystemPowerState, ULONG(PowerSystemSleeping3));
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD3));
    EXPECT_EQ(stateAtLower, (std::vector<ULONG>{PowerDeviceD3}));  // recorded before it went down
    EXPECT_EQ(sim::pnp::DevicePowerStateOf(fdo), PowerDeviceD3);
    // Two IRPs, each started-next once by each of the three drivers.
    EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 6u);
}

TEST_P(PowerMachine, WakeSendsTheSystemIrpDownFirstAndCompletesItAfterD0) {
    ASSERT_EQ(SetSystem(PowerSystemSleeping3), STATUS_SUCCESS);
    Take();
    stateAtLower.clear();
    ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
    EXPECT_EQ(SetSystem(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(Take(), (Lines{"above set S0", "lower set S0", "above set D0", "lower set D0", "done set D0",
                             "done set S0"}));
    EXPECT_EQ(ext->SystemPowerState, ULONG(PowerSystemWorking));
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(stateAtLower, (std::vector<ULONG>{PowerDeviceD3}));  // D0 only once the stack below is up
    EXPECT_EQ(sim::pnp::DevicePowerStateOf(fdo), PowerDeviceD0);
    EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 6u);
}

TEST_P(PowerMachine, DevicePowerStateFollowsTheLowerDriverUpAndLeadsItDown) {
    ASSERT_EQ(SetDevice(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(stateAtLower, (std::vector<ULONG>{PowerDeviceD3}));  // before the lower driver saw it
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD3));

    ASSERT_EQ(SetDevice(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(stateAtLower.back(), ULONG(PowerDeviceD3));
    EXPECT_EQ(stateAtLowerCompletion.back(), ULONG(PowerDeviceD3));  // until the lower driver succeeded
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD0));

    // A failed power-up below leaves the device where it was.
    ASSERT_EQ(SetDevice(PowerDeviceD3), STATUS_SUCCESS);
    lower.failures["set D0"] = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(SetDevice(PowerDeviceD0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD3));
    EXPECT_EQ(sim::pnp::DevicePowerStateOf(fdo), PowerDeviceD3);
}

TEST_P(PowerMachine, DeviceQueriesAnswerWithTheLowerStatusAndChangeNothing) {
    ASSERT_EQ(SetDevice(PowerDeviceD2), STATUS_SUCCESS);
    lower.failures["query D0"] = STATUS_UNSUCCESSFUL;
    struct Case {
        DEVICE_POWER_STATE state;
        NTSTATUS expected;
    } cases[] = {{PowerDeviceD0, STATUS_UNSUCCESSFUL}, {PowerDeviceD1, STATUS_SUCCESS},
                 {PowerDeviceD2, STATUS_SUCCESS}, {PowerDeviceD3, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Take();
        EXPECT_EQ(Send(IRP_MN_QUERY_POWER, DevicePowerState, Device(c.state)), c.expected);
        EXPECT_EQ(Take().size(), 3u);  // above, lower, done: passed down in both directions
        EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD2));
    }
}

// A system set-power never fails for its D-IRP; a system query answers with it.
struct SystemFailureCase {
    const char* name;
    UCHAR minor;
    SYSTEM_POWER_STATE from;
    SYSTEM_POWER_STATE to;
    const char* failedDeviceIrp;   // failed by the lower driver, or
    const char* requestFailsAfter; // the D-IRP cannot be allocated after this line
    NTSTATUS expected;
    SYSTEM_POWER_STATE systemAfter;
    ULONG startNextCalls;  // one for each driver that was given each IRP
    Lines lines;
};

class SystemIrpWithFailedDeviceIrp : public PowerStack,
                                     public ::testing::WithParamInterface<std::tuple<SystemFailureCase, bool>> {};

TEST_P(SystemIrpWithFailedDeviceIrp, Completes) {
    const auto& [c, later] = GetParam();
    lower.later = later;
    if (c.from != PowerSystemWorking) {
        ASSERT_EQ(SetSystem(c.from), STATUS_SUCCESS);
        Take();
    }
    if (c.failedDeviceIrp) lower.failures[c.failedDeviceIrp] = STATUS_UNSUCCESSFUL;
    if (c.requestFailsAfter) lower.failRequestAfter = c.requestFailsAfter;
    ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
    EXPECT_EQ(Send(c.minor, SystemPowerState, System(c.to)), c.expected);
    EXPECT_EQ(Take(), c.lines);
    EXPECT_EQ(ext->SystemPowerState, ULONG(c.systemAfter));
    EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, c.startNextCalls);
}

const SystemFailureCase kSystemFailureCases[] = {
    {"QueryS4DeviceRequestFails", IRP_MN_QUERY_POWER, PowerSystemWorking, PowerSystemHibernate, nullptr, "above query S4",
     STATUS_INSUFFICIENT_RESOURCES, PowerSystemWorking, 2, {"above query S4", "done query S4 failed"}},
    {"QueryS4DeviceIrpFails", IRP_MN_QUERY_POWER, PowerSystemWorking, PowerSystemHibernate, "query D3", nullptr,
     STATUS_UNSUCCESSFUL, PowerSystemWorking, 5,
     {"above query S4", "above query D3", "lower query D3", "done query D3 failed", "done query S4 failed"}},
    {"SetS3DeviceRequestFails", IRP_MN_SET_POWER, PowerSystemWorking, PowerSystemSleeping3, nullptr, "above set S3",
     STATUS_SUCCESS, PowerSystemSleeping3, 3, {"above set S3", "lower set S3", "done set S3"}},
    {"SetS3DeviceIrpFails", IRP_MN_SET_POWER, PowerSystemWorking, PowerSystemSleeping3, "set D3", nullptr,
     STATUS_SUCCESS, PowerSystemSleeping3, 6,
     {"above set S3", "above set D3", "lower set D3", "done set D3 failed", "lower set S3", "done set S3"}},
    {"SetS0DeviceRequestFails", IRP_MN_SET_POWER, PowerSystemSleeping3, PowerSystemWorking, nullptr, "lower set S0",
     STATUS_SUCCESS, PowerSystemWorking, 3, {"above set S0", "lower set S0", "done set S0"}},
    {"SetS0DeviceIrpFails", IRP_MN_SET_POWER, PowerSystemSleeping3, PowerSystemWorking, "set D0", nullptr,
     STATUS_SUCCESS, PowerSystemWorking, 6,
     {"above set S0", "lower set S0", "above set D0", "lower set D0", "done set D0 failed", "done set S0"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SystemIrpWithFailedDeviceIrp,
                         ::testing::Combine(::testing::ValuesIn(kSystemFailureCases), ::testing::Values(false, true)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_LowerLater" : "_LowerAtOnce");
                         });

TEST_P(PowerMachine, TenSleepAndWakeCyclesLeaveNothingBehind) {
    ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
    for (int cycle = 0; cycle < 10; ++cycle) {
        ASSERT_EQ(Send(IRP_MN_QUERY_POWER, SystemPowerState, System(PowerSystemSleeping3)), STATUS_SUCCESS);
        ASSERT_EQ(SetSystem(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD3));
        ASSERT_EQ(SetSystem(PowerSystemWorking), STATUS_SUCCESS);
    }
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(ext->SystemPowerState, ULONG(PowerSystemWorking));
    EXPECT_EQ(ext->RemoveLock.IoCount, 1);  // every acquisition given back
    // Per cycle: query S3 and its query D3, set S3 and set D3, set S0 and set D0.
    EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 10u * 6u * 3u);
    EXPECT_EQ(sim::pool::Counts(PowerContextTag).allocations, 0u);
    EXPECT_EQ(LivePoolButObjects(), poolBefore);
}

TEST_P(PowerMachine, OtherPowerIrpsGoDownAsTheyCame) {
    ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
    EXPECT_EQ(Send(IRP_MN_WAIT_WAKE, SystemPowerState, System(PowerSystemSleeping3)), STATUS_SUCCESS);
    EXPECT_EQ(Take().size(), 3u);
    EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 3u);
    EXPECT_EQ(ext->RemoveLock.IoCount, 1);
}

TEST_P(PowerMachine, NoMemoryForTheContextFailsTheIrp) {
    sim::pool::FailAllocationsWithTag(PowerContextTag, 1);
    ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
    EXPECT_EQ(SetSystem(PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Take(), (Lines{"above set S3", "done set S3 failed"}));
    EXPECT_EQ(ext->SystemPowerState, ULONG(PowerSystemWorking));
    EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 2u);
}

// Removal as the FDO's removal does it: its own acquisition, then release and wait.
TEST_P(PowerMachine, PowerIrpsAfterRemovalBeganGetDeletePending) {
    ASSERT_EQ(AcquireRemoveLock(&ext->RemoveLock), STATUS_SUCCESS);
    ReleaseRemoveLockAndWait(&ext->RemoveLock);
    struct Case {
        UCHAR minor;
        POWER_STATE_TYPE type;
        POWER_STATE state;
    } cases[] = {{IRP_MN_SET_POWER, SystemPowerState, System(PowerSystemSleeping3)},
                 {IRP_MN_QUERY_POWER, SystemPowerState, System(PowerSystemSleeping3)},
                 {IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD3)},
                 {IRP_MN_WAIT_WAKE, SystemPowerState, System(PowerSystemSleeping3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.minor));
        ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
        EXPECT_EQ(Send(c.minor, c.type, c.state), STATUS_DELETE_PENDING);
        EXPECT_EQ(Take().size(), 2u);  // never reached the lower driver
        EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 2u);
    }
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD0));
}

// A power IRP in the machine when removal begins: the removal's wait ends only once the IRP
// finished, and the IRP finishes normally.
TEST_F(PowerStack, RemovalWaitsForThePowerIrpInTheMachine) {
    lower.later = true;
    const LONGLONG start = sim::sched::Now();
    NTSTATUS status = STATUS_PENDING;
    PKTHREAD sender = sim::sched::StartThread("power sender", [&] { status = SetSystem(PowerSystemSleeping3); });
    ASSERT_NE(sender, nullptr);
    machine.RunForTicks(1);  // the S-IRP's D-IRP is at the lower driver now
    ASSERT_EQ(Take(), (Lines{"above set S3", "above set D3", "lower set D3"}));
    ASSERT_EQ(AcquireRemoveLock(&ext->RemoveLock), STATUS_SUCCESS);
    ReleaseRemoveLockAndWait(&ext->RemoveLock);
    EXPECT_EQ(sim::sched::Now() - start, 2 * sim::sched::kTicksPerMillisecond);  // when the S-IRP finished
    EXPECT_EQ(ext->SystemPowerState, ULONG(PowerSystemSleeping3));
    KeWaitForSingleObject(sender, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(sender);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(PowerStack, CellsTheFlowNeverReachesAnswerUnsuccessful) {
    PowerContext context{};
    context.Fdo = ext;
    struct Cell {
        LONG state;
        ULONG event;
    } cells[] = {{PowerMachineState::New, PowerEvent::IrpCompleted},
                 {PowerMachineState::SystemUpPassedDown, PowerEvent::DeviceIrpCompleted},
                 {PowerMachineState::SystemDownDeviceRequested, PowerEvent::IrpCompleted},
                 {PowerMachineState::DeviceDownPassedDown, PowerEvent::NewIrp},
                 {7, PowerEvent::IrpCompleted},
                 {PowerMachineState::Finished, PowerEvent::IrpCompleted},
                 {PowerMachineState::Finished, PowerEvent::DeviceIrpCompleted},
                 {PowerMachineState::Count, PowerEvent::NewIrp},
                 {PowerMachineState::New, PowerEvent::Count}};
    for (const Cell& cell : cells) {
        context.State = cell.state;
        EXPECT_EQ(PowerStateMachine(&context, cell.event), STATUS_UNSUCCESSFUL) << cell.state << "/" << cell.event;
    }
}

// The child has no stack below it: it answers every power IRP itself, starting the next once.
TEST_F(PowerStack, ChildAnswersItsOwnPowerIrps) {
    PDEVICE_OBJECT child;
    ASSERT_EQ(IoCreateDevice(fdoDriver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                             FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child),
              STATUS_SUCCESS);
    *PdoExtensionOf(child) = PdoExtension{1, ChildInstance, child, fdo, 0};
    child->Flags |= DO_POWER_PAGABLE;
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    struct Case {
        UCHAR minor;
        POWER_STATE_TYPE type;
        POWER_STATE state;
        NTSTATUS expected;
        DEVICE_POWER_STATE recorded;
    } cases[] = {
        {IRP_MN_WAIT_WAKE, SystemPowerState, System(PowerSystemSleeping3), STATUS_NOT_SUPPORTED, PowerDeviceD0},
        {IRP_MN_QUERY_POWER, SystemPowerState, System(PowerSystemHibernate), STATUS_SUCCESS, PowerDeviceD0},
        {IRP_MN_QUERY_POWER, DevicePowerState, Device(PowerDeviceD3), STATUS_SUCCESS, PowerDeviceD0},
        {IRP_MN_SET_POWER, SystemPowerState, System(PowerSystemSleeping3), STATUS_SUCCESS, PowerDeviceD0},
        {IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD2), STATUS_SUCCESS, PowerDeviceD2},
        {IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD0), STATUS_SUCCESS, PowerDeviceD0},
        // The manager builds its IRPs with STATUS_NOT_SUPPORTED, which these keep.
        {IRP_MN_POWER_SEQUENCE, DevicePowerState, Device(PowerDeviceD0), STATUS_NOT_SUPPORTED, PowerDeviceD0},
        {0x07, DevicePowerState, Device(PowerDeviceD0), STATUS_NOT_SUPPORTED, PowerDeviceD0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.minor));
        ULONG startNext = sim::pnp::StartNextPowerIrpCalls();
        EXPECT_EQ(sim::pnp::SendPowerIrp(child, c.minor, c.type, c.state), c.expected);
        EXPECT_EQ(sim::pnp::StartNextPowerIrpCalls() - startNext, 1u);
        EXPECT_EQ(sim::pnp::DevicePowerStateOf(child), c.recorded);
    }
    EXPECT_TRUE(Take().empty());  // nothing went to the parent's stack
    IoDeleteDevice(child);
}

// The check the counts above rely on: a driver that is given a power IRP and never starts the
// next one is caught when the IRP is back with its owner.
TEST_F(PowerStack, PowerManagerCatchesAMissingStartNext) {
    sim::io::DeviceNodeInfo node;
    node.instancePath = L"USB\\VID_0A12&PID_5A05\\8";
    node.dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
            return sim::io::DefaultPdoDispatch(device, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    PDEVICE_OBJECT forgetful = sim::io::CreatePdo(node);
    ASSERT_NE(forgetful, nullptr);
    std::string rule = sim::RuleBroken(
        [&] { PoRequestPowerIrp(forgetful, IRP_MN_QUERY_POWER, Device(PowerDeviceD3), nullptr, nullptr, nullptr); });
    EXPECT_EQ(rule, "PO_START_NEXT_POWER_IRP_MISSING");
    sim::io::DeleteDeviceNode(forgetful);
}

// The whole driver on the machine: the system sleeps and wakes through every started stack,
// the FDO's device follows to D3 and back to D0, its device object stays, and nothing of the
// power path is left behind.
using WholeDriverPower = driver_test::DriverOnMachine;

TEST_F(WholeDriverPower, TenSleepAndWakeCyclesEndInD0AndLeaveNothingBehind) {
    ASSERT_NE(Fdo(), nullptr);
    AudioDevice* device = Ext()->AudioDevice;
    ASSERT_NE(device, nullptr);
    // The streams run through every cycle: power changes leave them to the clients.
    ASSERT_EQ(EngineSetBufferFrames(device->Engine, 256), STATUS_SUCCESS);
    ASSERT_EQ(device->Engine->Streaming, 1u);
    machine.RunFor(20);
    const SIZE_T driverPool = driver_test::DriverAllocations();
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        const size_t packets = usb->SinkPacketFrames().size();
        ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
        EXPECT_EQ(Ext()->SystemPowerState, ULONG(PowerSystemSleeping3));
        EXPECT_EQ(Ext()->DevicePowerState, ULONG(PowerDeviceD3));
        EXPECT_EQ(sim::pnp::DevicePowerStateOf(Fdo()), PowerDeviceD3);
        ASSERT_EQ(machine.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(Ext()->SystemPowerState, ULONG(PowerSystemWorking));
        EXPECT_EQ(Ext()->DevicePowerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(sim::pnp::DevicePowerStateOf(Fdo()), PowerDeviceD0);
        machine.RunFor(10);
        EXPECT_EQ(device->Engine->Streaming, 1u);
        EXPECT_GT(usb->SinkPacketFrames().size(), packets);
    }
    EXPECT_EQ(Ext()->AudioDevice, device);  // power changes leave the device object alone
    EXPECT_EQ(Ext()->RemoveLock.IoCount, 1);
    EXPECT_EQ(sim::pool::Counts(PowerContextTag).allocations, 0u);
    EXPECT_EQ(driver_test::DriverAllocations(), driverPool);
}

}  // namespace
