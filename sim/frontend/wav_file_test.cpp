#include "wav_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sim::frontend::WavAudio;
using sim::frontend::WavFormat;
using sim::frontend::WavStatus;
using Bytes = std::vector<uint8_t>;

Bytes Tag(const char* t) { return Bytes(t, t + 4); }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Files as a careful writer lays them out, byte by byte.
const Bytes kStereo16 = Cat({Tag("RIFF"), {0x2C, 0, 0, 0}, Tag("WAVE"), Tag("fmt "), {0x10, 0, 0, 0},
                             {0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00},
                             Tag("data"), {0x08, 0, 0, 0}, {0x01, 0x00, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80}});
const Bytes kStereo24 = Cat({Tag("RIFF"), {0x2A, 0, 0, 0}, Tag("WAVE"), Tag("fmt "), {0x10, 0, 0, 0},
                             {0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x98, 0x09, 0x04, 0x00, 0x06, 0x00, 0x18, 0x00},
                             Tag("data"), {0x06, 0, 0, 0}, {0x56, 0x34, 0x12, 0xAA, 0xCB, 0xED}});
const Bytes kExtensible32 =
    Cat({Tag("RIFF"), {0x44, 0, 0, 0}, Tag("WAVE"), Tag("fmt "), {0x28, 0, 0, 0},
         {0xFE, 0xFF, 0x02, 0x00, 0x00, 0x77, 0x01, 0x00, 0x00, 0xB8, 0x0B, 0x00, 0x08, 0x00, 0x20, 0x00},
         {0x16, 0x00, 0x20, 0x00, 0x03, 0x00, 0x00, 0x00},
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71},
         Tag("data"), {0x08, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}});

struct Golden {
    const char* name;
    const Bytes* bytes;
    WavFormat format;
    std::vector<int32_t> samples;
};

std::vector<Golden> Goldens() {
    return {{"16-bit", &kStereo16, sim::frontend::WriteLayout(2, 48000, 16), {1, -2, 0x7FFF, -0x8000}},
            {"24-bit", &kStereo24, sim::frontend::WriteLayout(2, 44100, 24), {0x123456, -0x123456}},
            {"32-bit extensible", &kExtensible32, sim::frontend::WriteLayout(2, 96000, 32), {0x12345678, -1}}};
}

WavAudio FromSamples(const WavFormat& format, const std::vector<int32_t>& samples) {
    WavAudio audio;
    audio.format = format;
    for (int32_t s : samples) audio.Append(s);
    return audio;
}

TEST(WavFile, WritesAndReadsTheGoldenLayouts) {
    for (const Golden& g : Goldens()) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.format.extensible, g.format.bitsPerSample == 32);
        EXPECT_EQ(sim::frontend::WavBytes(FromSamples(g.format, g.samples)), *g.bytes);
        WavAudio read;
        ASSERT_TRUE(sim::frontend::ParseWav(*g.bytes, "golden", read));
        EXPECT_EQ(read.format, g.format);
        std::vector<int32_t> samples;
        for (uint64_t f = 0; f < read.Frames(); ++f)
            for (uint32_t c = 0; c < read.format.channels; ++c) samples.push_back(read.Sample(f, c));
        EXPECT_EQ(samples, g.samples);
    }
}

// Chunks the reader does not know are skipped, odd sizes with their pad byte; 8-bit samples are
// unsigned on disk; a partial frame at the end is dropped.
TEST(WavFile, SkipsOtherChunksAndReadsEightBitAndPartialFrames) {
    Bytes file = Cat({Tag("RIFF"), {0, 0, 0, 0}, Tag("WAVE"), Tag("LIST"), {0x03, 0, 0, 0}, {'a', 'b', 'c', 0},
                      Tag("fmt "), {0x10, 0, 0, 0},
                      {0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00},
                      Tag("data"), {0x03, 0, 0, 0}, {0x80, 0xFF, 0x00, 0x00}});
    WavAudio read;
    ASSERT_TRUE(sim::frontend::ParseWav(file, "odd", read));
    EXPECT_EQ(read.format.channels, 1u);
    EXPECT_EQ(read.format.bitsPerSample, 8u);
    ASSERT_EQ(read.Frames(), 3u);
    EXPECT_EQ(read.Sample(0, 0), 0);
    EXPECT_EQ(read.Sample(1, 0), 127);
    EXPECT_EQ(read.Sample(2, 0), -128);

    Bytes partial = kStereo16;
    partial[40] = 0x07;  // seven bytes of data: one whole frame and three bytes
    partial.pop_back();
    ASSERT_TRUE(sim::frontend::ParseWav(partial, "partial", read));
    EXPECT_EQ(read.Frames(), 1u);

    WavAudio odd = FromSamples(sim::frontend::WriteLayout(1, 8000, 8), {5});
    Bytes written = sim::frontend::WavBytes(odd);
    EXPECT_EQ(written.size() % 2, 0u) << "the odd data chunk is padded";
    ASSERT_TRUE(sim::frontend::ParseWav(written, "padded", read));
    EXPECT_EQ(read.data, odd.data);
}

TEST(WavFile, RefusesDamagedAndForeignFilesWithTheReason) {
    auto patched = [](Bytes bytes, size_t at, std::initializer_list<uint8_t> with) {
        std::copy(with.begin(), with.end(), bytes.begin() + at);
        return bytes;
    };
    Bytes dataFirst = Cat({Tag("RIFF"), {0, 0, 0, 0}, Tag("WAVE"), Tag("data"), {0, 0, 0, 0}});
    struct Case {
        const char* name;
        Bytes bytes;
        WavStatus status;
        const char* says;
    } cases[] = {
        {"empty", {}, WavStatus::NotWav, "not a WAV file"},
        {"another RIFF form", patched(kStereo16, 8, {'A', 'V', 'I', ' '}), WavStatus::NotWav, "not a WAV file"},
        {"no format chunk", Cat({Tag("RIFF"), {4, 0, 0, 0}, Tag("WAVE")}), WavStatus::NotWav, "no format chunk"},
        {"data before format", dataFirst, WavStatus::NotWav, "before its format"},
        {"no data chunk", Bytes(kStereo16.begin(), kStereo16.begin() + 36), WavStatus::NotWav, "no data chunk"},
        {"cut off", Bytes(kStereo16.begin(), kStereo16.end() - 3), WavStatus::NotWav, "cut off"},
        {"float samples", patched(kStereo16, 20, {0x03, 0x00}), WavStatus::Unsupported, "not integer PCM (format tag 3)"},
        {"extensible float", patched(kExtensible32, 44, {0x03}), WavStatus::Unsupported, "sub format tag 3"},
        {"12-bit", patched(kStereo16, 34, {0x0C}), WavStatus::Unsupported, "12-bit"},
        {"block size", patched(kStereo16, 32, {0x03}), WavStatus::NotWav, "block size 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavAudio read;
        sim::frontend::WavResult result = sim::frontend::ParseWav(c.bytes, "in.wav", read);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.message.find("in.wav: "), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
    }
}

// ---- Files ----

class WavFiles : public ::testing::Test {
protected:
    WavFiles() {
        char pattern[] = "/tmp/wav-file-test-XXXXXX";
        folder = mkdtemp(pattern);
    }
    ~WavFiles() override {
        sim::frontend::ClearWriteFault();
        for (const std::string& name : Names()) std::remove((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(dir);
        }
        return names;
    }
    Bytes Contents(const std::string& name) const {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string folder;
};

TEST_F(WavFiles, ReadsWhatItWroteAndNamesMissingAndUnreadableFiles) {
    WavAudio audio = FromSamples(sim::frontend::WriteLayout(2, 48000, 24), {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(sim::frontend::WriteWavFile(folder + "/a.wav", audio));
    EXPECT_EQ(Names(), std::vector<std::string>{"a.wav"});
    WavAudio read;
    ASSERT_TRUE(sim::frontend::ReadWavFile(folder + "/a.wav", read));
    EXPECT_EQ(read.format, audio.format);
    EXPECT_EQ(read.data, audio.data);

    sim::frontend::WavResult missing = sim::frontend::ReadWavFile(folder + "/none.wav", read);
    EXPECT_EQ(missing.status, WavStatus::NotFound);
    EXPECT_EQ(missing.message, folder + "/none.wav: no such file");
    sim::frontend::WavResult folderRead = sim::frontend::ReadWavFile(folder, read);
    EXPECT_EQ(folderRead.status, WavStatus::Unreadable);
    EXPECT_NE(folderRead.message.find("Is a directory"), std::string::npos) << folderRead.message;
}

// A write that fails anywhere (at creation, at the first byte, in the middle) leaves nothing
// under the target's name or a temporary one, and an earlier file of that name as it was.
TEST_F(WavFiles, AFailedWriteLeavesNothingHalfWritten) {
    WavAudio audio = FromSamples(sim::frontend::WriteLayout(2, 48000, 16), std::vector<int32_t>(2000, 7));
    ASSERT_TRUE(sim::frontend::WriteWavFile(folder + "/old.wav", FromSamples(audio.format, {1, 2})));
    const Bytes old = Contents("old.wav");

    sim::frontend::WavResult noFolder = sim::frontend::WriteWavFile(folder + "/no/such/out.wav", audio);
    EXPECT_EQ(noFolder.status, WavStatus::WriteFailed);
    EXPECT_NE(noFolder.message.find("cannot create it: No such file or directory"), std::string::npos) << noFolder.message;

    for (int64_t budget : {0, 100}) {
        SCOPED_TRACE(budget);
        sim::frontend::InjectWriteFault(budget, ENOSPC);
        for (const char* name : {"new.wav", "old.wav"}) {
            sim::frontend::WavResult full = sim::frontend::WriteWavFile(folder + "/" + name, audio);
            EXPECT_EQ(full.status, WavStatus::WriteFailed);
            EXPECT_EQ(full.message, folder + "/" + name + ": cannot write it: No space left on device (nothing was written)");
        }
        EXPECT_EQ(Names(), std::vector<std::string>{"old.wav"});
        EXPECT_EQ(Contents("old.wav"), old);
    }
    sim::frontend::ClearWriteFault();
    ASSERT_TRUE(sim::frontend::WriteWavFile(folder + "/old.wav", audio));
    EXPECT_EQ(Contents("old.wav"), sim::frontend::WavBytes(audio));
}

// The writer is begun before the audio exists; abandoning it removes the temporary file.
TEST_F(WavFiles, AnAbandonedWriterRemovesItsTemporaryFile) {
    {
        sim::frontend::WavWriter writer;
        ASSERT_TRUE(writer.Begin(folder + "/out.wav"));
        EXPECT_EQ(Names().size(), 1u);
        EXPECT_NE(writer.TemporaryPath(), folder + "/out.wav");
    }
    EXPECT_TRUE(Names().empty());
}

}  // namespace
