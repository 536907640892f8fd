// Operations on the device object that the control requests and the bus codes share.
#pragma once

#include <wdm.h>

#include "audio_device.h"

// With both values 0 or more: 1 when channel 0 or 1 of that client and direction is started.
// With either negative: 1 + the first client (in the mixer's order) with any started channel,
// 0 when none.
ULONG FindActiveClient(AudioDevice* device, LONG client, LONG direction);

// PASSIVE_LEVEL. With no channel of any client started: prepares the engine (on 1) or stops it
// (on 0); otherwise nothing.
VOID PrepareOrStopIdleEngine(AudioDevice* device, ULONG on);

// PASSIVE_LEVEL. Refused (STATUS_INVALID_PARAMETER) when `force` is 0 and an ASIO channel is
// started, or when `frames` lies outside 32..1024; else the engine restarts with the frames.
NTSTATUS SetBufferFramesUnlessAsio(AudioDevice* device, ULONG frames, ULONG force);
