#include "copy_baseline.h"

#include <cstring>

#include "figures.h"

namespace bench {
namespace {
constexpr size_t kCacheLine = 64;
constexpr size_t kStagger = 3 * kCacheLine;
constexpr size_t kParts = 3;

size_t RoundToLine(size_t bytes) {
    return (bytes + kCacheLine - 1) & ~(kCacheLine - 1);
}
}  // namespace

Traffic::Traffic(size_t bytes)
    : bytes_(bytes),
      stride_(RoundToLine(bytes) + kStagger),
      block_(new UCHAR[kParts * stride_ + kCacheLine]()) {
    LONG* in = source();
    for (size_t i = 0; i < bytes_ / sizeof(LONG); ++i) in[i] = LONG(0x01010101u * ULONG(i + 1));
}

LONG* Traffic::Part(size_t index) {
    const auto base =
        (reinterpret_cast<ULONG_PTR>(block_.get()) + kCacheLine - 1) & ~ULONG_PTR(kCacheLine - 1);
    return reinterpret_cast<LONG*>(base + index * stride_);
}

bool Traffic::Intact() {
    return std::memcmp(source(), sink(), bytes_) == 0;
}

void FinishFigure(benchmark::State& state, PoolWatch& watch, size_t bytesPerIteration) {
    watch.Check(state);
    state.counters[kBytesCounter] = double(bytesPerIteration);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerIteration));
}

void MemcpyBaseline(benchmark::State& state, size_t bytes, int copies) {
    Traffic traffic(bytes);
    PoolWatch watch;
    if (copies == 1) {
        for (auto _ : state) {
            std::memcpy(traffic.sink(), traffic.source(), bytes);
            benchmark::DoNotOptimize(traffic.sink());
            benchmark::ClobberMemory();
        }
    } else {
        for (auto _ : state) {
            std::memcpy(traffic.staging(), traffic.source(), bytes);
            benchmark::ClobberMemory();
            std::memcpy(traffic.sink(), traffic.staging(), bytes);
            benchmark::DoNotOptimize(traffic.sink());
            benchmark::ClobberMemory();
        }
    }
    FinishFigure(state, watch, size_t(copies) * bytes);
    if (!traffic.Intact()) state.SkipWithError("the copy came out changed");
}

}  // namespace bench
