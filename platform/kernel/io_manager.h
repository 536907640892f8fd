#pragma once
namespace sim::io {
void Start();
void Stop();
}
