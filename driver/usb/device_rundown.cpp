// The FDO's current device object behind its rundown. Between devices the rundown stays run
// down, so an acquisition fails at once; publishing a device re-arms it, and retracting waits
// for the holders before the device may be destroyed.
#include "device_extension.h"

namespace {

AudioDevice* LoadDevice(FdoExtension* fdo) {
    return static_cast<AudioDevice*>(__atomic_load_n(&fdo->BusContext.Device, __ATOMIC_ACQUIRE));
}

void StoreDevice(FdoExtension* fdo, AudioDevice* device) {
    __atomic_store_n(&fdo->BusContext.Device, static_cast<PVOID>(device), __ATOMIC_RELEASE);
    fdo->AudioDevice = device;
}

}  // namespace

VOID InitializeDeviceRundown(FdoExtension* fdo) {
    StoreDevice(fdo, nullptr);
    ExInitializeRundownProtection(&fdo->DeviceRundown);
    // No holder yet: this only marks the rundown as run down.
    ExWaitForRundownProtectionRelease(&fdo->DeviceRundown);
}

VOID PublishAudioDevice(FdoExtension* fdo, AudioDevice* device) {
    // The device is in place before the first acquisition can succeed.
    StoreDevice(fdo, device);
    ExReInitializeRundownProtection(&fdo->DeviceRundown);
}

AudioDevice* AcquireAudioDevice(FdoExtension* fdo) {
    if (!ExAcquireRundownProtection(&fdo->DeviceRundown)) return nullptr;
    AudioDevice* device = LoadDevice(fdo);
    if (!device) ExReleaseRundownProtection(&fdo->DeviceRundown);
    return device;
}

VOID ReleaseAudioDevice(FdoExtension* fdo) { ExReleaseRundownProtection(&fdo->DeviceRundown); }

AudioDevice* RetractAudioDevice(FdoExtension* fdo) {
    PAGED_CODE();
    // Returns at once when already run down (no device, or retracted before).
    ExWaitForRundownProtectionRelease(&fdo->DeviceRundown);
    AudioDevice* device = LoadDevice(fdo);
    StoreDevice(fdo, nullptr);
    return device;
}
