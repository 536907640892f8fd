#pragma once
namespace sim::sched {
void Start(bool wallClock);
void Stop();
}
