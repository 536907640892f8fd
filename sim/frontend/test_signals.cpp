#include "test_signals.h"

#include <cmath>
#include <memory>
#include <numbers>

namespace sim::frontend {

namespace {

constexpr double kToneLeftHz = 440, kToneRightHz = 660;
constexpr double kInputLeftHz = 1000, kInputRightHz = 1500;
constexpr double kLevel = 0.25;

int32_t Sine(double hz, uint64_t frame, uint32_t rate, uint32_t bits) {
    const double full = double((int64_t(1) << (bits - 1)) - 1);
    return int32_t(std::lround(kLevel * full * std::sin(2 * std::numbers::pi * hz * double(frame) / rate)));
}

// A sample moved from `from` bits to `to` bits, left-justified as the drivers keep it.
int32_t Rescale(int32_t sample, uint32_t from, uint32_t to) {
    if (from == to) return sample;
    if (from < to) return int32_t(uint32_t(sample) << (to - from));
    return sample >> (from - to);
}

}  // namespace

WavAudio TestTone(uint32_t rate, uint16_t bits, double seconds) {
    WavAudio audio;
    audio.format = WriteLayout(2, rate, bits);
    const uint64_t frames = uint64_t(std::llround(seconds * rate));
    audio.data.reserve(size_t(frames * audio.format.BlockAlign()));
    for (uint64_t f = 0; f < frames; ++f) {
        audio.Append(Sine(kToneLeftHz, f, rate, bits));
        audio.Append(Sine(kToneRightHz, f, rate, bits));
    }
    return audio;
}

sim::device::SourceSignal InputTestSignal(uint32_t rate) {
    return [rate](ULONGLONG frame, ULONG channel, ULONG bits) -> INT32 {
        return Sine(channel == 0 ? kInputLeftHz : kInputRightHz, frame, rate, bits);
    };
}

sim::device::SourceSignal LoopedFileSignal(WavAudio audio) {
    auto file = std::make_shared<const WavAudio>(std::move(audio));
    return [file](ULONGLONG frame, ULONG channel, ULONG bits) -> INT32 {
        const uint64_t at = frame % file->Frames();
        const int32_t sample = file->Sample(at, channel % file->format.channels);
        return Rescale(sample, file->format.bitsPerSample, bits);
    };
}

}  // namespace sim::frontend
