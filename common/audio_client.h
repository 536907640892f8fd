// The clients of the engine and the two directions. The enumerators live in a namespace of their
// own so that names such as ASIO or INPUT stay out of the global scope; write AudioClient::ASIO.
#pragma once

#include <ntdef.h>

namespace audio_client_values {

// In the order in which the mixer and the active-client query visit them.
enum AudioClient : LONG {
    MME = 0,
    DOLBY = 1,
    ASIO = 2,
    INPUT = 3,
};

enum Direction : LONG {
    Output = 0,
    Input = 1,
};

}  // namespace audio_client_values

using audio_client_values::AudioClient;
using audio_client_values::Direction;

constexpr ULONG AudioClientCount = 4;
constexpr ULONG DirectionCount = 2;
