// The front end's command line:
//   kz5-machine                                   the demonstration
//   kz5-machine play FILE.wav [--out OUT.wav]
//   kz5-machine record --seconds N [--source IN.wav] [--rate HZ] [--bits 16|24|32] OUT.wav
// and, for every command, --simulated-time (run as fast as the host can instead of against
// wall time: what the tests use) and --help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::frontend {

enum class Command { Demo, Play, Record, Help };

struct Options {
    Command command = Command::Demo;
    std::string input;   // play: the file played; record: the inputs' source (empty: a test signal)
    std::string output;  // play: where the OUT endpoint's samples go (empty: a temporary folder)
    double seconds = 0;  // record
    uint32_t rate = 48000;
    uint16_t bits = 24;
    bool wallClock = true;
};

// False with `error` set (for the user, without the usage text) when the arguments make no
// command.
bool ParseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error);
std::string Usage();

}  // namespace sim::frontend
