#pragma once
#include <string>
namespace sim::reg {
void Start(const std::string& stateFolder);
void Stop();
}
