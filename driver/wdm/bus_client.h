// The driver's side of the USB driver's bus interface: one wrapper per dispatch code the driver
// sends, and the period notification that the USB driver calls for the running streams.
//
// Each wrapper fills one zeroed BusParams block on its own stack with the fields of its code
// only, calls Dispatch(DispatchContext, code, block) and reads its result from the block; the
// return value of Dispatch carries nothing. A client without a Dispatch routine (a miniport
// being torn down) sends nothing and reads zero.
#pragma once

#include <portcls.h>

#include <common/audio_bus.h>

// The three values a miniport copies from the adapter at its Init.
struct BusClient {
    BusDispatchRoutine* Dispatch;
    PVOID DispatchContext;
    ULONG InstanceIndex;  // sent as Instance; 0 for every miniport of this driver
};

// Streams are addressed [Direction][Pin] in the tables below.
constexpr ULONG kBusDirections = 2;
constexpr ULONG kBusPinsPerDirection = 6;

// What the period notification serves: the wave port and the service group of the running
// stream of each direction and pin (null when none runs). The wave miniport owns it; a stream
// stores its group when it starts running and clears it when it stops. Read at DISPATCH_LEVEL
// without a lock, so each entry is written as one aligned pointer store.
struct StreamServiceGroups {
    PPORTWAVEPCI volatile Port;
    PSERVICEGROUP volatile ServiceGroups[kBusDirections][kBusPinsPerDirection];
};

// The BusPeriodCallback registered with code 0; CallbackContext is the StreamServiceGroups of
// the wave miniport. Asks the port to notify the stream's service group; pairs outside the
// table and streams without a group are ignored. DISPATCH_LEVEL, no lock.
VOID NTAPI NotifyStreamPeriod(ULONG Direction, ULONG Pin, PVOID CallbackContext);

// Code 0: Direction, Instance = the client's InstanceIndex, Pin, and with Enable the
// notification with `targets` as its context (both null without Enable).
VOID BusSetPeriodCallback(const BusClient& bus, ULONG Direction, ULONG Pin, BOOLEAN Enable,
                          StreamServiceGroups* targets);
// Code 2: the seven values unchanged.
VOID BusSetChannelBuffer(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels,
                         PVOID Buffer, ULONG Bytes, ULONG Stride);
// Codes 3 and 4. BusStopStream(bus, BusStopEngineDirection, 0, 0, 0) stops the USB engine.
VOID BusStartStream(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels);
VOID BusStopStream(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels);
// Code 5; answers the block's Status.
NTSTATUS BusSetFormat(const BusClient& bus, ULONG Instance, ULONG SampleRate, ULONG Channels, ULONG Bits,
                      ULONG NonPcm);
// Code 6 (SampleRate 0 only asks); answers CurrentSampleRate.
ULONG BusQuerySampleRate(const BusClient& bus, ULONG SampleRate);
// Code 12; answers BufferFrames.
ULONG BusGetBufferFrames(const BusClient& bus);
// Code 22; a null Ring takes the ring back.
VOID BusRegisterRing(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels,
                     WdmAudioRingBuffer* Ring, ULONG Extra);
// Code 23 (-1: any client, any direction); answers Busy.
ULONG BusQueryBusy(const BusClient& bus, LONG Client, LONG Direction);
