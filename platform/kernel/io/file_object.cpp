// File objects: a user-mode open of a device interface, and the create, cleanup and close
// requests of an open, sent in the calling thread as the I/O manager sends them. Create comes
// with the open, cleanup when the last handle to the file object is closed, close when its
// last reference goes (a driver may hold the file object past its handles).
#include <mutex>
#include <unordered_set>

#include "host_mutex.h"
#include "dispatcher/scheduler.h"
#include "io/io_internal.h"
#include "io/io_manager.h"
#include "memory/pool.h"
#include "objects/object_manager.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

constexpr ULONG kFileNameTag = 'mNoI';  // "IoNm"
// FILE_OPEN in the disposition byte of the create options, as every open of a device asks.
constexpr ULONG kFileOpenDisposition = 0x00000001;
constexpr ULONG kDispositionShift = 24;

POBJECT_TYPE g_fileType;
sim::HostMutex g_mutex;
std::unordered_set<PFILE_OBJECT> g_opened;  // their driver accepted the create: they owe a close

ACCESS_MASK MapGenericRights(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

NTSTATUS FileIrpDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the I/O manager frees it in the waiting thread
}

// Cleanup and close cannot fail for want of a packet; the platform allocates them from a
// reserve. A fault injected twice in a row is reported instead.
void SendLifetimeRequest(PFILE_OBJECT file, UCHAR major, const char* what) {
    RequireIrqlAtMost(APC_LEVEL, what);
    PDEVICE_OBJECT top = nullptr;
    PIRP irp = BuildFileIrp(file, major, KernelMode, &top);
    if (!irp) irp = BuildFileIrp(file, major, KernelMode, &top);
    if (!irp) VerifierFail("NO_PACKET_FOR_FILE_CLOSE", std::string("no pool for ") + what);
    SendFileIrp(irp, top, {});
}

void FileCloseProcedure(PVOID body, PEPROCESS, ULONG) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    if (ob::HandleCount(file) != 0) return;
    SendLifetimeRequest(file, IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP");
    file->Flags |= FO_CLEANUP_COMPLETE;
}

void FileDeleteProcedure(PVOID body) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    bool opened;
    {
        std::lock_guard lock(g_mutex);
        opened = g_opened.erase(file) != 0;
    }
    if (opened) SendLifetimeRequest(file, IRP_MJ_CLOSE, "IRP_MJ_CLOSE");
    if (file->DeviceObject) ObDereferenceObject(file->DeviceObject);
    if (file->FileName.Buffer) ExFreePoolWithTag(file->FileName.Buffer, kFileNameTag);
}

NTSTATUS CopyFileName(const std::wstring& name, PUNICODE_STRING out) {
    size_t bytes = (name.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kFileNameTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// A file object on `pdo` that holds a reference to it; null when the pool has none.
PFILE_OBJECT NewFileObject(PDEVICE_OBJECT pdo, ACCESS_MASK granted) {
    auto* file = static_cast<PFILE_OBJECT>(ob::CreateObject(g_fileType, sizeof(FILE_OBJECT)));
    if (!file) return nullptr;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;
    ObReferenceObject(pdo);
    file->Flags = FO_SYNCHRONOUS_IO;
    file->ReadAccess = (granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    return file;
}

}  // namespace

void StartFiles() {
    g_fileType = ob::CreateType({"File", FILE_ALL_ACCESS, FileDeleteProcedure, FileCloseProcedure});
    ob::SetFileObjectType(g_fileType);
    std::lock_guard lock(g_mutex);
    g_opened.clear();
}

void RequireUserProcess(const char* routine) {
    if (sched::CurrentProcess() == ps::SystemProcess())
        VerifierFail("USER_CALL_FROM_SYSTEM_PROCESS",
                     std::string(routine) + " from '" + sched::CurrentThreadName() +
                         "', which runs in the system process, not in a user process");
}

PIRP BuildFileIrp(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, PDEVICE_OBJECT* top) {
    *top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = AllocateIrp(static_cast<CCHAR>((*top)->StackSize + 1), __builtin_return_address(0));
    if (!irp) {
        ObDereferenceObject(*top);
        *top = nullptr;
        return nullptr;
    }
    IoSetNextIrpStackLocation(irp);  // the I/O manager's own location
    irp->RequestorMode = mode;
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    return irp;
}

IO_STATUS_BLOCK SendFileIrp(PIRP irp, PDEVICE_OBJECT top, const std::function<void(PIRP)>& finish) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, FileIrpDone, &done, TRUE, TRUE, TRUE);
    UCHAR major = IoGetNextIrpStackLocation(irp)->MajorFunction;
    NTSTATUS returned = IoCallDriver(top, irp);
    if (returned == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else {
        if (!KeReadStateEvent(&done))
            VerifierFail("IRP_RETURNED_WITHOUT_COMPLETION",
                         Describe(top) + " returned " + std::to_string(returned) +
                             " for major function " + std::to_string(major) +
                             " without completing the packet or returning STATUS_PENDING");
        if (returned != irp->IoStatus.Status)
            VerifierFail("IRP_STATUS_MISMATCH",
                         Describe(top) + " returned a status other than the one it completed "
                                         "major function " + std::to_string(major) + " with");
    }
    if (finish) finish(irp);
    IO_STATUS_BLOCK status = irp->IoStatus;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

}  // namespace sim::io::detail

namespace sim::io {

using namespace detail;

NTSTATUS OpenDevicePath(const std::wstring& path, ACCESS_MASK access, PHANDLE handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "OpenDevicePath");
    RequireUserProcess("OpenDevicePath");
    *handle = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::wstring fileName;
    if (!ResolveInterfacePath(path, &pdo, &fileName)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (pdo->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) return STATUS_DELETE_PENDING;

    ACCESS_MASK granted = MapGenericRights(access);
    PFILE_OBJECT file = NewFileObject(pdo, granted);
    if (!file) return STATUS_INSUFFICIENT_RESOURCES;
    if (!fileName.empty()) {
        NTSTATUS status = CopyFileName(fileName, &file->FileName);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(file);
            return status;
        }
    }

    PDEVICE_OBJECT top = nullptr;
    PIRP irp = BuildFileIrp(file, IRP_MJ_CREATE, UserMode, &top);
    if (!irp) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IO_SECURITY_CONTEXT security{nullptr, nullptr, granted, kFileOpenDisposition << kDispositionShift};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Create.SecurityContext = &security;
    next->Parameters.Create.Options = security.FullCreateOptions;
    IO_STATUS_BLOCK result = SendFileIrp(irp, top, {});
    if (!NT_SUCCESS(result.Status)) {
        ObDereferenceObject(file);  // a refused open owes its driver nothing
        return result.Status;
    }
    {
        std::lock_guard lock(g_mutex);
        g_opened.insert(file);
    }

    NTSTATUS status = ob::InsertHandle(file, granted, false, handle);
    if (!NT_SUCCESS(status)) {
        // The driver accepted the open: it sees the cleanup and close of an open without handles.
        FileCloseProcedure(file, nullptr, 0);
        ObDereferenceObject(file);
        return status;
    }
    file->Flags |= FO_HANDLE_CREATED;
    ObDereferenceObject(file);  // the handle holds it from here on
    return STATUS_SUCCESS;
}

}  // namespace sim::io

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    return IoGetAttachedDevice(FileObject->DeviceObject);
}
