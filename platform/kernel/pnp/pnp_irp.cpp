// The IRPs the Plug and Play and power managers send, and their passive-level workers.
#include <mutex>
#include <vector>

#include "host_mutex.h"
#include "dispatcher/scheduler.h"
#include "pnp/pnp_internal.h"
#include "verifier.h"

namespace sim::pnp::detail {
namespace {

sim::HostMutex g_mutex;
std::vector<PKTHREAD> g_workers;

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the manager frees its own packet
}

}  // namespace

NTSTATUS SendAndWait(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information, ULONG_PTR initialInformation) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "the Plug and Play manager's requests");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = initialInformation;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    fill(next);
    bool power = next->MajorFunction == IRP_MJ_POWER;
    if (power) NotePowerIrp(irp);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // Pending or not, the packet is back only when its completion reached the manager.
    if (power)
        PoCallDriver(top, irp);
    else
        IoCallDriver(top, irp);
    if (!KeReadStateEvent(&done)) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    if (power) ForgetPowerIrp(irp);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

void DeferToPassive(const char* name, std::function<void()> work) {
    PKTHREAD thread = sim::sched::StartThread(name, std::move(work));
    if (!thread) sim::VerifierFail("PNP_WORKER_NOT_STARTED", std::string("no thread for ") + name);
    std::lock_guard lock(g_mutex);
    g_workers.push_back(thread);
}

void WaitForWorkers() {
    for (;;) {
        PKTHREAD thread;
        {
            std::lock_guard lock(g_mutex);
            if (g_workers.empty()) return;
            thread = g_workers.front();
            g_workers.erase(g_workers.begin());
        }
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
}

}  // namespace sim::pnp::detail

namespace sim::pnp {

NTSTATUS SendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                    ULONG_PTR* information, ULONG_PTR initialInformation) {
    return detail::SendAndWait(
        pdo,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = minor;
            if (fill) fill(stack);
        },
        information, initialInformation);
}

NTSTATUS SendPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return detail::SendAndWait(
        pdo,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_POWER;
            stack->MinorFunction = minor;
            stack->Parameters.Power.Type = type;
            stack->Parameters.Power.State = state;
            stack->Parameters.Power.ShutdownType =
                type == SystemPowerState && state.SystemState != PowerSystemWorking ? PowerActionSleep
                                                                                    : PowerActionNone;
        },
        nullptr);
}

}  // namespace sim::pnp
