// What the Plug and Play and power managers' own files share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wdm.h>

#include "pnp/pnp_manager.h"

namespace sim::pnp::detail {

// IRPs the managers send (pnp_irp.cpp). The packet goes to the top of `device`'s stack with
// its first location filled by `fill`; the call waits at PASSIVE_LEVEL for its completion.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information, ULONG_PTR initialInformation = 0);
// Runs `work` at PASSIVE_LEVEL on a machine thread of its own, once the caller gives up the
// processor. Stop waits for every such thread.
void DeferToPassive(const char* name, std::function<void()> work);
void WaitForWorkers();

// The driver table (driver_table.cpp).
struct DriverChoice {
    std::wstring name;
    PDRIVER_INITIALIZE entry;
    DriverRole role;
};
void ResetDriverTable();
// The drivers for a device with these ids, bottom of the stack first; empty without a function
// driver.
std::vector<DriverChoice> DriversFor(const std::vector<std::wstring>& hardwareIds,
                                     const std::vector<std::wstring>& compatibleIds);
// The loaded driver, loading it for its first device; null when its DriverEntry failed.
PDRIVER_OBJECT UseDriver(const DriverChoice& choice);
// One device fewer; the last one unloads the driver.
void ReleaseDriver(PDRIVER_OBJECT driver);

// The power manager (power_manager.cpp).
void ResetPower();
void ForgetPowerIrp(PIRP irp);
void NotePowerIrp(PIRP irp);
void SetSystemAction(POWER_ACTION action);

// The Plug and Play manager's serialisation: one operation at a time on the device tree.
class Operation {
public:
    Operation();
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
};
void ResetTree();
void StopTree();

}  // namespace sim::pnp::detail

namespace sim::pnp {
// The I/O manager reports every deleted device object.
void OnDeviceDeleted(PDEVICE_OBJECT device);
// Whether the device was in a stack when IRP_MN_REMOVE_DEVICE was sent to it, and that IRP
// has not come back yet.
bool RemovalInProgress(PDEVICE_OBJECT device);
}  // namespace sim::pnp
