// The engine's copies of the selected interfaces and the pipe list that points into them.
#pragma once

#include "usb_configuration.h"

// A null-ended array of `count` + 1 entries for Interfaces; null when the pool fails.
PUSBD_INTERFACE_INFORMATION* AllocateInterfaceArray(ULONG count);
// Frees every copy and the array, and empties the pipe list that points into them.
VOID EngineFreeInterfaceCopies(UsbAudioEngine* engine);
// PipeCount and Pipes from every pipe of every copy, in interface order, at most
// EngineMaxPipes of them.
VOID RebuildPipeList(UsbAudioEngine* engine);
