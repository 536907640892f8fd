// The three client events of the control request: the ASIO period event (2/1), the panel's
// input-lost event (3/7) and its driver-stop event (3/16). The driver keeps one reference per
// registered event object and only ever sets it; clients create, wait on and close their own
// handles.
#include "control_requests.h"

namespace {

using SlotSetter = PKEVENT (*)(AudioDevice* device, PKEVENT event);

// The setter returns the replaced event once no completion can still set it, so the reference
// is dropped only after the slot holds the new value.
void Replace(AudioDevice* device, SlotSetter setSlot, PKEVENT event) {
    PKEVENT previous = setSlot(device, event);
    if (previous) ObDereferenceObject(previous);
}

NTSTATUS RegisterEvent(AudioDevice* device, SlotSetter setSlot, ULONG64 handle,
                       KPROCESSOR_MODE requestorMode) {
    PAGED_CODE();
    if (handle == 0) {
        Replace(device, setSlot, nullptr);
        return STATUS_SUCCESS;
    }
    // A 32-bit driver never truncates a 64-bit slot into a handle.
    NTSTATUS status = STATUS_INVALID_HANDLE;
    PVOID object = nullptr;
    if (handle == static_cast<ULONG64>(static_cast<ULONG_PTR>(handle)))
        status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                           EVENT_MODIFY_STATE, *ExEventObjectType, requestorMode,
                                           &object, nullptr);
    // A handle that names no event the caller may set leaves no event behind.
    Replace(device, setSlot, NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr);
    return status;
}

}  // namespace

NTSTATUS RegisterAsioPeriodEvent(AudioDevice* device, ULONG64 handle,
                                 KPROCESSOR_MODE requestorMode) {
    return RegisterEvent(device, SetAsioPeriodEvent, handle, requestorMode);
}

NTSTATUS RegisterInputLostEvent(AudioDevice* device, ULONG64 handle,
                                KPROCESSOR_MODE requestorMode) {
    return RegisterEvent(device, SetInputLostEvent, handle, requestorMode);
}

NTSTATUS RegisterDriverStopEvent(AudioDevice* device, ULONG64 handle,
                                 KPROCESSOR_MODE requestorMode) {
    return RegisterEvent(device, SetDriverStopEvent, handle, requestorMode);
}
