#pragma once
#include <cstddef>
namespace sim::pool {
void Start(size_t arenaBytes);
void Stop();
}
