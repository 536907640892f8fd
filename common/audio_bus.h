// The bus interface that the USB driver's child device hands to the WDM driver, its dispatch
// codes and the parameter block of each code. These records hold natural-width pointers: the
// two drivers of one system share a width, and offsets after a pointer differ between the
// 64-bit and the 32-bit build.
#pragma once

#include <cstddef>

#include <ntdef.h>

#include <common/device_request.h>
#include <common/record_layout.h>

struct WdmAudioRingBuffer;
union BusParams;

// The WDM stream's period notification, called at DISPATCH_LEVEL after each period.
typedef VOID NTAPI BusPeriodCallback(ULONG Direction, ULONG Pin, PVOID CallbackContext);
// Reference and dereference of the interface, given the record's Context.
typedef VOID NTAPI BusInterfaceReferenceRoutine(PVOID Context);
// The one entry of the USB driver; all results come back in the block.
typedef VOID NTAPI BusDispatchRoutine(PVOID DispatchContext, ULONG Code, BusParams* Params);

// The interface type is DeviceInterfaceGuid.
constexpr USHORT AudioBusInterfaceVersion = 1;

// Size, Version, Context and the two reference routines are the system's interface header.
struct AudioBusInterface {
    USHORT Size;
    USHORT Version;
    PVOID Context;  // the parent's device extension
    BusInterfaceReferenceRoutine* InterfaceReference;
    BusInterfaceReferenceRoutine* InterfaceDereference;
    BusDispatchRoutine* Dispatch;
    PVOID DispatchContext;  // what Dispatch works on
    ULONG InstanceIndex;    // the child's instance
};

static_assert(sizeof(AudioBusInterface) == ByPointerWidth(56, 28));
static_assert(offsetof(AudioBusInterface, Size) == 0x00);
static_assert(offsetof(AudioBusInterface, Version) == 0x02);
static_assert(offsetof(AudioBusInterface, Context) == ByPointerWidth(0x08, 0x04));
static_assert(offsetof(AudioBusInterface, InterfaceReference) == ByPointerWidth(0x10, 0x08));
static_assert(offsetof(AudioBusInterface, InterfaceDereference) == ByPointerWidth(0x18, 0x0C));
static_assert(offsetof(AudioBusInterface, Dispatch) == ByPointerWidth(0x20, 0x10));
static_assert(offsetof(AudioBusInterface, DispatchContext) == ByPointerWidth(0x28, 0x14));
static_assert(offsetof(AudioBusInterface, InstanceIndex) == ByPointerWidth(0x30, 0x18));

// Dispatch codes. In a namespace of their own: the WDM driver's wrappers carry the same names.
// Codes 13 to 16 and 21 take nothing and do nothing; codes above BusCodeLast return at once.
namespace BusCode {
constexpr ULONG BusSetPeriodCallback = 0;
constexpr ULONG BusStorePointers = 1;
constexpr ULONG BusSetChannelBuffer = 2;
constexpr ULONG BusStartStream = 3;
constexpr ULONG BusStopStream = 4;
constexpr ULONG BusSetFormat = 5;
constexpr ULONG BusQuerySampleRate = 6;
constexpr ULONG BusMidiResetAndQuery = 7;
constexpr ULONG BusMidiReset = 8;
constexpr ULONG BusMidiWrite = 9;
constexpr ULONG BusMidiRead = 10;
constexpr ULONG BusMidiSetPortState = 11;
constexpr ULONG BusGetBufferFrames = 12;
constexpr ULONG BusReserved13 = 13;
constexpr ULONG BusReserved14 = 14;
constexpr ULONG BusReserved15 = 15;
constexpr ULONG BusReserved16 = 16;
constexpr ULONG BusStartSaveThread = 17;
constexpr ULONG BusReserved18 = 18;
constexpr ULONG BusGetChannelCounts = 19;
constexpr ULONG BusGetSampleWidths = 20;
constexpr ULONG BusReserved21 = 21;
constexpr ULONG BusRegisterRing = 22;
constexpr ULONG BusQueryBusy = 23;
constexpr ULONG BusCodeLast = BusQueryBusy;
}  // namespace BusCode

// BusStopStream with this Direction stops the engine and nothing else.
constexpr ULONG BusStopEngineDirection = 4;
// The stream instance that addresses client DOLBY; every other instance addresses MME.
constexpr ULONG BusDolbyInstance = 9;

// The parameter block of each code: u32 fields and natural-width pointers, each on its natural
// boundary, so the u32 fields before the first pointer keep their offsets at both widths.
struct BusSetPeriodCallbackParams {
    ULONG Direction;
    ULONG Instance;
    ULONG Pin;
    BusPeriodCallback* Callback;
    PVOID CallbackContext;  // null disables the slot
};

struct BusStorePointersParams {
    ULONG Index;
    PVOID PointerA;
    PVOID PointerB;
};

struct BusSetChannelBufferParams {
    ULONG Direction;
    ULONG Instance;
    ULONG Pin;
    ULONG Channels;
    PVOID Buffer;
    ULONG Bytes;
    ULONG Stride;
};

// BusStartStream and BusStopStream.
struct BusStreamParams {
    ULONG Direction;
    ULONG Instance;
    ULONG Pin;
    ULONG Channels;
};

struct BusSetFormatParams {
    ULONG Instance;
    ULONG SampleRate;
    ULONG Channels;
    ULONG Bits;
    ULONG NonPcm;
    ULONG Status;  // reply, always 0
};

struct BusQuerySampleRateParams {
    ULONG SampleRate;
    ULONG CurrentSampleRate;  // reply
};

struct BusMidiResetAndQueryParams {
    ULONG Reply;
};

struct BusMidiWriteParams {
    UCHAR Port;
    UCHAR Data;
    ULONG Accepted;  // reply: 1 queued, 0 queue full
};

struct BusMidiReadParams {
    UCHAR Port;
    ULONG Value;  // reply: 0..255, 0xFFFF when empty
};

struct BusMidiSetPortStateParams {
    UCHAR Port;
    ULONG Open;
    ULONG Input;
};

struct BusGetBufferFramesParams {
    ULONG BufferFrames;  // reply
};

struct BusStartSaveThreadParams {
    ULONG Values[4];  // not used
};

struct BusReserved18Params {
    ULONG Values[2];
    ULONG Reply;
};

struct BusGetChannelCountsParams {
    ULONG InputChannels;   // reply
    ULONG OutputChannels;  // reply
};

struct BusGetSampleWidthsParams {
    ULONG InputBits;   // reply
    ULONG OutputBits;  // reply
};

struct BusRegisterRingParams {
    ULONG Direction;
    ULONG Instance;
    ULONG Pin;
    ULONG Channels;
    WdmAudioRingBuffer* Ring;  // null takes the ring back
    ULONG Extra;
};

struct BusQueryBusyParams {
    LONG Client;     // negative: any client
    LONG Direction;  // negative: any direction
    ULONG Busy;      // reply
};

// What Dispatch receives: the block of its code. Callers supply a whole BusParams, the size of
// the largest block.
union BusParams {
    BusSetPeriodCallbackParams SetPeriodCallback;
    BusStorePointersParams StorePointers;
    BusSetChannelBufferParams SetChannelBuffer;
    BusStreamParams Stream;
    BusSetFormatParams SetFormat;
    BusQuerySampleRateParams QuerySampleRate;
    BusMidiResetAndQueryParams MidiResetAndQuery;
    BusMidiWriteParams MidiWrite;
    BusMidiReadParams MidiRead;
    BusMidiSetPortStateParams MidiSetPortState;
    BusGetBufferFramesParams GetBufferFrames;
    BusStartSaveThreadParams StartSaveThread;
    BusReserved18Params Reserved18;
    BusGetChannelCountsParams GetChannelCounts;
    BusGetSampleWidthsParams GetSampleWidths;
    BusRegisterRingParams RegisterRing;
    BusQueryBusyParams QueryBusy;
};

static_assert(sizeof(BusParams) == ByPointerWidth(32, 28));

static_assert(offsetof(BusSetPeriodCallbackParams, Direction) == 0x00);
static_assert(offsetof(BusSetPeriodCallbackParams, Instance) == 0x04);
static_assert(offsetof(BusSetPeriodCallbackParams, Pin) == 0x08);
static_assert(offsetof(BusSetPeriodCallbackParams, Callback) == ByPointerWidth(0x10, 0x0C));
static_assert(offsetof(BusSetPeriodCallbackParams, CallbackContext) == ByPointerWidth(0x18, 0x10));

static_assert(offsetof(BusStorePointersParams, Index) == 0x00);
static_assert(offsetof(BusStorePointersParams, PointerA) == ByPointerWidth(0x08, 0x04));
static_assert(offsetof(BusStorePointersParams, PointerB) == ByPointerWidth(0x10, 0x08));

static_assert(offsetof(BusSetChannelBufferParams, Direction) == 0x00);
static_assert(offsetof(BusSetChannelBufferParams, Instance) == 0x04);
static_assert(offsetof(BusSetChannelBufferParams, Pin) == 0x08);
static_assert(offsetof(BusSetChannelBufferParams, Channels) == 0x0C);
static_assert(offsetof(BusSetChannelBufferParams, Buffer) == 0x10);
static_assert(offsetof(BusSetChannelBufferParams, Bytes) == ByPointerWidth(0x18, 0x14));
static_assert(offsetof(BusSetChannelBufferParams, Stride) == ByPointerWidth(0x1C, 0x18));

static_assert(offsetof(BusStreamParams, Direction) == 0x00);
static_assert(offsetof(BusStreamParams, Instance) == 0x04);
static_assert(offsetof(BusStreamParams, Pin) == 0x08);
static_assert(offsetof(BusStreamParams, Channels) == 0x0C);

static_assert(offsetof(BusSetFormatParams, Instance) == 0x00);
static_assert(offsetof(BusSetFormatParams, SampleRate) == 0x04);
static_assert(offsetof(BusSetFormatParams, Channels) == 0x08);
static_assert(offsetof(BusSetFormatParams, Bits) == 0x0C);
static_assert(offsetof(BusSetFormatParams, NonPcm) == 0x10);
static_assert(offsetof(BusSetFormatParams, Status) == 0x14);

static_assert(offsetof(BusQuerySampleRateParams, SampleRate) == 0x00);
static_assert(offsetof(BusQuerySampleRateParams, CurrentSampleRate) == 0x04);

static_assert(offsetof(BusMidiResetAndQueryParams, Reply) == 0x00);

static_assert(offsetof(BusMidiWriteParams, Port) == 0x00);
static_assert(offsetof(BusMidiWriteParams, Data) == 0x01);
static_assert(offsetof(BusMidiWriteParams, Accepted) == 0x04);

static_assert(offsetof(BusMidiReadParams, Port) == 0x00);
static_assert(offsetof(BusMidiReadParams, Value) == 0x04);

static_assert(offsetof(BusMidiSetPortStateParams, Port) == 0x00);
static_assert(offsetof(BusMidiSetPortStateParams, Open) == 0x04);
static_assert(offsetof(BusMidiSetPortStateParams, Input) == 0x08);

static_assert(offsetof(BusGetBufferFramesParams, BufferFrames) == 0x00);

static_assert(offsetof(BusStartSaveThreadParams, Values) == 0x00);
static_assert(sizeof(BusStartSaveThreadParams) == 0x10);

static_assert(offsetof(BusReserved18Params, Values) == 0x00);
static_assert(offsetof(BusReserved18Params, Reply) == 0x08);

static_assert(offsetof(BusGetChannelCountsParams, InputChannels) == 0x00);
static_assert(offsetof(BusGetChannelCountsParams, OutputChannels) == 0x04);

static_assert(offsetof(BusGetSampleWidthsParams, InputBits) == 0x00);
static_assert(offsetof(BusGetSampleWidthsParams, OutputBits) == 0x04);

static_assert(offsetof(BusRegisterRingParams, Direction) == 0x00);
static_assert(offsetof(BusRegisterRingParams, Instance) == 0x04);
static_assert(offsetof(BusRegisterRingParams, Pin) == 0x08);
static_assert(offsetof(BusRegisterRingParams, Channels) == 0x0C);
static_assert(offsetof(BusRegisterRingParams, Ring) == 0x10);
static_assert(offsetof(BusRegisterRingParams, Extra) == ByPointerWidth(0x18, 0x14));

static_assert(offsetof(BusQueryBusyParams, Client) == 0x00);
static_assert(offsetof(BusQueryBusyParams, Direction) == 0x04);
static_assert(offsetof(BusQueryBusyParams, Busy) == 0x08);
