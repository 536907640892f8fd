// The thread's last error and the translation of statuses into error codes.
#include <string>

#include "dispatcher/scheduler.h"
#include "kernel32_internal.h"
#include "objects/object_manager.h"
#include "verifier.h"

namespace kz::kernel32 {
namespace {

// Machine threads are host threads, so the host's thread-local storage is per machine thread.
thread_local DWORD t_lastError = ERROR_SUCCESS;

struct StatusError {
    NTSTATUS status;
    ULONG error;
};

constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_TIMEOUT, WAIT_TIMEOUT},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_PROCESS_IS_TERMINATING, ERROR_ACCESS_DENIED},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
    {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
};

}  // namespace

ULONG RtlNtStatusToDosError(NTSTATUS status) {
    for (const StatusError& entry : kStatusErrors)
        if (entry.status == status) return entry.error;
    return ERROR_MR_MID_NOT_FOUND;
}

void SetLastNtError(NTSTATUS status) { t_lastError = RtlNtStatusToDosError(status); }

void RequireProgramThread(const char* routine) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    if (sim::sched::CurrentProcess() == sim::ps::SystemProcess())
        sim::VerifierFail("USER_CALL_FROM_SYSTEM_PROCESS",
                          std::string(routine) + " from '" + sim::sched::CurrentThreadName() +
                              "', which runs in the system process, not in a user process");
}

}  // namespace kz::kernel32

DWORD WINAPI GetLastError(VOID) { return kz::kernel32::t_lastError; }

VOID WINAPI SetLastError(DWORD dwErrCode) { kz::kernel32::t_lastError = dwErrCode; }
