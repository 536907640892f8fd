// Device I/O control from user mode: the handle's access checked against the code, the user's
// buffers probed, METHOD_BUFFERED's system buffer filled and, at completion, copied back.
#include <algorithm>
#include <string>

#include "io/io_internal.h"
#include "io/io_manager.h"
#include "memory/mm_internal.h"
#include "memory/pool.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

constexpr ULONG kSystemBufferTag = 'BsyS';  // "SysB"
constexpr ULONG kAccessShift = 14;

ACCESS_MASK AccessForCode(ULONG code) {
    ULONG access = (code >> kAccessShift) & (FILE_READ_ACCESS | FILE_WRITE_ACCESS);
    return ((access & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
           ((access & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
}

// What the I/O manager's probe of a caller's buffer answers: user memory it may read or write.
NTSTATUS ProbeUserBuffer(PVOID buffer, ULONG length, bool write) {
    if (!length) return STATUS_SUCCESS;
    __try {
        if (write)
            ProbeForWrite(buffer, length, 1);
        else
            ProbeForRead(buffer, length, 1);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

NTSTATUS BufferedControl(PFILE_OBJECT file, ULONG code, PVOID input, ULONG inputLength,
                         PVOID output, ULONG outputLength, PIO_STATUS_BLOCK ioStatus) {
    NTSTATUS status = ProbeUserBuffer(input, inputLength, false);
    if (NT_SUCCESS(status)) status = ProbeUserBuffer(output, outputLength, true);
    if (!NT_SUCCESS(status)) return status;

    // One system buffer serves both ways: the input copied in, the answer written over it.
    ULONG bytes = std::max(inputLength, outputLength);
    PVOID system = nullptr;
    if (bytes) {
        system = pool::Allocate(NonPagedPool, bytes, kSystemBufferTag, __builtin_return_address(0));
        if (!system) return STATUS_INSUFFICIENT_RESOURCES;
        if (inputLength && !NT_SUCCESS(mm::GuardedCopy(system, input, inputLength))) {
            ExFreePoolWithTag(system, kSystemBufferTag);
            return STATUS_ACCESS_VIOLATION;
        }
    }
    PDEVICE_OBJECT top = nullptr;
    PIRP irp = BuildFileIrp(file, IRP_MJ_DEVICE_CONTROL, UserMode, &top);
    if (!irp) {
        if (system) ExFreePoolWithTag(system, kSystemBufferTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    irp->AssociatedIrp.SystemBuffer = system;
    irp->UserBuffer = output;
    if (system) irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);

    std::string violation;
    NTSTATUS copyStatus = STATUS_SUCCESS;
    *ioStatus = SendFileIrp(irp, top, [&](PIRP done) {
        // Success and warnings carry an answer back; an error carries none.
        if (NT_ERROR(done->IoStatus.Status) || !outputLength) return;
        ULONG_PTR copied = done->IoStatus.Information;
        if (copied > outputLength) {
            violation = "a buffered request completed with Information " + std::to_string(copied) +
                        " for an output buffer of " + std::to_string(outputLength) + " bytes";
            copied = outputLength;
        }
        copyStatus = mm::GuardedCopy(output, system, copied);
    });
    if (system) ExFreePoolWithTag(system, kSystemBufferTag);
    // Reported once the request is finished, so that nothing is left half done.
    if (!violation.empty()) VerifierFail("IRP_INFORMATION_EXCEEDS_OUTPUT_BUFFER", violation);
    if (!NT_SUCCESS(copyStatus)) {
        ioStatus->Status = copyStatus;
        ioStatus->Information = 0;
    }
    return ioStatus->Status;
}

}  // namespace
}  // namespace sim::io::detail

namespace sim::io {

NTSTATUS DeviceIoControlFile(HANDLE handle, ULONG ioControlCode, PVOID inputBuffer,
                             ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                             PIO_STATUS_BLOCK ioStatus) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "DeviceIoControlFile");
    detail::RequireUserProcess("DeviceIoControlFile");
    *ioStatus = IO_STATUS_BLOCK{};
    if (METHOD_FROM_CTL_CODE(ioControlCode) != METHOD_BUFFERED)
        VerifierFail("NOT_PROVIDED", "the stand-in sends only METHOD_BUFFERED control requests from user mode");
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, detail::AccessForCode(ioControlCode),
                                                *IoFileObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    status = detail::BufferedControl(static_cast<PFILE_OBJECT>(object), ioControlCode, inputBuffer,
                                     inputLength, outputBuffer, outputLength, ioStatus);
    ObDereferenceObject(object);
    return status;
}

}  // namespace sim::io
