// The driver's settings block: kept live by the engine, sent and read by the panel and the ASIO
// driver, stored byte for byte as "MixerKZ512". The same 276 bytes at every width.
#pragma once

#include <cstddef>

#include <ntdef.h>

// Entry i describes channel i mod 2 of client i / 2, as a routing source and as a destination.
struct RoutingEntry {
    LONG Enable;        // the source channel is routed
    LONG InboundCount;  // on a destination: routes that end there
    LONG DestClient;    // AudioClient 0..3
    LONG DestSide;      // the patch bay's jack side; the driver only keeps it
    LONG DestChannel;   // 0..1
    LONG Mute;          // on a client's even entry: silences its routed channels
    LONG Link;          // on a destination: the device input channel feeding it, -1 none
};

struct DriverParams {
    ULONG SampleRate;    // Hz
    ULONG BufferFrames;  // frames per buffer period
    ULONG BufferCount;   // 2..5, also output packets per request
    ULONG DrvSet;
    LONG PlaybackLevelL;
    LONG PlaybackLevelR;
    ULONG RecordMute;
    LONG RecordLevelL;
    LONG RecordLevelR;
    ULONG Reserved24;
    RoutingEntry Routing[8];  // index AudioClient x 2 + channel
    ULONG FormatChangeMarker;
    ULONG MonitorForce;
    UCHAR VersionLetter;
    UCHAR VersionMajor;
    UCHAR VersionMinor;
    UCHAR Reserved113;
};

static_assert(sizeof(RoutingEntry) == 28);
static_assert(offsetof(RoutingEntry, Enable) == 0x00);
static_assert(offsetof(RoutingEntry, InboundCount) == 0x04);
static_assert(offsetof(RoutingEntry, DestClient) == 0x08);
static_assert(offsetof(RoutingEntry, DestSide) == 0x0C);
static_assert(offsetof(RoutingEntry, DestChannel) == 0x10);
static_assert(offsetof(RoutingEntry, Mute) == 0x14);
static_assert(offsetof(RoutingEntry, Link) == 0x18);

static_assert(sizeof(DriverParams) == 276);
static_assert(offsetof(DriverParams, SampleRate) == 0x000);
static_assert(offsetof(DriverParams, BufferFrames) == 0x004);
static_assert(offsetof(DriverParams, BufferCount) == 0x008);
static_assert(offsetof(DriverParams, DrvSet) == 0x00C);
static_assert(offsetof(DriverParams, PlaybackLevelL) == 0x010);
static_assert(offsetof(DriverParams, PlaybackLevelR) == 0x014);
static_assert(offsetof(DriverParams, RecordMute) == 0x018);
static_assert(offsetof(DriverParams, RecordLevelL) == 0x01C);
static_assert(offsetof(DriverParams, RecordLevelR) == 0x020);
static_assert(offsetof(DriverParams, Reserved24) == 0x024);
static_assert(offsetof(DriverParams, Routing) == 0x028);
static_assert(sizeof(DriverParams::Routing) == 224);
static_assert(offsetof(DriverParams, FormatChangeMarker) == 0x108);
static_assert(offsetof(DriverParams, MonitorForce) == 0x10C);
static_assert(offsetof(DriverParams, VersionLetter) == 0x110);
static_assert(offsetof(DriverParams, VersionMajor) == 0x111);
static_assert(offsetof(DriverParams, VersionMinor) == 0x112);
static_assert(offsetof(DriverParams, Reserved113) == 0x113);
