// Group 3 of the control request: the panel's settings block (read, write, write and save, by
// a user address), its status view, frames per period, notification events, clock
// re-synchronisation, the active client and the engine's stop.
#include <cstddef>

#include "control_requests.h"
#include "device_operations.h"
#include "engine_control.h"
#include "settings_block.h"
#include "user_access.h"
#include "usb_streaming.h"

namespace {

// The live block, with the version bytes refreshed, to the caller's block.
NTSTATUS ReadParams(AudioDevice* device, ULONG64 address) {
    const DriverParams* live = RefreshParamsVersion(EngineParams(device->Engine));
    return CopyToUser(address, live, ParamsBytes);
}

// One field of the applied copy back into the caller's block, when the apply replaced it.
NTSTATUS WriteBackIfReplaced(ULONG64 address, size_t offset, ULONG sent, ULONG inForce) {
    if (sent == inForce) return STATUS_SUCCESS;
    return CopyToUser(address + offset, &inForce, sizeof inForce);
}

// Applies a private copy of the caller's block: the caller cannot change it while it is
// applied, and a bad address applies nothing. A refused BufferCount or SampleRate shows in
// the caller's block as the value in force.
NTSTATUS WriteParams(AudioDevice* device, ULONG64 address) {
    // The whole block may be written back: probed for that before anything is applied.
    NTSTATUS status = ProbeUserRange(address, ParamsBytes);
    if (NT_SUCCESS(status)) {
        DriverParams block;
        status = CopyFromUser(&block, address, ParamsBytes);
        if (!NT_SUCCESS(status)) return status;
        const DriverParams sent = block;
        ParamsApply(EngineParams(device->Engine), &block);
        status = WriteBackIfReplaced(address, offsetof(DriverParams, BufferCount),
                                     sent.BufferCount, block.BufferCount);
        if (NT_SUCCESS(status))
            status = WriteBackIfReplaced(address, offsetof(DriverParams, SampleRate),
                                         sent.SampleRate, block.SampleRate);
    }
    return status;
}

NTSTATUS WriteAndSaveParams(AudioDevice* device, ULONG64 address) {
    const NTSTATUS status = WriteParams(device, address);
    if (!NT_SUCCESS(status)) return status;
    ParamsEngine* params = EngineParams(device->Engine);
    ParamsSave(params, RefreshParamsVersion(params), ParamsBytes);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ControlGroupPanel(AudioDevice* device, DeviceRequest* request,
                           KPROCESSOR_MODE requestorMode) {
    PAGED_CODE();
    using namespace DeviceRequestCode;
    UsbAudioEngine* engine = device->Engine;
    switch (request->Code) {
    case PanelReadParams:
        return ReadParams(device, request->ParamsAddress);
    case PanelWriteParams:
        return WriteParams(device, request->ParamsAddress);
    case PanelMapStatusBlock:
        MapPanelStatusView(device, request->Map, &request->MappingHandle, &request->UserAddress);
        return STATUS_SUCCESS;
    case PanelSetBufferFrames:
        return SetBufferFramesUnlessAsio(device, request->BufferFrames, request->Force);
    case PanelGetBufferFrames:
        request->BufferFrames = GetStatusBufferFrames(engine);
        return STATUS_SUCCESS;
    case PanelSetInputLostEvent:
        return RegisterInputLostEvent(device, request->NotifyEvent, requestorMode);
    case PanelResyncClock:
        EngineResyncClock(engine);  // a refusal is not the caller's to see
        return STATUS_SUCCESS;
    case PanelWriteAndSaveParams:
        return WriteAndSaveParams(device, request->ParamsAddress);
    case PanelGetActiveClient:
        request->ActiveClient = FindActiveClient(device, -1, -1);
        return STATUS_SUCCESS;
    case PanelSetDriverStopEvent:
        return RegisterDriverStopEvent(device, request->NotifyEvent, requestorMode);
    case PanelStopEngine:
        EngineStopAndIdle(engine);
        return STATUS_SUCCESS;
    case PanelReserved6:
    case PanelReserved17:
    case PanelReserved18:
    case PanelReserved19:
    case PanelReserved20:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
