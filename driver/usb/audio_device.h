// The USB driver's per-device object: here the part the audio path uses, the period-callback
// slots of the bus interface and the ASIO period event slot. The device object's other state
// (shared area, status views, the other client events) joins this record with the device
// object's own code.
#pragma once

#include <wdm.h>

#include <common/audio_bus.h>

struct UsbAudioEngine;

constexpr ULONG AudioDeviceTag = '9xvQ';  // shown as "Qvx9"

constexpr ULONG PeriodCallbackDirections = 2;  // 0 render, 1 capture
constexpr ULONG PeriodCallbackInstances = 16;
constexpr ULONG PeriodCallbackPins = 16;
constexpr ULONG PeriodCallbackSlotCount =
    PeriodCallbackDirections * PeriodCallbackInstances * PeriodCallbackPins;
constexpr ULONG RenderDirection = 0;
constexpr ULONG CaptureDirection = 1;

constexpr ULONG PeriodCallbackSlotIndex(ULONG direction, ULONG instance, ULONG pin) {
    return (direction * PeriodCallbackInstances + instance) * PeriodCallbackPins + pin;
}

// Enabled is written last when a slot is filled and first when it is cleared, so a firing sees
// the old registration or the new one.
struct PeriodCallbackSlot {
    volatile ULONG Enabled;
    BusPeriodCallback* Callback;
    PVOID CallbackContext;
};

// Nonpaged pool with AudioDeviceTag, zeroed: every slot starts empty.
struct AudioDevice {
    PeriodCallbackSlot PeriodCallbackSlots[PeriodCallbackSlotCount];
    // Firings in progress per direction: a slot being cleared or replaced waits for them, so
    // its old callback is not running when the change returns.
    volatile LONG CallbacksFiring[PeriodCallbackDirections];
    PKEVENT AsioPeriodEvent;         // referenced event object or null
    volatile LONG EventSignalling;   // SignalAsioPeriodEvent calls in progress
    UsbAudioEngine* Engine;
};

// Bus code 0: stores the callback; the slot is enabled exactly when `CallbackContext` is not
// null. Out-of-range slots are ignored. PASSIVE_LEVEL: when it returns, no firing runs the
// slot's previous callback.
VOID SetPeriodCallbackSlot(AudioDevice* device, ULONG Direction, ULONG Instance, ULONG Pin,
                           BusPeriodCallback* Callback, PVOID CallbackContext);

// After each output period, outside the output lock: render slots of instance 0, pins 0 then 6.
VOID FireRenderCallbacks(AudioDevice* device);
// After each input period, under the input lock: capture slots of instance 0, pins 2 then 6.
VOID FireCaptureCallbacks(AudioDevice* device);

// Sets the ASIO period event; 1 when one was set, 0 when none is registered. DISPATCH_LEVEL.
LONG SignalAsioPeriodEvent(AudioDevice* device);

// Puts `event` (referenced by the caller, or null) into the slot and returns the previous one,
// which no SignalAsioPeriodEvent still uses: the caller dereferences it. PASSIVE_LEVEL.
PKEVENT SetAsioPeriodEvent(AudioDevice* device, PKEVENT event);
