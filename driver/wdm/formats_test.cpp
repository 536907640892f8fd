#include "formats.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr USHORT kPcm = WAVE_FORMAT_PCM;
constexpr USHORT kExtensible = WAVE_FORMAT_EXTENSIBLE;
constexpr USHORT kAc3 = WAVE_FORMAT_DOLBY_AC3_SPDIF;
constexpr USHORT kWma = WAVE_FORMAT_WMA_SPDIF;

// A client's format: the data-format header, then (at 64, or at 72 for the buffer-description
// layout) a WAVEFORMATEX with the extensible tail. FormatSize says how much of it the client
// sent; the bytes behind it are filled in, so that reading them shows as accepting garbage.
struct ClientFormat {
    alignas(8) BYTE bytes[160];

    PKSDATAFORMAT Header() { return reinterpret_cast<PKSDATAFORMAT>(bytes); }
    PWAVEFORMATEXTENSIBLE Wave(ULONG offset) { return reinterpret_cast<PWAVEFORMATEXTENSIBLE>(bytes + offset); }
};

// A GUID of the wave-format family with that tag.
GUID SubFormatOf(USHORT tag) {
    GUID guid = KSDATAFORMAT_SUBTYPE_PCM;
    guid.Data1 = tag;
    return guid;
}

struct FormatCase {
    const char* what;
    USHORT subFormatTag;  // the header's SubFormat
    USHORT formatTag;     // wFormatTag
    USHORT channels;
    ULONG rate;
    USHORT bits;
    NTSTATUS status;
    // Variations; zero keeps the well-formed value.
    ULONG offset = 0;       // 72: the buffer-description layout
    ULONG formatSize = 0;   // what FormatSize claims
    USHORT blockAlign = 0;  // nBlockAlign
    USHORT cbSize = 0xFFFF; // 0xFFFF: the tail's 22
    const GUID* tailSubFormat = nullptr;
    const GUID* specifier = nullptr;
    const GUID* major = nullptr;
};

ClientFormat Build(const FormatCase& c) {
    ClientFormat f{};
    std::memset(f.bytes, 0, sizeof(f.bytes));
    ULONG offset = c.offset ? c.offset : WaveFormatOffset;
    bool dsound = offset == DSoundWaveFormatOffset;
    PKSDATAFORMAT header = f.Header();
    header->FormatSize = c.formatSize ? c.formatSize : offset + ExtensibleBytes;
    header->MajorFormat = c.major ? *c.major : KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = SubFormatOf(c.subFormatTag);
    header->Specifier = c.specifier ? *c.specifier : dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    if (dsound) std::memset(f.bytes + WaveFormatOffset, 0xEE, DSoundWaveFormatOffset - WaveFormatOffset);  // flags, control
    PWAVEFORMATEXTENSIBLE wave = f.Wave(offset);
    wave->Format.wFormatTag = c.formatTag;
    wave->Format.nChannels = c.channels;
    wave->Format.nSamplesPerSec = c.rate;
    wave->Format.wBitsPerSample = c.bits;
    wave->Format.nBlockAlign = c.blockAlign ? c.blockAlign : USHORT(c.channels * c.bits / 8);
    wave->Format.nAvgBytesPerSec = c.rate * wave->Format.nBlockAlign;
    wave->Format.cbSize = c.cbSize == 0xFFFF ? ExtensibleTailBytes : c.cbSize;
    wave->Samples.wValidBitsPerSample = c.bits;
    wave->dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave->SubFormat = c.tailSubFormat ? *c.tailSubFormat : KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

TEST(ValidateFormat, AcceptsWhatTheStreamsCanCarryAndNothingElse) {
    const GUID analog = KSDATAFORMAT_SUBTYPE_ANALOG, none = KSDATAFORMAT_SPECIFIER_NONE, music = KSDATAFORMAT_TYPE_MUSIC;
    const NTSTATUS ok = STATUS_SUCCESS, bad = STATUS_INVALID_PARAMETER;
    const FormatCase cases[] = {
        {"PCM 44100 16", kPcm, kPcm, 2, 44100, 16, ok},
        {"PCM 48000 16", kPcm, kPcm, 2, 48000, 16, ok},
        {"PCM 96000 16", kPcm, kPcm, 2, 96000, 16, ok},
        {"PCM 44100 24", kPcm, kPcm, 2, 44100, 24, ok},
        {"PCM 48000 24", kPcm, kPcm, 2, 48000, 24, ok},
        {"PCM 96000 24", kPcm, kPcm, 2, 96000, 24, ok},
        {"PCM 1 channel", kPcm, kPcm, 1, 48000, 16, bad},
        {"PCM 4 channels", kPcm, kPcm, 4, 48000, 16, bad},
        {"PCM 0 channels", kPcm, kPcm, 0, 48000, 16, bad},
        {"PCM 32000 Hz", kPcm, kPcm, 2, 32000, 16, bad},
        {"PCM 8 bits", kPcm, kPcm, 2, 48000, 8, bad},
        {"PCM 32 bits: plain PCM never carries them", kPcm, kPcm, 2, 48000, 32, bad},
        {"PCM 20 bits: not whole bytes", kPcm, kPcm, 2, 48000, 20, bad},
        {"PCM 20 bits in 2-byte samples", kPcm, kPcm, 2, 48000, 20, bad, 0, 0, 4},
        {"PCM 20 bits in 3-byte samples", kPcm, kPcm, 2, 48000, 20, bad, 0, 0, 6},
        {"PCM 31 bits", kPcm, kPcm, 2, 48000, 31, bad},
        {"PCM block align of 32-bit samples", kPcm, kPcm, 2, 48000, 24, bad, 0, 0, 8},
        {"PCM block align of one channel", kPcm, kPcm, 2, 48000, 16, bad, 0, 0, 2},
        {"PCM sub format with another wave tag", kPcm, 3, 2, 48000, 16, bad},

        {"extensible 32 bits", kPcm, kExtensible, 2, 48000, 32, ok},
        {"extensible 24 bits", kPcm, kExtensible, 2, 96000, 24, ok},
        {"extensible 16 bits", kPcm, kExtensible, 2, 44100, 16, ok},
        {"extensible sub-format tag", kExtensible, kExtensible, 2, 48000, 32, ok},
        {"extensible 20 bits", kPcm, kExtensible, 2, 48000, 20, bad},
        {"extensible 20 bits in 2-byte samples", kPcm, kExtensible, 2, 48000, 20, bad, 0, 0, 4},
        {"extensible 28 bits in 3-byte samples", kPcm, kExtensible, 2, 48000, 28, bad, 0, 0, 6},
        {"extensible 8 bits", kPcm, kExtensible, 2, 48000, 8, bad},
        {"extensible 1 channel", kPcm, kExtensible, 1, 48000, 32, bad},
        {"extensible 32000 Hz", kPcm, kExtensible, 2, 32000, 32, bad},
        {"extensible non-PCM tail", kPcm, kExtensible, 2, 48000, 32, bad, 0, 0, 0, 0xFFFF, &analog},
        {"extensible block align", kPcm, kExtensible, 2, 48000, 32, bad, 0, 0, 6},

        {"AC3 48000 16", kAc3, kAc3, 2, 48000, 16, ok},
        {"WMA 44100 16", kWma, kWma, 2, 44100, 16, ok},
        {"AC3 96000 24", kAc3, kAc3, 2, 96000, 24, ok},
        {"AC3 0 channels", kAc3, kAc3, 0, 48000, 16, bad},
        {"AC3 1 channel", kAc3, kAc3, 1, 48000, 16, bad},
        {"AC3 20 bits", kAc3, kAc3, 2, 48000, 20, bad},
        {"AC3 20 bits in 2-byte samples", kAc3, kAc3, 2, 48000, 20, bad, 0, 0, 4},
        {"AC3 32 bits", kAc3, kAc3, 2, 48000, 32, bad},
        {"AC3 32000 Hz", kAc3, kAc3, 2, 32000, 16, bad},
        {"AC3 block align", kAc3, kAc3, 2, 48000, 16, bad, 0, 0, 1},

        {"IEEE float sub format", 3, 3, 2, 48000, 32, bad},
        {"another major format", kPcm, kPcm, 2, 48000, 16, bad, 0, 0, 0, 0xFFFF, nullptr, nullptr, &music},
        {"no specifier", kPcm, kPcm, 2, 48000, 16, bad, 0, 0, 0, 0xFFFF, nullptr, &none},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        ClientFormat f = Build(c);
        EXPECT_EQ(ValidateFormat(f.Header()), c.status);
    }
    ClientFormat analogSubFormat = Build(cases[0]);
    analogSubFormat.Header()->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(ValidateFormat(analogSubFormat.Header()), STATUS_INVALID_PARAMETER);
}

// FormatSize is the client's word for how many bytes it sent: nothing behind it is read.
TEST(ValidateFormat, ReadsNothingBeyondFormatSize) {
    const NTSTATUS ok = STATUS_SUCCESS, bad = STATUS_INVALID_PARAMETER;
    const FormatCase cases[] = {
        {"PCM fields only", kPcm, kPcm, 2, 48000, 16, ok, 64, 80},
        {"PCM without wBitsPerSample", kPcm, kPcm, 2, 48000, 16, bad, 64, 79},
        {"header only", kPcm, kPcm, 2, 48000, 16, bad, 64, 64},
        {"shorter than the header", kPcm, kPcm, 2, 48000, 16, bad, 64, 40},
        {"extensible whole", kPcm, kExtensible, 2, 48000, 32, ok, 64, 104},
        {"extensible without its last byte", kPcm, kExtensible, 2, 48000, 32, bad, 64, 103},
        {"extensible with only the PCM fields", kPcm, kExtensible, 2, 48000, 32, bad, 64, 82},
        {"extensible tag with a short cbSize", kPcm, kExtensible, 2, 48000, 32, bad, 64, 104, 0, 21},
        {"extensible tag without cbSize", kPcm, kExtensible, 2, 48000, 32, bad, 64, 104, 0, 0},
        {"compressed PCM fields only", kAc3, kAc3, 2, 48000, 16, ok, 64, 80},
        {"compressed truncated", kAc3, kAc3, 2, 48000, 16, bad, 64, 79},
        // The buffer-description layout: the WAVEFORMATEX starts behind two more words.
        {"buffer description PCM", kPcm, kPcm, 2, 48000, 16, ok, 72, 88},
        {"buffer description PCM truncated", kPcm, kPcm, 2, 48000, 16, bad, 72, 87},
        {"buffer description PCM at the plain layout's size", kPcm, kPcm, 2, 48000, 16, bad, 72, 80},
        {"buffer description extensible", kPcm, kExtensible, 2, 96000, 24, ok, 72, 112},
        {"buffer description extensible truncated", kPcm, kExtensible, 2, 96000, 24, bad, 72, 111},
        {"buffer description extensible at the plain layout's size", kPcm, kExtensible, 2, 96000, 24, bad, 72, 104},
        {"buffer description 4 channels", kPcm, kPcm, 4, 48000, 16, bad, 72, 88},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        ClientFormat f = Build(c);
        EXPECT_EQ(ValidateFormat(f.Header()), c.status);
    }
}

TEST(ValidateFormat, FindsTheWaveFormatOfEachLayout) {
    FormatCase plain{"plain", kPcm, kPcm, 2, 48000, 16, STATUS_SUCCESS};
    ClientFormat f = Build(plain);
    ULONG offset = 0;
    EXPECT_EQ(GetWaveFormatEx(f.Header(), &offset), &f.Wave(WaveFormatOffset)->Format);
    EXPECT_EQ(offset, 64u);
    EXPECT_EQ(GetWaveFormatExtensible(f.Header()), f.Wave(WaveFormatOffset));

    FormatCase dsound = plain;
    dsound.offset = DSoundWaveFormatOffset;
    ClientFormat d = Build(dsound);
    EXPECT_EQ(GetWaveFormatEx(d.Header(), &offset), &d.Wave(DSoundWaveFormatOffset)->Format);
    EXPECT_EQ(offset, 72u);
    EXPECT_EQ(d.Wave(DSoundWaveFormatOffset)->Format.nSamplesPerSec, 48000u);

    d.Header()->FormatSize = 87;
    EXPECT_EQ(GetWaveFormatEx(d.Header()), nullptr);
    f.Header()->FormatSize = 103;
    EXPECT_NE(GetWaveFormatEx(f.Header()), nullptr);
    EXPECT_EQ(GetWaveFormatExtensible(f.Header()), nullptr);
    EXPECT_EQ(GetWaveFormatEx(nullptr), nullptr);
}

TEST(LookupSampleRate, KnowsTheDeviceRatesOnly) {
    for (ULONG rate : {44100u, 48000u, 96000u}) EXPECT_EQ(LookupSampleRate(rate), rate);
    for (ULONG rate : {0u, 32000u, 88200u, 192000u}) EXPECT_EQ(LookupSampleRate(rate), 0u);
}

// What the intersection answers with the device at 48000 Hz, field by field.
TEST(FillWaveFormat, SixteenBitsStayPlainPcm) {
    alignas(8) BYTE result[WaveFormatResultBytes];
    std::memset(result, 0xCC, sizeof(result));
    FillWaveFormat(result, 48000, 2, 16);
    auto* header = reinterpret_cast<PKSDATAFORMAT>(result);
    auto* wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(result + 64);
    EXPECT_EQ(header->FormatSize, 104u);
    EXPECT_EQ(header->Flags, 0u);
    EXPECT_EQ(header->SampleSize, 4u);
    EXPECT_EQ(header->Reserved, 0u);
    EXPECT_EQ(header->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(header->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(header->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(wave->Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wave->Format.nChannels, 2);
    EXPECT_EQ(wave->Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(wave->Format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(wave->Format.nBlockAlign, 4);
    EXPECT_EQ(wave->Format.wBitsPerSample, 16);
    EXPECT_EQ(wave->Format.cbSize, 22);
    EXPECT_EQ(wave->Samples.wValidBitsPerSample, 16);
    EXPECT_EQ(wave->dwChannelMask, 3u);
    EXPECT_EQ(wave->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(ValidateFormat(header), STATUS_SUCCESS);
}

// Deeper samples go in 32-bit containers, which only the extensible tag may describe: the
// answer must pass the driver's own check.
TEST(FillWaveFormat, DeeperSamplesAnswerTheExtensibleTag) {
    for (ULONG bits : {17u, 20u, 24u, 31u}) {
        SCOPED_TRACE(bits);
        alignas(8) BYTE result[WaveFormatResultBytes];
        FillWaveFormat(result, 96000, 2, bits);
        auto* wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(result + 64);
        EXPECT_EQ(wave->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(wave->Format.wBitsPerSample, 32);
        EXPECT_EQ(wave->Samples.wValidBitsPerSample, bits);
        EXPECT_EQ(wave->Format.nBlockAlign, 8);
        EXPECT_EQ(wave->Format.nAvgBytesPerSec, 96000u * 8);
        EXPECT_EQ(reinterpret_cast<PKSDATAFORMAT>(result)->SampleSize, 8u);
        EXPECT_EQ(ValidateFormat(reinterpret_cast<PKSDATAFORMAT>(result)), STATUS_SUCCESS);
    }
}

}  // namespace
