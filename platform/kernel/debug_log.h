// What drivers printed to the kernel debugger, kept for tests.
#pragma once

#include <string>
#include <vector>

namespace sim::dbg {

struct Line {
    unsigned component;
    unsigned level;
    std::string text;  // as formatted, one DbgPrintEx call per entry
};

std::vector<Line> Lines();
// Everything printed since the last Clear, concatenated.
std::string Text();
void Clear();
// Echo to stderr as well (the command-line machine turns this on).
void SetEcho(bool on);

}  // namespace sim::dbg
