// The program as a user runs it: started as a process with arguments, its exit code, what it
// printed and the files it left.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_end.h"
#include "wav_file.h"

extern char** environ;

namespace {

using sim::frontend::WavAudio;
using sim::frontend::WriteLayout;

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Program : public ::testing::Test {
protected:
    Program() {
        char pattern[] = "/tmp/kz5-machine-test-XXXXXX";
        folder = mkdtemp(pattern);
    }
    ~Program() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::vector<std::string> Names(const std::string& sub = "") const {
        std::vector<std::string> names;
        if (DIR* dir = opendir((sub.empty() ? folder : Path(sub)).c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs the program with `args`; `env` entries ("NAME=value") come on top of this process's.
    Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const std::string outPath = Path(".stdout"), errPath = Path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argStrings{KZ5_MACHINE_PROGRAM};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings(env);
        envStrings.push_back("TMPDIR=" + folder);
        for (char** e = environ; *e; ++e) envStrings.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        Outcome outcome;
        if (posix_spawn(&pid, KZ5_MACHINE_PROGRAM, &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        outcome.out = Slurp(outPath);
        outcome.err = Slurp(errPath);
        std::remove(outPath.c_str());
        std::remove(errPath.c_str());
        return outcome;
    }

    std::string Write(const std::string& name, const WavAudio& audio) {
        EXPECT_TRUE(sim::frontend::WriteWavFile(Path(name), audio));
        return Path(name);
    }

    std::string folder;
};

// Distinct, never-silent samples, so that where the file begins in the output is unambiguous.
WavAudio Noise(uint32_t rate, uint16_t bits, uint16_t channels, double seconds) {
    WavAudio audio;
    audio.format = WriteLayout(channels, rate, bits);
    uint32_t state = 12345;
    const uint32_t mask = (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
    const uint64_t samples = uint64_t(seconds * rate) * channels;
    for (uint64_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        uint32_t value = (state >> 4) & mask;
        if (value == 0) value = 1;
        const uint32_t sign = 1u << (bits - 1);
        audio.Append(int32_t((value ^ sign) - sign));
    }
    return audio;
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(Program, UsageErrorsAndHelp) {
    Outcome bad = Run({"play"});
    EXPECT_EQ(bad.code, sim::frontend::kExitUsage);
    EXPECT_HAS(bad.err, "kz5-machine: play needs the WAV file to play\nusage: kz5-machine");
    Outcome help = Run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_HAS(help.out, "kz5-machine play FILE.wav");
    Outcome fault = Run({"play", "x.wav"}, {std::string(sim::frontend::kDiskFullVariable) + "=lots"});
    EXPECT_EQ(fault.code, sim::frontend::kExitUsage);
    EXPECT_HAS(fault.err, "KZ5_MACHINE_DISK_FULL_AFTER takes a byte count, not 'lots'");
}

// Input files that cannot be played are named with the reason, before any machine boots, and
// nothing is written.
TEST_F(Program, InputFilesThatCannotBePlayedAreNamedWithTheReason) {
    {
        std::ofstream text(Path("notes.wav"));
        text << "these are not samples";
    }
    WavAudio empty;
    empty.format = WriteLayout(2, 48000, 16);
    Write("empty.wav", empty);
    mkdir(Path("folder.wav").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"play", Path("none.wav")}, Path("none.wav") + ": no such file"},
        {{"play", Path("folder.wav")}, Path("folder.wav") + ": cannot read it: Is a directory"},
        {{"play", Path("notes.wav")}, Path("notes.wav") + ": not a WAV file (no RIFF WAVE header)"},
        {{"play", Path("empty.wav")}, Path("empty.wav") + ": it holds no audio"},
        {{"record", "--seconds", "1", "--source", Path("none.wav"), Path("out.wav")}, Path("none.wav") + ": no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Outcome run = Run(c.args);
        EXPECT_EQ(run.code, sim::frontend::kExitInputFile);
        EXPECT_EQ(run.err, "kz5-machine: " + c.says + "\n");
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"empty.wav", "folder.wav", "notes.wav"}));
}

// An output that cannot be created fails before the file is played.
TEST_F(Program, AnOutputThatCannotBeMadeFailsFirst) {
    const std::string in = Write("in.wav", Noise(48000, 16, 2, 0.1));
    for (std::vector<std::string> args : {std::vector<std::string>{"play", in, "--out", Path("no/out.wav")},
                                          std::vector<std::string>{"record", "--seconds", "1", Path("no/out.wav")}}) {
        Outcome run = Run(args);
        EXPECT_EQ(run.code, sim::frontend::kExitWriteFailed);
        EXPECT_HAS(run.err, Path("no/out.wav") + ": cannot create it: No such file or directory (nothing was written)");
        EXPECT_EQ(run.out, "");
    }
}

// A sample of `bits` as the interface carries it at `deviceBits`: the drivers keep samples
// left-justified, so a narrower one is shifted up and a wider one loses its low bits.
int32_t AtWidth(int32_t sample, uint32_t bits, uint32_t deviceBits) {
    if (bits <= deviceBits) return int32_t(uint32_t(sample) << (deviceBits - bits));
    return sample >> (bits - deviceBits);
}

// The first frame of `received` at which the input's first frame stands, or -1.
int64_t LeadIn(const WavAudio& received, const WavAudio& input) {
    const uint32_t in = input.format.bitsPerSample, out = received.format.bitsPerSample;
    for (uint64_t f = 0; f < received.Frames(); ++f) {
        if (received.Sample(f, 0) == 0 && received.Sample(f, 1) == 0) continue;
        return received.Sample(f, 0) == AtWidth(input.Sample(0, 0), in, out) &&
                       received.Sample(f, 1) == AtWidth(input.Sample(0, 1), in, out)
                   ? int64_t(f)
                   : -1;
    }
    return -1;
}

// The file arrives on the interface's OUT endpoint sample for sample (at the device's width)
// after the lead-in of the start, followed by silence only: ten seconds of 24-bit stereo at
// 48000 Hz, and shorter files at the other widths and rates (96000 Hz streams 16-bit).
TEST_F(Program, PlayDeliversEverySampleOfTheFile) {
    struct Case {
        uint32_t rate;
        uint16_t bits;
        double seconds;
        uint16_t deviceBits;
    } cases[] = {{48000, 24, 10, 24}, {48000, 16, 1, 24}, {48000, 32, 1, 24}, {44100, 24, 1, 24}, {96000, 24, 1, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.bits) + "-bit");
        const WavAudio input = Noise(c.rate, c.bits, 2, c.seconds);
        const std::string in = Write("in.wav", input);
        Outcome run = Run({"play", in, "--out", Path("out.wav"), "--simulated-time"});
        ASSERT_EQ(run.code, 0) << run.err;
        char header[160];
        std::snprintf(header, sizeof header, "played %s: %u Hz, %u-bit, stereo, %.2f s", in.c_str(), unsigned(c.rate),
                      unsigned(c.bits), c.seconds);
        EXPECT_HAS(run.out, header);
        EXPECT_HAS(run.out, "frames sent: " + std::to_string(input.Frames()) + " ");
        EXPECT_HAS(run.out, "USB frames the interface had no data for: 0\n");
        EXPECT_HAS(run.out, "what the interface received: " + Path("out.wav"));
        EXPECT_HAS(run.out, "\rplaying ");
        EXPECT_EQ(Names(), (std::vector<std::string>{"in.wav", "out.wav"}));

        WavAudio received;
        ASSERT_TRUE(sim::frontend::ReadWavFile(Path("out.wav"), received));
        EXPECT_EQ(received.format, WriteLayout(2, c.rate, c.deviceBits));
        const int64_t start = LeadIn(received, input);
        ASSERT_GE(start, 0) << "the file's first frame is not the first sound received";
        ASSERT_GE(received.Frames(), uint64_t(start) + input.Frames());
        uint64_t mismatches = 0, firstMismatch = 0;
        for (uint64_t f = 0; f < input.Frames(); ++f)
            for (uint32_t ch = 0; ch < 2; ++ch)
                if (received.Sample(start + f, ch) != AtWidth(input.Sample(f, ch), c.bits, c.deviceBits) &&
                    mismatches++ == 0)
                    firstMismatch = f;
        EXPECT_EQ(mismatches, 0u) << "first at frame " << firstMismatch;
        for (uint64_t f = start + input.Frames(); f < received.Frames(); ++f)
            ASSERT_EQ(received.Sample(f, 0) | received.Sample(f, 1), 0) << "after the file, at frame " << f;
    }
}

// A format that the driver refuses is named with the reason and the status; nothing is written.
TEST_F(Program, AFormatTheDriverRefusesIsNamedWithTheReason) {
    const std::string mono = Write("mono.wav", Noise(48000, 16, 1, 0.1));
    const std::string slow = Write("slow.wav", Noise(22050, 16, 2, 0.1));
    struct Case {
        std::string file, says;
    } cases[] = {{mono, "the driver refused to play 48000 Hz 16-bit mono: "},
                 {slow, "the driver refused to play 22050 Hz 16-bit stereo: it runs at 44100 to 96000 Hz, the file at 22050 Hz ["}};
    for (const Case& c : cases) {
        Outcome run = Run({"play", c.file, "--out", Path("out.wav"), "--simulated-time"});
        EXPECT_EQ(run.code, sim::frontend::kExitRefused);
        EXPECT_HAS(run.err, c.says);
        EXPECT_HAS(run.err, "(0xC");
        EXPECT_EQ(Names(), (std::vector<std::string>{"mono.wav", "slow.wav"}));
    }
}

// A disk that fills while the output is written: the error, and no file under any name.
TEST_F(Program, AFullDiskLeavesNoHalfWrittenFile) {
    const std::string in = Write("in.wav", Noise(48000, 16, 2, 0.2));
    mkdir(Path("out").c_str(), 0755);
    Outcome run = Run({"play", in, "--out", Path("out/received.wav"), "--simulated-time"},
                      {std::string(sim::frontend::kDiskFullVariable) + "=1000"});
    EXPECT_EQ(run.code, sim::frontend::kExitWriteFailed);
    EXPECT_HAS(run.err, Path("out/received.wav") + ": cannot write it: No space left on device (nothing was written)");
    EXPECT_TRUE(Names("out").empty());
}

// The inputs carry a file, looped; the recording is a stretch of it, carried at the device's
// width (24-bit, 16-bit at 96000 Hz) and delivered at the width asked for.
TEST_F(Program, RecordTakesTheInputsSignal) {
    struct Case {
        uint32_t rate;
        uint16_t bits;
        uint16_t deviceBits;
    } cases[] = {{48000, 24, 24}, {44100, 16, 24}, {48000, 32, 24}, {96000, 16, 16}, {96000, 24, 16}};
    const WavAudio source = Noise(48000, 24, 2, 0.25);
    const std::string src = Write("source.wav", source);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.bits) + "-bit");
        Outcome run = Run({"record", "--seconds", "0.5", "--rate", std::to_string(c.rate), "--bits",
                           std::to_string(c.bits), "--source", src, "--simulated-time", Path("rec.wav")});
        ASSERT_EQ(run.code, 0) << run.err;
        char header[200];
        std::snprintf(header, sizeof header, "recorded %s from the interface's inputs (looped): %u Hz, %u-bit, stereo, 0.50 s",
                      src.c_str(), unsigned(c.rate), unsigned(c.bits));
        EXPECT_HAS(run.out, header);
        WavAudio recorded;
        ASSERT_TRUE(sim::frontend::ReadWavFile(Path("rec.wav"), recorded));
        EXPECT_EQ(recorded.format, WriteLayout(2, c.rate, c.bits));
        ASSERT_EQ(recorded.Frames(), c.rate / 2);
        auto expected = [&](uint64_t frame, uint32_t channel) {
            const int32_t onDevice = AtWidth(source.Sample(frame % source.Frames(), channel), 24, c.deviceBits);
            return AtWidth(onDevice, c.deviceBits, c.bits);
        };
        // Where the recording's first frame lies in the source, then every frame after it.
        uint64_t at = 0;
        while (at < source.Frames() && (expected(at, 0) != recorded.Sample(0, 0) || expected(at, 1) != recorded.Sample(0, 1)))
            ++at;
        ASSERT_LT(at, source.Frames());
        for (uint64_t f = 0; f < recorded.Frames(); ++f)
            for (uint32_t ch = 0; ch < 2; ++ch) ASSERT_EQ(recorded.Sample(f, ch), expected(at + f, ch)) << "frame " << f;
    }
}

// The demonstration, on wall time as a user runs it: three files in a temporary folder.
TEST_F(Program, TheDemonstrationWritesItsFilesToATemporaryFolder) {
    Outcome run = Run({});
    ASSERT_EQ(run.code, 0) << run.err;
    const size_t at = run.out.find("files are in ");
    ASSERT_NE(at, std::string::npos) << run.out;
    std::string where = run.out.substr(at + 13);
    where.pop_back();  // the newline
    EXPECT_EQ(where.rfind(folder + "/kz5-machine-", 0), 0u) << where;
    EXPECT_EQ(Names(where.substr(folder.size() + 1)), (std::vector<std::string>{"received.wav", "recorded.wav", "tone.wav"}));
    for (const char* name : {"/tone.wav", "/received.wav", "/recorded.wav"}) {
        WavAudio audio;
        EXPECT_TRUE(sim::frontend::ReadWavFile(where + name, audio)) << name;
        EXPECT_GT(audio.Frames(), 0u) << name;
    }
}

}  // namespace
