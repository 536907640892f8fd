// The status block: the last 64 bytes of the driver's shared area, mapped writable into the
// panel's and the ASIO driver's processes. The same bytes at every width.
#pragma once

#include <cstddef>

#include <ntdef.h>

struct DriverStatusBlock {
    LONG BufferFrames;    // frames per buffer period in force
    LONG AsioHalf;        // the ASIO half the driver filled last
    ULONG SampleRate;     // in force
    ULONG Reinitialized;  // always 0
    ULONG AsioIdleCount;  // the ASIO driver writes 0 after every period
    ULONG BufferCount;    // in force
    ULONG Reserved18[4];
    ULONG WdmFormatBits;  // bits per sample of the WDM driver's last format
    ULONG Reserved2C;
    ULONG64 KernelAddress;  // always 0: no kernel address ever reaches user mode
    // Peaks of the last period, 0..127; Peaks[2 x Direction + channel].
    union {
        struct {
            UCHAR PeakOutL;
            UCHAR PeakOutR;
            UCHAR PeakInL;
            UCHAR PeakInR;
        };
        UCHAR Peaks[4];
    };
    ULONG PanelMeterFlag;  // the panel's own word
};

static_assert(sizeof(DriverStatusBlock) == 64);
static_assert(offsetof(DriverStatusBlock, BufferFrames) == 0x00);
static_assert(offsetof(DriverStatusBlock, AsioHalf) == 0x04);
static_assert(offsetof(DriverStatusBlock, SampleRate) == 0x08);
static_assert(offsetof(DriverStatusBlock, Reinitialized) == 0x0C);
static_assert(offsetof(DriverStatusBlock, AsioIdleCount) == 0x10);
static_assert(offsetof(DriverStatusBlock, BufferCount) == 0x14);
static_assert(offsetof(DriverStatusBlock, Reserved18) == 0x18);
static_assert(offsetof(DriverStatusBlock, WdmFormatBits) == 0x28);
static_assert(offsetof(DriverStatusBlock, Reserved2C) == 0x2C);
static_assert(offsetof(DriverStatusBlock, KernelAddress) == 0x30);
static_assert(offsetof(DriverStatusBlock, PeakOutL) == 0x38);
static_assert(offsetof(DriverStatusBlock, PeakOutR) == 0x39);
static_assert(offsetof(DriverStatusBlock, PeakInL) == 0x3A);
static_assert(offsetof(DriverStatusBlock, PeakInR) == 0x3B);
static_assert(offsetof(DriverStatusBlock, Peaks) == 0x38);
static_assert(offsetof(DriverStatusBlock, PanelMeterFlag) == 0x3C);
