// The hot path must not touch the pool. A watch spans one measured loop: it notes the live
// allocations and arms the pool to fail its next allocation; at the end a probe allocation
// tells whether that failure is still pending. So an allocation freed again inside the loop
// shows too (it got NULL, as the platform's pool answers a failure).
#pragma once

#include <benchmark/benchmark.h>

#include <memory/pool.h>

namespace bench {

class PoolWatch {
public:
    PoolWatch();
    ~PoolWatch();
    PoolWatch(const PoolWatch&) = delete;
    PoolWatch& operator=(const PoolWatch&) = delete;

    // Ends the watch; marks the benchmark failed when the loop allocated. True when clean.
    bool Check(benchmark::State& state);

private:
    sim::pool::Usage live_;
    bool checked_ = false;
};

}  // namespace bench
