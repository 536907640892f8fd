// What a driver leaves in pool: allocations whose caller lies in the driver's module.
#include <dlfcn.h>

#include <string>

#include <wdm.h>

#include "memory/pool.h"
#include "verifier.h"

namespace sim::pool {
namespace {
const void* ModuleBase(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) ? info.dli_fbase : nullptr;
}
}  // namespace

std::vector<Allocation> LeaksOfModule(const void* anyAddressInModule) {
    const void* module = ModuleBase(anyAddressInModule);
    std::vector<Allocation> leaks;
    if (!module) return leaks;
    for (const Allocation& a : LiveAllocations())
        if (ModuleBase(a.caller) == module) leaks.push_back(a);
    return leaks;
}

void ReportLeaksAtUnload(const char* driverName, const void* moduleAddress) {
    auto leaks = LeaksOfModule(moduleAddress);
    if (leaks.empty()) return;
    SIZE_T bytes = 0;
    for (const Allocation& a : leaks) {
        DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL,
                   "POOL: driver %s left %u bytes with tag %s at %p\n", driverName,
                   unsigned(a.bytes), TagText(a.tag).c_str(), a.address);
        bytes += a.bytes;
    }
    VerifierFail("DRIVER_LEFT_POOL", std::string(driverName) + " left " +
                                         std::to_string(leaks.size()) + " allocations (" +
                                         std::to_string(bytes) + " bytes) at unload, the first " +
                                         "with tag " + TagText(leaks.front().tag));
}

}  // namespace sim::pool
