// The machine's driver table: which driver serves which hardware id, and the drivers loaded
// for the devices that use them.
#include <cwctype>
#include <map>
#include <mutex>

#include "host_mutex.h"
#include "pnp/pnp_internal.h"
#include "verifier.h"

namespace sim::pnp::detail {
namespace {

const std::wstring kServices = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

struct Registration {
    std::wstring hardwareId;  // upper case
    DriverChoice choice;
};

struct Loaded {
    PDRIVER_OBJECT driver;
    ULONG devices;
};

sim::HostMutex g_mutex;
std::vector<Registration> g_table;
std::map<std::wstring, Loaded> g_loaded;  // by name

std::wstring Upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

std::vector<DriverChoice> ForId(const std::wstring& id) {
    std::wstring key = Upper(id);
    std::vector<DriverChoice> lower, function, upper;
    for (const auto& r : g_table) {
        if (r.hardwareId != key) continue;
        auto& list = r.choice.role == DriverRole::LowerFilter ? lower
                     : r.choice.role == DriverRole::Function  ? function
                                                              : upper;
        list.push_back(r.choice);
    }
    if (function.empty()) return {};
    lower.push_back(function.front());  // one function driver: the first registered
    lower.insert(lower.end(), upper.begin(), upper.end());
    return lower;
}

}  // namespace

void ResetDriverTable() {
    std::lock_guard lock(g_mutex);
    g_table.clear();
    g_loaded.clear();
}

std::vector<DriverChoice> DriversFor(const std::vector<std::wstring>& hardwareIds,
                                     const std::vector<std::wstring>& compatibleIds) {
    std::lock_guard lock(g_mutex);
    for (const auto* ids : {&hardwareIds, &compatibleIds})
        for (const auto& id : *ids) {
            auto drivers = ForId(id);
            if (!drivers.empty()) return drivers;
        }
    return {};
}

PDRIVER_OBJECT UseDriver(const DriverChoice& choice) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_loaded.find(choice.name);
        if (it != g_loaded.end()) {
            it->second.devices++;
            return it->second.driver;
        }
    }
    std::wstring objectName = L"\\Driver\\" + choice.name;
    std::wstring serviceKey = kServices + choice.name;
    PDRIVER_OBJECT driver = sim::io::LoadDriver(objectName.c_str(), choice.entry, serviceKey.c_str());
    if (!driver) return nullptr;
    std::lock_guard lock(g_mutex);
    g_loaded[choice.name] = Loaded{driver, 1};
    return driver;
}

void ReleaseDriver(PDRIVER_OBJECT driver) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_loaded.begin();
        while (it != g_loaded.end() && it->second.driver != driver) ++it;
        if (it == g_loaded.end()) sim::VerifierFail("PNP_DRIVER_NOT_IN_USE", "a driver released twice");
        if (--it->second.devices) return;
        g_loaded.erase(it);
    }
    sim::io::UnloadDriver(driver);
}

}  // namespace sim::pnp::detail

namespace sim::pnp {

void RegisterDriver(const std::wstring& hardwareId, const std::wstring& name, PDRIVER_INITIALIZE entry,
                    DriverRole role) {
    if (!entry || name.empty()) sim::VerifierFail("PNP_DRIVER_TABLE", "a driver without a name or entry");
    std::lock_guard lock(detail::g_mutex);
    detail::g_table.push_back({detail::Upper(hardwareId), {name, entry, role}});
}

PDRIVER_OBJECT LoadedDriver(const std::wstring& name) {
    std::lock_guard lock(detail::g_mutex);
    auto it = detail::g_loaded.find(name);
    return it == detail::g_loaded.end() ? nullptr : it->second.driver;
}

}  // namespace sim::pnp
