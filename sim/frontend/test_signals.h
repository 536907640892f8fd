// The signals of the front end: the demonstration's tone, the test signal on the interface's
// inputs, and a WAV file looped on them.
#pragma once

#include <cstdint>

#include <audio_interface.h>

#include "wav_file.h"

namespace sim::frontend {

// Stereo sines, 440 Hz left and 660 Hz right, a quarter of full scale.
WavAudio TestTone(uint32_t rate, uint16_t bits, double seconds);
// Sines of 1000 Hz left and 1500 Hz right, a quarter of full scale, at the device's `rate`.
sim::device::SourceSignal InputTestSignal(uint32_t rate);
// The file's samples, over and over, at the device's width (a mono file on both inputs).
sim::device::SourceSignal LoopedFileSignal(WavAudio audio);

}  // namespace sim::frontend
