// WAV files of the front end: integer PCM at 16, 24 or 32 bits (8 is read too, so that the
// driver can be the one to refuse it), the plain and the extensible layout, written to a
// temporary name in the target's folder and renamed into place, so that a failed write never
// leaves a half-written file under the name asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::frontend {

struct WavFormat {
    uint16_t channels = 2;
    uint32_t sampleRate = 48000;
    uint16_t bitsPerSample = 24;  // container bits: 8, 16, 24 or 32
    uint16_t validBits = 0;       // the extensible layout's valid bits; 0: all of them
    bool extensible = false;      // the file used (or will use) WAVE_FORMAT_EXTENSIBLE

    uint32_t BytesPerSample() const { return bitsPerSample / 8u; }
    uint32_t BlockAlign() const { return channels * BytesPerSample(); }
    bool operator==(const WavFormat&) const = default;
};

// The format as written: 32-bit samples use the extensible layout, narrower ones the plain one.
WavFormat WriteLayout(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample);

struct WavAudio {
    WavFormat format;
    std::vector<uint8_t> data;  // interleaved little-endian samples, whole frames

    uint64_t Frames() const { return format.BlockAlign() ? data.size() / format.BlockAlign() : 0; }
    double Seconds() const { return format.sampleRate ? double(Frames()) / format.sampleRate : 0; }
    // One sample, sign-extended from its width (8-bit WAV samples are unsigned on disk).
    int32_t Sample(uint64_t frame, uint32_t channel) const;
    // Appends one sample at the format's width (the low bits of `value`).
    void Append(int32_t value);
};

enum class WavStatus {
    Ok,
    NotFound,     // no such file
    Unreadable,   // it exists but cannot be read (a folder, no permission, an I/O error)
    NotWav,       // not a RIFF WAVE file, or a damaged one
    Unsupported,  // a WAVE file of an encoding other than integer PCM
    WriteFailed,  // the output could not be written (full disk, no such folder, ...)
};

struct WavResult {
    WavStatus status = WavStatus::Ok;
    std::string message;  // for the user: names the file and what went wrong
    explicit operator bool() const { return status == WavStatus::Ok; }
};

WavResult ReadWavFile(const std::string& path, WavAudio& audio);
// Parses the bytes of a whole file; `name` only labels the messages.
WavResult ParseWav(const std::vector<uint8_t>& bytes, const std::string& name, WavAudio& audio);
// The bytes of a file holding `audio` in its format's layout (`extensible` decides).
std::vector<uint8_t> WavBytes(const WavAudio& audio);

// Writes `path` through a temporary file beside it. Created before the audio exists (Begin),
// so that an output that cannot be made is reported before minutes of playing; Commit writes,
// flushes and renames; anything else removes the temporary file.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    WavResult Begin(const std::string& path);
    WavResult Commit(const WavAudio& audio);
    void Abort();
    const std::string& TemporaryPath() const { return temporary_; }

private:
    WavResult Failed(const std::string& what, int error);

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

WavResult WriteWavFile(const std::string& path, const WavAudio& audio);

// The test seam for write failures: after `bytes` more bytes have been written by any
// WavWriter, writes fail with `error` (ENOSPC for a full disk). Negative: no fault. The
// program sets it from the environment (KZ5_MACHINE_DISK_FULL_AFTER).
void InjectWriteFault(int64_t bytes, int error);
void ClearWriteFault();

}  // namespace sim::frontend
