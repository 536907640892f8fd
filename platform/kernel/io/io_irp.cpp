// IRPs: allocation, IoCallDriver, the completion walk and cancellation.
//
// Stack locations are numbered from 1 (the lowest driver's) to StackCount. CurrentLocation is
// StackCount + 1 while the packet is with whoever allocated it, 1..StackCount while a driver
// holds it (or its allocator, in a location of its own), and StackCount + 2 once completion
// has run off the top.
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_mutex.h"
#include "dispatcher/scheduler.h"
#include "io/io_internal.h"
#include "memory/pool.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

constexpr ULONG kIrpTag = ' prI';  // "Irp "

// Each packet from IoAllocateIrp, with the locations it was sent down from whose completion
// has not come back up yet: while any is left, a lower driver still holds the packet.
sim::HostMutex g_mutex;
std::unordered_map<PIRP, std::vector<CHAR>> g_allocated;
KSPIN_LOCK g_cancelLock;

std::string Where(PIRP irp) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "IRP %p at stack location %d of %d", static_cast<void*>(irp),
                  irp->CurrentLocation, irp->StackCount);
    return buf;
}

void CheckIsIrp(PIRP irp, const char* routine) {
    if (!irp || irp->Type != IO_TYPE_IRP)
        sim::VerifierFail("NOT_AN_IRP", std::string(routine) + " given memory that is not a live IRP");
}

bool InADriver(PIRP irp) { return irp->CurrentLocation <= irp->StackCount; }

void NoteSent(PIRP irp) {
    std::lock_guard lock(g_mutex);
    auto it = g_allocated.find(irp);
    if (it != g_allocated.end()) it->second.push_back(irp->CurrentLocation);
}

// Completion has come back up to `location`: the sends made from there or below are done.
void NoteCompletedUpTo(PIRP irp, CHAR location) {
    std::lock_guard lock(g_mutex);
    auto it = g_allocated.find(irp);
    if (it == g_allocated.end()) return;
    while (!it->second.empty() && it->second.back() <= location) it->second.pop_back();
}

bool HeldBelow(PIRP irp) {
    std::lock_guard lock(g_mutex);
    auto it = g_allocated.find(irp);
    return it != g_allocated.end() && !it->second.empty();
}

// What IoFreeIrp and IoReuseIrp need: no lower driver holds the packet and it owes nobody.
void CheckReturnedToOwner(PIRP irp, const char* routine) {
    if (IsIoManagerIrp(irp))
        sim::VerifierFail("IRP_OWNED_BY_IO_MANAGER",
                          std::string(routine) + " of a packet the I/O manager built and frees: " + Where(irp));
    if (HeldBelow(irp) || irp->CurrentLocation > irp->StackCount + 1)
        sim::VerifierFail("IRP_FREED_WHILE_OWNED_BY_DRIVER",
                          std::string(routine) + " of a packet a driver still holds: " + Where(irp));
    if (irp->CancelRoutine)
        sim::VerifierFail("IRP_FREED_WITH_CANCEL_ROUTINE",
                          std::string(routine) + " of a packet with a cancel routine set: " + Where(irp));
}

void CheckIrqlKept(KIRQL before, const char* routine, PDEVICE_OBJECT device) {
    if (sim::sched::CurrentIrql() != before)
        sim::VerifierFail("IRQL_CHANGED_BY_DRIVER", std::string(routine) + " of " +
                                                         (device ? Describe(device) : "the packet's owner") +
                                                         " returned at another IRQL");
}

bool ShouldInvoke(UCHAR control, NTSTATUS status, BOOLEAN cancel) {
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
           (cancel && (control & SL_INVOKE_ON_CANCEL));
}

}  // namespace

void StartIrps() {
    KeInitializeSpinLock(&g_cancelLock);
    std::lock_guard lock(g_mutex);
    g_allocated.clear();
}

void CheckIrpsAtStop() {
    std::lock_guard lock(g_mutex);
    if (g_allocated.empty()) return;
    std::string detail = std::to_string(g_allocated.size()) + " IRP(s) never freed, e.g. " +
                         Where(g_allocated.begin()->first);
    g_allocated.clear();
    sim::VerifierFail("IRP_LEAKED", detail);
}

void ReleaseIrpMemory(PIRP irp) {
    {
        std::lock_guard lock(g_mutex);
        g_allocated.erase(irp);
    }
    irp->Type = 0;  // a stale pointer is then no IRP
    ExFreePoolWithTag(irp, kIrpTag);
}

PIRP AllocateIrp(CCHAR stackSize, const void* caller) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (stackSize < 1)
        sim::VerifierFail("IRP_STACK_SIZE", "IoAllocateIrp with a stack size of " + std::to_string(stackSize));
    USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(sim::pool::Allocate(NonPagedPool, size, kIrpTag, caller));
    if (!irp) return nullptr;
    IoInitializeIrp(irp, size, stackSize);
    std::lock_guard lock(g_mutex);
    g_allocated[irp];
    return irp;
}

}  // namespace sim::io::detail

using namespace sim::io::detail;

// The packet counts as pool of the driver that allocated it, so a leaked one shows at unload.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    return AllocateIrp(StackSize, __builtin_return_address(0));
}

VOID IoFreeIrp(PIRP Irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    CheckIsIrp(Irp, "IoFreeIrp");
    {
        std::lock_guard lock(g_mutex);
        if (!g_allocated.count(Irp))
            sim::VerifierFail("IRP_NOT_FROM_IO_ALLOCATE_IRP", "IoFreeIrp of " + Where(Irp));
    }
    CheckReturnedToOwner(Irp, "IoFreeIrp");
    ReleaseIrpMemory(Irp);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    if (PacketSize < IoSizeOfIrp(StackSize))
        sim::VerifierFail("IRP_STACK_SIZE", "IoInitializeIrp with a packet too small for its stack");
    RtlZeroMemory(Irp, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    CheckIsIrp(Irp, "IoReuseIrp");
    CheckReturnedToOwner(Irp, "IoReuseIrp");
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Status;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    CheckIsIrp(Irp, "IoCallDriver");
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        sim::VerifierFail("IRP_SENT_AFTER_COMPLETION", "IoCallDriver of a completed " + Where(Irp));
    if (Irp->CurrentLocation <= 1)
        sim::VerifierFail("NO_MORE_IRP_STACK_LOCATIONS",
                          "IoCallDriver to " + Describe(DeviceObject) + " past the last stack location of " + Where(Irp));
    NoteSent(Irp);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        sim::VerifierFail("INVALID_MAJOR_FUNCTION", "IoCallDriver with major function " +
                                                         std::to_string(stack->MajorFunction));
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    KIRQL before = sim::sched::CurrentIrql();
    NTSTATUS status = dispatch(DeviceObject, Irp);
    CheckIrqlKept(before, "a dispatch routine", DeviceObject);
    sim::sched::PreemptionPoint();
    return status;
}

namespace {

void CompleteRequest(PIRP Irp) {
    CheckIsIrp(Irp, "IoCompleteRequest");
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        sim::VerifierFail("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest of a completed " + Where(Irp));
    if (Irp->IoStatus.Status == STATUS_PENDING)
        sim::VerifierFail("IRP_COMPLETED_WITH_STATUS_PENDING", "IoCompleteRequest of " + Where(Irp));
    if (Irp->CancelRoutine)
        sim::VerifierFail("IRP_COMPLETED_WITH_CANCEL_ROUTINE",
                          "IoCompleteRequest of " + Where(Irp) + " whose cancel routine is still set");

    // Up from the completing driver's location: each location's routine (set by the driver
    // above) runs if its condition holds; otherwise a pending return is passed up.
    while (InADriver(Irp)) {
        PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
        PVOID context = done->Context;
        UCHAR control = done->Control;
        RtlZeroMemory(done, sizeof(*done));
        IoSkipCurrentIrpStackLocation(Irp);
        NoteCompletedUpTo(Irp, Irp->CurrentLocation);

        if (routine && ShouldInvoke(control, Irp->IoStatus.Status, Irp->Cancel)) {
            // The routine's driver is the one whose location is now current; the packet's
            // owner (no location of its own) gets null.
            PDEVICE_OBJECT device = InADriver(Irp) ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            KIRQL before = sim::sched::CurrentIrql();
            NTSTATUS status = routine(device, Irp, context);
            CheckIrqlKept(before, "a completion routine", device);
            if (status == STATUS_MORE_PROCESSING_REQUIRED) return;  // the routine's owner has it
        } else if (Irp->PendingReturned && InADriver(Irp)) {
            IoMarkIrpPending(Irp);
        }
    }

    IoSkipCurrentIrpStackLocation(Irp);  // completed: past the top
    if (!IsIoManagerIrp(Irp))
        sim::VerifierFail("DRIVER_IRP_COMPLETED_TO_IO_MANAGER",
                          Where(Irp) + " was completed all the way up, but the I/O manager did not "
                                       "build it; its owner's completion routine must take it back "
                                       "with STATUS_MORE_PROCESSING_REQUIRED");
    FinishIoManagerIrp(Irp);
}

}  // namespace

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    sim::sched::PreemptionPoint();
    CompleteRequest(Irp);
    sim::sched::PreemptionPoint();
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    CheckIsIrp(Irp, "IoCancelIrp");
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        sim::VerifierFail("CANCEL_STATE_IN_COMPLETED_IRP", "IoCancelIrp of a completed " + Where(Irp));
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (!InADriver(Irp))
        sim::VerifierFail("CANCEL_ROUTINE_OUTSIDE_A_DRIVER", "a cancel routine was set on " + Where(Irp));
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    routine(device, Irp);
    if (g_cancelLock != 0)
        sim::VerifierFail("CANCEL_ROUTINE_KEPT_CANCEL_SPIN_LOCK",
                          "the cancel routine of " + Describe(device) +
                              " returned without IoReleaseCancelSpinLock(Irp->CancelIrql)");
    return TRUE;
}
