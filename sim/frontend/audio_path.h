// Playing and recording through the wave filter with the system audio client: the pin's format
// from a WAV format, the reason a refused format was refused, and the loop that keeps the pins
// fed (render buffers, capture buffers), pads the end of a file with silence, lets the ring
// drain, stops, and collects what the interface's OUT endpoint received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ks.h>
#include <ksmedia.h>

#include "ks_sim.h"
#include "machine_session.h"
#include "wav_file.h"

namespace sim::frontend {

// The bytes of a KSDATAFORMAT_WAVEFORMATEX for `format`, in its extensible form for 32-bit
// samples (a plain PCM format never carries them).
std::vector<UCHAR> PinFormatBytes(const WavFormat& format);
// Why a pin would refuse `format`, from the data ranges it advertises; empty when the ranges
// admit it (the driver's own checks refused it).
std::string ExplainRefusal(const WavFormat& format, const sim::ks::PinView& pin);

struct Peaks {
    UCHAR values[4] = {};  // out L, out R, in L, in R: 0..127, as the status block carries them
    void Keep(const volatile DriverStatusBlock* status);
};

struct Progress {
    double playedSeconds = 0, playSeconds = 0;          // of the file handed to the pin
    double recordedSeconds = 0, recordSeconds = 0;      // of the recording taken from the pin
    Peaks now;
};

struct TransferRequest {
    const WavAudio* play = nullptr;
    bool record = false;
    WavFormat recordFormat;
    uint64_t recordFrames = 0;
    sim::device::SourceSignal source;               // what the interface's inputs carry
    std::function<void(const Progress&)> progress;  // about ten times a second of machine time
};

enum class TransferOutcome { Ok, Refused, Failed };

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Failed;
    std::string error;          // for the user
    uint64_t framesSent = 0;    // of the file
    uint64_t paddingFrames = 0; // of silence behind it
    WavAudio received;          // what the OUT endpoint received, at the device's rate and width
    WavAudio recorded;          // what the capture pin delivered, in recordFormat
    ULONG underruns = 0;        // USB frames the interface had no data for
    Peaks peaks;                // the highest of each while the pins ran
};

TransferResult Transfer(MachineSession& session, const TransferRequest& request);

}  // namespace sim::frontend
