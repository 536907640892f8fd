#include "pass_through.h"
#include "test_drivers.h"

namespace test_drivers {
namespace {

using namespace detail;

StartFilterState g_state;

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) return PassPowerDown(device, irp);
    if (stack->MajorFunction != IRP_MJ_PNP) return PassDown(device, irp);
    if (g_state.OnPnp) g_state.OnPnp(device, stack->MinorFunction);
    if (g_state.Refused.count(stack->MinorFunction)) return Complete(irp, STATUS_UNSUCCESSFUL);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        ++g_state.Starts;
        if (!NT_SUCCESS(g_state.FailStartWith)) return Complete(irp, g_state.FailStartWith);
        return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(device, irp);
    default:
        return PassDown(device, irp);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device;
    return Attach(driver, pdo, &device);
}

}  // namespace

StartFilterState& StartFilter() { return g_state; }

NTSTATUS StartFilterEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    for (auto& entry : DriverObject->MajorFunction) entry = Dispatch;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

}  // namespace test_drivers
