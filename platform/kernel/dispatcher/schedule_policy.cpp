#include "dispatcher/schedule_policy.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace sim::sched::policy {
namespace {

// splitmix64: small, fast and the same on every host and width.
struct Random {
    uint64_t state = 0;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t bound) { return bound ? Next() % bound : 0; }
};

// Mean distances between priority changes; each seed takes one of each, so that some seeds
// switch densely and others rarely.
constexpr uint64_t kOutsideMeans[] = {256, 1024, 4096};
constexpr uint64_t kWindowMeans[] = {4, 16, 64, 256};

struct PolicyState {
    uint64_t seed = 0;
    ULONG processors = 1;
    Random random;
    std::vector<int> priorities;
    uint64_t outsideMean = 1024;
    uint64_t windowMean = 8;
};

PolicyState g;

// A geometric distance with the given mean (at least 1): memoryless, so every point of a
// stretch is equally likely to be the one that switches.
uint64_t Geometric(uint64_t mean) {
    if (mean <= 1) return 1;
    uint64_t distance = 1;
    while (g.random.Below(mean) != 0 && distance < 64 * mean) ++distance;
    return distance;
}

}  // namespace

void Start(ULONG processors, uint64_t seed) {
    g = PolicyState{};
    g.seed = seed;
    g.processors = std::max<ULONG>(processors, 1);
    g.random.state = seed;
    g.priorities.resize(g.processors);
    // Processor 0 first unless the seed says otherwise.
    std::iota(g.priorities.rbegin(), g.priorities.rend(), 0);
    if (seed != 0) {
        for (ULONG i = g.processors; i > 1; --i)
            std::swap(g.priorities[i - 1], g.priorities[g.random.Below(i)]);
        g.outsideMean = kOutsideMeans[g.random.Below(std::size(kOutsideMeans))];
        g.windowMean = kWindowMeans[g.random.Below(std::size(kWindowMeans))];
    }
}

uint64_t Seed() { return g.seed; }

ULONG Processors() { return g.processors; }

bool Switches() { return g.seed != 0; }

ULONG ProcessorForEvent() {
    if (!Switches()) return 0;
    return ULONG(g.random.Below(g.processors));
}

int InitialPriority(ULONG processor) { return g.priorities.at(processor); }

uint64_t NextChangeDistance(bool inWindow) {
    if (!Switches()) return UINT64_MAX;
    // The long walk is bounded (64 means), which keeps a pathological seed from never switching.
    return inWindow ? Geometric(g.windowMean) : g.outsideMean / 2 + g.random.Below(g.outsideMean);
}

}  // namespace sim::sched::policy
