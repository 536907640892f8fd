#include "audio_path.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using sim::frontend::WavFormat;
using sim::frontend::WriteLayout;

template <typename T>
T At(const std::vector<UCHAR>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(PinFormat, IsTheWaveFormatAndItsExtensibleFormFor32Bits) {
    struct Case {
        WavFormat format;
        size_t bytes;
        WORD tag;
    } cases[] = {{WriteLayout(2, 48000, 16), sizeof(KSDATAFORMAT_WAVEFORMATEX), WAVE_FORMAT_PCM},
                 {WriteLayout(2, 44100, 24), sizeof(KSDATAFORMAT_WAVEFORMATEX), WAVE_FORMAT_PCM},
                 {WriteLayout(2, 96000, 32), sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE), WAVE_FORMAT_EXTENSIBLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.bitsPerSample);
        std::vector<UCHAR> bytes = sim::frontend::PinFormatBytes(c.format);
        ASSERT_EQ(bytes.size(), c.bytes);
        KSDATAFORMAT header = At<KSDATAFORMAT>(bytes, 0);
        EXPECT_EQ(header.FormatSize, c.bytes);
        EXPECT_EQ(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(header.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        EXPECT_EQ(header.SampleSize, c.format.BlockAlign());
        WAVEFORMATEX wave = At<WAVEFORMATEX>(bytes, sizeof(KSDATAFORMAT));
        EXPECT_EQ(wave.wFormatTag, c.tag);
        EXPECT_EQ(wave.nChannels, 2u);
        EXPECT_EQ(wave.nSamplesPerSec, c.format.sampleRate);
        EXPECT_EQ(wave.nAvgBytesPerSec, c.format.sampleRate * c.format.BlockAlign());
        EXPECT_EQ(wave.nBlockAlign, c.format.BlockAlign());
        EXPECT_EQ(wave.wBitsPerSample, c.format.bitsPerSample);
        if (c.tag == WAVE_FORMAT_EXTENSIBLE) {
            WAVEFORMATEXTENSIBLE ext = At<WAVEFORMATEXTENSIBLE>(bytes, sizeof(KSDATAFORMAT));
            EXPECT_EQ(ext.Format.cbSize, 22u);
            EXPECT_EQ(ext.Samples.wValidBitsPerSample, 32u);
            EXPECT_EQ(ext.dwChannelMask, DWORD(KSAUDIO_SPEAKER_STEREO));
            EXPECT_EQ(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        } else {
            EXPECT_EQ(wave.cbSize, 0u);
        }
    }
}

sim::ks::PinView PinWithRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    sim::ks::PinView pin{};
    std::vector<BYTE> bytes(sizeof range);
    std::memcpy(bytes.data(), &range, sizeof range);
    pin.dataRanges.push_back(bytes);
    return pin;
}

TEST(PinFormat, ARefusalIsExplainedFromThePinsRanges) {
    const sim::ks::PinView pin = PinWithRange(2, 16, 32, 44100, 96000);
    struct Case {
        WavFormat format;
        const char* reason;
    } cases[] = {
        {WriteLayout(2, 48000, 24), ""},
        {WriteLayout(1, 48000, 16), ""},  // inside the range: the driver's own checks decide
        {WriteLayout(6, 48000, 16), "it takes at most 2 channels, the file has 6"},
        {WriteLayout(2, 48000, 8), "it takes 16-bit to 32-bit samples, the file has 8-bit ones"},
        {WriteLayout(2, 22050, 16), "it runs at 44100 to 96000 Hz, the file at 22050 Hz"},
        {WriteLayout(4, 192000, 8),
         "it takes at most 2 channels, the file has 4; it takes 16-bit to 32-bit samples, the file has 8-bit ones; "
         "it runs at 44100 to 96000 Hz, the file at 192000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(sim::frontend::ExplainRefusal(c.format, pin), c.reason);
    }
    sim::ks::PinView bridge{};
    bridge.dataRanges.push_back(std::vector<BYTE>(sizeof(KSDATARANGE), 0));
    EXPECT_EQ(sim::frontend::ExplainRefusal(WriteLayout(2, 48000, 16), bridge), "the pin offers no audio format");
}

}  // namespace
