// The fixed-layout records hold the same bytes in the 64-bit and the 32-bit build: each is filled
// field by field with a pattern derived from the field's offset and compared with bytes written
// down from the published layout. Including every record header here also runs their
// compile-time layout checks at the width of the build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <common/audio_bus.h>
#include <common/audio_client.h>
#include <common/device_request.h>
#include <common/driver_params.h>
#include <common/ring_buffer.h>
#include <common/status_block.h>

namespace {

// Every byte of a field tells where the field lies.
constexpr ULONG U32(ULONG offset) { return 0x4B000000u | (offset << 8) | 0x5Au; }
constexpr LONG I32(ULONG offset) { return LONG(U32(offset)); }
constexpr ULONG64 U64(ULONG offset) {
    return 0x6400000000000000ull | (ULONG64(offset) << 40) | 0x5Aull;
}
constexpr UCHAR U8(ULONG offset) { return UCHAR(0x80u | (offset & 0x7Fu)); }

template <typename Record>
std::string Hex(const Record& record) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    std::string text;
    for (size_t i = 0; i < sizeof(Record); ++i) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

template <typename Record>
Record Cleared() {
    Record record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

TEST(FixedRecords, DeviceRequestHasTheSameBytesAtEveryWidth) {
    auto r = Cleared<DeviceRequest>();
    r.Group = U32(0x00);
    r.Reserved04 = U32(0x04);
    r.Code = U32(0x08);
    r.Major = U32(0x0C);
    r.Event = U64(0x10);
    r.UserAddress = U64(0x18);
    r.SampleRate = U32(0x20);
    r.Direction = U32(0x24);
    r.Channel = U32(0x28);
    r.Half = U32(0x2C);
    r.BufferUserAddress = U64(0x30);
    r.Stride = U32(0x38);
    r.Mask = U32(0x3C);
    r.On = U32(0x40);
    r.Bytes = U32(0x44);
    r.ResultAddress = U64(0x48);
    r.ActiveClient = U32(0x50);
    r.Reserved54 = U32(0x54);
    r.OutputMask = U32(0x58);
    r.InputMask = U32(0x5C);
    r.Reserved60 = U64(0x60);
    r.BlockKey = U64(0x68);
    r.OutputHalf = U32(0x70);
    r.Valid = U32(0x74);
    r.Reserved78 = U64(0x78);

    EXPECT_EQ(Hex(r),
              "5A00004B5A04004B5A08004B5A0C004B5A000000001000645A00000000180064"
              "5A20004B5A24004B5A28004B5A2C004B5A000000003000645A38004B5A3C004B"
              "5A40004B5A44004B5A000000004800645A50004B5A54004B5A58004B5A5C004B"
              "5A000000006000645A000000006800645A70004B5A74004B5A00000000780064");
}

TEST(FixedRecords, DeviceRequestWordsByOffsetOverlayTheNamedSlots) {
    // The reserved requests' unnamed words: a u64 at 0x50 spans ActiveClient and the word
    // after it, little-endian, and a u32 at 0x34 is the high half of the channel address slot.
    auto r = Cleared<DeviceRequest>();
    DeviceRequestSetUlong64<0x50>(r, 0x1111111122222222ull);
    DeviceRequestSetUlong<0x34>(r, 0x33333333u);
    EXPECT_EQ(r.ActiveClient, 0x22222222u);
    EXPECT_EQ(r.Reserved54, 0x11111111u);
    EXPECT_EQ(r.BufferUserAddress, 0x3333333300000000ull);
    EXPECT_EQ(DeviceRequestGetUlong<0x54>(r), 0x11111111u);
    EXPECT_EQ(DeviceRequestGetUlong64<0x30>(r), 0x3333333300000000ull);
}

TEST(FixedRecords, DriverStatusBlockHasTheSameBytesAtEveryWidth) {
    auto s = Cleared<DriverStatusBlock>();
    s.BufferFrames = I32(0x00);
    s.AsioHalf = I32(0x04);
    s.SampleRate = U32(0x08);
    s.Reinitialized = U32(0x0C);
    s.AsioIdleCount = U32(0x10);
    s.BufferCount = U32(0x14);
    for (ULONG i = 0; i < 4; ++i) s.Reserved18[i] = U32(0x18 + 4 * i);
    s.WdmFormatBits = U32(0x28);
    s.Reserved2C = U32(0x2C);
    s.KernelAddress = U64(0x30);
    s.PeakOutL = U8(0x38);
    s.PeakOutR = U8(0x39);
    s.PeakInL = U8(0x3A);
    s.PeakInR = U8(0x3B);
    s.PanelMeterFlag = U32(0x3C);

    EXPECT_EQ(Hex(s),
              "5A00004B5A04004B5A08004B5A0C004B5A10004B5A14004B5A18004B5A1C004B"
              "5A20004B5A24004B5A28004B5A2C004B5A00000000300064B8B9BABB5A3C004B");
    // Peaks[2 x Direction + channel] names the same four bytes.
    EXPECT_EQ(s.Peaks[2 * Direction::Input + 1], U8(0x3B));
}

TEST(FixedRecords, DriverParamsHasTheSameBytesAtEveryWidth) {
    auto p = Cleared<DriverParams>();
    p.SampleRate = U32(0x00);
    p.BufferFrames = U32(0x04);
    p.BufferCount = U32(0x08);
    p.DrvSet = U32(0x0C);
    p.PlaybackLevelL = I32(0x10);
    p.PlaybackLevelR = I32(0x14);
    p.RecordMute = U32(0x18);
    p.RecordLevelL = I32(0x1C);
    p.RecordLevelR = I32(0x20);
    p.Reserved24 = U32(0x24);
    for (ULONG i = 0; i < 8; ++i) {
        const ULONG at = 0x28 + 28 * i;
        RoutingEntry& e = p.Routing[i];
        e.Enable = I32(at + 0x00);
        e.InboundCount = I32(at + 0x04);
        e.DestClient = I32(at + 0x08);
        e.DestSide = I32(at + 0x0C);
        e.DestChannel = I32(at + 0x10);
        e.Mute = I32(at + 0x14);
        e.Link = I32(at + 0x18);
    }
    p.FormatChangeMarker = U32(0x108);
    p.MonitorForce = U32(0x10C);
    p.VersionLetter = U8(0x110);
    p.VersionMajor = U8(0x111);
    p.VersionMinor = U8(0x112);
    p.Reserved113 = U8(0x113);

    EXPECT_EQ(Hex(p),
              "5A00004B5A04004B5A08004B5A0C004B5A10004B5A14004B5A18004B5A1C004B"
              "5A20004B5A24004B5A28004B5A2C004B5A30004B5A34004B5A38004B5A3C004B"
              "5A40004B5A44004B5A48004B5A4C004B5A50004B5A54004B5A58004B5A5C004B"
              "5A60004B5A64004B5A68004B5A6C004B5A70004B5A74004B5A78004B5A7C004B"
              "5A80004B5A84004B5A88004B5A8C004B5A90004B5A94004B5A98004B5A9C004B"
              "5AA0004B5AA4004B5AA8004B5AAC004B5AB0004B5AB4004B5AB8004B5ABC004B"
              "5AC0004B5AC4004B5AC8004B5ACC004B5AD0004B5AD4004B5AD8004B5ADC004B"
              "5AE0004B5AE4004B5AE8004B5AEC004B5AF0004B5AF4004B5AF8004B5AFC004B"
              "5A00014B5A04014B5A08014B5A0C014B90919293");
}

}  // namespace
