// What kernel32's files share: the thread's last error set from a status, and the checks every
// entry makes before it reaches the kernel.
#pragma once

#include <windows.h>

namespace kz::kernel32 {

// The platform's translation of a status into an error code of GetLastError;
// ERROR_MR_MID_NOT_FOUND for a status it has no code for.
ULONG RtlNtStatusToDosError(NTSTATUS status);
// Sets the last error from a status, as kernel32 does after a failed system call.
void SetLastNtError(NTSTATUS status);
// A program's thread: PASSIVE_LEVEL, in a user process. A violation names `routine` otherwise.
void RequireProgramThread(const char* routine);

}  // namespace kz::kernel32
