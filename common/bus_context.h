// What the bus interface's DispatchContext points at: a small record that the USB driver's
// FDO owns for as long as its child exists. It names the device object that serves the bus
// calls, or none while the parent is stopped or gone, so that a WDM driver still holding the
// interface after a stop or a surprise removal calls into a harmless no-op, never into freed
// memory.
#pragma once

#include <cstddef>

#include <ntdef.h>

#include <common/record_layout.h>

struct AudioBusContext {
    PVOID volatile Device;  // the USB driver's current device object, null while there is none
};

static_assert(offsetof(AudioBusContext, Device) == 0);
static_assert(sizeof(AudioBusContext) == ByPointerWidth(8, 4));
