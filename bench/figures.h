// The benchmark's figures. Each figure is a Google Benchmark named after it, measured beside a
// memcpy of the same bytes registered as "<figure>/memcpy" and, for the ring, the same traffic
// through JACK's ring buffer as "<figure>/jack"; FigureReporter pairs them by these names.
#pragma once

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

namespace bench {

inline constexpr std::string_view kMemcpySuffix = "/memcpy";
inline constexpr std::string_view kJackSuffix = "/jack";

// The counter that carries the bytes one iteration moves, shown in the summary.
inline constexpr const char* kBytesCounter = "bytes";

inline std::string Named(std::string_view figure, std::string_view suffix = {}) {
    return std::string(figure) + std::string(suffix);
}

void RegisterRingFigures();
void RegisterHotPathFigures();

}  // namespace bench
