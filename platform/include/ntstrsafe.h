// Bounded string formatting of the kernel's safe-string library.
#pragma once

#include <ntdef.h>

#define NTSTRSAFE_MAX_CCH 2147483647

// Formats into Dest of cchDest characters, always terminated. %ws and %ls take a WCHAR string.
// STATUS_BUFFER_OVERFLOW when the text was cut, STATUS_INVALID_PARAMETER for an empty buffer.
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength);
