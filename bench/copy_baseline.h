// The yardstick beside every figure: memcpy of the figure's bytes, on buffers laid out so that
// the copy runs at its best.
#pragma once

#include <cstddef>
#include <memory>

#include <benchmark/benchmark.h>
#include <ntdef.h>

#include "pool_watch.h"

namespace bench {

// One period of distinct samples in, a staging period and where it comes out: one block, each
// part cache-line aligned and staggered so that no two share their low address bits (stores
// that alias loads 4 KiB apart would slow the memcpy for no reason of its own).
class Traffic {
public:
    explicit Traffic(size_t bytes);
    LONG* source() { return Part(0); }
    LONG* staging() { return Part(1); }
    LONG* sink() { return Part(2); }
    bool Intact();  // the sink holds the source

private:
    LONG* Part(size_t index);
    size_t bytes_, stride_;
    std::unique_ptr<UCHAR[]> block_;
};

// Ends a measured loop: the pool check, the bytes counter and the throughput.
void FinishFigure(benchmark::State& state, PoolWatch& watch, size_t bytesPerIteration);

// `copies` memcpys of `bytes` per iteration, chained source -> staging -> sink (at most two).
void MemcpyBaseline(benchmark::State& state, size_t bytes, int copies);

}  // namespace bench
