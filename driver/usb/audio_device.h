// The USB driver's per-device object: the engine, the shared area with the status block at
// its end, the two user views of that block, the client events the driver sets, and the
// period-callback slots of the bus interface.
#pragma once

#include <wdm.h>

#include <common/audio_bus.h>
#include <common/bus_context.h>
#include <common/status_block.h>

#include "usb_audio_engine.h"

constexpr ULONG AudioDeviceTag = '9xvQ';  // shown as "Qvx9"; the record and its shared area

// The shared area is mapped into user processes page by page (the status block's page only),
// so it is allocated page-aligned and in whole pages: the status block's page holds nothing
// but the block and zeros.
constexpr SIZE_T SharedAreaAllocationBytes = ROUND_TO_PAGES(SharedAreaBytes);
static_assert(StatusBlockOffset % PAGE_SIZE == 0 &&
              SharedAreaAllocationBytes - StatusBlockOffset == PAGE_SIZE);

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

// One firing in progress: its direction and the thread it runs in. At DISPATCH_LEVEL that is the
// thread the firing interrupted, which cannot run anywhere until the firing returns, so only
// code inside the firing (or running on top of it) finds the record as its own; below
// DISPATCH_LEVEL (a caller driving the firing path from a thread) it is that thread.
constexpr ULONG PeriodFiringRecords = 64;
constexpr LONG PeriodFiringFree = 0;  // otherwise the direction + 1
struct PeriodFiring {
    volatile LONG State;
    PKTHREAD volatile Thread;
};

// The status block mapped into one user process. The slot is empty when Mdl is null.
struct StatusView {
    PMDL Mdl;               // describes the 64 bytes of the status block
    ULONG64 UserAddress;    // where the block lies in the owning process
    PEPROCESS Process;      // the owning process, referenced while the view is mapped
    ULONG64 MappingHandle;  // what the client got to name the view; never a kernel address
};

// Nonpaged pool with AudioDeviceTag, zeroed: every slot starts empty.
struct AudioDevice {
    PUCHAR SharedArea;           // SharedAreaAllocationBytes of nonpaged pool, page-aligned
    ULONG SharedAreaBytes;       // what the engine may use of it: SharedAreaBytes
    StatusView PanelStatusView;  // status view 1 (request 3/3)
    DriverStatusBlock* Status;   // SharedArea + StatusBlockOffset
    StatusView AsioStatusView;   // status view 2 (request 2/14)
    PeriodCallbackSlot PeriodCallbackSlots[PeriodCallbackSlotCount];
    // Firings in progress per direction: a slot being cleared or replaced waits for them, so
    // its old callback is not running when the change returns.
    volatile LONG CallbacksFiring[PeriodCallbackDirections];
    // Who runs the firings in progress, one record each: a callback that changes a slot from
    // inside its own firing must not wait for itself, however many firings of its direction
    // run at once. A firing takes any free record (first the one of its processor).
    PeriodFiring Firings[PeriodFiringRecords];
    // Referenced event objects or null.
    PKEVENT InputLostEvent;   // registered and held; never set
    PKEVENT AsioPeriodEvent;  // set once per input period
    PKEVENT DriverStopEvent;  // set once per stop of the device
    UsbAudioEngine* Engine;
    // The FDO's bus context once the start attached it (null before): the engine publishes
    // the WDM driver's notification sizes there.
    AudioBusContext* volatile BusContext;
    // Serialises the map and unmap of both status views.
    KMUTEX ViewMutex;
};

// Bus code 0: stores the callback; the slot is enabled exactly when `CallbackContext` is not
// null. Out-of-range slots are ignored. Up to DISPATCH_LEVEL, no lock: when it returns, no
// firing runs the slot's previous callback, except the firing that called it (a callback may
// clear its own slot).
VOID SetPeriodCallbackSlot(AudioDevice* device, ULONG Direction, ULONG Instance, ULONG Pin,
                           BusPeriodCallback* Callback, PVOID CallbackContext);

// The FDO's start, before the device serves: the engine publishes the WDM driver's
// notification sizes in `context` from now on, starting with the values it has. PASSIVE_LEVEL,
// streams stopped.
VOID AudioDeviceAttachBusContext(AudioDevice* device, AudioBusContext* context);

// After each output period, outside the output lock: render slots of instance 0, pins 0 then 6.
VOID FireRenderCallbacks(AudioDevice* device);
// After each input period, under the input lock: capture slots of instance 0, pins 2 then 6.
VOID FireCaptureCallbacks(AudioDevice* device);

// Sets the ASIO period event; 1 when one was set, 0 when none is registered. DISPATCH_LEVEL,
// under the engine's input lock (the input period calls it there).
LONG SignalAsioPeriodEvent(AudioDevice* device);

// Puts `event` (referenced by the caller, or null) into the slot under the engine's input lock
// and returns the previous one, which no SignalAsioPeriodEvent still uses once this returns:
// the caller dereferences it. PASSIVE_LEVEL.
PKEVENT SetAsioPeriodEvent(AudioDevice* device, PKEVENT event);

// Put `event` (referenced by the caller, or null) into their slots and return the previous
// one for the caller to dereference. Only the device stop reads them. PASSIVE_LEVEL.
PKEVENT SetInputLostEvent(AudioDevice* device, PKEVENT event);
PKEVENT SetDriverStopEvent(AudioDevice* device, PKEVENT event);

// ---- Status views (requests 3/3 and 2/14; status_views.cpp) ----
// PASSIVE_LEVEL, in the requesting thread. `map` 1 maps the status block into the calling
// process, replacing the caller's own earlier view of the slot, and answers the view's address
// there and a nonzero handle; when the mapping cannot be made, or another live process holds
// the slot, both answers stay as they were. Any other value unmaps the slot's view if the
// caller owns it. A view of an ended process is only a record: it is released, never unmapped.
VOID MapPanelStatusView(AudioDevice* device, ULONG map, ULONG64* mappingHandle,
                        ULONG64* userAddress);
VOID MapAsioStatusView(AudioDevice* device, ULONG map, ULONG64* mappingHandle,
                       ULONG64* userAddress);
// PASSIVE_LEVEL, any process: unmaps the view in the process that owns it and empties the
// slot. Nothing when the slot is empty.
VOID UnmapPanelStatusView(AudioDevice* device);
VOID UnmapAsioStatusView(AudioDevice* device);
// PASSIVE_LEVEL. The views that `process` owns, for the cleanup of the process's handle: a
// view must never outlive the process it is mapped into.
VOID UnmapProcessStatusViews(AudioDevice* device, PEPROCESS process);

// ---- Creation and release (the FDO's start and its release) ----
// PASSIVE_LEVEL. The device object over the started lower stack: engine, shared area, the
// settings block, the device's rate; the streams stay stopped. Null on failure, with the
// reason in *status (STATUS_INSUFFICIENT_RESOURCES or the engine initialisation's status) and
// nothing left behind.
AudioDevice* AudioDeviceCreate(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT LowerDevice, NTSTATUS* status);
// PASSIVE_LEVEL. Streams stopped, views unmapped, events dereferenced, engine and memory freed.
VOID AudioDeviceDestroy(AudioDevice* device);
// PASSIVE_LEVEL, before the destruction: settings stored, the panel's view unmapped, the
// driver-stop event set.
VOID NotifyDeviceStop(AudioDevice* device);
