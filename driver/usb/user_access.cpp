// Probe, then copy, under one exception guard: a page that becomes inaccessible between the
// two still ends in the handler.
#include "user_access.h"

namespace {

constexpr ULONG ByteAlignment = 1;  // the records are copied bytewise

// False when the slot's value is no address of this build (a 32-bit driver never truncates a
// 64-bit slot into a pointer).
bool ToPointer(ULONG64 userAddress, PVOID* pointer) {
    if (userAddress != static_cast<ULONG64>(static_cast<ULONG_PTR>(userAddress))) return false;
    *pointer = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(userAddress));
    return true;
}

}  // namespace

NTSTATUS ProbeUserRange(ULONG64 userAddress, SIZE_T length) {
    PAGED_CODE();
    PVOID user = nullptr;
    if (!ToPointer(userAddress, &user)) return STATUS_ACCESS_VIOLATION;
    __try {
        ProbeForWrite(user, length, ByteAlignment);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyFromUser(PVOID destination, ULONG64 userAddress, SIZE_T length) {
    PAGED_CODE();
    PVOID user = nullptr;
    if (!ToPointer(userAddress, &user)) return STATUS_ACCESS_VIOLATION;
    __try {
        ProbeForRead(user, length, ByteAlignment);
        RtlCopyMemory(destination, user, length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyToUser(ULONG64 userAddress, const VOID* source, SIZE_T length) {
    PAGED_CODE();
    PVOID user = nullptr;
    if (!ToPointer(userAddress, &user)) return STATUS_ACCESS_VIOLATION;
    __try {
        ProbeForWrite(user, length, ByteAlignment);
        RtlCopyMemory(user, source, length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}
