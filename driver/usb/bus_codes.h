// The codes of the bus interface's Dispatch, on the device object that the bus context names.
#pragma once

#include <wdm.h>

#include <common/audio_bus.h>

#include "audio_device.h"

// Codes 4 with the engine-stop direction, 5 and 17 reconfigure the engine or start a thread:
// they need PASSIVE_LEVEL. The others may come at DISPATCH_LEVEL and take no mutex.
BOOLEAN BusCodeNeedsPassiveLevel(ULONG Code, const BusParams* Params);

// Runs one bus code; codes above BusCode::BusCodeLast leave the block untouched. At the IRQL
// that BusCodeNeedsPassiveLevel allows.
VOID BusDispatchCode(AudioDevice* device, ULONG Code, BusParams* Params);
