#include "formats.h"

#include "wave_descriptors.h"

namespace {

// Depths by kind of format. Every stream works in whole bytes per sample, so only multiples
// of 8 inside these bounds pass.
constexpr ULONG MinimumBits = 16;
constexpr ULONG MaximumPcmBits = 31;  // a plain PCM format never carries 32-bit samples
constexpr ULONG MaximumExtensibleBits = 32;
constexpr ULONG MaximumCompressedBits = 24;
constexpr ULONG MaximumClientRangeBits = 31;  // a client range reaching 32 bits is no match
constexpr ULONG BitsPerByte = 8;
// Deeper samples of an intersection travel in 32-bit containers.
constexpr ULONG MaximumPackedBits = 16;
constexpr ULONG ContainerBits = 32;

// The sub formats {0000xxxx-0000-0010-8000-00AA00389B71} carry a wave format tag in their
// first two bytes.
constexpr SIZE_T SubFormatTagBytes = 2;

constexpr ULONG MinimumCompressedRate = 44100;
constexpr ULONG MaximumCompressedRate = 96000;

// The depth above which the capture pin cannot run at the highest rate.
constexpr ULONG CaptureHighRate = 96000;
constexpr ULONG CaptureHighRateMaximumBits = 16;

bool WholeBytesWithin(ULONG bits, ULONG minimum, ULONG maximum) {
    return bits % BitsPerByte == 0 && bits >= minimum && bits <= maximum;
}

// The channel count the streams need, and a block of exactly one sample per channel.
bool StreamLayout(PWAVEFORMATEX wave) {
    return wave->nChannels == StreamChannels && wave->nBlockAlign == wave->nChannels * (wave->wBitsPerSample / BitsPerByte);
}

// The tag of a sub format of the wave-format family, or false for any other GUID.
bool SubFormatTag(const GUID& subFormat, USHORT* tag) {
    auto* bytes = reinterpret_cast<const UCHAR*>(&subFormat);
    auto* pcm = reinterpret_cast<const UCHAR*>(&KSDATAFORMAT_SUBTYPE_PCM);
    if (RtlCompareMemory(bytes + SubFormatTagBytes, pcm + SubFormatTagBytes, sizeof(GUID) - SubFormatTagBytes) !=
        sizeof(GUID) - SubFormatTagBytes)
        return false;
    *tag = USHORT(bytes[0] | (bytes[1] << 8));
    return true;
}

}  // namespace

ULONG LookupSampleRate(ULONG SampleRate) {
    for (ULONG rate : SupportedSampleRates)
        if (rate == SampleRate) return rate;
    return 0;
}

PWAVEFORMATEX GetWaveFormatEx(PKSDATAFORMAT DataFormat, PULONG Offset) {
    if (!DataFormat || DataFormat->FormatSize < sizeof(KSDATAFORMAT)) return nullptr;
    if (DataFormat->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return nullptr;
    ULONG offset;
    if (DataFormat->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) offset = WaveFormatOffset;
    else if (DataFormat->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) offset = DSoundWaveFormatOffset;
    else return nullptr;
    if (DataFormat->FormatSize < offset + PcmFieldsBytes) return nullptr;
    if (Offset) *Offset = offset;
    return reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(DataFormat) + offset);
}

PWAVEFORMATEXTENSIBLE GetWaveFormatExtensible(PKSDATAFORMAT DataFormat) {
    ULONG offset = 0;
    PWAVEFORMATEX wave = GetWaveFormatEx(DataFormat, &offset);
    if (!wave || DataFormat->FormatSize < offset + ExtensibleBytes || wave->cbSize < ExtensibleTailBytes) return nullptr;
    return reinterpret_cast<PWAVEFORMATEXTENSIBLE>(wave);
}

NTSTATUS ValidatePcmFormat(PWAVEFORMATEX WaveFormat) {
    if (!StreamLayout(WaveFormat) || !LookupSampleRate(WaveFormat->nSamplesPerSec) ||
        !WholeBytesWithin(WaveFormat->wBitsPerSample, MinimumBits, MaximumPcmBits))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateExtensibleFormat(PKSDATAFORMAT DataFormat) {
    PWAVEFORMATEXTENSIBLE extensible = GetWaveFormatExtensible(DataFormat);
    if (!extensible || extensible->SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return STATUS_INVALID_PARAMETER;
    PWAVEFORMATEX wave = &extensible->Format;
    if (!StreamLayout(wave) || !LookupSampleRate(wave->nSamplesPerSec) ||
        !WholeBytesWithin(wave->wBitsPerSample, MinimumBits, MaximumExtensibleBits))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateCompressedFormat(PWAVEFORMATEX WaveFormat) {
    if (!StreamLayout(WaveFormat) || !WholeBytesWithin(WaveFormat->wBitsPerSample, MinimumBits, MaximumCompressedBits) ||
        WaveFormat->nSamplesPerSec < MinimumCompressedRate || WaveFormat->nSamplesPerSec > MaximumCompressedRate)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateFormat(PKSDATAFORMAT DataFormat) {
    PWAVEFORMATEX wave = GetWaveFormatEx(DataFormat);
    USHORT tag = 0;
    if (!wave || !SubFormatTag(DataFormat->SubFormat, &tag)) return STATUS_INVALID_PARAMETER;
    switch (tag) {
    case WAVE_FORMAT_PCM:
        if (wave->wFormatTag == WAVE_FORMAT_PCM) return ValidatePcmFormat(wave);
        if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) return ValidateExtensibleFormat(DataFormat);
        return STATUS_INVALID_PARAMETER;
    case WAVE_FORMAT_EXTENSIBLE:
        return ValidateExtensibleFormat(DataFormat);
    case WAVE_FORMAT_DOLBY_AC3_SPDIF:
    case WAVE_FORMAT_WMA_SPDIF:
        return ValidateCompressedFormat(wave);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ValidateClientRange(PKSDATARANGE_AUDIO ClientRange) {
    bool bits = ClientRange->MinimumBitsPerSample >= MinimumBits && ClientRange->MinimumBitsPerSample != MaximumExtensibleBits &&
                ClientRange->MaximumBitsPerSample <= MaximumClientRangeBits &&
                ClientRange->MinimumBitsPerSample <= ClientRange->MaximumBitsPerSample;
    // A maximum rate of 0 names no upper bound; any other must be one the device runs at and
    // not below the minimum.
    ULONG maximumRate = ClientRange->MaximumSampleFrequency;
    bool rates = maximumRate == 0 ||
                 (LookupSampleRate(maximumRate) && ClientRange->MinimumSampleFrequency <= maximumRate);
    if (!bits || !rates || ClientRange->MaximumChannels != StreamChannels) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS IntersectClientRange(ULONG PinId, PKSDATARANGE ClientDataRange, ULONG OutputBufferLength,
                              PULONG ResultantFormatLength, PULONG Bits, PULONG Channels) {
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = WaveFormatResultBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < WaveFormatResultBytes) return STATUS_BUFFER_TOO_SMALL;
    // The audio fields end at 84 bytes; the padding behind them is not required.
    if (ClientDataRange->FormatSize < offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG))
        return STATUS_NO_MATCH;
    auto* client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientDataRange);
    bool capture = PinId == WavePinCapture;
    bool highRate = client->MinimumSampleFrequency == CaptureHighRate || client->MaximumSampleFrequency == CaptureHighRate;
    bool deep = client->MinimumBitsPerSample > CaptureHighRateMaximumBits ||
                client->MaximumBitsPerSample > CaptureHighRateMaximumBits;
    if ((capture && highRate && deep) || !NT_SUCCESS(ValidateClientRange(client))) return STATUS_NO_MATCH;

    ULONG bits = client->MaximumBitsPerSample < PcmDataRange.MaximumBitsPerSample ? client->MaximumBitsPerSample
                                                                                   : PcmDataRange.MaximumBitsPerSample;
    ULONG channels = StreamChannels;
    if (!capture) {
        channels = client->MaximumChannels < PcmDataRange.MaximumChannels ? client->MaximumChannels : PcmDataRange.MaximumChannels;
        if (channels > StreamChannels) channels = StreamChannels;
        if (channels < StreamChannels) return STATUS_NO_MATCH;
    }
    *Bits = bits;
    *Channels = channels;
    return STATUS_SUCCESS;
}

VOID FillWaveFormat(PVOID ResultantFormat, ULONG SampleRate, ULONG Channels, ULONG Bits) {
    auto* header = static_cast<PKSDATAFORMAT>(ResultantFormat);
    auto* wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(header + 1);
    // Samples deeper than 16 bits travel in 32-bit containers, and only the extensible tag
    // can say how many of those bits are valid.
    bool contained = Bits > MaximumPackedBits;
    USHORT container = USHORT(contained ? ContainerBits : Bits);
    USHORT blockAlign = USHORT(Channels * container / BitsPerByte);

    header->FormatSize = WaveFormatResultBytes;
    header->Flags = PcmDataRange.DataRange.Flags;
    header->SampleSize = blockAlign;
    header->Reserved = PcmDataRange.DataRange.Reserved;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;

    wave->Format.wFormatTag = contained ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave->Format.nChannels = USHORT(Channels);
    wave->Format.nSamplesPerSec = SampleRate;
    wave->Format.nAvgBytesPerSec = SampleRate * blockAlign;
    wave->Format.nBlockAlign = blockAlign;
    wave->Format.wBitsPerSample = container;
    wave->Format.cbSize = ExtensibleTailBytes;
    wave->Samples.wValidBitsPerSample = USHORT(Bits);
    wave->dwChannelMask = StreamChannelMask;
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}
