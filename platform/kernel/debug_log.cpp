#include "debug_log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <wdm.h>

#include "host_mutex.h"
#include "verifier.h"

namespace sim::dbg {
namespace {
sim::HostMutex g_mutex;
std::vector<Line> g_lines;
bool g_echo = false;

void AppendWide(std::string& out, const WCHAR* s, size_t count) {
    for (size_t i = 0; i < count && s[i]; ++i) {
        // Non-ASCII characters are shown as '?': the debugger line is diagnostics only.
        out += (s[i] >= 0x20 && s[i] < 0x7F) ? static_cast<char>(s[i]) : '?';
    }
}

// The platform's debugger formats: the C conversions plus %ws (a WCHAR string), %wZ (a
// PUNICODE_STRING) and the I64 length modifier.
std::string Format(const char* fmt, va_list ap) {
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string spec = "%";
        const char* q = p + 1;
        while (*q && std::strchr("-+ #0", *q)) spec += *q++;
        while (*q && (std::isdigit(static_cast<unsigned char>(*q)) || *q == '.' || *q == '*')) {
            if (*q == '*') {
                spec += std::to_string(va_arg(ap, int));
                ++q;
            } else {
                spec += *q++;
            }
        }
        if (q[0] == 'w' && q[1] == 'Z') {
            auto* us = va_arg(ap, PCUNICODE_STRING);
            if (us && us->Buffer) AppendWide(out, us->Buffer, us->Length / sizeof(WCHAR));
            p = q + 1;
            continue;
        }
        if ((q[0] == 'w' && q[1] == 's') || (q[0] == 'l' && q[1] == 's') || q[0] == 'S') {
            auto* ws = va_arg(ap, const WCHAR*);
            if (ws)
                AppendWide(out, ws, static_cast<size_t>(-1));
            else
                out += "(null)";
            p = q + (q[0] == 'S' ? 0 : 1);
            continue;
        }
        enum { kInt, kLong, kLongLong, kSize, kPtrDiff } width = kInt;
        if (q[0] == 'I' && q[1] == '6' && q[2] == '4') {
            width = kLongLong, q += 3;
        } else if (q[0] == 'l' && q[1] == 'l') {
            width = kLongLong, q += 2;
        } else if (q[0] == 'h') {
            q += (q[1] == 'h') ? 2 : 1;
        } else if (q[0] == 'l') {
            width = kLong, ++q;
        } else if (q[0] == 'z' || q[0] == 'I') {
            width = kSize, ++q;
        } else if (q[0] == 't') {
            width = kPtrDiff, ++q;
        }
        char conv = *q;
        if (!conv) break;
        char buf[128];
        switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
            std::string s = spec + "ll" + (conv == 'c' ? 'd' : conv);
            long long v;
            bool isSigned = conv == 'd' || conv == 'i' || conv == 'c';
            switch (width) {
            case kLongLong: v = va_arg(ap, long long); break;
            case kLong: v = isSigned ? va_arg(ap, long) : (long long)va_arg(ap, unsigned long); break;
            case kSize: v = (long long)va_arg(ap, size_t); break;
            case kPtrDiff: v = va_arg(ap, ptrdiff_t); break;
            default: v = isSigned ? va_arg(ap, int) : (long long)va_arg(ap, unsigned int); break;
            }
            if (conv == 'c') {
                out += static_cast<char>(v);
                break;
            }
            std::snprintf(buf, sizeof buf, s.c_str(), v);
            out += buf;
            break;
        }
        case 'p':
            std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void*));
            out += buf;
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            std::snprintf(buf, sizeof buf, (spec + "s").c_str(), s ? s : "(null)");
            out += buf;
            break;
        }
        case 'f': case 'e': case 'g': case 'E': case 'G':
            std::snprintf(buf, sizeof buf, (spec + conv).c_str(), va_arg(ap, double));
            out += buf;
            break;
        default:
            VerifierFail("DbgPrint format", std::string("unsupported conversion in \"") + fmt + "\"");
        }
        p = q;
    }
    return out;
}

ULONG Emit(ULONG component, ULONG level, const char* fmt, va_list ap) {
    std::string text = Format(fmt, ap);
    std::lock_guard lock(g_mutex);
    if (g_echo) std::fputs(text.c_str(), stderr);
    g_lines.push_back({component, level, std::move(text)});
    return STATUS_SUCCESS;
}
}  // namespace

std::vector<Line> Lines() {
    std::lock_guard lock(g_mutex);
    return g_lines;
}

std::string Text() {
    std::lock_guard lock(g_mutex);
    std::string all;
    for (auto& l : g_lines) all += l.text;
    return all;
}

void Clear() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

void SetEcho(bool on) {
    std::lock_guard lock(g_mutex);
    g_echo = on;
}

}  // namespace sim::dbg

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG r = sim::dbg::Emit(ComponentId, Level, Format, ap);
    va_end(ap);
    return r;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG r = sim::dbg::Emit(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, Format, ap);
    va_end(ap);
    return r;
}

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "bug check 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                  (unsigned long long)P1, (unsigned long long)P2, (unsigned long long)P3,
                  (unsigned long long)P4);
    sim::VerifierFail("KeBugCheckEx", buf);
}
