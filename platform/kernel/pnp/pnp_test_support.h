// Small test drivers for the Plug and Play and power managers: a filter or function driver
// that logs what reaches it and passes it on, and a bus driver whose one child answers its
// ids. Every driver writes "<name> <request>" lines to one log, in the order it sees them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <wdm.h>

#include "dispatcher/scheduler.h"
#include "pnp/pnp_manager.h"

namespace pnptest {

constexpr ULONG kRelationsTag = 'tseT';

// How a test driver behaves; one per driver name, set before its device is plugged.
struct Behaviour {
    std::set<UCHAR> refusedPnp;     // completed with STATUS_UNSUCCESSFUL, not passed down
    bool bus = false;               // creates one child at start and reports it
    std::vector<PDEVICE_OBJECT> extraRelations;  // a bus below reports these as well
    bool powerPolicy = false;       // maps S-IRPs to D-IRPs from the S-IRP's completion
    bool powerLater = false;        // holds power IRPs 1 ms before passing them down
};

struct Extension {
    bool isChild;
    const char* name;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;  // the FDO's or filter's lower device; null for the child
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT child;  // a bus's current child
    ULONG instance;        // a child's instance number
};

struct World {
    std::vector<std::string> log;
    std::map<std::string, Behaviour> behaviours;
    // Every child each bus created, deleted at the bus's removal.
    std::map<PDEVICE_OBJECT, std::vector<PDEVICE_OBJECT>> children;
    ULONG childrenCreated = 0;
};
inline World* g_world;

inline Extension* Ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }
inline std::string DriverName(PDRIVER_OBJECT driver) {
    std::string name;
    for (USHORT i = 0; i < driver->DriverName.Length / sizeof(WCHAR); ++i)
        name += static_cast<char>(driver->DriverName.Buffer[i]);
    return name.substr(name.rfind('\\') + 1);
}
inline Behaviour& BehaviourOf(PDEVICE_OBJECT device) { return g_world->behaviours[Ext(device)->name]; }

inline const char* PnpName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "relations";
    case IRP_MN_QUERY_CAPABILITIES: return "capabilities";
    case IRP_MN_QUERY_ID: return "id";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise-removal";
    default: return "other";
    }
}

inline void Log(PDEVICE_OBJECT device, const std::string& what) {
    g_world->log.push_back(std::string(Ext(device)->name) + (Ext(device)->isChild ? ".child " : " ") + what);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Ext(device)->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Ext(device)->lower, irp);
}

// A paged-pool id answer with 16-bit characters, as the manager takes them.
inline ULONG_PTR IdAnswer(const std::u16string& text) {
    auto* buffer = static_cast<WCHAR16*>(ExAllocatePoolWithTag(PagedPool, (text.size() + 2) * sizeof(WCHAR16), kRelationsTag));
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = buffer[text.size() + 1] = 0;
    return reinterpret_cast<ULONG_PTR>(buffer);
}

inline NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: return Complete(irp, STATUS_SUCCESS, IdAnswer(u"TEST\\CHILD"));
        case BusQueryHardwareIDs: return Complete(irp, STATUS_SUCCESS, IdAnswer(u"TEST\\CHILD_01"));
        case BusQueryInstanceID: {
            std::string digits = std::to_string(10000 + Ext(device)->instance).substr(1);
            return Complete(irp, STATUS_SUCCESS, IdAnswer(std::u16string(digits.begin(), digits.end())));
        }
        default: return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
    case IRP_MN_QUERY_CAPABILITIES:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        Log(device, PnpName(stack->MinorFunction));
        return Complete(irp, STATUS_SUCCESS);  // the state changes; the parent deletes it
    }
}

inline NTSTATUS Relations(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Behaviour& behaviour = BehaviourOf(device);
    if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(device, irp);
    std::vector<PDEVICE_OBJECT> mine = behaviour.extraRelations;
    if (behaviour.bus && Ext(device)->child) mine.push_back(Ext(device)->child);
    if (mine.empty() && !behaviour.bus) return PassDown(device, irp);
    // Merged after what the drivers above put there.
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG count = (old ? old->Count : 0) + ULONG(mine.size());
    auto* list = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT), kRelationsTag));
    ULONG n = 0;
    if (old) {
        for (; n < old->Count; ++n) list->Objects[n] = old->Objects[n];
        ExFreePool(old);
    }
    for (PDEVICE_OBJECT child : mine) {
        ObReferenceObject(child);
        list->Objects[n++] = child;
    }
    list->Count = n;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return PassDown(device, irp);
}

inline NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    Behaviour& behaviour = BehaviourOf(device);
    if (minor != IRP_MN_QUERY_DEVICE_RELATIONS && minor != IRP_MN_QUERY_CAPABILITIES) Log(device, PnpName(minor));
    if (behaviour.refusedPnp.count(minor)) return Complete(irp, STATUS_UNSUCCESSFUL);
    switch (minor) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(device, irp);  // the lower stack starts first
        if (NT_SUCCESS(status)) {
            Log(device, "started");
            if (behaviour.bus) {
                PDEVICE_OBJECT child;
                IoCreateDevice(device->DriverObject, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                               FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
                *Ext(child) = Extension{true, Ext(device)->name, child, nullptr, nullptr, nullptr,
                                        ++g_world->childrenCreated};
                child->Flags &= ~DO_DEVICE_INITIALIZING;
                Ext(device)->child = child;
                g_world->children[device].push_back(child);
            }
        }
        return Complete(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        Ext(device)->child = nullptr;  // a new one at the next start
        return PassDown(device, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return Relations(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        NTSTATUS status = PassDown(device, irp);
        if (behaviour.bus) {
            for (PDEVICE_OBJECT child : g_world->children[device]) IoDeleteDevice(child);
            g_world->children.erase(device);
        }
        IoDetachDevice(Ext(device)->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(device, irp);
    }
}

// The power policy: the S-IRP goes down first; its completion asks for the matching D-IRP,
// whose callback completes the S-IRP.
inline DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE state) {
    return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

inline VOID DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    auto* systemIrp = static_cast<PIRP>(context);
    systemIrp->IoStatus.Status = status->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

inline NTSTATUS SystemIrpDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    POWER_STATE wanted;
    wanted.DeviceState = DeviceStateFor(stack->Parameters.Power.State.SystemState);
    NTSTATUS status = PoRequestPowerIrp(Ext(device)->pdo, stack->MinorFunction, wanted, DeviceIrpDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        return STATUS_CONTINUE_COMPLETION;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;  // the D-IRP's callback completes it
}

inline std::string PowerLine(PIO_STACK_LOCATION stack) {
    bool system = stack->Parameters.Power.Type == SystemPowerState;
    std::string what = stack->MinorFunction == IRP_MN_SET_POWER ? "set " : "query ";
    ULONG state = system ? ULONG(stack->Parameters.Power.State.SystemState) - 1
                         : ULONG(stack->Parameters.Power.State.DeviceState) - 1;
    return what + (system ? "S" : "D") + std::to_string(state);
}

inline NTSTATUS SendPowerDown(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(device)->lower, irp);
}

inline NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Behaviour& behaviour = BehaviourOf(device);
    if (Ext(device)->isChild) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
    }
    Log(device, PowerLine(stack));
    if (behaviour.powerLater) {
        IoMarkIrpPending(irp);
        sim::sched::ScheduleAt(sim::sched::Now() + sim::sched::kTicksPerMillisecond,
                               [device, irp] { SendPowerDown(device, irp); });
        return STATUS_PENDING;
    }
    if (behaviour.powerPolicy && stack->Parameters.Power.Type == SystemPowerState) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemIrpDone, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(Ext(device)->lower, irp);
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    return SendPowerDown(device, irp);
}

inline NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_POWER) return Power(device, irp);
    if (major == IRP_MJ_PNP) return Ext(device)->isChild ? ChildPnp(device, irp) : FdoPnp(device, irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

inline NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    static std::map<std::string, std::string> names;  // stable storage for the extension's name
    std::string name = DriverName(driver);
    names.emplace(name, name);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *Ext(device) = Extension{false, names[name].c_str(), device, nullptr, pdo, nullptr, 0};
    Ext(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_world->log.push_back(name + " add-device");
    return STATUS_SUCCESS;
}

inline NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& entry : driver->MajorFunction) entry = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

inline sim::io::DeviceNodeInfo DeviceInfo(const wchar_t* instance = L"TEST\\PARENT\\1") {
    sim::io::DeviceNodeInfo info;
    info.instancePath = instance;
    info.hardwareIds = {L"TEST\\PARENT"};
    return info;
}

// A world for one test, with the drivers' log.
struct Fixture : ::testing::Test {
    Fixture() { g_world = &world; }
    ~Fixture() override { g_world = nullptr; }
    // The log since the last call.
    std::vector<std::string> Take() {
        std::vector<std::string> lines;
        lines.swap(world.log);
        return lines;
    }
    World world;
};

}  // namespace pnptest
