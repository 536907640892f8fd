// Requests the I/O manager builds for a caller that waits: IoBuildDeviceIoControlRequest, and
// the I/O manager's own completion of such a packet.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host_mutex.h"
#include "io/io_internal.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

constexpr ULONG kSystemBufferTag = 'BsyS';  // "SysB"

struct IoManagerIrp {
    PVOID outputBuffer = nullptr;  // where a buffered answer goes back to
    ULONG outputLength = 0;
    PVOID systemBuffer = nullptr;  // freed with the packet
};

sim::HostMutex g_mutex;
std::unordered_map<PIRP, IoManagerIrp> g_built;

void TrackIoManagerIrp(PIRP irp, const IoManagerIrp& record) {
    std::lock_guard lock(g_mutex);
    g_built[irp] = record;
}

}  // namespace

bool IsIoManagerIrp(PIRP irp) {
    std::lock_guard lock(g_mutex);
    return g_built.count(irp) != 0;
}

void FinishIoManagerIrp(PIRP irp) {
    IoManagerIrp record;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_built.find(irp);
        record = it->second;
        g_built.erase(it);
    }
    NTSTATUS status = irp->IoStatus.Status;
    std::string violation;
    if (irp->Flags & IRP_BUFFERED_IO) {
        // Success and warnings carry an answer back; an error carries none.
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status)) {
            ULONG_PTR bytes = irp->IoStatus.Information;
            if (bytes > record.outputLength) {
                violation = "a buffered request completed with Information " + std::to_string(bytes) +
                            " for an output buffer of " + std::to_string(record.outputLength) + " bytes";
                bytes = record.outputLength;
            }
            RtlCopyMemory(record.outputBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePoolWithTag(record.systemBuffer, kSystemBufferTag);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    ReleaseIrpMemory(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    // Reported once the request is finished, so that nothing is left half done.
    if (!violation.empty()) sim::VerifierFail("IRP_INFORMATION_EXCEEDS_OUTPUT_BUFFER", violation);
}

}  // namespace sim::io::detail

using namespace sim::io::detail;

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength,
                                   PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if ((!InputBuffer && InputBufferLength) || (!OutputBuffer && OutputBufferLength))
        sim::VerifierFail("INVALID_BUFFER", "IoBuildDeviceIoControlRequest with a length but no buffer");
    PIRP irp = AllocateIrp(DeviceObject->StackSize, __builtin_return_address(0));
    if (!irp) return nullptr;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    IoManagerIrp record;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
        // One system buffer serves both ways: the input copied in, the answer written over it.
        if (InputBufferLength || OutputBufferLength) {
            ULONG bytes = std::max(InputBufferLength, OutputBufferLength);
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kSystemBufferTag);
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (InputBufferLength) RtlCopyMemory(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBuffer ? IRP_INPUT_OPERATION : 0);
            irp->UserBuffer = OutputBuffer;
            record.systemBuffer = buffer;
            record.outputBuffer = OutputBuffer;
            record.outputLength = OutputBufferLength;
        }
        break;
    case METHOD_NEITHER:
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    default:
        IoFreeIrp(irp);
        sim::VerifierFail("NOT_PROVIDED", "the stand-in builds no direct-I/O control requests");
    }

    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    TrackIoManagerIrp(irp, record);
    return irp;
}
