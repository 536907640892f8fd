#include "front_end.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_path.h"
#include "command_line.h"
#include "machine_session.h"
#include "test_signals.h"
#include "wav_file.h"

namespace sim::frontend {

namespace {

constexpr double kDemoSeconds = 3;
constexpr uint32_t kDemoRate = 48000;
constexpr uint16_t kDemoBits = 24;
constexpr int kPeakScale = 127;

void Fail(const std::string& message) { std::fprintf(stderr, "kz5-machine: %s\n", message.c_str()); }

// A fresh folder for outputs nobody named: under $TMPDIR, else /tmp.
bool TemporaryFolder(std::string& folder) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kz5-machine-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        Fail("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
        return false;
    }
    folder = pattern;
    return true;
}

bool ArmWriteFault() {
    const char* value = std::getenv(kDiskFullVariable);
    if (!value || !*value) return true;
    char* end = nullptr;
    const int64_t bytes = std::strtoll(value, &end, 10);
    if (!end || *end || bytes < 0) {
        Fail(std::string(kDiskFullVariable) + " takes a byte count, not '" + value + "'");
        return false;
    }
    InjectWriteFault(bytes, ENOSPC);
    return true;
}

std::string Layout(uint16_t channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

std::string Describe(const WavFormat& f) {
    return std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.bitsPerSample) + "-bit, " + Layout(f.channels);
}

bool g_progressShown = false;

void ShowProgress(const Progress& p) {
    g_progressShown = true;
    std::string line;
    char part[96];
    if (p.playSeconds > 0) {
        std::snprintf(part, sizeof part, "playing %6.2f / %.2f s  out L %3d R %3d", p.playedSeconds, p.playSeconds,
                      p.now.values[0], p.now.values[1]);
        line += part;
    }
    if (p.recordSeconds > 0) {
        std::snprintf(part, sizeof part, "%srecording %6.2f / %.2f s  in L %3d R %3d", line.empty() ? "" : "   ",
                      p.recordedSeconds, p.recordSeconds, p.now.values[2], p.now.values[3]);
        line += part;
    }
    std::printf("\r%s", line.c_str());
    std::fflush(stdout);
}

void PrintPeaks(const Peaks& peaks, bool out, bool in) {
    std::printf("  peaks (of %d, from the status block):", kPeakScale);
    if (out) std::printf(" out L %d R %d", peaks.values[0], peaks.values[1]);
    if (in) std::printf(" in L %d R %d", peaks.values[2], peaks.values[3]);
    std::printf("\n");
}

int ExitFor(const WavResult& result) {
    return result.status == WavStatus::WriteFailed ? kExitWriteFailed : kExitInputFile;
}

// Boots the machine, runs the transfer and writes the outputs; the writers were begun.
int RunOnMachine(const Options& options, TransferRequest& request, WavWriter* receivedWriter,
                 const std::string& receivedPath, WavWriter* recordedWriter, const std::string& recordedPath,
                 WavWriter* playedWriter, const WavAudio* played) {
    MachineSession session;
    std::string error;
    if (!session.Start(options.wallClock, error)) {
        Fail(error);
        return kExitMachine;
    }
    if (request.record) session.Interface().SetSourceSignal(request.source);
    request.progress = ShowProgress;
    TransferResult result = Transfer(session, request);
    if (g_progressShown) std::printf("\n");
    if (result.outcome != TransferOutcome::Ok) {
        Fail(result.error);
        return result.outcome == TransferOutcome::Refused ? kExitRefused : kExitMachine;
    }
    if (played && playedWriter) {
        WavResult written = playedWriter->Commit(*played);
        if (!written) {
            Fail(written.message);
            return kExitWriteFailed;
        }
    }
    if (request.play) {
        const WavFormat& f = request.play->format;
        std::printf("played %s: %s, %.2f s\n", options.input.empty() ? "the test tone" : options.input.c_str(),
                    Describe(f).c_str(), request.play->Seconds());
        std::printf("  frames sent: %s (then %s of silence while the ring drained)\n",
                    std::to_string(result.framesSent).c_str(), std::to_string(result.paddingFrames).c_str());
        std::printf("  the interface's OUT endpoint received %s frames at %s\n",
                    std::to_string(result.received.Frames()).c_str(), Describe(result.received.format).c_str());
        std::printf("  USB frames the interface had no data for: %u\n", unsigned(result.underruns));
        PrintPeaks(result.peaks, true, false);
        WavResult written = receivedWriter->Commit(result.received);
        if (!written) {
            Fail(written.message);
            return kExitWriteFailed;
        }
        std::printf("  what the interface received: %s\n", receivedPath.c_str());
    }
    if (request.record) {
        const bool fromFile = !options.input.empty();  // record --source
        std::printf("recorded %s from the interface's inputs (%s): %s, %.2f s\n",
                    fromFile ? options.input.c_str() : "a test signal", fromFile ? "looped" : "two tones",
                    Describe(result.recorded.format).c_str(), result.recorded.Seconds());
        PrintPeaks(result.peaks, false, true);
        WavResult written = recordedWriter->Commit(result.recorded);
        if (!written) {
            Fail(written.message);
            return kExitWriteFailed;
        }
        std::printf("  the recording: %s\n", recordedPath.c_str());
    }
    return kExitOk;
}

int Play(const Options& options) {
    WavAudio audio;
    WavResult read = ReadWavFile(options.input, audio);
    if (!read) {
        Fail(read.message);
        return ExitFor(read);
    }
    if (audio.Frames() == 0) {
        Fail(options.input + ": it holds no audio");
        return kExitInputFile;
    }
    std::string output = options.output;
    if (output.empty()) {
        std::string folder;
        if (!TemporaryFolder(folder)) return kExitWriteFailed;
        output = folder + "/received.wav";
    }
    WavWriter writer;
    WavResult begun = writer.Begin(output);
    if (!begun) {
        Fail(begun.message);
        return kExitWriteFailed;
    }
    TransferRequest request;
    request.play = &audio;
    int code = RunOnMachine(options, request, &writer, output, nullptr, {}, nullptr, nullptr);
    if (code != kExitOk && options.output.empty()) {
        writer.Abort();
        rmdir(output.substr(0, output.rfind('/')).c_str());
    }
    return code;
}

int Record(const Options& options) {
    TransferRequest request;
    request.record = true;
    request.recordFormat = WriteLayout(2, options.rate, options.bits);
    request.recordFrames = uint64_t(std::llround(options.seconds * options.rate));
    if (request.recordFrames == 0) request.recordFrames = 1;
    WavAudio source;
    if (!options.input.empty()) {
        WavResult read = ReadWavFile(options.input, source);
        if (!read) {
            Fail(read.message);
            return ExitFor(read);
        }
        if (source.Frames() == 0) {
            Fail(options.input + ": it holds no audio");
            return kExitInputFile;
        }
        if (source.format.sampleRate != options.rate)
            std::printf("note: %s is %u Hz; the inputs carry its samples at %u Hz\n", options.input.c_str(),
                        unsigned(source.format.sampleRate), unsigned(options.rate));
        request.source = LoopedFileSignal(std::move(source));
    } else {
        request.source = InputTestSignal(options.rate);
    }
    WavWriter writer;
    WavResult begun = writer.Begin(options.output);
    if (!begun) {
        Fail(begun.message);
        return kExitWriteFailed;
    }
    return RunOnMachine(options, request, nullptr, {}, &writer, options.output, nullptr, nullptr);
}

int Demo(const Options& options) {
    std::string folder;
    if (!TemporaryFolder(folder)) return kExitWriteFailed;
    std::printf("kz5-machine: playing a test tone and recording the inputs at %u Hz at once\n", unsigned(kDemoRate));
    const WavAudio tone = TestTone(kDemoRate, kDemoBits, kDemoSeconds);
    const std::string tonePath = folder + "/tone.wav", receivedPath = folder + "/received.wav",
                      recordedPath = folder + "/recorded.wav";
    WavWriter toneWriter, receivedWriter, recordedWriter;
    for (auto [writer, path] : {std::pair{&toneWriter, &tonePath}, std::pair{&receivedWriter, &receivedPath},
                                std::pair{&recordedWriter, &recordedPath}}) {
        WavResult begun = writer->Begin(*path);
        if (!begun) {
            Fail(begun.message);
            return kExitWriteFailed;
        }
    }
    TransferRequest request;
    request.play = &tone;
    request.record = true;
    request.recordFormat = WriteLayout(2, kDemoRate, kDemoBits);
    request.recordFrames = uint64_t(kDemoSeconds * kDemoRate);
    request.source = InputTestSignal(kDemoRate);
    int code = RunOnMachine(options, request, &receivedWriter, receivedPath, &recordedWriter, recordedPath, &toneWriter,
                            &tone);
    if (code == kExitOk) {
        std::printf("the tone played: %s\nfiles are in %s\n", tonePath.c_str(), folder.c_str());
        return code;
    }
    for (WavWriter* writer : {&toneWriter, &receivedWriter, &recordedWriter}) writer->Abort();
    rmdir(folder.c_str());  // only when the failure left it empty
    return code;
}

}  // namespace

int RunFrontEnd(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    if (!ParseCommandLine(args, options, error)) {
        Fail(error);
        std::fputs(Usage().c_str(), stderr);
        return kExitUsage;
    }
    if (!ArmWriteFault()) return kExitUsage;
    switch (options.command) {
    case Command::Help:
        std::fputs(Usage().c_str(), stdout);
        return kExitOk;
    case Command::Play:
        return Play(options);
    case Command::Record:
        return Record(options);
    case Command::Demo:
        return Demo(options);
    }
    return kExitUsage;
}

}  // namespace sim::frontend
