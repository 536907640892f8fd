// The handlers of the control request: ControlDispatch routes a DeviceRequest by its group to
// the group's handler, which switches on its code. They run at PASSIVE_LEVEL in the requesting
// thread, on a device held through the FDO's rundown; `requestorMode` is the mode the request
// came from, with which handles and user addresses of the caller are taken.
#pragma once

#include <wdm.h>

#include <common/device_request.h>

#include "audio_device.h"

// STATUS_INVALID_PARAMETER without a device or for a group other than 1, 2, 3; otherwise the
// group handler's status.
NTSTATUS ControlDispatch(AudioDevice* device, DeviceRequest* request,
                         KPROCESSOR_MODE requestorMode);

// Group 1 (control_general.cpp), group 2 (control_asio.cpp), group 3 (control_panel.cpp).
NTSTATUS ControlGroupGeneral(AudioDevice* device, DeviceRequest* request,
                             KPROCESSOR_MODE requestorMode);
NTSTATUS ControlGroupAsio(AudioDevice* device, DeviceRequest* request,
                          KPROCESSOR_MODE requestorMode);
NTSTATUS ControlGroupPanel(AudioDevice* device, DeviceRequest* request,
                           KPROCESSOR_MODE requestorMode);

// ---- The client events (control_events.cpp) ----
// Handle 0 forgets the slot's event. Otherwise the handle is resolved in the calling process
// with `requestorMode`, as an event that the caller may set, and the referenced event replaces
// the slot's earlier one; a handle that is no such event fails with the lookup's status and
// leaves the slot empty. The replaced event's reference is dropped once no completion can
// still set it.
NTSTATUS RegisterAsioPeriodEvent(AudioDevice* device, ULONG64 handle,
                                 KPROCESSOR_MODE requestorMode);  // 2/1
NTSTATUS RegisterInputLostEvent(AudioDevice* device, ULONG64 handle,
                                KPROCESSOR_MODE requestorMode);  // 3/7
NTSTATUS RegisterDriverStopEvent(AudioDevice* device, ULONG64 handle,
                                 KPROCESSOR_MODE requestorMode);  // 3/16
