// The two user views of the status block: the panel's (slot 1) and the ASIO driver's (slot 2).
// A view is mapped into the process that asked and is unmapped in that same process, whatever
// context the unmap comes from: the driver attaches to the owner for it. A slot belongs to the
// process that mapped it: another process can neither unmap it nor map over it, since either
// would pull the block from under the owner, which would then fault.
#include "audio_device.h"

namespace {

// The handles clients get for their views: driver-wide, nonzero, never an address.
volatile LONG64 g_lastMappingHandle = 0;

constexpr ULONG MapRequest = 1;

class ViewLock {
public:
    explicit ViewLock(AudioDevice* device) : device_(device) {
        KeWaitForSingleObject(&device_->ViewMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~ViewLock() { KeReleaseMutex(&device_->ViewMutex, FALSE); }
    ViewLock(const ViewLock&) = delete;
    ViewLock& operator=(const ViewLock&) = delete;

private:
    AudioDevice* device_;
};

// A process object is signalled once the process has ended; its views went with it.
bool ProcessEnded(PEPROCESS process) {
    LARGE_INTEGER now;
    now.QuadPart = 0;
    return KeWaitForSingleObject(process, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// Under ViewMutex.
void UnmapLocked(StatusView& view) {
    if (!view.Mdl) return;
    // A view whose process ended is no longer mapped anywhere: only its record is left.
    if (!ProcessEnded(view.Process)) {
        KAPC_STATE apc;
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(view.Process), &apc);
        MmUnmapLockedPages(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(view.UserAddress)),
                           view.Mdl);
        KeUnstackDetachProcess(&apc);
    }
    IoFreeMdl(view.Mdl);
    ObDereferenceObject(view.Process);
    view = {};
}

// Under ViewMutex; the slot is empty. False when the view cannot be made: nothing of it stays.
bool MapLocked(AudioDevice* device, StatusView& view) {
    PMDL mdl = IoAllocateMdl(device->Status, sizeof(DriverStatusBlock), FALSE, FALSE, nullptr);
    if (!mdl) return false;
    MmBuildMdlForNonPagedPool(mdl);
    PVOID user = nullptr;
    __try {
        user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                            NormalPagePriority);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        user = nullptr;
    }
    if (!user) {
        IoFreeMdl(mdl);
        return false;
    }
    PEPROCESS process = PsGetCurrentProcess();
    ObReferenceObject(process);
    view.Mdl = mdl;
    view.UserAddress = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(user));
    view.Process = process;
    view.MappingHandle = static_cast<ULONG64>(InterlockedIncrement64(&g_lastMappingHandle));
    return true;
}

VOID MapStatusView(AudioDevice* device, StatusView& view, ULONG map, ULONG64* mappingHandle,
                   ULONG64* userAddress) {
    PAGED_CODE();
    ViewLock lock(device);
    PEPROCESS caller = PsGetCurrentProcess();
    if (view.Mdl && view.Process != caller) {
        // Another process's view: an unmap changes nothing and a map is refused, the answers
        // left as sent, unless the owner has ended and only the record is left.
        if (!ProcessEnded(view.Process)) return;
        UnmapLocked(view);
    }
    // One view per slot: the owner's new map replaces its earlier view, which never stays
    // mapped without its record.
    UnmapLocked(view);
    if (map != MapRequest || !MapLocked(device, view)) return;
    *userAddress = view.UserAddress;
    *mappingHandle = view.MappingHandle;
}

VOID UnmapStatusView(AudioDevice* device, StatusView& view) {
    PAGED_CODE();
    ViewLock lock(device);
    UnmapLocked(view);
}

}  // namespace

VOID MapPanelStatusView(AudioDevice* device, ULONG map, ULONG64* mappingHandle,
                        ULONG64* userAddress) {
    MapStatusView(device, device->PanelStatusView, map, mappingHandle, userAddress);
}

VOID MapAsioStatusView(AudioDevice* device, ULONG map, ULONG64* mappingHandle,
                       ULONG64* userAddress) {
    MapStatusView(device, device->AsioStatusView, map, mappingHandle, userAddress);
}

VOID UnmapPanelStatusView(AudioDevice* device) { UnmapStatusView(device, device->PanelStatusView); }

VOID UnmapAsioStatusView(AudioDevice* device) { UnmapStatusView(device, device->AsioStatusView); }

VOID UnmapProcessStatusViews(AudioDevice* device, PEPROCESS process) {
    PAGED_CODE();
    ViewLock lock(device);
    for (StatusView* view : {&device->PanelStatusView, &device->AsioStatusView})
        if (view->Mdl && view->Process == process) UnmapLocked(*view);
}
