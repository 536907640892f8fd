// Structured exception handling as drivers write it. A raised status is a C++ exception here;
// faults of the processor are not (a probe refuses a range before a plain access could fault).
//
//     __try { ProbeForRead(p, n, 1); RtlCopyMemory(k, p, n); }
//     __except (EXCEPTION_EXECUTE_HANDLER) { status = GetExceptionCode(); }
//
// The filter is not evaluated: every raised status runs the handler, which is what
// EXCEPTION_EXECUTE_HANDLER asks for. Other exceptions (verifier violations) pass through.
#pragma once

#include <ntdef.h>

namespace sim {
struct SehException {
    NTSTATUS Code;
};
}  // namespace sim

// The same definition as the C++ library's own, so the two may meet in one translation unit.
#define __try try
#define __except(filter) catch (const ::sim::SehException& _sehException)
#define GetExceptionCode() (_sehException.Code)
#define EXCEPTION_EXECUTE_HANDLER 1

[[noreturn]] VOID ExRaiseStatus(NTSTATUS Status);
