// kz5-machine: the simulated machine's command line (see command_line.h).
#include <string>
#include <vector>

#include "front_end.h"

int main(int argc, char** argv) {
    return sim::frontend::RunFrontEnd(std::vector<std::string>(argv + 1, argv + argc));
}
