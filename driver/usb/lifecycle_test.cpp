// The driver's Plug and Play life on the machine: start, stop, cancelled queries, removal,
// surprise removal, capabilities, bus relations, and what every path leaves behind.
#include "audio_device.h"
#include "debug_log.h"
#include "device_test_support.h"
#include "dispatcher/scheduler.h"
#include "driver_test_support.h"
#include "engine_control.h"
#include "usb_audio_engine.h"

namespace {

using driver_test::DriverOnMachine;
using driver_test::Moment;
using sim::pnp::DeviceState;
using test_drivers::ChildClient;
using test_drivers::StartFilter;

constexpr char kUnloadLine[] = "DRV DriverUnload >>>>>>\n";
constexpr ULONG kStreamingFrames = 256;

bool Printed(const std::string& line) { return sim::dbg::Text().find(line) != std::string::npos; }

// How the device goes away (the child's user gives the interface back first where the
// driver would refuse).
enum class Release { Unplug, StopAfterChildStop, RemovalAfterChildStop, RemovalAfterChildRemoval };

const char* Describe(Release how) {
    switch (how) {
    case Release::Unplug: return "unplug";
    case Release::StopAfterChildStop: return "stop after the child's stop";
    case Release::RemovalAfterChildStop: return "removal after the child's stop";
    case Release::RemovalAfterChildRemoval: return "removal after the child's removal";
    }
    return "";
}

class Lifecycle : public DriverOnMachine {
protected:
    void TakeAway(Release how) {
        switch (how) {
        case Release::Unplug:
            Unplug();
            return;
        case Release::StopAfterChildStop:
            StopChild();
            EXPECT_EQ(sim::pnp::StopDevice(usb->Pdo(), false), STATUS_SUCCESS);
            return;
        case Release::RemovalAfterChildStop:
            StopChild();
            EXPECT_EQ(Remove(), STATUS_SUCCESS);
            return;
        case Release::RemovalAfterChildRemoval:
            RemoveChild();
            EXPECT_EQ(Remove(), STATUS_SUCCESS);
            return;
        }
    }
    // The child stops (its user gives the interface back) and stays stopped.
    void StopChild() { ASSERT_EQ(sim::pnp::StopDevice(Child(), false), STATUS_SUCCESS); }
    void RemoveChild() { ASSERT_EQ(sim::pnp::RemoveDevice(Child()), STATUS_SUCCESS); }
    std::wstring Link() { return std::wstring(Ext()->InterfaceLinkName.Buffer, Ext()->InterfaceLinkName.Length / sizeof(WCHAR)); }

    // Nothing of the driver is left: no pool under its tags, no device object, no driver.
    void ExpectNothingLeft() {
        EXPECT_EQ(driver_test::DriverAllocations(), 0u);
        EXPECT_EQ(Driver(), nullptr);
        EXPECT_TRUE(Printed(kUnloadLine));
        EXPECT_TRUE(Interfaces().empty());
    }
};

// The lower stack starts first; the device object and the child exist and the state is started
// before the interface appears; then Plug and Play finds the child in the bus relations.
TEST_F(Lifecycle, StartServesBeforeTheInterfaceAppears) {
    const std::wstring link = Link();
    EXPECT_EQ(TakeMoments(), (std::vector<Moment>{{"lower start", PnpState::Stopped, false, false, {}},
                                                   {"interface on", PnpState::Started, true, true, link}}));
    FdoExtension* ext = Ext();
    EXPECT_EQ(ext->PnpState, PnpState::Started);
    EXPECT_EQ(ext->DevicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(ext->SystemPowerState, ULONG(PowerSystemWorking));
    EXPECT_TRUE(Fdo()->Flags & DO_POWER_PAGABLE);
    EXPECT_FALSE(Fdo()->Flags & DO_DEVICE_INITIALIZING);
    ASSERT_EQ(Interfaces().size(), 1u);
    EXPECT_EQ(Interfaces()[0].pdo, usb->Pdo());

    ASSERT_EQ(sim::pnp::ChildrenOf(usb->Pdo()), std::vector<PDEVICE_OBJECT>{ext->ChildPdos[0]});
    EXPECT_EQ(ext->ChildCount, 1u);
    EXPECT_EQ(sim::pnp::StateOf(Child()), DeviceState::Started);
    EXPECT_EQ(ChildClient().Starts, 1u);
    EXPECT_EQ(ChildClient().LastQueryStatus, STATUS_SUCCESS);
    EXPECT_EQ(ChildClient().Interface.DispatchContext, &ext->BusContext);
    EXPECT_EQ(ext->BusInterfaceUsers, 1);
}

// A stop releases the device object and the interface; the start after it creates a new device
// object and a new child, and enables the same interface link again.
TEST_F(Lifecycle, StopAndStartGiveANewDeviceOnTheSameInterface) {
    const std::wstring link = Link();
    PDEVICE_OBJECT earlierChild = Child();
    const SIZE_T deviceBlocks = sim::pool::Counts(AudioDeviceTag).allocations;
    StopChild();
    TakeMoments();
    ASSERT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(TakeMoments(), (std::vector<Moment>{{"interface off", PnpState::StopPending, false, true, link},
                                                  {"lower start", PnpState::Stopped, false, true, {}},
                                                  {"interface on", PnpState::Started, true, true, link}}));
    EXPECT_EQ(Link(), link);
    EXPECT_NE(Ext()->AudioDevice, nullptr);
    ASSERT_NE(Child(), nullptr);
    EXPECT_NE(Child(), earlierChild);
    EXPECT_EQ(sim::pnp::ChildrenOf(usb->Pdo()).size(), 1u);
    EXPECT_EQ(ChildClient().Starts, 2u);  // on the new child
    EXPECT_EQ(driver_test::DeviceObjectsOf(Driver()), 2u);  // the FDO and the new child only
    EXPECT_EQ(sim::pool::Counts(AudioDeviceTag).allocations, deviceBlocks);
}

// A query that a stack refuses is cancelled; the cancel gives the FDO back the state it had.
TEST_F(Lifecycle, CancelledQueriesRestoreThePreviousState) {
    struct Case {
        const char* what;
        bool stoppedBefore;  // the device was stopped before the query
        UCHAR refusedBelow;  // by the lower filter; 0: the driver refuses (the child's user holds the interface)
        bool removal;
        ULONG state;
    };
    const Case cases[] = {
        {"stop refused below", false, IRP_MN_QUERY_STOP_DEVICE, false, PnpState::Started},
        {"removal refused below", false, IRP_MN_QUERY_REMOVE_DEVICE, true, PnpState::Started},
        {"removal of a stopped device refused below", true, IRP_MN_QUERY_REMOVE_DEVICE, true, PnpState::Stopped},
        {"stop refused by the driver", false, 0, false, PnpState::Started},
        {"removal refused by the driver", false, 0, true, PnpState::Started},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unplug();
        PlugNew();
        if (c.refusedBelow) StopChild();
        if (c.stoppedBefore) {
            ASSERT_EQ(sim::pnp::StopDevice(usb->Pdo(), false), STATUS_SUCCESS);
        }
        AudioDevice* device = Ext()->AudioDevice;
        StartFilter().Refused = {c.refusedBelow};
        TakeMoments();
        EXPECT_EQ(c.removal ? Remove() : Stop(), STATUS_UNSUCCESSFUL);
        StartFilter().Refused.clear();
        EXPECT_EQ(Ext()->PnpState, c.state);
        EXPECT_EQ(Ext()->AudioDevice, device);
        EXPECT_TRUE(TakeMoments().empty());  // the interface stayed as it was
        EXPECT_EQ(Interfaces().size(), c.state == PnpState::Started ? 1u : 0u);
        // Every stack that the query reached heard the cancel and runs on.
        EXPECT_EQ(sim::pnp::StateOf(usb->Pdo()), c.stoppedBefore ? DeviceState::Stopped : DeviceState::Started);
        if (!c.refusedBelow) {
            EXPECT_EQ(sim::pnp::StateOf(Child()), DeviceState::Started);
        }
    }
}

// Removal releases the device object, deletes the FDO and the child, and the driver unloads
// without pool of its own left: after an unplug, and orderly once the child is removed.
TEST_F(Lifecycle, RemovalLeavesNoneOfTheDriversPool) {
    for (Release how : {Release::Unplug, Release::RemovalAfterChildRemoval, Release::RemovalAfterChildStop}) {
        SCOPED_TRACE(Describe(how));
        if (!Plugged()) PlugNew();
        sim::dbg::Clear();
        EXPECT_GT(driver_test::DriverAllocations(), 0u);
        TakeAway(how);
        EXPECT_FALSE(Plugged());
        ExpectNothingLeft();
        EXPECT_EQ(usb->Pdo()->AttachedDevice, nullptr);
    }
}

TEST_F(Lifecycle, FailingLowerStartLeavesNoDevice) {
    Unplug();
    sim::dbg::Clear();
    StartFilter().FailStartWith = STATUS_DEVICE_NOT_READY;
    TakeMoments();
    PlugNew();
    EXPECT_EQ(StartFilter().Starts, 2u);
    EXPECT_EQ(sim::pnp::StateOf(usb->Pdo()), DeviceState::Failed);
    // The interface never appeared.
    EXPECT_EQ(TakeMoments(), (std::vector<Moment>{{"lower start", PnpState::Stopped, false, false, {}},
                                                  {"lower remove", PnpState::Stopped, false, false, {}}}));
    ExpectNothingLeft();
}

TEST_F(Lifecycle, CapabilitiesOfTheWrongSizeOrVersionAreRefused) {
    struct Case {
        USHORT size;
        USHORT version;
        NTSTATUS status;
    };
    const Case cases[] = {
        {48, 1, STATUS_UNSUCCESSFUL},
        {sizeof(DEVICE_CAPABILITIES), 0, STATUS_UNSUCCESSFUL},
        {sizeof(DEVICE_CAPABILITIES), 1, STATUS_SUCCESS},
    };
    static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size * 100 + c.version);
        RtlZeroMemory(&Ext()->Capabilities, sizeof(DEVICE_CAPABILITIES));
        DEVICE_CAPABILITIES caps{};
        caps.Size = c.size;
        caps.Version = c.version;
        EXPECT_EQ(sim::pnp::SendPnpIrp(usb->Pdo(), IRP_MN_QUERY_CAPABILITIES,
                                       [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
                  c.status);
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(Ext()->Capabilities.Size, 0u);  // nothing kept
            continue;
        }
        EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
        EXPECT_EQ(Ext()->Capabilities.Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(Ext()->Capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);  // the bus's answer
    }
}

// Bus relations: the child after the entries that drivers above put there; other relations go
// down refused.
TEST_F(Lifecycle, BusRelationsFollowTheListFromAbove) {
    PDEVICE_OBJECT above[] = {Fdo(), usb->Pdo(), Fdo()->DeviceObjectExtension->AttachedTo};
    auto* earlier = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, FIELD_OFFSET(DEVICE_RELATIONS, Objects) + sizeof(above), 'tseT'));
    ASSERT_NE(earlier, nullptr);
    earlier->Count = 3;
    for (ULONG i = 0; i < 3; ++i) {
        ObReferenceObject(above[i]);
        earlier->Objects[i] = above[i];
    }
    ULONG_PTR information = 0;
    EXPECT_EQ(sim::pnp::SendPnpIrp(
                  usb->Pdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                  [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information,
                  reinterpret_cast<ULONG_PTR>(earlier)),
              STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_NE(relations, nullptr);
    ASSERT_EQ(relations->Count, 4u);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(relations->Objects[i], above[i]);
    EXPECT_EQ(relations->Objects[3], Ext()->ChildPdos[0]);
    for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
    ExFreePool(relations);

    information = 0;
    EXPECT_EQ(sim::pnp::SendPnpIrp(
                  usb->Pdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                  [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; },
                  &information),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(information, 0u);
}

// A call that holds the device object when the release begins finishes with it before it is
// destroyed.
TEST_F(Lifecycle, CallHoldingTheDeviceFinishesBeforeItIsDestroyed) {
    constexpr LONGLONG kHoldMs = 50;
    for (Release how : {Release::Unplug, Release::StopAfterChildStop, Release::RemovalAfterChildRemoval}) {
        SCOPED_TRACE(Describe(how));
        if (!Plugged()) PlugNew();
        FdoExtension* ext = Ext();
        const SIZE_T deviceBlocks = sim::pool::Counts(AudioDeviceTag).allocations;
        bool held = false;
        SIZE_T devicesWhileHeld = 0;
        PKTHREAD holder = sim::sched::StartThread("device holder", [&] {
            AudioDevice* device = AcquireAudioDevice(ext);
            held = device != nullptr;
            if (!device) return;
            LARGE_INTEGER delay;
            delay.QuadPart = -kHoldMs * sim::sched::kTicksPerMillisecond;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            // Still the device's memory: the address sanitizer and the pool poison would tell.
            EXPECT_NE(device->Engine, nullptr);
            devicesWhileHeld = sim::pool::Counts(AudioDeviceTag).allocations;
            ReleaseAudioDevice(ext);
        });
        machine.RunFor(1);  // the holder has the device and waits
        TakeAway(how);
        KeWaitForSingleObject(holder, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(holder);
        EXPECT_TRUE(held);
        EXPECT_EQ(devicesWhileHeld, deviceBlocks);
        EXPECT_EQ(sim::pool::Counts(AudioDeviceTag).allocations, 0u);
        if (Plugged()) Unplug();
    }
}

// Surprise removal while the streams run: the settings are stored and the driver-stop event set
// before the request goes down; bus calls find no device; the removal after it releases
// nothing a second time.
TEST_F(Lifecycle, SurpriseRemovalWhileStreaming) {
    AudioDevice* device = Ext()->AudioDevice;
    ASSERT_EQ(EngineSetBufferFrames(device->Engine, kStreamingFrames), STATUS_SUCCESS);
    machine.RunFor(20);
    ASSERT_EQ(device->Engine->Streaming, 1u);
    ASSERT_FALSE(usb->SinkPacketFrames().empty());

    PKEVENT stopEvent = device_test::NewEventObject();
    ASSERT_NE(stopEvent, nullptr);
    ObReferenceObject(stopEvent);  // the driver's reference, as a registration takes it
    device->DriverStopEvent = stopEvent;
    device_test::StoredSettings stored(usb->Pdo());
    stored.Delete();

    const AudioBusInterface bus = ChildClient().Interface;
    bool storedAtSurprise = false, setAtSurprise = false, setAgainAtRemoval = true;
    onLowerPnp = [&](UCHAR minor) {
        if (minor == IRP_MN_SURPRISE_REMOVAL) {
            storedAtSurprise = stored.Read().has_value();
            setAtSurprise = KeReadStateEvent(stopEvent) != 0;
            KeClearEvent(stopEvent);
            // The WDM driver may still call: a harmless no-op now.
            BusParams params{};
            bus.Dispatch(bus.DispatchContext, BusCode::BusQuerySampleRate, &params);
        }
        if (minor == IRP_MN_REMOVE_DEVICE) setAgainAtRemoval = KeReadStateEvent(stopEvent) != 0;
    };
    TakeMoments();
    Unplug();
    onLowerPnp = nullptr;
    EXPECT_TRUE(storedAtSurprise);
    EXPECT_TRUE(setAtSurprise);
    EXPECT_FALSE(setAgainAtRemoval);
    auto moments = TakeMoments();
    ASSERT_EQ(moments.size(), 3u);
    EXPECT_EQ(moments[0].what, "interface off");
    EXPECT_EQ(moments[1], (Moment{"lower surprise-removal", PnpState::SurpriseRemoved, false, true, {}}));
    EXPECT_EQ(moments[2], (Moment{"lower remove", PnpState::SurpriseRemoved, false, true, {}}));
    ObDereferenceObject(stopEvent);
    ExpectNothingLeft();
}

// Ten rounds of stopping the child (its user gives the interface back), stopping the parent and
// starting both again: one child, one device object, one interface user each time, and the pool
// of the first round.
TEST_F(Lifecycle, TenStopStartCyclesLeaveNothingBehind) {
    SIZE_T poolAfterFirst = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        StopChild();
        ASSERT_EQ(Stop(), STATUS_SUCCESS);
        EXPECT_EQ(sim::pnp::ChildrenOf(usb->Pdo()).size(), 1u);
        EXPECT_EQ(driver_test::DeviceObjectsOf(Driver()), 2u);
        EXPECT_EQ(Ext()->BusInterfaceUsers, 1);
        EXPECT_EQ(Ext()->ChildCount, 1u);
        if (cycle == 0) poolAfterFirst = sim::pool::TotalLive().allocations;
        EXPECT_EQ(sim::pool::TotalLive().allocations, poolAfterFirst);
    }
    EXPECT_EQ(ChildClient().Starts, 11u);
    Unplug();
    ExpectNothingLeft();
}

// A child removed on its own stays listed; the next start of the parent replaces it, and it is
// deleted then, since Plug and Play no longer knows it.
TEST_F(Lifecycle, AChildRemovedWhileListedIsDeletedWhenAStartReplacesIt) {
    RemoveChild();
    EXPECT_EQ(driver_test::DeviceObjectsOf(Driver()), 2u);  // the FDO and the removed child
    ASSERT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(driver_test::DeviceObjectsOf(Driver()), 2u);  // the FDO and the new child
    EXPECT_EQ(sim::pnp::ChildrenOf(usb->Pdo()).size(), 1u);
    EXPECT_EQ(Ext()->BusInterfaceUsers, 1);
    Unplug();
    ExpectNothingLeft();
}

TEST_F(Lifecycle, TenUnplugPlugCyclesLeaveNothingBehind) {
    sim::pool::Usage afterFirst{};
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        sim::dbg::Clear();
        Unplug();
        usb.reset();
        ExpectNothingLeft();
        if (cycle == 0) afterFirst = sim::pool::TotalLive();
        EXPECT_EQ(sim::pool::TotalLive(), afterFirst);
        PlugNew();
        EXPECT_EQ(Ext()->PnpState, PnpState::Started);
        EXPECT_EQ(Ext()->BusInterfaceUsers, 1);
    }
}

// Orderly stop and removal are refused while the child's user holds the bus interface, and the
// refusal is cancelled on the child too; once the child stopped or went, they are accepted.
TEST_F(Lifecycle, QueriesRefusedWhileTheChildsUserHoldsTheInterface) {
    struct Case {
        const char* what;
        bool removal;
        bool childRemoved;  // else stopped
    };
    const Case cases[] = {
        {"stop after the child's stop", false, false},
        {"removal after the child's stop", true, false},
        {"removal after the child's removal", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Plugged()) PlugNew();
        ASSERT_EQ(Ext()->BusInterfaceUsers, 1);
        EXPECT_EQ(c.removal ? Remove() : Stop(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(sim::pnp::StateOf(Child()), DeviceState::Started);
        EXPECT_EQ(Ext()->PnpState, PnpState::Started);
        EXPECT_EQ(Ext()->BusInterfaceUsers, 1);
        if (c.childRemoved) {
            RemoveChild();
        } else {
            StopChild();
        }
        EXPECT_EQ(Ext()->BusInterfaceUsers, 0);
        EXPECT_EQ(c.removal ? Remove() : Stop(), STATUS_SUCCESS);
        if (c.removal) {
            EXPECT_FALSE(Plugged());
        } else {
            EXPECT_EQ(Ext()->BusInterfaceUsers, 1);  // the new child's user queried again
        }
    }
}

// The child has no requests of its own; the FDO refuses control requests for now.
TEST_F(Lifecycle, ControlAndOtherRequestsOfBothDevices) {
    struct Case {
        UCHAR major;
        bool child;
        NTSTATUS status;
    };
    const Case cases[] = {
        {IRP_MJ_DEVICE_CONTROL, true, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_CLEANUP, true, STATUS_SUCCESS},
        {IRP_MJ_SYSTEM_CONTROL, true, STATUS_NOT_SUPPORTED},
        {IRP_MJ_DEVICE_CONTROL, false, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_SYSTEM_CONTROL, false, STATUS_NOT_SUPPORTED},  // down to the bus, which keeps it
        {IRP_MJ_CREATE, false, STATUS_SUCCESS},
        {IRP_MJ_CLOSE, true, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.major) * 10 + c.child);
        PDEVICE_OBJECT target = c.child ? Ext()->ChildPdos[0] : Fdo();
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = c.major;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
                KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irp->IoStatus.Status, c.status);
        IoFreeIrp(irp);
    }
}

// DriverEntry loads the driver only where WDM 6.0 is offered.
TEST(DriverEntry, NeedsWdmSix) {
    struct Case {
        UCHAR major, minor;
        bool loads;
    };
    const Case cases[] = {{6, 0, true}, {6, 2, true}, {5, 0x30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major * 100 + c.minor);
        sim::Machine machine;
        sim::io::SetWdmVersion(c.major, c.minor);
        sim::pnp::RegisterDriver(driver_test::kUsbHardwareId, driver_test::kDriverName, DriverEntry);
        sim::device::AudioInterface usb;
        machine.Plug(usb);
        EXPECT_EQ(sim::pnp::StateOf(usb.Pdo()), c.loads ? DeviceState::Started : DeviceState::Failed);
        EXPECT_EQ(driver_test::DriverAllocations() > 0, c.loads);
    }
}

// The driver as the machine loads it: its own module from the driver table, with a code of its
// own (not the test program's copy), started on the interface and unloaded with nothing left.
TEST(DriverModule, LoadsThroughTheDriverTable) {
    sim::Machine machine;
    ASSERT_EQ(machine.InstallDriverModules(), STATUS_SUCCESS);
    {
        sim::device::AudioInterface usb;
        machine.Plug(usb);
        ASSERT_EQ(sim::pnp::StateOf(usb.Pdo()), DeviceState::Started);
        PDRIVER_OBJECT driver = sim::pnp::LoadedDriver(driver_test::kDriverName);
        ASSERT_NE(driver, nullptr);
        EXPECT_NE(driver->DriverInit, &DriverEntry);
        EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], &DispatchPnp);
        EXPECT_EQ(sim::io::EnabledInterfaces(DeviceInterfaceGuid).size(), 1u);
        EXPECT_EQ(sim::pnp::ChildrenOf(usb.Pdo()).size(), 1u);
        sim::dbg::Clear();
        machine.Unplug(usb);
    }
    EXPECT_EQ(sim::pnp::LoadedDriver(driver_test::kDriverName), nullptr);
    EXPECT_TRUE(Printed(kUnloadLine));
    EXPECT_EQ(driver_test::DriverAllocations(), 0u);
}

}  // namespace
