// The front end's commands, run as the program runs them: what main calls, and what the tests
// call for the cases that never boot a machine.
#pragma once

#include <string>
#include <vector>

namespace sim::frontend {

// Exit codes of the program.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,
    kExitInputFile = 3,     // missing, unreadable or not a WAV file we can play
    kExitRefused = 4,       // the driver refused the format
    kExitWriteFailed = 5,   // an output file could not be written
    kExitMachine = 6,       // the machine or the drivers failed
};

// The environment variable that makes the WAV writer fail with ENOSPC after that many bytes:
// a full disk, for the tests.
inline constexpr char kDiskFullVariable[] = "KZ5_MACHINE_DISK_FULL_AFTER";

// `args` without the program's name. Reports go to standard output, errors to standard error.
int RunFrontEnd(const std::vector<std::string>& args);

}  // namespace sim::frontend
