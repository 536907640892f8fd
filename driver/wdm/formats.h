// The wave formats the driver accepts and the answer to a client's data range. Formats and
// ranges come from clients: every routine here checks FormatSize before it reads a field.
#pragma once

#include <wdm.h>
#include <ksmedia.h>

constexpr ULONG SupportedSampleRates[] = {44100, 48000, 96000};

// The rate when it is one the device runs at, else 0.
ULONG LookupSampleRate(ULONG SampleRate);

// Where the WAVEFORMATEX sits: behind the data-format header, or behind the flags and control
// words of a buffer description.
constexpr ULONG WaveFormatOffset = sizeof(KSDATAFORMAT);                                   // 64
constexpr ULONG DSoundWaveFormatOffset = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);         // 72
// The WAVEFORMATEX fields up to wBitsPerSample, and the whole extensible record.
constexpr ULONG PcmFieldsBytes = offsetof(WAVEFORMATEX, cbSize);                           // 16
constexpr ULONG ExtensibleBytes = sizeof(WAVEFORMATEXTENSIBLE);                            // 40
constexpr USHORT ExtensibleTailBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);  // cbSize: 22

// The channels every stream of the driver carries, and the speaker mask that goes with them.
constexpr USHORT StreamChannels = 2;
constexpr ULONG StreamChannelMask = KSAUDIO_SPEAKER_STEREO;

// The answer of an intersection: a data-format header followed by a WAVEFORMATEXTENSIBLE.
constexpr ULONG WaveFormatResultBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104

// The format's WAVEFORMATEX, or null when the format is not an audio format with a known
// specifier or is too short to hold the fields up to wBitsPerSample. *Offset (optional)
// receives where it starts.
PWAVEFORMATEX GetWaveFormatEx(PKSDATAFORMAT DataFormat, PULONG Offset = nullptr);
// The extensible record at the WAVEFORMATEX, or null when the format does not hold all of it
// or its cbSize does not cover the tail.
PWAVEFORMATEXTENSIBLE GetWaveFormatExtensible(PKSDATAFORMAT DataFormat);

// The driver's format policy: STATUS_SUCCESS or STATUS_INVALID_PARAMETER.
NTSTATUS ValidateFormat(PKSDATAFORMAT DataFormat);
NTSTATUS ValidatePcmFormat(PWAVEFORMATEX WaveFormat);
NTSTATUS ValidateExtensibleFormat(PKSDATAFORMAT DataFormat);
NTSTATUS ValidateCompressedFormat(PWAVEFORMATEX WaveFormat);

// A client's audio range: STATUS_SUCCESS or STATUS_INVALID_PARAMETER.
NTSTATUS ValidateClientRange(PKSDATARANGE_AUDIO ClientRange);

// The intersection up to the format: the size answers, the client range's checks, and the bits
// and channels the format gets. STATUS_SUCCESS means the caller writes the format with
// FillWaveFormat into a buffer of at least WaveFormatResultBytes.
NTSTATUS IntersectClientRange(ULONG PinId, PKSDATARANGE ClientDataRange, ULONG OutputBufferLength,
                              PULONG ResultantFormatLength, PULONG Bits, PULONG Channels);
VOID FillWaveFormat(PVOID ResultantFormat, ULONG SampleRate, ULONG Channels, ULONG Bits);
