#include "command_line.h"

#include <gtest/gtest.h>

namespace {

using sim::frontend::Command;
using sim::frontend::Options;

Options Parsed(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    EXPECT_TRUE(sim::frontend::ParseCommandLine(args, options, error)) << error;
    return options;
}

TEST(CommandLine, ReadsEachCommand) {
    Options demo = Parsed({});
    EXPECT_EQ(demo.command, Command::Demo);
    EXPECT_TRUE(demo.wallClock);

    Options play = Parsed({"play", "in.wav", "--out", "out.wav", "--simulated-time"});
    EXPECT_EQ(play.command, Command::Play);
    EXPECT_EQ(play.input, "in.wav");
    EXPECT_EQ(play.output, "out.wav");
    EXPECT_FALSE(play.wallClock);
    EXPECT_EQ(Parsed({"play", "in.wav"}).output, "");

    Options record = Parsed({"record", "--seconds", "2.5", "--rate", "96000", "--bits", "16", "--source", "s.wav", "o.wav"});
    EXPECT_EQ(record.command, Command::Record);
    EXPECT_EQ(record.seconds, 2.5);
    EXPECT_EQ(record.rate, 96000u);
    EXPECT_EQ(record.bits, 16u);
    EXPECT_EQ(record.input, "s.wav");
    EXPECT_EQ(record.output, "o.wav");
    Options plain = Parsed({"record", "o.wav", "--seconds", "1"});
    EXPECT_EQ(plain.rate, 48000u);
    EXPECT_EQ(plain.bits, 24u);
    EXPECT_EQ(plain.input, "");

    EXPECT_EQ(Parsed({"play", "--help"}).command, Command::Help);
}

TEST(CommandLine, RefusesWhatMakesNoCommandAndSaysWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"sing"}, "unknown command 'sing'"},
        {{"play"}, "play needs the WAV file to play"},
        {{"play", "a.wav", "b.wav"}, "play takes one file"},
        {{"play", "a.wav", "--seconds", "3"}, "--seconds does not go with play"},
        {{"play", "a.wav", "--rate", "44100"}, "--rate does not go with play (the file's rate is played)"},
        {{"record", "o.wav"}, "record needs --seconds N"},
        {{"record", "--seconds", "1"}, "record needs the WAV file to write"},
        {{"record", "--seconds", "0", "o.wav"}, "--seconds takes a number of seconds above 0 and at most 3600, not '0'"},
        {{"record", "--seconds", "1x", "o.wav"}, "--seconds takes a number of seconds above 0 and at most 3600, not '1x'"},
        {{"record", "--seconds", "1", "--bits", "20", "o.wav"}, "--bits takes 16, 24 or 32, not '20'"},
        {{"record", "--seconds", "1", "--rate", "4.5", "o.wav"}, "--rate takes a rate in Hz, not '4.5'"},
        {{"record", "--seconds", "1", "--out", "x.wav", "o.wav"}, "--out does not go with record (the file to write comes last)"},
        {{"record", "--seconds"}, "--seconds needs a value"},
        {{"--out", "x.wav"}, "--out does not go with the demonstration"},
        {{"--loud"}, "unknown option --loud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Options options;
        std::string error;
        EXPECT_FALSE(sim::frontend::ParseCommandLine(c.args, options, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
