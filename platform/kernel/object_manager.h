// The object manager's side for the rest of the stand-in kernel: object types, creating
// objects with a header and inserting handles into a process's table.
#pragma once

#include <wdm.h>

namespace sim::ob {

struct TypeInfo {
    const char* name;
    ACCESS_MASK validAccess;            // what a handle of this type can be granted
    void (*deleteProcedure)(PVOID body);  // last reference gone, before the memory is freed
    // A handle closed; `handlesLeftInProcess` counts the process's other handles to the object.
    void (*closeProcedure)(PVOID body, PEPROCESS process, ULONG handlesLeftInProcess);
};

// Types live as long as the kernel; the stand-in's own types are made at Start.
POBJECT_TYPE CreateType(const TypeInfo& info);

// A zeroed body of `bodySize` bytes in nonpaged pool, with one reference held by the caller.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize);
// Inserts a handle into the current process's table (or the system table for a kernel
// handle); the handle holds a reference of its own.
NTSTATUS InsertHandle(PVOID object, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle);
POBJECT_TYPE TypeOf(PVOID object);
LONG_PTR PointerCount(PVOID object);
ULONG HandleCount(PVOID object);

void Start();
void Stop();

}  // namespace sim::ob

namespace sim::ps {

// A user process with an empty handle table and no views.
PEPROCESS CreateProcess(const char* name);
// Ends a process: every handle is closed (drivers see their cleanup and close), every user
// view is unmapped, and the process object is signalled. The caller's reference stays.
void EndProcess(PEPROCESS process);
PEPROCESS SystemProcess();
const char* ProcessName(PEPROCESS process);

}  // namespace sim::ps
