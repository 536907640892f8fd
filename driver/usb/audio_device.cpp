#include "audio_device.h"

#include <atomic>

#include "device_extension.h"
#include "engine_control.h"
#include "settings_block.h"
#include "usb_streaming.h"

namespace {

constexpr ULONG FiringInstance = 0;
constexpr ULONG RenderPins[] = {0, 6};
constexpr ULONG CapturePins[] = {2, 6};
// How long a slot change below DISPATCH_LEVEL sleeps between looks at the firings in progress.
constexpr LONGLONG DrainPollInterval = -10000;  // 1 ms, relative

ULONG LoadEnabled(const PeriodCallbackSlot& slot) {
    return __atomic_load_n(&slot.Enabled, __ATOMIC_SEQ_CST);
}

void StoreEnabled(PeriodCallbackSlot& slot, ULONG value) {
    __atomic_store_n(&slot.Enabled, value, __ATOMIC_SEQ_CST);
}

// The firings of `direction` that the caller runs inside of: its own when a callback changes a
// slot, and one below DISPATCH_LEVEL that the caller interrupted on that firing's thread (it
// cannot go on before the caller returns). Their records were written in this very context.
LONG FiringsOfCaller(AudioDevice* device, ULONG direction) {
    const PKTHREAD self = KeGetCurrentThread();
    LONG own = 0;
    for (const PeriodFiring& record : device->Firings)
        if (__atomic_load_n(&record.State, __ATOMIC_SEQ_CST) == LONG(direction) + 1 &&
            __atomic_load_n(&record.Thread, __ATOMIC_SEQ_CST) == self)
            ++own;
    return own;
}

// Waits until no firing of `direction` runs but those the caller runs inside of. A firing
// raises its count with a full barrier before it reads the slots, so one that starts after
// the slot was changed sees the change, and every firing in progress at the change is waited
// for, however many overlap. Below DISPATCH_LEVEL the wait sleeps between looks; at
// DISPATCH_LEVEL it spins, which ends: a firing runs at DISPATCH_LEVEL on another processor
// and waits for nothing (on one processor there is none).
void WaitForOtherFirings(AudioDevice* device, ULONG direction) {
    const LONG own = FiringsOfCaller(device, direction);
    while (__atomic_load_n(&device->CallbacksFiring[direction], __ATOMIC_SEQ_CST) > own) {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) continue;
        LARGE_INTEGER interval;
        interval.QuadPart = DrainPollInterval;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

// Takes a free record for a firing of `direction` in the calling context, looking first at the
// one of the caller's processor, so that firings on different processors rarely meet. Null
// when all are taken, which needs far more firings at once than the engine runs (one per
// direction): such a firing is only counted, and its callbacks must not change a slot of its
// direction.
PeriodFiring* TakeFiringRecord(AudioDevice* device, ULONG direction) {
    const ULONG first = KeGetCurrentProcessorNumber() % PeriodFiringRecords;
    for (ULONG i = 0; i < PeriodFiringRecords; ++i) {
        PeriodFiring& record = device->Firings[(first + i) % PeriodFiringRecords];
        if (__atomic_load_n(&record.State, __ATOMIC_SEQ_CST) != PeriodFiringFree ||
            InterlockedCompareExchange(&record.State, LONG(direction) + 1, PeriodFiringFree) !=
                PeriodFiringFree)
            continue;
        // Until this store the record names no thread: a free record's thread is null.
        __atomic_store_n(&record.Thread, KeGetCurrentThread(), __ATOMIC_SEQ_CST);
        return &record;
    }
    return nullptr;
}

void ReleaseFiringRecord(PeriodFiring* record) {
    if (!record) return;
    __atomic_store_n(&record->Thread, PKTHREAD(nullptr), __ATOMIC_SEQ_CST);
    __atomic_store_n(&record->State, PeriodFiringFree, __ATOMIC_SEQ_CST);
}

PKEVENT ExchangeEvent(PKEVENT* slot, PKEVENT event) {
    return static_cast<PKEVENT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), event));
}

template <size_t N>
void Fire(AudioDevice* device, ULONG direction, const ULONG (&pins)[N]) {
    InterlockedIncrement(&device->CallbacksFiring[direction]);
    PeriodFiring* record = TakeFiringRecord(device, direction);
    for (ULONG pin : pins) {
        const PeriodCallbackSlot& slot =
            device->PeriodCallbackSlots[PeriodCallbackSlotIndex(direction, FiringInstance, pin)];
        if (LoadEnabled(slot) == 1) slot.Callback(direction, pin, slot.CallbackContext);
    }
    ReleaseFiringRecord(record);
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
    WaitForOtherFirings(device, Direction);
    slot.Callback = Callback;
    slot.CallbackContext = CallbackContext;
    if (CallbackContext) StoreEnabled(slot, 1);
}

VOID AudioDeviceAttachBusContext(AudioDevice* device, AudioBusContext* context) {
    __atomic_store_n(&device->BusContext, context, __ATOMIC_RELEASE);
    // The engine computed its capture count before there was a context to publish it in.
    if (device->Engine) EnginePublishNotificationFrames(device->Engine);
}

VOID FireRenderCallbacks(AudioDevice* device) { Fire(device, RenderDirection, RenderPins); }

VOID FireCaptureCallbacks(AudioDevice* device) { Fire(device, CaptureDirection, CapturePins); }

LONG SignalAsioPeriodEvent(AudioDevice* device) {
    PKEVENT event = __atomic_load_n(&device->AsioPeriodEvent, __ATOMIC_SEQ_CST);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return event ? 1 : 0;
}

PKEVENT SetAsioPeriodEvent(AudioDevice* device, PKEVENT event) {
    PAGED_CODE();
    UsbAudioEngine* engine = device->Engine;
    if (!engine) return ExchangeEvent(&device->AsioPeriodEvent, event);
    // The input period sets the event under the input lock: once the store is made under it
    // and the lock released, no completion still holds the previous event.
    KIRQL irql;
    KeAcquireSpinLock(&engine->InputLock, &irql);
    PKEVENT previous = ExchangeEvent(&device->AsioPeriodEvent, event);
    KeReleaseSpinLock(&engine->InputLock, irql);
    return previous;
}

PKEVENT SetInputLostEvent(AudioDevice* device, PKEVENT event) {
    return ExchangeEvent(&device->InputLostEvent, event);
}

PKEVENT SetDriverStopEvent(AudioDevice* device, PKEVENT event) {
    return ExchangeEvent(&device->DriverStopEvent, event);
}

namespace {

void DereferenceEvent(PKEVENT event) {
    if (event) ObDereferenceObject(event);
}

// What AudioDeviceDestroy releases, for a device whose engine was initialised (successfully or
// not) or only constructed.
void FreeDeviceObject(AudioDevice* device, bool engineInitialized) {
    UsbAudioEngine* engine = device->Engine;
    if (engine && engineInitialized) EnginePrepareOrStop(engine, 0);
    UnmapPanelStatusView(device);
    UnmapAsioStatusView(device);
    DereferenceEvent(SetInputLostEvent(device, nullptr));
    DereferenceEvent(SetAsioPeriodEvent(device, nullptr));
    DereferenceEvent(SetDriverStopEvent(device, nullptr));
    if (engine) {
        if (engineInitialized) EngineDestroy(engine);  // stores "MixerKZ512" once built
        ExFreePoolWithTag(engine, UsbAudioEngineTag);
        device->Engine = nullptr;
    }
    if (device->SharedArea) ExFreePoolWithTag(device->SharedArea, AudioDeviceTag);
    ExFreePoolWithTag(device, AudioDeviceTag);
}

PVOID AllocateZeroed(SIZE_T bytes, ULONG tag) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
    if (block) RtlZeroMemory(block, bytes);
    return block;
}

}  // namespace

AudioDevice* AudioDeviceCreate(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT LowerDevice, NTSTATUS* status) {
    PAGED_CODE();
    auto* device = static_cast<AudioDevice*>(AllocateZeroed(sizeof(AudioDevice), AudioDeviceTag));
    if (!device) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    KeInitializeMutex(&device->ViewMutex, 0);
    auto* engine =
        static_cast<UsbAudioEngine*>(AllocateZeroed(sizeof(UsbAudioEngine), UsbAudioEngineTag));
    if (!engine) {
        FreeDeviceObject(device, false);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    EngineConstruct(engine, Fdo, LowerDevice, device);
    // The settings live under the USB device's PDO, which a filter may separate from the
    // lower device.
    if (Fdo && Fdo->DeviceExtension && FdoExtensionOf(Fdo)->Pdo)
        engine->Pdo = FdoExtensionOf(Fdo)->Pdo;
    device->Engine = engine;

    device->SharedArea = static_cast<PUCHAR>(AllocateZeroed(SharedAreaAllocationBytes, AudioDeviceTag));
    if (!device->SharedArea) {
        FreeDeviceObject(device, false);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    device->SharedAreaBytes = SharedAreaBytes;
    device->Status = reinterpret_cast<DriverStatusBlock*>(device->SharedArea + StatusBlockOffset);

    const NTSTATUS result = EngineInitialize(engine, device->SharedArea, device->Status);
    if (!NT_SUCCESS(result)) {
        FreeDeviceObject(device, true);
        *status = result;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return device;
}

VOID AudioDeviceDestroy(AudioDevice* device) {
    PAGED_CODE();
    if (device) FreeDeviceObject(device, true);
}

VOID NotifyDeviceStop(AudioDevice* device) {
    PAGED_CODE();
    if (!device) return;
    ParamsEngine* params = EngineParams(device->Engine);
    ParamsSave(params, RefreshParamsVersion(params), ParamsBytes);
    UnmapPanelStatusView(device);
    PKEVENT stopEvent = device->DriverStopEvent;
    if (stopEvent) KeSetEvent(stopEvent, IO_NO_INCREMENT, FALSE);
}
