#include "sample_convert.h"

#include "usb_audio_engine.h"

namespace {

constexpr ULONG PeakShift = 24;
constexpr ULONG PeakStatusOffset = 0x38;
constexpr ULONG ChannelsPerDirection = 2;

}  // namespace

UCHAR PeakByte(const LONG* samples, LONG stride, ULONG count) {
    if (!samples) return 0;
    LONG peak = 0;
    const LONG* sample = samples;
    for (ULONG i = 0; i < count; ++i, sample += stride) {
        // ~x folds the negative range onto the positive one without overflow: -2^31 gives 2^31-1.
        const LONG magnitude = *sample >= 0 ? *sample : ~*sample;
        if (magnitude > peak) peak = magnitude;
    }
    return UCHAR(ULONG(peak) >> PeakShift);
}

VOID UpdatePeak(UsbAudioEngine* engine, const LONG* samples, LONG stride, ULONG count,
                ULONG direction, ULONG channel) {
    DriverStatusBlock* status = engine->StatusBlock;
    if (!status) return;
    static_assert(offsetof(DriverStatusBlock, Peaks) == PeakStatusOffset);
    status->Peaks[ChannelsPerDirection * direction + channel] = PeakByte(samples, stride, count);
}

VOID ConvertSamplesToDevice(const LONG* samples, ULONG count, ULONG bytesPerSample, PUCHAR out) {
    // One loop per width keeps the per-sample work to the shifts of that width.
    switch (bytesPerSample) {
    case 1:
        for (ULONG i = 0; i < count; ++i) SampleToDeviceBytes(samples[i], 1, out + i);
        break;
    case 2:
        for (ULONG i = 0; i < count; ++i) SampleToDeviceBytes(samples[i], 2, out + 2 * i);
        break;
    case 3:
        for (ULONG i = 0; i < count; ++i) SampleToDeviceBytes(samples[i], 3, out + 3 * i);
        break;
    case 4:
        for (ULONG i = 0; i < count; ++i) SampleToDeviceBytes(samples[i], 4, out + 4 * i);
        break;
    default:
        break;  // no device width: nothing is sent
    }
}

VOID ConvertOutputToDevice(UsbAudioEngine* engine, UsbRequestContext* request, ULONG frames) {
    if (!request || !request->TransferBuffer) return;
    if (frames > MixBufferFrames) frames = MixBufferFrames;
    ConvertSamplesToDevice(EngineMixBuffer(engine), 2 * frames, engine->OutBytesPerSample,
                           request->TransferBuffer);
}
