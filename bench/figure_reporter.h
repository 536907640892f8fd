// The console report, followed by one summary line per figure: its time beside the memcpy of
// the same bytes (and JACK's ring, where measured), as ratios. Only figures whose partners ran
// in the same run are paired.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    bool AnyFailed() const { return failed_; }

private:
    struct Result {
        double nanoseconds;  // real time per iteration
        double bytes;
        std::map<std::string, double> counters;
    };
    void PrintStreaming(std::ostream& out) const;
    std::vector<std::string> order_;  // figures in the order they ran
    std::map<std::string, Result> results_;
    bool failed_ = false;
};

}  // namespace bench
