#include "figure_reporter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ostream>

#include "figures.h"

namespace bench {
namespace {

bool EndsWith(const std::string& name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsStreaming(const std::string& name) {
    return name.compare(0, kStreamingPrefix.size(), kStreamingPrefix) == 0;
}

bool IsPartner(const std::string& name) {
    return EndsWith(name, kMemcpySuffix) || EndsWith(name, kJackSuffix);
}

double Nanoseconds(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
           benchmark::GetTimeUnitMultiplier(run.time_unit);
}

__attribute__((format(printf, 2, 3))) void Print(std::ostream& out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out << line;
}

}  // namespace

void FigureReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) {
            failed_ = true;
            continue;
        }
        // With repetitions the median stands for the figure (a busy host skews the mean).
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (!single && !median) continue;
        const std::string name = run.run_name.function_name;
        auto bytes = run.counters.find(kBytesCounter);
        if (!results_.count(name)) order_.push_back(name);
        Result& r = results_[name];
        r = {Nanoseconds(run), bytes == run.counters.end() ? 0.0 : bytes->second.value, {}};
        for (const auto& [counter, value] : run.counters) r.counters[counter] = value.value;
    }
}

void FigureReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    Print(out, "\n%-40s %8s %10s %10s %9s %10s %8s\n", "figure", "bytes", "ns", "memcpy ns",
          "x memcpy", "jack ns", "x jack");
    for (const std::string& name : order_) {
        if (IsPartner(name) || IsStreaming(name)) continue;
        const Result& r = results_.at(name);
        Print(out, "%-40s %8.0f %10.1f", name.c_str(), r.bytes, r.nanoseconds);
        auto copy = results_.find(Named(name, kMemcpySuffix));
        if (copy != results_.end() && copy->second.nanoseconds > 0)
            Print(out, " %10.1f %9.2f", copy->second.nanoseconds,
                  r.nanoseconds / copy->second.nanoseconds);
        else
            Print(out, " %10s %9s", "-", "-");
        auto jack = results_.find(Named(name, kJackSuffix));
        if (jack != results_.end() && jack->second.nanoseconds > 0)
            Print(out, " %10.1f %8.2f", jack->second.nanoseconds,
                  r.nanoseconds / jack->second.nanoseconds);
        Print(out, "\n");
    }
    PrintStreaming(out);
    if (failed_) Print(out, "\nSome figures failed: see their error above.\n");
    out.flush();
}

// Simulated seconds per CPU second, and each direction's completion time beside the budget.
void FigureReporter::PrintStreaming(std::ostream& out) const {
    bool header = false;
    for (const std::string& name : order_) {
        if (!IsStreaming(name)) continue;
        if (!header) {
            Print(out, "\n%-40s %8s %9s %9s %9s %9s %11s\n", "streaming figure", "x real",
                  "out p50", "out p99.9", "in p50", "in p99.9", "budget");
            header = true;
        }
        const Result& r = results_.at(name);
        auto counter = [&r](const std::string& key) {
            auto it = r.counters.find(key);
            return it == r.counters.end() ? 0.0 : it->second;
        };
        const std::string out50 = std::string(kOutputCompletionCounter) + kMedianSuffix;
        const std::string out999 = std::string(kOutputCompletionCounter) + kTailSuffix;
        const std::string in50 = std::string(kInputCompletionCounter) + kMedianSuffix;
        const std::string in999 = std::string(kInputCompletionCounter) + kTailSuffix;
        Print(out, "%-40s %8.1f %7.2fus %7.2fus %7.2fus %7.2fus %8.0fus\n", name.c_str(),
              counter(kRealTimeFactorCounter), counter(out50), counter(out999), counter(in50),
              counter(in999), kDpcBudgetMicroseconds);
        const double worst = std::max(counter(out999), counter(in999));
        Print(out, "%-40s %8s the 99.9th percentile takes %.1f%% of the DPC budget\n", "", "",
              100 * worst / kDpcBudgetMicroseconds);
    }
}

}  // namespace bench
