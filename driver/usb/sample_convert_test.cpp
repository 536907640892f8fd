#include "sample_convert.h"

#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

using engine_test::EngineTest;

TEST(SampleConvert, SaturatingAddClampsTheExactSum) {
    struct Case {
        LONG destination, source, sum;
    } const cases[] = {
        {SampleMax, 1, SampleMax},          {SampleMax, SampleMax, SampleMax},
        {SampleMin, -1, SampleMin},         {SampleMin, SampleMin, SampleMin},
        {SampleMax, SampleMin, -1},         {0x40000000, 0x3FFFFFFF, SampleMax},
        {5, -7, -2},                        {-0x40000000, -0x40000000, SampleMin},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SaturatingAdd(c.destination, c.source), c.sum)
            << c.destination << " + " << c.source;
}

TEST(SampleConvert, DeviceBytesAreTheTopBytesOfTheSampleLowToHigh) {
    struct Case {
        LONG sample;
        ULONG width;
        std::vector<UCHAR> bytes;
    } const cases[] = {
        {0x11223344, 1, {0x11}},
        {0x11223344, 2, {0x22, 0x11}},
        {0x11223344, 3, {0x33, 0x22, 0x11}},
        {0x11223344, 4, {0x44, 0x33, 0x22, 0x11}},
        {SampleMin, 3, {0x00, 0x00, 0x80}},
        {-2, 2, {0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        UCHAR out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ConvertSamplesToDevice(&c.sample, 1, c.width, out);
        EXPECT_EQ(std::vector<UCHAR>(out, out + c.width), c.bytes)
            << std::hex << c.sample << " w" << c.width;
        if (c.width < 4) {
            EXPECT_EQ(out[c.width], 0xEE) << "a byte past the sample";
        }
    }
}

TEST(SampleConvert, InputBytesFillTheTopOfTheSample) {
    const UCHAR in24[] = {0x11, 0x22, 0x33};
    const UCHAR in16[] = {0x44, 0x55};
    const UCHAR in8[] = {0x80};
    const UCHAR in32[] = {0x01, 0x02, 0x03, 0x84};
    EXPECT_EQ(ULONG(SampleFromDeviceBytes(in24, 3)), 0x33221100u);
    EXPECT_EQ(ULONG(SampleFromDeviceBytes(in16, 2)), 0x55440000u);
    EXPECT_EQ(ULONG(SampleFromDeviceBytes(in8, 1)), 0x80000000u);
    EXPECT_EQ(ULONG(SampleFromDeviceBytes(in32, 4)), 0x84030201u);
}

TEST(SampleConvert, PeakByteFoldsNegativeSamplesByComplement) {
    struct Case {
        LONG sample;
        UCHAR peak;
    } const cases[] = {
        {SampleMin, 127}, {SampleMax, 127}, {0x00FFFFFF, 0}, {0x01000000, 1},
        {0x40000000, 64}, {-1, 0},          {-0x01000001, 1}, {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeakByte(&c.sample, 1, 1), c.peak) << std::hex << c.sample;
}

TEST(SampleConvert, PeakByteReadsOnlyTheChannelsSamples) {
    const LONG interleaved[] = {0x10000000, SampleMin, 0x20000000, SampleMin, 0x01000000};
    EXPECT_EQ(PeakByte(interleaved, 2, 3), 0x20);
    EXPECT_EQ(PeakByte(interleaved, 2, 1), 0x10);
    EXPECT_EQ(PeakByte(nullptr, 2, 3), 0);
}

using SampleConvertEngine = EngineTest;

TEST_F(SampleConvertEngine, UpdatePeakStoresTheByteOfItsDirectionAndChannel) {
    const LONG loud = 0x40000000;
    for (ULONG d = 0; d < 2; ++d)
        for (ULONG c = 0; c < 2; ++c) {
            std::memset(engine_->StatusBlock->Peaks, 0x55, 4);
            UpdatePeak(engine_, &loud, 1, 1, d, c);
            for (ULONG i = 0; i < 4; ++i)
                EXPECT_EQ(engine_->StatusBlock->Peaks[i], i == 2 * d + c ? 64 : 0x55)
                    << d << c << i;
            UpdatePeak(engine_, nullptr, 1, 1, d, c);
            EXPECT_EQ(engine_->StatusBlock->Peaks[2 * d + c], 0) << "a channel without a buffer";
        }
}

TEST_F(SampleConvertEngine, OutputPeriodGoesIntoTheTransferBufferAtEveryWidth) {
    PLONG mix = EngineMixBuffer(engine_);
    constexpr ULONG kFrames = 3;
    for (ULONG i = 0; i < 2 * kFrames; ++i) mix[i] = LONG(0x01020304u * (i + 1));
    UsbRequestContext& request = test_.outRequests[1];
    for (ULONG width = DeviceMinBytesPerSample; width <= DeviceMaxBytesPerSample; ++width) {
        engine_->OutBytesPerSample = width;
        std::memset(request.TransferBuffer, 0xEE, RequestBufferBytes);
        ConvertOutputToDevice(engine_, &request, kFrames);
        for (ULONG i = 0; i < 2 * kFrames; ++i) {
            const ULONG word = ULONG(mix[i]);
            for (ULONG b = 0; b < width; ++b)
                EXPECT_EQ(request.TransferBuffer[i * width + b],
                          UCHAR(word >> (8 * (4 - width + b))))
                    << "width " << width << " sample " << i << " byte " << b;
        }
        EXPECT_EQ(request.TransferBuffer[2 * kFrames * width], 0xEE) << "width " << width;
    }
}

}  // namespace
