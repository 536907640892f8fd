#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim::frontend {

namespace {

constexpr double kLongestRecording = 3600;  // seconds; the recording is held in memory

bool ParseNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(value);
}

bool ParseWhole(const std::string& text, uint32_t& value) {
    double number;
    if (!ParseNumber(text, number) || number < 1 || number > 4294967295.0 || number != std::floor(number)) return false;
    value = uint32_t(number);
    return true;
}

}  // namespace

std::string Usage() {
    return "usage: kz5-machine [--simulated-time]\n"
           "         plays a test tone and records the inputs at once; prints where the files are\n"
           "       kz5-machine play FILE.wav [--out OUT.wav] [--simulated-time]\n"
           "         plays FILE.wav through the driver stack and writes what the interface received\n"
           "       kz5-machine record --seconds N [--source IN.wav] [--rate HZ] [--bits 16|24|32]\n"
           "                   [--simulated-time] OUT.wav\n"
           "         records the interface's inputs (a test signal, or IN.wav looped)\n";
}

bool ParseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error) {
    options = Options{};
    std::vector<std::string> positional;
    bool sawSeconds = false, sawRate = false, sawBits = false, sawSource = false, sawOut = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            options.command = Command::Help;
            return true;
        } else if (arg == "--simulated-time") {
            options.wallClock = false;
        } else if (arg == "--seconds") {
            if (!value(text)) return false;
            if (!ParseNumber(text, options.seconds) || options.seconds <= 0 || options.seconds > kLongestRecording) {
                error = "--seconds takes a number of seconds above 0 and at most 3600, not '" + text + "'";
                return false;
            }
            sawSeconds = true;
        } else if (arg == "--rate") {
            if (!value(text) || !ParseWhole(text, options.rate)) {
                if (error.empty()) error = "--rate takes a rate in Hz, not '" + text + "'";
                return false;
            }
            sawRate = true;
        } else if (arg == "--bits") {
            uint32_t bits = 0;
            if (!value(text)) return false;
            if (!ParseWhole(text, bits) || (bits != 16 && bits != 24 && bits != 32)) {
                error = "--bits takes 16, 24 or 32, not '" + text + "'";
                return false;
            }
            options.bits = uint16_t(bits);
            sawBits = true;
        } else if (arg == "--source") {
            if (!value(options.input)) return false;
            sawSource = true;
        } else if (arg == "--out" || arg == "-o") {
            if (!value(options.output)) return false;
            sawOut = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }

    auto refuse = [&](bool seen, const char* option, const char* command) {
        if (seen) error = std::string(option) + " does not go with " + command;
        return !seen;
    };
    if (positional.empty()) {
        options.command = Command::Demo;
        return refuse(sawSeconds, "--seconds", "the demonstration") && refuse(sawSource, "--source", "the demonstration") &&
               refuse(sawOut, "--out", "the demonstration") && refuse(sawRate, "--rate", "the demonstration") &&
               refuse(sawBits, "--bits", "the demonstration");
    }
    const std::string& command = positional[0];
    if (command == "play") {
        options.command = Command::Play;
        if (positional.size() != 2) {
            error = positional.size() < 2 ? "play needs the WAV file to play" : "play takes one file";
            return false;
        }
        options.input = positional[1];
        return refuse(sawSeconds, "--seconds", "play") && refuse(sawSource, "--source", "play") &&
               refuse(sawRate, "--rate", "play (the file's rate is played)") &&
               refuse(sawBits, "--bits", "play (the file's width is played)");
    }
    if (command == "record") {
        options.command = Command::Record;
        if (positional.size() != 2) {
            error = positional.size() < 2 ? "record needs the WAV file to write" : "record writes one file";
            return false;
        }
        options.output = positional[1];
        if (!sawSeconds) {
            error = "record needs --seconds N";
            return false;
        }
        return refuse(sawOut, "--out", "record (the file to write comes last)");
    }
    error = "unknown command '" + command + "'";
    return false;
}

}  // namespace sim::frontend
