// Layout checks of the records that the two drivers, their two widths and the user-mode clients
// share.
#pragma once

#include <cstddef>

// The offset or size a record has in the build at hand: records with natural-width pointers
// put the same field at one place in 64-bit code and at another in 32-bit code.
constexpr std::size_t ByPointerWidth(std::size_t at64, std::size_t at32) {
    return sizeof(void*) == 8 ? at64 : at32;
}
