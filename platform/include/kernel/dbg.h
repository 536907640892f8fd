// Kernel debugger output and assertions.
#pragma once

#include <ntdef.h>

#define DPFLTR_IHVAUDIO_ID 72
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// %ws and %wZ take a WCHAR string and a PUNICODE_STRING, as on the platform.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG DbgPrint(PCSTR Format, ...);

[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                               ULONG_PTR P4);

#define ASSERT(e) ((e) ? (void)0 : KeBugCheckEx(0x000000E2 /* assertion */, __LINE__, 0, 0, 0))
#define NT_ASSERT(e) ASSERT(e)

// Marks a routine that may touch paged memory: it must run at APC_LEVEL or below.
void KzCheckPagedCode(const char* routine);
#define PAGED_CODE() KzCheckPagedCode(__func__)
