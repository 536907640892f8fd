// Device interfaces: a class GUID and a reference string registered on a PDO, named by a
// symbolic link, and visible to clients while enabled.
#include <algorithm>
#include <cwctype>
#include <mutex>
#include <vector>

#include "host_mutex.h"
#include "io/io_internal.h"
#include "io/io_manager.h"
#include "memory/pool.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

constexpr ULONG kLinkTag = 'kniL';  // "Link"

struct Registration {
    GUID interfaceClass;
    std::wstring referenceString;
    std::wstring symbolicLink;
    PDEVICE_OBJECT pdo;
    bool enabled;
};

sim::HostMutex g_mutex;
std::vector<Registration> g_registrations;
sim::io::InterfaceObserver g_observer;  // called outside the lock

bool SameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

std::wstring FromUnicodeString(PCUNICODE_STRING s) {
    return s && s->Buffer ? std::wstring(s->Buffer, s->Length / sizeof(WCHAR)) : std::wstring();
}

// "\??\<instance path with # for \>#{class}" and "\<reference>" when there is one.
std::wstring LinkName(const std::wstring& instancePath, const GUID& interfaceClass,
                      const std::wstring& referenceString) {
    std::wstring instance = instancePath;
    std::replace(instance.begin(), instance.end(), L'\\', L'#');
    std::wstring link = L"\\??\\" + instance + L"#" + sim::io::GuidString(interfaceClass);
    if (!referenceString.empty()) link += L"\\" + referenceString;
    return link;
}

// A pool copy of `text` in `out`, charged to the driver that asked.
NTSTATUS AllocateString(const std::wstring& text, PUNICODE_STRING out, const void* caller) {
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(sim::pool::Allocate(PagedPool, bytes, kLinkTag, caller));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

}  // namespace

void ForgetInterfacesOf(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_registrations, [&](const Registration& r) { return r.pdo == pdo; });
}

bool ResolveInterfacePath(const std::wstring& path, PDEVICE_OBJECT* pdo, std::wstring* fileName) {
    std::lock_guard lock(g_mutex);
    for (auto& r : g_registrations) {
        if (!r.enabled) continue;
        // The link without its reference string names the device; the rest is the file name.
        std::wstring device = r.symbolicLink;
        if (!r.referenceString.empty()) device.resize(device.size() - r.referenceString.size() - 1);
        if (path.size() < device.size() || !SameText(path.substr(0, device.size()), device)) continue;
        if (path.size() > device.size() && path[device.size()] != L'\\') continue;
        *pdo = r.pdo;
        *fileName = path.substr(device.size());
        return true;
    }
    return false;
}

void StopInterfaces() {
    std::lock_guard lock(g_mutex);
    g_registrations.clear();
    g_observer = nullptr;
}

}  // namespace sim::io::detail

namespace sim::io {

using namespace detail;

std::vector<InterfaceInfo> EnabledInterfaces(const GUID& interfaceClass) {
    std::lock_guard lock(g_mutex);
    std::vector<InterfaceInfo> list;
    for (auto& r : g_registrations)
        if (r.enabled && r.interfaceClass == interfaceClass)
            list.push_back({r.symbolicLink, r.referenceString, r.pdo});
    return list;
}

void ObserveInterfaceChanges(InterfaceObserver observer) {
    std::lock_guard lock(g_mutex);
    g_observer = std::move(observer);
}

std::wstring GuidString(const GUID& g) {
    wchar_t buf[40];
    std::swprintf(buf, 40, L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace sim::io

using namespace sim::io::detail;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    if (!IsPdo(PhysicalDeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
    std::wstring reference = FromUnicodeString(ReferenceString);
    std::wstring link;
    {
        std::lock_guard lock(g_mutex);
        auto it = std::find_if(g_registrations.begin(), g_registrations.end(), [&](const Registration& r) {
            return r.pdo == PhysicalDeviceObject && r.interfaceClass == *InterfaceClassGuid &&
                   SameText(r.referenceString, reference);
        });
        if (it != g_registrations.end()) {
            link = it->symbolicLink;
        } else {
            link = LinkName(sim::io::InstancePath(PhysicalDeviceObject), *InterfaceClassGuid, reference);
            g_registrations.push_back({*InterfaceClassGuid, reference, link, PhysicalDeviceObject, false});
        }
    }
    return AllocateString(link, SymbolicLinkName, __builtin_return_address(0));
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    std::wstring link = FromUnicodeString(SymbolicLinkName);
    sim::io::InterfaceObserver observer;
    sim::io::InterfaceInfo changed;
    {
        std::lock_guard lock(g_mutex);
        auto it = std::find_if(g_registrations.begin(), g_registrations.end(),
                               [&](const Registration& r) { return SameText(r.symbolicLink, link); });
        if (it == g_registrations.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (Enable && it->enabled) return STATUS_OBJECT_NAME_EXISTS;
        if (!Enable && !it->enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
        it->enabled = Enable != FALSE;
        observer = g_observer;
        changed = {it->symbolicLink, it->referenceString, it->pdo};
    }
    if (observer) observer(changed, Enable != FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid,
                               PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR* SymbolicLinkList) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceInterfaces");
    std::wstring list;
    {
        std::lock_guard lock(g_mutex);
        for (auto& r : g_registrations) {
            if (!(r.interfaceClass == *InterfaceClassGuid)) continue;
            if (PhysicalDeviceObject && r.pdo != PhysicalDeviceObject) continue;
            if (!r.enabled && !(Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)) continue;
            list += r.symbolicLink;
            list += L'\0';
        }
    }
    list += L'\0';
    if (list.size() == 1) list += L'\0';  // an empty list is still a double terminator
    size_t bytes = list.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(sim::pool::Allocate(PagedPool, bytes, kLinkTag, __builtin_return_address(0)));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(list.begin(), list.end(), buffer);
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}
