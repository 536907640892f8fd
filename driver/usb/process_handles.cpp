// Per-process counts of the driver's open handles. The file object of an open keeps the process
// that made it (FsContext, the driver's own word of the open), since a cleanup may run in
// another context than the open's: the process that closed the last handle, or the end of the
// process, attached to it.
#include "process_handles.h"

#include "audio_device.h"
#include "device_list.h"
#include "shared_blocks.h"

namespace {

// Nonpaged pool with ProcessHandlesTag.
struct ProcessHandles {
    LIST_ENTRY Link;
    PEPROCESS Process;  // referenced while the record lives
    ULONG Opens;
};

KSPIN_LOCK g_countsLock = 0;  // a zeroed spin lock is an initialised one
LIST_ENTRY g_processes = {&g_processes, &g_processes};

class CountsLock {
public:
    CountsLock() { KeAcquireSpinLock(&g_countsLock, &irql_); }
    ~CountsLock() { KeReleaseSpinLock(&g_countsLock, irql_); }
    CountsLock(const CountsLock&) = delete;
    CountsLock& operator=(const CountsLock&) = delete;

private:
    KIRQL irql_;
};

// Under the lock.
ProcessHandles* FindRecord(PEPROCESS process) {
    for (PLIST_ENTRY link = g_processes.Flink; link != &g_processes; link = link->Flink) {
        auto* record = CONTAINING_RECORD(link, ProcessHandles, Link);
        if (record->Process == process) return record;
    }
    return nullptr;
}

}  // namespace

NTSTATUS ProcessHandleOpened(PFILE_OBJECT file) {
    PAGED_CODE();
    PEPROCESS process = PsGetCurrentProcess();
    // Allocated before the lock is taken, and given back when the process already has one.
    auto* spare = static_cast<ProcessHandles*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ProcessHandles), ProcessHandlesTag));
    {
        CountsLock lock;
        if (ProcessHandles* record = FindRecord(process)) {
            ++record->Opens;
        } else if (spare) {
            ObReferenceObject(process);
            spare->Process = process;
            spare->Opens = 1;
            InsertTailList(&g_processes, &spare->Link);
            spare = nullptr;
        } else {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (spare) ExFreePoolWithTag(spare, ProcessHandlesTag);
    file->FsContext = process;
    return STATUS_SUCCESS;
}

PEPROCESS ProcessHandleCleanedUp(PFILE_OBJECT file) {
    PAGED_CODE();
    auto* process = file ? static_cast<PEPROCESS>(file->FsContext) : nullptr;
    if (!process) return nullptr;
    file->FsContext = nullptr;  // one cleanup per open
    ProcessHandles* last = nullptr;
    {
        CountsLock lock;
        ProcessHandles* record = FindRecord(process);
        if (!record) return nullptr;
        if (--record->Opens == 0) {
            RemoveEntryList(&record->Link);
            last = record;
        }
    }
    if (!last) return nullptr;
    // The record's reference passes to the caller.
    ExFreePoolWithTag(last, ProcessHandlesTag);
    return process;
}

VOID ReleaseProcessResources(PEPROCESS process) {
    PAGED_CODE();
    DeviceListUnmapProcessViews(process);
    // Their channel entries are emptied before each block goes.
    SharedBlockFreeProcess(process);
}

VOID ProcessHandlesForgetAll() {
    PAGED_CODE();
    for (;;) {
        ProcessHandles* record = nullptr;
        {
            CountsLock lock;
            if (IsListEmpty(&g_processes)) return;
            record = CONTAINING_RECORD(RemoveHeadList(&g_processes), ProcessHandles, Link);
        }
        ObDereferenceObject(record->Process);
        ExFreePoolWithTag(record, ProcessHandlesTag);
    }
}

ULONG ProcessHandleProcesses() {
    CountsLock lock;
    ULONG count = 0;
    for (PLIST_ENTRY link = g_processes.Flink; link != &g_processes; link = link->Flink) ++count;
    return count;
}
