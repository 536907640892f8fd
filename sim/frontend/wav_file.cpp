#include "wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::frontend {

namespace {

constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kPlainFmtBytes = 16;
constexpr uint32_t kExtensibleFmtBytes = 40;
constexpr uint16_t kExtensibleTailBytes = 22;
constexpr uint32_t kRiffHeaderBytes = 12;
constexpr uint32_t kChunkHeaderBytes = 8;
constexpr uint32_t kStereoMask = 0x3;  // front left, front right
// The PCM sub format {00000001-0000-0010-8000-00AA00389B71} as stored in a file.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint32_t kTagBytesOfSubFormat = 2;  // its first two bytes carry the format tag

struct WriteFault {
    int64_t budget = -1;
    int error = 0;
};
WriteFault g_fault;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

WavResult Error(WavStatus status, const std::string& message) { return WavResult{status, message}; }

WavResult ParseFmt(const uint8_t* p, uint32_t size, const std::string& name, WavFormat& format) {
    if (size < kPlainFmtBytes) return Error(WavStatus::NotWav, name + ": its format chunk is too short");
    uint16_t tag = Get16(p);
    format.channels = Get16(p + 2);
    format.sampleRate = Get32(p + 4);
    uint16_t blockAlign = Get16(p + 12);
    format.bitsPerSample = Get16(p + 14);
    format.validBits = 0;
    format.extensible = tag == kFormatExtensible;
    if (format.extensible) {
        if (size < kExtensibleFmtBytes || Get16(p + 16) < kExtensibleTailBytes)
            return Error(WavStatus::NotWav, name + ": its extensible format chunk is too short");
        format.validBits = Get16(p + 18);
        const uint8_t* sub = p + 24;
        if (std::memcmp(sub + kTagBytesOfSubFormat, kPcmSubFormat + kTagBytesOfSubFormat,
                        sizeof kPcmSubFormat - kTagBytesOfSubFormat) != 0 ||
            Get16(sub) != kFormatPcm)
            return Error(WavStatus::Unsupported, name + ": its samples are not integer PCM (sub format tag " +
                                                     std::to_string(Get16(sub)) + ")");
        if (format.validBits == format.bitsPerSample) format.validBits = 0;
    } else if (tag != kFormatPcm) {
        return Error(WavStatus::Unsupported,
                     name + ": its samples are not integer PCM (format tag " + std::to_string(tag) + ")");
    }
    if (format.channels == 0 || format.sampleRate == 0)
        return Error(WavStatus::NotWav, name + ": its format names no channels or no rate");
    if (format.bitsPerSample % 8 || format.bitsPerSample < 8 || format.bitsPerSample > 32)
        return Error(WavStatus::Unsupported,
                     name + ": " + std::to_string(format.bitsPerSample) + "-bit samples are not byte-sized PCM");
    if (blockAlign != format.BlockAlign())
        return Error(WavStatus::NotWav, name + ": its block size " + std::to_string(blockAlign) +
                                            " does not match " + std::to_string(format.channels) + " channels of " +
                                            std::to_string(format.bitsPerSample) + " bits");
    return {};
}

}  // namespace

WavFormat WriteLayout(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample) {
    WavFormat format;
    format.channels = channels;
    format.sampleRate = sampleRate;
    format.bitsPerSample = bitsPerSample;
    format.extensible = bitsPerSample > 24;
    return format;
}

int32_t WavAudio::Sample(uint64_t frame, uint32_t channel) const {
    const uint32_t width = format.BytesPerSample();
    const uint8_t* p = data.data() + frame * format.BlockAlign() + channel * width;
    if (width == 1) return int32_t(p[0]) - 128;
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value |= uint32_t(p[i]) << (8 * i);
    const uint32_t unused = 32 - 8 * width;  // the sign bit moved to the top, then back
    return int32_t(value << unused) >> unused;
}

void WavAudio::Append(int32_t value) {
    const uint32_t width = format.BytesPerSample();
    uint32_t bits = uint32_t(value);
    if (width == 1) bits += 128;
    for (uint32_t i = 0; i < width; ++i) data.push_back(uint8_t(bits >> (8 * i)));
}

WavResult ParseWav(const std::vector<uint8_t>& bytes, const std::string& name, WavAudio& audio) {
    const uint8_t* p = bytes.data();
    if (bytes.size() < kRiffHeaderBytes || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return Error(WavStatus::NotWav, name + ": not a WAV file (no RIFF WAVE header)");
    bool haveFormat = false;
    size_t at = kRiffHeaderBytes;
    while (at + kChunkHeaderBytes <= bytes.size()) {
        const uint32_t size = Get32(p + at + 4);
        const size_t body = at + kChunkHeaderBytes;
        const size_t room = bytes.size() - body;
        if (std::memcmp(p + at, "fmt ", 4) == 0) {
            if (size > room) return Error(WavStatus::NotWav, name + ": its format chunk is cut off");
            WavResult result = ParseFmt(p + body, size, name, audio.format);
            if (!result) return result;
            haveFormat = true;
        } else if (std::memcmp(p + at, "data", 4) == 0) {
            if (!haveFormat) return Error(WavStatus::NotWav, name + ": its data comes before its format");
            if (size > room)
                return Error(WavStatus::NotWav, name + ": cut off: the data chunk promises " + std::to_string(size) +
                                                    " bytes, the file holds " + std::to_string(room));
            const uint32_t whole = size - size % audio.format.BlockAlign();
            audio.data.assign(p + body, p + body + whole);
            return {};
        }
        at = body + size + (size & 1);  // chunks are padded to even sizes
    }
    return Error(WavStatus::NotWav, name + (haveFormat ? ": it has no data chunk" : ": it has no format chunk"));
}

WavResult ReadWavFile(const std::string& path, WavAudio& audio) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return Error(WavStatus::NotFound, path + ": no such file");
        return Error(WavStatus::Unreadable, path + ": cannot open it: " + std::strerror(error));
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            return Error(WavStatus::Unreadable, path + ": cannot read it: " + std::strerror(error));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(fd);
    return ParseWav(bytes, path, audio);
}

std::vector<uint8_t> WavBytes(const WavAudio& audio) {
    const WavFormat& f = audio.format;
    const uint32_t fmtBytes = f.extensible ? kExtensibleFmtBytes : kPlainFmtBytes;
    const uint32_t dataBytes = uint32_t(audio.data.size());
    std::vector<uint8_t> out;
    out.reserve(kRiffHeaderBytes + 2 * kChunkHeaderBytes + fmtBytes + dataBytes + 1);
    PutTag(out, "RIFF");
    Put32(out, 4 + kChunkHeaderBytes + fmtBytes + kChunkHeaderBytes + dataBytes + (dataBytes & 1));
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    Put32(out, fmtBytes);
    Put16(out, f.extensible ? kFormatExtensible : kFormatPcm);
    Put16(out, f.channels);
    Put32(out, f.sampleRate);
    Put32(out, f.sampleRate * f.BlockAlign());
    Put16(out, uint16_t(f.BlockAlign()));
    Put16(out, f.bitsPerSample);
    if (f.extensible) {
        Put16(out, kExtensibleTailBytes);
        Put16(out, f.validBits ? f.validBits : f.bitsPerSample);
        Put32(out, f.channels == 2 ? kStereoMask : 0);
        out.insert(out.end(), kPcmSubFormat, kPcmSubFormat + sizeof kPcmSubFormat);
    }
    PutTag(out, "data");
    Put32(out, dataBytes);
    out.insert(out.end(), audio.data.begin(), audio.data.end());
    if (dataBytes & 1) out.push_back(0);
    return out;
}

// ---- Writing ----

WavWriter::~WavWriter() { Abort(); }

WavResult WavWriter::Failed(const std::string& what, int error) {
    const std::string message = path_ + ": " + what + ": " + std::strerror(error) + " (nothing was written)";
    Abort();
    return Error(WavStatus::WriteFailed, message);
}

WavResult WavWriter::Begin(const std::string& path) {
    Abort();
    path_ = path;
    // Beside the target, so that the rename stays within one file system.
    temporary_ = path + ".partial-" + std::to_string(getpid());
    fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        int error = errno;
        temporary_.clear();
        return Failed("cannot create it", error);
    }
    return {};
}

WavResult WavWriter::Commit(const WavAudio& audio) {
    if (fd_ < 0) return Error(WavStatus::WriteFailed, path_ + ": not begun");
    const std::vector<uint8_t> bytes = WavBytes(audio);
    size_t done = 0;
    while (done < bytes.size()) {
        size_t want = bytes.size() - done;
        if (g_fault.budget >= 0) {
            if (g_fault.budget == 0) return Failed("cannot write it", g_fault.error);
            if (int64_t(want) > g_fault.budget) want = size_t(g_fault.budget);
        }
        ssize_t wrote = write(fd_, bytes.data() + done, want);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return Failed("cannot write it", errno);
        done += size_t(wrote);
        if (g_fault.budget >= 0) g_fault.budget -= wrote;
    }
    if (fsync(fd_) != 0) return Failed("cannot flush it", errno);
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return Failed("cannot close it", errno);
    if (rename(temporary_.c_str(), path_.c_str()) != 0) return Failed("cannot move it into place", errno);
    temporary_.clear();
    return {};
}

void WavWriter::Abort() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

WavResult WriteWavFile(const std::string& path, const WavAudio& audio) {
    WavWriter writer;
    WavResult result = writer.Begin(path);
    return result ? writer.Commit(audio) : result;
}

void InjectWriteFault(int64_t bytes, int error) { g_fault = {bytes, error}; }

void ClearWriteFault() { g_fault = {}; }

}  // namespace sim::frontend
