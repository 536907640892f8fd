// The object manager's side for the rest of the stand-in kernel: object types, creating
// objects with a header and inserting handles into a process's table.
#pragma once

#include <wdm.h>

namespace sim::ob {

struct TypeInfo {
    const char* name;
    ACCESS_MASK validAccess;              // what a handle of this type can be granted
    void (*deleteProcedure)(PVOID body);  // last reference gone, before the memory is freed
    // A handle closed; `handlesLeftInProcess` counts the process's other handles to the object.
    void (*closeProcedure)(PVOID body, PEPROCESS process, ULONG handlesLeftInProcess);
};

// Types live as long as the kernel; the stand-in's own types are made at Start.
POBJECT_TYPE CreateType(const TypeInfo& info);
// The I/O manager registers its file object type here; IoFileObjectType points at it.
void SetFileObjectType(POBJECT_TYPE type);

// A zeroed body of `bodySize` bytes in nonpaged pool, with one reference held by the caller.
// Null when the pool has none.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize);
// Inserts a handle into the current process's table (or the system table for a kernel
// handle); the handle holds a reference of its own. Every handle in the system process's
// table is a kernel handle (top bit set). GENERIC_ALL or MAXIMUM_ALLOWED grant everything
// the type allows.
NTSTATUS InsertHandle(PVOID object, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle);
POBJECT_TYPE TypeOf(PVOID object);
LONG_PTR PointerCount(PVOID object);
ULONG HandleCount(PVOID object);

void Start();
void Stop();

}  // namespace sim::ob

namespace sim::ps {

// A user process with an empty handle table and no views. The caller gets a reference.
PEPROCESS CreateProcess(const char* name);
// Ends a process: every handle is closed in the order it was made (drivers see their cleanup
// and close, attached to the process), the end hooks run (user views go), and the process
// object is signalled. The caller's reference stays.
void EndProcess(PEPROCESS process);
PEPROCESS SystemProcess();
const char* ProcessName(PEPROCESS process);
ULONG ProcessHandleCount(PEPROCESS process);

// Called by EndProcess, attached to the ending process, after its handles are closed. A hook
// is registered once however often it is added, and stays for the life of the program, so
// that a subsystem can add it at each of its starts (any host thread may add one).
void AddProcessEndHook(void (*hook)(PEPROCESS process));

}  // namespace sim::ps
