// Handle tables, one per process. Kernel handles have the top bit set and live in the system
// process's table; user mode can use only its own process's handles, with the access they
// were granted.
#include <algorithm>
#include <cstdio>

#include "dispatcher/dispatcher_internal.h"
#include "objects/object_internal.h"
#include "verifier.h"

namespace sim::ob {
namespace {

constexpr ULONG kKernelHandleBit = 0x80000000u;
constexpr ULONG kHandleStep = 4;
constexpr ACCESS_MASK kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

struct DecodedHandle {
    ULONG slot;
    bool kernel;
};

bool Decode(HANDLE handle, DecodedHandle* out) {
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    bool kernel = reinterpret_cast<LONG_PTR>(handle) < 0;
    // A kernel handle is the 32-bit value sign-extended; anything else is no handle.
    if (kernel && static_cast<LONG_PTR>(static_cast<LONG>(static_cast<ULONG>(value))) !=
                      reinterpret_cast<LONG_PTR>(handle))
        return false;
    if (!kernel && value > 0x7FFFFFFFu) return false;
    ULONG low = static_cast<ULONG>(value) & ~kKernelHandleBit;
    if (low == 0 || low % kHandleStep) return false;
    *out = {low / kHandleStep - 1, kernel};
    return true;
}

ACCESS_MASK GrantFor(ACCESS_MASK requested, POBJECT_TYPE type) {
    if (requested & (GENERIC_ALL | MAXIMUM_ALLOWED)) return type->info.validAccess | kGenericRights;
    return requested;
}

// The process whose table a handle lives in, or null for a handle no table can hold.
PEPROCESS TableOwner(const DecodedHandle& h) {
    PEPROCESS system = ps::SystemProcess();
    if (h.kernel) return system;
    PEPROCESS current = sched::CurrentProcess();
    return current == system ? nullptr : current;
}

struct Lookup {
    PEPROCESS process = nullptr;
    ULONG slot = 0;
    HandleEntry* entry = nullptr;
};

NTSTATUS Find(HANDLE handle, KPROCESSOR_MODE mode, Lookup* out) {
    DecodedHandle h;
    if (!Decode(handle, &h)) return STATUS_INVALID_HANDLE;
    if (h.kernel && mode == UserMode) return STATUS_INVALID_HANDLE;
    PEPROCESS process = TableOwner(h);
    if (!process) return STATUS_INVALID_HANDLE;
    HandleEntry* entry = process->Record->handles.Find(h.slot);
    if (!entry) return STATUS_INVALID_HANDLE;
    *out = {process, h.slot, entry};
    return STATUS_SUCCESS;
}

}  // namespace

ULONG HandleTable::Insert(PVOID object, ACCESS_MASK granted) {
    auto free = std::find_if(slots_.begin(), slots_.end(),
                             [](const HandleEntry& e) { return e.object == nullptr; });
    if (free == slots_.end()) free = slots_.insert(slots_.end(), HandleEntry{});
    *free = {object, granted, nextOrder_++};
    return static_cast<ULONG>(free - slots_.begin());
}

HandleEntry* HandleTable::Find(ULONG slot) {
    if (slot >= slots_.size() || !slots_[slot].object) return nullptr;
    return &slots_[slot];
}

HandleEntry HandleTable::Remove(ULONG slot) {
    HandleEntry entry = slots_[slot];
    slots_[slot] = HandleEntry{};
    return entry;
}

ULONG HandleTable::CountFor(PVOID object) const {
    return static_cast<ULONG>(
        std::count_if(slots_.begin(), slots_.end(),
                      [object](const HandleEntry& e) { return e.object == object; }));
}

ULONG HandleTable::Count() const { return static_cast<ULONG>(slots_.size()) - CountFor(nullptr); }

std::vector<ULONG> HandleTable::SlotsInInsertionOrder() const {
    std::vector<ULONG> slots;
    for (ULONG i = 0; i < slots_.size(); ++i)
        if (slots_[i].object) slots.push_back(i);
    std::sort(slots.begin(), slots.end(),
              [this](ULONG a, ULONG b) { return slots_[a].order < slots_[b].order; });
    return slots;
}

HANDLE MakeHandle(ULONG slot, bool kernel) {
    ULONG value = (slot + 1) * kHandleStep;
    if (kernel)
        return reinterpret_cast<HANDLE>(
            static_cast<LONG_PTR>(static_cast<LONG>(value | kKernelHandleBit)));
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

void CloseHandleSlot(PEPROCESS process, ULONG slot) {
    HandleEntry entry = process->Record->handles.Remove(slot);
    ObjectHeader* header = LiveHeader(entry.object, "CloseHandle");
    --header->handleCount;
    ULONG left = process->Record->handles.CountFor(entry.object);
    if (header->type->info.closeProcedure)
        header->type->info.closeProcedure(entry.object, process, left);
    ObfDereferenceObject(entry.object);
}

std::string HandleLeaks(PEPROCESS process) {
    std::string detail;
    for (ULONG slot : process->Record->handles.SlotsInInsertionOrder()) {
        HandleEntry* entry = process->Record->handles.Find(slot);
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%p", MakeHandle(slot, process == ps::SystemProcess()));
        detail += (detail.empty() ? "" : ", ") + std::string(buf) + " (" +
                  LiveHeader(entry->object, "HandleLeaks")->type->info.name + ")";
    }
    return detail;
}

NTSTATUS InsertHandle(PVOID object, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle) {
    ObjectHeader* header = LiveHeader(object, "InsertHandle");
    PEPROCESS system = ps::SystemProcess();
    PEPROCESS process = kernelHandle ? system : sched::CurrentProcess();
    if (process->Record->ended) return STATUS_PROCESS_IS_TERMINATING;
    ULONG slot = process->Record->handles.Insert(object, GrantFor(grantedAccess, header->type));
    ++header->handleCount;
    ++header->pointerCount;
    *handle = MakeHandle(slot, process == system);
    return STATUS_SUCCESS;
}

}  // namespace sim::ob

using namespace sim::ob;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    sim::sched::Self();
    sim::RequireIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    *Object = nullptr;
    Lookup found;
    NTSTATUS status = Find(Handle, AccessMode, &found);
    if (!NT_SUCCESS(status)) return status;
    ObjectHeader* header = LiveHeader(found.entry->object, "ObReferenceObjectByHandle");
    if (ObjectType && header->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    if (AccessMode == UserMode) {
        ACCESS_MASK wanted = DesiredAccess & ~MAXIMUM_ALLOWED;
        if (wanted & ~found.entry->granted) return STATUS_ACCESS_DENIED;
    }
    ++header->pointerCount;
    *Object = found.entry->object;
    if (HandleInformation) {
        HandleInformation->GrantedAccess = found.entry->granted;
        HandleInformation->HandleAttributes =
            found.process == sim::ps::SystemProcess() ? OBJ_KERNEL_HANDLE : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode) {
    sim::sched::Self();
    sim::RequireIrqlAtMost(APC_LEVEL, "ObCloseHandle");
    Lookup found;
    NTSTATUS status = Find(Handle, PreviousMode, &found);
    if (!NT_SUCCESS(status)) return status;
    CloseHandleSlot(found.process, found.slot);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) { return ObCloseHandle(Handle, KernelMode); }
