// The power manager: device power requests with their callbacks, PoCallDriver's passive-level
// rule for power-pageable devices, the start-next rule, and the states drivers record.
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "host_mutex.h"
#include "dispatcher/scheduler.h"
#include "io/io_internal.h"
#include "pnp/pnp_internal.h"
#include "verifier.h"

namespace sim::pnp::detail {
namespace {

struct RecordedStates {
    DEVICE_POWER_STATE device = PowerDeviceD0;
    SYSTEM_POWER_STATE system = PowerSystemWorking;
};

// A device power IRP asked for with PoRequestPowerIrp.
struct Request {
    PDEVICE_OBJECT device;  // as the requester named it
    PDEVICE_OBJECT top;     // referenced while the IRP is out
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
};

// A power IRP the managers built: the devices PoCallDriver gave it to, and those whose
// drivers started the next one. Each driver that was given the IRP starts the next exactly once.
struct PowerIrpRecord {
    std::set<PDEVICE_OBJECT> called;
    std::set<PDEVICE_OBJECT> startedNext;
};

sim::HostMutex g_mutex;
std::unordered_map<PIRP, PowerIrpRecord> g_powerIrps;
std::unordered_map<PDEVICE_OBJECT, RecordedStates> g_states;
ULONG g_startNextCalls;
POWER_ACTION g_action = PowerActionNone;

bool IsRequestMinor(UCHAR minor) {
    return minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER || minor == IRP_MN_WAIT_WAKE;
}

}  // namespace

void ResetPower() {
    std::lock_guard lock(g_mutex);
    g_powerIrps.clear();
    g_states.clear();
    g_startNextCalls = 0;
    g_action = PowerActionNone;
}

void NotePowerIrp(PIRP irp) {
    std::lock_guard lock(g_mutex);
    g_powerIrps[irp];
}

namespace {

// Drops the IRP's record; names a device whose driver was given the IRP and never started the
// next one, or "" when every driver did.
std::string TakePowerIrp(PIRP irp) {
    std::lock_guard lock(g_mutex);
    auto it = g_powerIrps.find(irp);
    if (it == g_powerIrps.end()) return {};
    std::string missing;
    for (PDEVICE_OBJECT device : it->second.called)
        if (!it->second.startedNext.count(device)) missing = sim::io::detail::Describe(device);
    g_powerIrps.erase(it);
    return missing;
}

void FailMissingStartNext(const std::string& device) {
    sim::VerifierFail("PO_START_NEXT_POWER_IRP_MISSING",
                      "the driver of " + device + " was given a power IRP and did not call PoStartNextPowerIrp for it");
}

NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<Request*>(context);
    if (request->callback)
        request->callback(request->device, request->minor, request->state, request->context, &irp->IoStatus);
    PDEVICE_OBJECT top = request->top;
    delete request;
    std::string missing = TakePowerIrp(irp);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    if (!missing.empty()) FailMissingStartNext(missing);  // after the packet is gone, so a trap leaks nothing
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void ForgetPowerIrp(PIRP irp) {
    std::string missing = TakePowerIrp(irp);
    if (!missing.empty()) FailMissingStartNext(missing);
}

void SetSystemAction(POWER_ACTION action) {
    std::lock_guard lock(g_mutex);
    g_action = action;
}

}  // namespace sim::pnp::detail

namespace sim::pnp {

using namespace detail;

void OnDeviceDeleted(PDEVICE_OBJECT device) {
    std::lock_guard lock(g_mutex);
    g_states.erase(device);
}

DEVICE_POWER_STATE DevicePowerStateOf(PDEVICE_OBJECT device) {
    std::lock_guard lock(g_mutex);
    auto it = g_states.find(device);
    return it == g_states.end() ? PowerDeviceD0 : it->second.device;
}

ULONG StartNextPowerIrpCalls() {
    std::lock_guard lock(g_mutex);
    return g_startNextCalls;
}

}  // namespace sim::pnp

using namespace sim::pnp::detail;

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (!IsRequestMinor(MinorFunction)) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        std::lock_guard lock(g_mutex);
        next->Parameters.Power.ShutdownType = g_action;  // the system action under way
    }
    NotePowerIrp(irp);
    auto* request = new Request{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, RequestDone, request, TRUE, TRUE, TRUE);
    if (Irp) *Irp = irp;
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "PoCallDriver");
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_POWER)
        sim::VerifierFail("PO_CALL_DRIVER_WITHOUT_POWER_IRP",
                          "PoCallDriver to " + sim::io::detail::Describe(DeviceObject) +
                              " with major function " + std::to_string(next->MajorFunction));
    {
        std::lock_guard lock(g_mutex);
        auto it = g_powerIrps.find(Irp);
        if (it != g_powerIrps.end()) it->second.called.insert(DeviceObject);
    }
    if (sim::sched::CurrentIrql() == PASSIVE_LEVEL || !(DeviceObject->Flags & DO_POWER_PAGABLE))
        return IoCallDriver(DeviceObject, Irp);
    // A pageable driver is called at PASSIVE_LEVEL: the packet is pending for the caller.
    next->Control |= SL_PENDING_RETURNED;
    ObReferenceObject(DeviceObject);
    DeferToPassive("power worker", [DeviceObject, Irp] {
        IoCallDriver(DeviceObject, Irp);
        ObDereferenceObject(DeviceObject);
    });
    return STATUS_PENDING;
}

VOID PoStartNextPowerIrp(PIRP Irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    if (!Irp || Irp->Type != IO_TYPE_IRP || Irp->CurrentLocation > Irp->StackCount ||
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        sim::VerifierFail("PO_START_NEXT_WITHOUT_POWER_IRP",
                          "PoStartNextPowerIrp of a packet that is no power IRP held by a driver");
    std::lock_guard lock(g_mutex);
    g_startNextCalls++;
    auto it = g_powerIrps.find(Irp);
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    if (it != g_powerIrps.end() && !it->second.startedNext.insert(device).second)
        sim::VerifierFail("PO_START_NEXT_POWER_IRP_TWICE",
                          "PoStartNextPowerIrp called again for the same power IRP by the driver of " +
                              sim::io::detail::Describe(device));
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "PoSetPowerState");
    std::lock_guard lock(g_mutex);
    RecordedStates& states = g_states[DeviceObject];
    POWER_STATE previous{};
    if (Type == DevicePowerState) {
        previous.DeviceState = states.device;
        states.device = State.DeviceState;
    } else {
        previous.SystemState = states.system;
        states.system = State.SystemState;
    }
    return previous;
}
