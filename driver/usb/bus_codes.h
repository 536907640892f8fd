// The codes of the bus interface's Dispatch, on the device object that the bus context names.
#pragma once

#include <wdm.h>

#include <common/audio_bus.h>

#include "audio_device.h"

// Runs one bus code; codes above BusCode::BusCodeLast leave the block untouched. Codes 4 with
// the engine-stop direction, 5 and 17 need PASSIVE_LEVEL; the others may come at
// DISPATCH_LEVEL and take no mutex.
VOID BusDispatchCode(AudioDevice* device, ULONG Code, BusParams* Params);
