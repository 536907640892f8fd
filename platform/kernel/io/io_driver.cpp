// Driver objects: loading a driver (DriverEntry), unloading it (DriverUnload, then the check
// that it left neither device objects nor pool behind).
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "host_mutex.h"
#include "dispatcher/scheduler.h"
#include "io/io_internal.h"
#include "io/io_manager.h"
#include "objects/object_manager.h"
#include "memory/pool.h"
#include "registry/registry.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

struct DriverRecord {
    PDRIVER_OBJECT driver;
    const void* module;  // an address in the driver's module; null for the kernel's own drivers
};

sim::HostMutex g_mutex;
POBJECT_TYPE g_driverType;
std::vector<DriverRecord> g_drivers;  // in load order
UCHAR g_wdmMajor, g_wdmMinor;

// The WDM version of the platform the product targets.
constexpr UCHAR kDefaultWdmMajor = 6;
constexpr UCHAR kDefaultWdmMinor = 0;

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The loaded image that holds `address`: its lowest and highest loaded byte.
struct ModuleSearch {
    ULONG_PTR address;
    ULONG_PTR start;
    ULONG_PTR end;
};

int FindModule(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    ULONG_PTR lo = ~ULONG_PTR(0), hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<ULONG_PTR>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<ULONG_PTR>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (search->address < lo || search->address >= hi) return 0;
    search->start = lo;
    search->end = hi;
    return 1;
}

void LocateImage(PDRIVER_OBJECT driver, const void* entry) {
    ModuleSearch search{reinterpret_cast<ULONG_PTR>(entry), 0, 0};
    if (dl_iterate_phdr(FindModule, &search)) {
        driver->DriverStart = reinterpret_cast<PVOID>(search.start);
        driver->DriverSize = static_cast<ULONG>(search.end - search.start);
    }
}

void DeleteDriverProcedure(PVOID) {}

std::wstring LastComponent(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The driver object, its extension and its two names in one body.
PDRIVER_OBJECT NewDriverObject(const std::wstring& name, const std::wstring& serviceKeyName) {
    size_t nameBytes = (name.size() + 1) * sizeof(WCHAR);
    size_t serviceBytes = (serviceKeyName.size() + 1) * sizeof(WCHAR);
    size_t bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + nameBytes + serviceBytes;
    auto* driver = static_cast<PDRIVER_OBJECT>(sim::ob::CreateObject(g_driverType, bytes));
    if (!driver) return nullptr;
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    auto* nameBuffer = reinterpret_cast<PWCH>(extension + 1);
    auto* serviceBuffer = nameBuffer + name.size() + 1;
    std::copy(name.begin(), name.end(), nameBuffer);
    std::copy(serviceKeyName.begin(), serviceKeyName.end(), serviceBuffer);

    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    RtlInitUnicodeString(&driver->DriverName, nameBuffer);
    RtlInitUnicodeString(&extension->ServiceKeyName, serviceBuffer);
    for (auto& entry : driver->MajorFunction) entry = InvalidDeviceRequest;
    return driver;
}

void Register(PDRIVER_OBJECT driver, const void* module) {
    std::lock_guard lock(g_mutex);
    g_drivers.push_back({driver, module});
}

bool Unregister(PDRIVER_OBJECT driver, DriverRecord* record) {
    std::lock_guard lock(g_mutex);
    auto it = std::find_if(g_drivers.begin(), g_drivers.end(),
                           [&](const DriverRecord& r) { return r.driver == driver; });
    if (it == g_drivers.end()) return false;
    *record = *it;
    g_drivers.erase(it);
    return true;
}

std::wstring NameOf(PDRIVER_OBJECT driver) {
    return std::wstring(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR));
}

void CheckNoDevicesLeft(PDRIVER_OBJECT driver, const char* when) {
    std::string left;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
        left += ' ';
        left += Describe(d);
    }
    ULONG live = LiveDeviceCount(driver);
    // A device object deleted but still referenced goes once work in flight on another
    // processor lets it go (the unload waits for it, as the platform's deferred unload does).
    if (left.empty() && live && sim::sched::CurrentIrql() == PASSIVE_LEVEL) {
        sim::sched::RunUntil(sim::sched::Now());
        live = LiveDeviceCount(driver);
    }
    if (!left.empty() || live)
        sim::VerifierFail("DRIVER_UNLOADED_WITH_DEVICES",
                          Narrow(NameOf(driver)) + " " + when + " with " + std::to_string(live) +
                              " device object(s) alive:" + (left.empty() ? " deleted but still referenced" : left));
}

void CheckIrqlKept(KIRQL before, PDRIVER_OBJECT driver, const char* routine) {
    if (sim::sched::CurrentIrql() != before)
        sim::VerifierFail("IRQL_CHANGED_BY_DRIVER",
                          Narrow(NameOf(driver)) + " returned from " + routine + " at another IRQL");
}

}  // namespace

void StartDrivers() {
    g_driverType = sim::ob::CreateType({"Driver", 0, DeleteDriverProcedure, nullptr});
    std::lock_guard lock(g_mutex);
    g_drivers.clear();
    g_wdmMajor = kDefaultWdmMajor;
    g_wdmMinor = kDefaultWdmMinor;
}

PDRIVER_OBJECT CreateDriverObject(const std::wstring& name) {
    PDRIVER_OBJECT driver = NewDriverObject(name, LastComponent(name));
    if (driver) Register(driver, nullptr);
    return driver;
}

void FreeDriverObject(PDRIVER_OBJECT driver) {
    DriverRecord record;
    Unregister(driver, &record);
    ObDereferenceObject(driver);
}

void StopDrivers() {
    for (;;) {
        PDRIVER_OBJECT driver;
        const void* module;
        {
            std::lock_guard lock(g_mutex);
            if (g_drivers.empty()) return;
            driver = g_drivers.back().driver;
            module = g_drivers.back().module;
        }
        if (module) {
            sim::io::UnloadDriver(driver);
        } else {
            CheckNoDevicesLeft(driver, "stopped");
            FreeDriverObject(driver);
        }
    }
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace sim::io::detail

namespace sim::io {

using namespace detail;

PDRIVER_OBJECT LoadDriver(const wchar_t* name, PDRIVER_INITIALIZE entry,
                          const wchar_t* serviceKeyPath, NTSTATUS* status) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
    NTSTATUS ignored;
    if (!status) status = &ignored;
    std::wstring servicePath = serviceKeyPath ? serviceKeyPath : L"";
    PDRIVER_OBJECT driver = NewDriverObject(name, LastComponent(servicePath));
    if (!driver) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    driver->DriverInit = entry;
    LocateImage(driver, reinterpret_cast<const void*>(entry));

    // The service key exists before the driver starts, as the installer left it.
    HANDLE key;
    if (!servicePath.empty() && NT_SUCCESS(sim::reg::OpenKeyPath(servicePath, true, KEY_READ, &key)))
        ZwClose(key);

    Register(driver, reinterpret_cast<const void*>(entry));
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, servicePath.c_str());
    KIRQL before = sim::sched::CurrentIrql();
    *status = entry(driver, &registryPath);
    CheckIrqlKept(before, driver, "DriverEntry");
    if (NT_SUCCESS(*status)) return driver;

    // A driver whose entry failed is unloaded without its unload routine.
    CheckNoDevicesLeft(driver, "failed DriverEntry");
    DriverRecord record;
    Unregister(driver, &record);
    std::string narrowName = Narrow(name);
    ObDereferenceObject(driver);
    sim::pool::ReportLeaksAtUnload(narrowName.c_str(), reinterpret_cast<const void*>(entry));
    return nullptr;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    const void* module = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto it = std::find_if(g_drivers.begin(), g_drivers.end(),
                               [&](const DriverRecord& r) { return r.driver == driver; });
        if (it == g_drivers.end())
            sim::VerifierFail("DRIVER_NOT_LOADED", "UnloadDriver of a driver that is not loaded");
        module = it->module;
    }
    if (driver->DriverUnload) {
        KIRQL before = sim::sched::CurrentIrql();
        driver->DriverUnload(driver);
        CheckIrqlKept(before, driver, "DriverUnload");
    }
    // A violation leaves the driver loaded, so that the devices can still be deleted.
    CheckNoDevicesLeft(driver, "unloaded");
    std::string narrowName = Narrow(NameOf(driver));
    FreeDriverObject(driver);
    if (module) sim::pool::ReportLeaksAtUnload(narrowName.c_str(), module);
}

void SetWdmVersion(UCHAR major, UCHAR minor) {
    std::lock_guard lock(g_mutex);
    g_wdmMajor = major;
    g_wdmMinor = minor;
}

}  // namespace sim::io

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    std::lock_guard lock(sim::io::detail::g_mutex);
    using sim::io::detail::g_wdmMajor, sim::io::detail::g_wdmMinor;
    return MajorVersion < g_wdmMajor || (MajorVersion == g_wdmMajor && MinorVersion <= g_wdmMinor);
}
