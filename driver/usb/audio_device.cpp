#include "audio_device.h"

#include <atomic>

namespace {

constexpr ULONG FiringInstance = 0;
constexpr ULONG RenderPins[] = {0, 6};
constexpr ULONG CapturePins[] = {2, 6};
// How long a slot change sleeps between looks at the firings in progress.
constexpr LONGLONG DrainPollInterval = -10000;  // 1 ms, relative

ULONG LoadEnabled(const PeriodCallbackSlot& slot) {
    return __atomic_load_n(&slot.Enabled, __ATOMIC_SEQ_CST);
}

void StoreEnabled(PeriodCallbackSlot& slot, ULONG value) {
    __atomic_store_n(&slot.Enabled, value, __ATOMIC_SEQ_CST);
}

// Waits at PASSIVE_LEVEL until no call counted in `inProgress` runs. The counter is raised with
// a full barrier before the slot is read, so a call that starts after the slot was changed sees
// the change.
void WaitUntilDrained(volatile LONG* inProgress) {
    while (__atomic_load_n(inProgress, __ATOMIC_SEQ_CST) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = DrainPollInterval;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

template <size_t N>
void Fire(AudioDevice* device, ULONG direction, const ULONG (&pins)[N]) {
    InterlockedIncrement(&device->CallbacksFiring[direction]);
    for (ULONG pin : pins) {
        const PeriodCallbackSlot& slot =
            device->PeriodCallbackSlots[PeriodCallbackSlotIndex(direction, FiringInstance, pin)];
        if (LoadEnabled(slot) == 1) slot.Callback(direction, pin, slot.CallbackContext);
    }
    InterlockedDecrement(&device->CallbacksFiring[direction]);
}

}  // namespace

VOID SetPeriodCallbackSlot(AudioDevice* device, ULONG Direction, ULONG Instance, ULONG Pin,
                           BusPeriodCallback* Callback, PVOID CallbackContext) {
    if (Direction >= PeriodCallbackDirections || Instance >= PeriodCallbackInstances ||
        Pin >= PeriodCallbackPins)
        return;
    PeriodCallbackSlot& slot =
        device->PeriodCallbackSlots[PeriodCallbackSlotIndex(Direction, Instance, Pin)];
    StoreEnabled(slot, 0);
    // The WDM stream frees its context once the slot is cleared: no firing may still hold it.
    WaitUntilDrained(&device->CallbacksFiring[Direction]);
    slot.Callback = Callback;
    slot.CallbackContext = CallbackContext;
    if (CallbackContext) StoreEnabled(slot, 1);
}

VOID FireRenderCallbacks(AudioDevice* device) { Fire(device, RenderDirection, RenderPins); }

VOID FireCaptureCallbacks(AudioDevice* device) { Fire(device, CaptureDirection, CapturePins); }

LONG SignalAsioPeriodEvent(AudioDevice* device) {
    InterlockedIncrement(&device->EventSignalling);
    PKEVENT event = __atomic_load_n(&device->AsioPeriodEvent, __ATOMIC_SEQ_CST);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    InterlockedDecrement(&device->EventSignalling);
    return event ? 1 : 0;
}

PKEVENT SetAsioPeriodEvent(AudioDevice* device, PKEVENT event) {
    PKEVENT previous = static_cast<PKEVENT>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&device->AsioPeriodEvent), event));
    // The caller drops its reference to the previous event: no signal may still be setting it.
    WaitUntilDrained(&device->EventSignalling);
    return previous;
}
