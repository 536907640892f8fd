// The benchmark's figures. Each figure is a Google Benchmark named after it, measured beside a
// memcpy of the same bytes registered as "<figure>/memcpy" and, for the ring, the same traffic
// through JACK's ring buffer as "<figure>/jack"; FigureReporter pairs them by these names.
#pragma once

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include <machine/machine.h>

namespace bench {

inline constexpr std::string_view kMemcpySuffix = "/memcpy";
inline constexpr std::string_view kJackSuffix = "/jack";

// The counter that carries the bytes one iteration moves, shown in the summary.
inline constexpr const char* kBytesCounter = "bytes";

inline std::string Named(std::string_view figure, std::string_view suffix = {}) {
    return std::string(figure) + std::string(suffix);
}

// The end-to-end figure: its counters, in the summary's second table.
inline constexpr const char* kStreamingFigure = "stream/96k_32f_wdm_asio";
inline constexpr std::string_view kStreamingPrefix = "stream/";
inline constexpr const char* kRealTimeFactorCounter = "rtf";
inline constexpr const char* kOutputCompletionCounter = "out_us";
inline constexpr const char* kInputCompletionCounter = "in_us";
inline constexpr const char* kMedianSuffix = "_p50";
inline constexpr const char* kTailSuffix = "_p999";
// What a DPC may take on Windows before it counts as too long.
inline constexpr double kDpcBudgetMicroseconds = 100;

void RegisterRingFigures();
void RegisterHotPathFigures();
void RegisterStreamingFigures(sim::Machine& machine);

}  // namespace bench
