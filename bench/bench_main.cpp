// The hot-path benchmark. It boots the simulated machine so that pool, IRQL and spin locks
// behave as in the driver; the measured routines run on the machine's first thread.
#include <benchmark/benchmark.h>

#include <machine/machine.h>

#include "figure_reporter.h"
#include "figures.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    sim::Machine machine;
    bench::RegisterRingFigures();
    bench::RegisterHotPathFigures();
    bench::RegisterStreamingFigures(machine);
    bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.AnyFailed() ? 1 : 0;
}
