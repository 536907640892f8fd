// Events and waits of a program: CreateEvent, SetEvent, ResetEvent and WaitForSingleObject.
// An event is the kernel's event object, so a driver that is given the handle references it
// by handle in the program's process.
#include "dispatcher/scheduler.h"
#include "kernel32_internal.h"
#include "objects/object_manager.h"
#include "verifier.h"

namespace {

using namespace kz::kernel32;

constexpr LONGLONG kTicksPerMillisecond = sim::sched::kTicksPerMillisecond;

// The event's object referenced for `access`, or null with the last error set.
PKEVENT ReferenceEvent(HANDLE handle, ACCESS_MASK access) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, access, *ExEventObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return nullptr;
    }
    return static_cast<PKEVENT>(object);
}

bool IsWaitable(PVOID object) {
    POBJECT_TYPE type = sim::ob::TypeOf(object);
    return type == *ExEventObjectType || type == *PsProcessType || type == *PsThreadType;
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName) {
    UNREFERENCED_PARAMETER(lpEventAttributes);
    RequireProgramThread("CreateEventW");
    if (lpName) sim::VerifierFail("NOT_PROVIDED", "CreateEventW with a name: the stand-in makes unnamed events only");
    auto* event = static_cast<PKEVENT>(sim::ob::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    if (!event) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    KeInitializeEvent(event, bManualReset ? NotificationEvent : SynchronizationEvent,
                      bInitialState ? TRUE : FALSE);
    HANDLE handle = nullptr;
    NTSTATUS status = sim::ob::InsertHandle(event, EVENT_ALL_ACCESS, false, &handle);
    ObDereferenceObject(event);  // the handle holds it, or nothing does
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    RequireProgramThread("SetEvent");
    PKEVENT event = ReferenceEvent(hEvent, EVENT_MODIFY_STATE);
    if (!event) return FALSE;
    KeSetEvent(event, EVENT_INCREMENT, FALSE);
    ObDereferenceObject(event);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    RequireProgramThread("ResetEvent");
    PKEVENT event = ReferenceEvent(hEvent, EVENT_MODIFY_STATE);
    if (!event) return FALSE;
    KeClearEvent(event);
    ObDereferenceObject(event);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    RequireProgramThread("WaitForSingleObject");
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(hHandle, SYNCHRONIZE, nullptr, UserMode, &object, nullptr);
    if (NT_SUCCESS(status) && !IsWaitable(object)) {
        ObDereferenceObject(object);
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return WAIT_FAILED;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * kTicksPerMillisecond;
    status = KeWaitForSingleObject(object, UserRequest, UserMode, FALSE,
                                   dwMilliseconds == INFINITE ? nullptr : &timeout);
    ObDereferenceObject(object);
    switch (status) {
    case STATUS_WAIT_0:
        return WAIT_OBJECT_0;
    case STATUS_ABANDONED:
        return WAIT_ABANDONED;
    case STATUS_TIMEOUT:
        return WAIT_TIMEOUT;
    default:
        SetLastNtError(status);
        return WAIT_FAILED;
    }
}
