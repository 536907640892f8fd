#include <cstdarg>
#include <cwchar>
#include <string>

#include <ntstrsafe.h>
#include <wdm.h>

namespace {

// The platform's %ws is the C library's %ls.
std::wstring HostFormat(PCWSTR format) {
    std::wstring f(format);
    for (size_t i = 0; i + 2 < f.size(); ++i) {
        if (f[i] == L'%' && f[i + 1] == L'w' && f[i + 2] == L's') f[i + 1] = L'l';
    }
    return f;
}

NTSTATUS FormatV(PWSTR dest, size_t cch, PCWSTR format, va_list ap) {
    if (cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    std::wstring f = HostFormat(format);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vswprintf(dest, cch, f.c_str(), copy);
    va_end(copy);
    if (n >= 0) return STATUS_SUCCESS;
    // The host reports a cut text as an error without saying how much fits: format in full.
    std::wstring full(256, L'\0');
    for (;;) {
        va_copy(copy, ap);
        n = std::vswprintf(full.data(), full.size(), f.c_str(), copy);
        va_end(copy);
        if (n >= 0 || full.size() > 65536) break;
        full.resize(full.size() * 2);
    }
    if (n < 0) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    std::wmemcpy(dest, full.data(), cch - 1);
    dest[cch - 1] = 0;
    return STATUS_BUFFER_OVERFLOW;
}

}  // namespace

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = FormatV(pszDest, cchDest, pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS status = FormatV(pszDest, cbDest / sizeof(WCHAR), pszFormat, ap);
    va_end(ap);
    return status;
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) {
    if (!psz || cchMax == 0 || cchMax > NTSTRSAFE_MAX_CCH) {
        if (pcchLength) *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && psz[n]) ++n;
    if (pcchLength) *pcchLength = n < cchMax ? n : 0;
    return n < cchMax ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
