// The one control request of the USB driver: its code, its device interface class, its group and
// code numbers, and the 128-byte DeviceRequest that is both its input and its output buffer.
// Pointers and handles travel in 64-bit slots, so a 32-bit client and the 64-bit driver see the
// same bytes; a 32-bit client writes its value into the low half.
#pragma once

#include <cstddef>
#include <cstring>

#include <ntdef.h>

// The device interface class of every device of the driver; also the bus interface type that the
// child device answers (see audio_bus.h).
inline constexpr GUID DeviceInterfaceGuid = {
    0xBDE6F841, 0xAF07, 0x4B6C, {0xB6, 0x13, 0xC5, 0x2D, 0xEB, 0x8D, 0x92, 0xA9}};

// A buffered control code of device type 0x2A, function 0xEEE, any access.
constexpr ULONG DeviceRequestDeviceType = 0x2A;
constexpr ULONG DeviceRequestFunction = 0xEEE;
constexpr ULONG DeviceRequestMethodBuffered = 0;
constexpr ULONG DeviceRequestAnyAccess = 0;
constexpr ULONG IOCTL_DEVICE_REQUEST = (DeviceRequestDeviceType << 16) |
                                       (DeviceRequestAnyAccess << 14) |
                                       (DeviceRequestFunction << 2) | DeviceRequestMethodBuffered;
static_assert(IOCTL_DEVICE_REQUEST == 0x002A3BB8);

namespace DeviceRequestGroup {
constexpr ULONG General = 1;
constexpr ULONG Asio = 2;
constexpr ULONG Panel = 3;
}  // namespace DeviceRequestGroup

// Codes within their group; a group's codes carry its name first.
namespace DeviceRequestCode {
constexpr ULONG GeneralIdentify = 1;
constexpr ULONG GeneralReserved4 = 4;
constexpr ULONG GeneralReserved5 = 5;
constexpr ULONG GeneralGetChannelCounts = 6;
constexpr ULONG GeneralGetDriverVersion = 7;
constexpr ULONG GeneralUnloadService = 9;
constexpr ULONG GeneralReserved10 = 10;
constexpr ULONG GeneralReserved11 = 11;
constexpr ULONG GeneralReserved12 = 12;
constexpr ULONG GeneralReserved13 = 13;
constexpr ULONG GeneralReserved14 = 14;

constexpr ULONG AsioSetPeriodEvent = 1;
constexpr ULONG AsioSetSampleRate = 2;
constexpr ULONG AsioSetChannelBuffer = 3;
constexpr ULONG AsioSetChannelMask = 4;
constexpr ULONG AsioMapSharedBlock = 5;
constexpr ULONG AsioSetStreaming = 7;
constexpr ULONG AsioSetEngineState = 8;
constexpr ULONG AsioQueryBusy = 9;
constexpr ULONG AsioOutputReady = 10;
constexpr ULONG AsioReadCounter = 11;
constexpr ULONG AsioMapStatusBlock = 14;

constexpr ULONG PanelReadParams = 1;
constexpr ULONG PanelWriteParams = 2;
constexpr ULONG PanelMapStatusBlock = 3;
constexpr ULONG PanelSetBufferFrames = 4;
constexpr ULONG PanelGetBufferFrames = 5;
constexpr ULONG PanelReserved6 = 6;
constexpr ULONG PanelSetInputLostEvent = 7;
constexpr ULONG PanelResyncClock = 8;
constexpr ULONG PanelWriteAndSaveParams = 9;
constexpr ULONG PanelGetActiveClient = 10;
constexpr ULONG PanelSetDriverStopEvent = 16;
constexpr ULONG PanelReserved17 = 17;
constexpr ULONG PanelReserved18 = 18;
constexpr ULONG PanelReserved19 = 19;
constexpr ULONG PanelReserved20 = 20;
constexpr ULONG PanelStopEngine = 21;
}  // namespace DeviceRequestCode

// Several requests use one slot for different fields. Where two requests give one name to
// fields at different offsets, the later one is qualified: BufferUserAddress (0x30, the
// channel buffer of 2/3), NotifyEvent (0x48, the events of 3/7 and 3/16) and OutputHalf
// (0x70, the finished half of 2/10).
struct DeviceRequest {
    ULONG Group;  // DeviceRequestGroup
    ULONG Reserved04;
    ULONG Code;  // DeviceRequestCode within the group
    union {
        ULONG Major;  // reply of 1/1 and 1/7
        ULONG Map;    // 2/14, 3/3: 1 maps, any other value unmaps
    };
    union {
        ULONG64 Event;          // 2/1: the period event's handle
        ULONG64 ParamsAddress;  // 3/1, 3/2, 3/9: user address of a DriverParams
        ULONG Minor;            // reply of 1/1 and 1/7
    };
    ULONG64 UserAddress;  // 2/14, 3/3: where the status view lies, in and out
    union {
        ULONG64 MappingHandle;  // 2/14, 3/3: names the status view, in and out
        struct {
            ULONG SampleRate;  // 2/2
            ULONG Direction;   // 2/3: 0 output, 1 input
        };
    };
    union {
        ULONG Channel;       // 2/3: 0 or 1
        ULONG BufferFrames;  // 3/4, 3/5
    };
    union {
        ULONG Half;           // 2/3: 0 or 1
        ULONG InputChannels;  // reply of 1/6
        ULONG Force;          // 3/4
    };
    union {
        ULONG64 BufferUserAddress;  // 2/3: a channel buffer in the caller's block, 0 unregisters
        ULONG OutputChannels;       // reply of 1/6
    };
    ULONG Stride;  // 2/3, in 32-bit samples
    ULONG Mask;    // 2/4: bits 0-1 output channels, bits 2-3 input channels
    union {
        ULONG On;    // 2/4, 2/7, 2/8: 1 start or prepare, 0 stop
        ULONG Busy;  // reply of 2/9
    };
    ULONG Bytes;  // 2/5: size of a shared block, 0 frees
    union {
        ULONG64 ResultAddress;  // 2/5: the caller's 64-bit variable for the block's address
        ULONG64 NotifyEvent;    // 3/7, 3/16: an event handle
    };
    ULONG ActiveClient;  // reply of 3/10
    ULONG Reserved54;
    ULONG OutputMask;  // 2/7
    ULONG InputMask;   // 2/7
    ULONG64 Reserved60;
    ULONG64 BlockKey;  // 2/3, 2/5: the caller's key of its shared blocks
    ULONG OutputHalf;  // 2/10
    ULONG Valid;       // 2/10: the half holds data
    ULONG64 Reserved78;
};

constexpr ULONG DeviceRequestBytes = 128;

static_assert(sizeof(DeviceRequest) == DeviceRequestBytes);
static_assert(offsetof(DeviceRequest, Group) == 0x00);
static_assert(offsetof(DeviceRequest, Reserved04) == 0x04);
static_assert(offsetof(DeviceRequest, Code) == 0x08);
static_assert(offsetof(DeviceRequest, Major) == 0x0C);
static_assert(offsetof(DeviceRequest, Map) == 0x0C);
static_assert(offsetof(DeviceRequest, Minor) == 0x10);
static_assert(offsetof(DeviceRequest, Event) == 0x10);
static_assert(offsetof(DeviceRequest, ParamsAddress) == 0x10);
static_assert(offsetof(DeviceRequest, UserAddress) == 0x18);
static_assert(offsetof(DeviceRequest, MappingHandle) == 0x20);
static_assert(offsetof(DeviceRequest, SampleRate) == 0x20);
static_assert(offsetof(DeviceRequest, Direction) == 0x24);
static_assert(offsetof(DeviceRequest, Channel) == 0x28);
static_assert(offsetof(DeviceRequest, BufferFrames) == 0x28);
static_assert(offsetof(DeviceRequest, Half) == 0x2C);
static_assert(offsetof(DeviceRequest, InputChannels) == 0x2C);
static_assert(offsetof(DeviceRequest, Force) == 0x2C);
static_assert(offsetof(DeviceRequest, BufferUserAddress) == 0x30);
static_assert(offsetof(DeviceRequest, OutputChannels) == 0x30);
static_assert(offsetof(DeviceRequest, Stride) == 0x38);
static_assert(offsetof(DeviceRequest, Mask) == 0x3C);
static_assert(offsetof(DeviceRequest, On) == 0x40);
static_assert(offsetof(DeviceRequest, Busy) == 0x40);
static_assert(offsetof(DeviceRequest, Bytes) == 0x44);
static_assert(offsetof(DeviceRequest, ResultAddress) == 0x48);
static_assert(offsetof(DeviceRequest, NotifyEvent) == 0x48);
static_assert(offsetof(DeviceRequest, ActiveClient) == 0x50);
static_assert(offsetof(DeviceRequest, Reserved54) == 0x54);
static_assert(offsetof(DeviceRequest, OutputMask) == 0x58);
static_assert(offsetof(DeviceRequest, InputMask) == 0x5C);
static_assert(offsetof(DeviceRequest, Reserved60) == 0x60);
static_assert(offsetof(DeviceRequest, BlockKey) == 0x68);
static_assert(offsetof(DeviceRequest, OutputHalf) == 0x70);
static_assert(offsetof(DeviceRequest, Valid) == 0x74);
static_assert(offsetof(DeviceRequest, Reserved78) == 0x78);

// The reserved requests carry unnamed words at offsets that named fields of other requests
// share (a u32 at 0x34, a u64 at 0x50, ...): read and write them by offset, checked at compile
// time to lie inside the record and on their natural boundary.
template <ULONG Offset>
ULONG DeviceRequestGetUlong(const DeviceRequest& request) {
    static_assert(Offset % sizeof(ULONG) == 0 && Offset + sizeof(ULONG) <= sizeof(DeviceRequest));
    ULONG value;
    std::memcpy(&value, reinterpret_cast<const UCHAR*>(&request) + Offset, sizeof(value));
    return value;
}

template <ULONG Offset>
void DeviceRequestSetUlong(DeviceRequest& request, ULONG value) {
    static_assert(Offset % sizeof(ULONG) == 0 && Offset + sizeof(ULONG) <= sizeof(DeviceRequest));
    std::memcpy(reinterpret_cast<UCHAR*>(&request) + Offset, &value, sizeof(value));
}

template <ULONG Offset>
ULONG64 DeviceRequestGetUlong64(const DeviceRequest& request) {
    static_assert(Offset % sizeof(ULONG64) == 0 &&
                  Offset + sizeof(ULONG64) <= sizeof(DeviceRequest));
    ULONG64 value;
    std::memcpy(&value, reinterpret_cast<const UCHAR*>(&request) + Offset, sizeof(value));
    return value;
}

template <ULONG Offset>
void DeviceRequestSetUlong64(DeviceRequest& request, ULONG64 value) {
    static_assert(Offset % sizeof(ULONG64) == 0 &&
                  Offset + sizeof(ULONG64) <= sizeof(DeviceRequest));
    std::memcpy(reinterpret_cast<UCHAR*>(&request) + Offset, &value, sizeof(value));
}
