// The isochronous streaming engine: request geometry, the five reused requests per direction,
// their completion routines (which drive the audio path at DISPATCH_LEVEL and resubmit at
// once), the stream start and stop, and the engine's initialisation and teardown.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "usb_audio_engine.h"

constexpr ULONG UsbStreamTag = '5xvQ';  // streams, request contexts and transfer blocks
constexpr ULONG OutputStreamDirection = 0;
constexpr ULONG InputStreamDirection = 1;
// What the WDM driver uses while an engine value is not valid yet.
constexpr ULONG DefaultNotificationFrames = 4;
constexpr ULONG Rate44100 = 44100;
constexpr ULONG ExtraFramePeriodMs = 10;  // one extra frame per 10 ms at 44100 Hz

// The constructor: everything not named is 0.
VOID EngineConstruct(UsbAudioEngine* engine, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lowerDevice,
                     AudioDevice* device);
// The settings block's view of the engine.
class ParamsEngine;
ParamsEngine* EngineParams(UsbAudioEngine* engine);

NTSTATUS EngineInitialize(UsbAudioEngine* engine, PUCHAR sharedArea, DriverStatusBlock* status);
VOID EngineDestroy(UsbAudioEngine* engine);

NTSTATUS EngineComputePacketSizes(UsbAudioEngine* engine);
NTSTATUS EngineStartStreaming(UsbAudioEngine* engine);
NTSTATUS EngineStopStreaming(UsbAudioEngine* engine);

NTSTATUS StreamStart(UsbAudioEngine* engine, ULONG direction, UsbStream* stream,
                     PUSBD_PIPE_INFORMATION pipe);
NTSTATUS StreamSubmitNewUrb(UsbAudioEngine* engine, ULONG direction, UsbStream* stream,
                            ULONG index);
NTSTATUS BuildIsoUrb(UsbAudioEngine* engine, ULONG direction, UsbRequestContext* request);
NTSTATUS SubmitUrbAsync(UsbAudioEngine* engine, PIRP irp, UsbRequestContext* request,
                        PIO_COMPLETION_ROUTINE completionRoutine, ULONG ioControlCode);

IO_COMPLETION_ROUTINE AsyncOutComplete;
IO_COMPLETION_ROUTINE AsyncInComplete;

// Bytes of a transfer block with `packets` packets.
constexpr ULONG IsoUrbBytes(ULONG packets) {
    return ULONG(sizeof(struct _URB_ISOCH_TRANSFER)) + packets * ULONG(sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

// The WDM driver's notification sizes: the engine value once valid, else 4 frames.
ULONG EngineCaptureNotificationFrames(const UsbAudioEngine* engine);
ULONG EngineRenderNotificationFrames(const UsbAudioEngine* engine);
// Copies both values (0 for one not valid) into the bus context of the engine's device, if it
// has one; the engine keeps them there up to date from then on. PASSIVE_LEVEL, streams stopped.
VOID EnginePublishNotificationFrames(UsbAudioEngine* engine);

// Internal to the engine: the work of a stop and a start, for callers that already hold
// ReconfigMutex.
NTSTATUS EngineStopStreamingLocked(UsbAudioEngine* engine);
NTSTATUS EngineStartStreamingLocked(UsbAudioEngine* engine);
VOID EngineClearPeakBytes(UsbAudioEngine* engine);
// Waits for the requests of streams parked by a stop, then frees those streams.
VOID EngineReleaseParkedStreams(UsbAudioEngine* engine);
// PASSIVE_LEVEL check and ReconfigMutex of an outer entry.
VOID EngineLockReconfiguration(UsbAudioEngine* engine, const char* routine);
VOID EngineUnlockReconfiguration(UsbAudioEngine* engine);
