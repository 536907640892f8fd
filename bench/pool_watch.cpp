#include "pool_watch.h"

#include <string>

#include <wdm.h>

namespace bench {
namespace {
constexpr ULONG kProbeTag = 'bPzK';
constexpr SIZE_T kProbeBytes = 16;
}  // namespace

PoolWatch::PoolWatch() : live_(sim::pool::TotalLive()) {
    sim::pool::FailNthAllocation(1);
}

PoolWatch::~PoolWatch() {
    if (!checked_) sim::pool::FailNthAllocation(0);
}

bool PoolWatch::Check(benchmark::State& state) {
    checked_ = true;
    PVOID probe = ExAllocatePoolWithTag(NonPagedPoolNx, kProbeBytes, kProbeTag);
    const bool allocatedInLoop = probe != nullptr;
    if (probe) ExFreePoolWithTag(probe, kProbeTag);
    sim::pool::FailNthAllocation(0);
    const sim::pool::Usage now = sim::pool::TotalLive();
    if (!allocatedInLoop && now == live_) return true;
    const std::string detail =
        "pool allocation in the measured loop: live blocks " + std::to_string(live_.allocations) +
        " -> " + std::to_string(now.allocations) +
        (allocatedInLoop ? ", and an allocation was made (it was failed)" : "");
    state.SkipWithError(detail.c_str());
    return false;
}

}  // namespace bench
