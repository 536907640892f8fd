// Sample arithmetic of the audio path. Samples are signed 32-bit, left-justified: a device
// sample of b bytes occupies the top b bytes of the word. Integer only, no allocation.
#pragma once

#include <wdm.h>

struct UsbAudioEngine;
struct UsbRequestContext;

constexpr LONG SampleMax = 0x7FFFFFFF;
constexpr LONG SampleMin = -0x7FFFFFFF - 1;
constexpr ULONG DeviceMinBytesPerSample = 1;
constexpr ULONG DeviceMaxBytesPerSample = 4;

// Where two signals meet: the exact sum, clamped to the 32-bit range.
inline LONG SaturatingAdd(LONG destination, LONG source) {
    const LONG64 sum = LONG64(destination) + LONG64(source);
    if (sum > SampleMax) return SampleMax;
    if (sum < SampleMin) return SampleMin;
    return LONG(sum);
}

// The top `bytesPerSample` bytes of `sample`, low to high, at `out`.
inline VOID SampleToDeviceBytes(LONG sample, ULONG bytesPerSample, PUCHAR out) {
    const ULONG word = ULONG(sample);
    for (ULONG i = 0; i < bytesPerSample; ++i)
        out[i] = UCHAR(word >> (8 * (DeviceMaxBytesPerSample - bytesPerSample + i)));
}

// A device sample of `bytesPerSample` bytes, low to high, as the top bytes of a 32-bit sample.
inline LONG SampleFromDeviceBytes(const UCHAR* in, ULONG bytesPerSample) {
    ULONG word = 0;
    for (ULONG i = 0; i < bytesPerSample; ++i)
        word |= ULONG(in[i]) << (8 * (DeviceMaxBytesPerSample - bytesPerSample + i));
    return LONG(word);
}

// The peak byte of `count` samples at `stride`: (largest of x or ~x) >> 24, 0..127.
UCHAR PeakByte(const LONG* samples, LONG stride, ULONG count);

// Stores the peak byte of one channel at status offset 0x38 + 2 x direction + channel; a
// channel without a buffer (samples null) stores 0. Nothing without a status block.
VOID UpdatePeak(UsbAudioEngine* engine, const LONG* samples, LONG stride, ULONG count,
                ULONG direction, ULONG channel);

// `count` interleaved samples in `bytesPerSample` (1..4) device bytes each at `out`.
VOID ConvertSamplesToDevice(const LONG* samples, ULONG count, ULONG bytesPerSample, PUCHAR out);

// The first `frames` stereo frames of MixBuffer in OutBytesPerSample into the request's
// transfer buffer; nothing else of the buffer is written.
VOID ConvertOutputToDevice(UsbAudioEngine* engine, UsbRequestContext* request, ULONG frames);
