#include "device_operations.h"

#include <common/audio_client.h>

#include "engine_control.h"
#include "usb_audio_engine.h"
#include "usb_streaming.h"

namespace {

constexpr ULONG ServedChannels = 2;  // channels 0 and 1 of every client
constexpr ULONG MinBufferFrames = 32;
constexpr ULONG MaxBufferFrames = 1024;

ULONG ClientDirectionActive(const UsbAudioEngine* engine, ULONG client, ULONG direction) {
    for (ULONG channel = 0; channel < ServedChannels; ++channel)
        if (IsChannelActive(engine, client, direction, channel)) return 1;
    return 0;
}

ULONG ClientActive(const UsbAudioEngine* engine, ULONG client) {
    return ClientDirectionActive(engine, client, Direction::Output) |
           ClientDirectionActive(engine, client, Direction::Input);
}

}  // namespace

ULONG FindActiveClient(AudioDevice* device, LONG client, LONG direction) {
    const UsbAudioEngine* engine = device->Engine;
    if (client >= 0 && direction >= 0)
        return ClientDirectionActive(engine, ULONG(client), ULONG(direction));
    for (ULONG c = 0; c < AudioClientCount; ++c)
        if (ClientActive(engine, c)) return 1 + c;
    return 0;
}

VOID PrepareOrStopIdleEngine(AudioDevice* device, ULONG on) {
    UsbAudioEngine* engine = device->Engine;
    // The check and what it decides are one reconfiguration: no other comes between them.
    EngineLockReconfiguration(engine, "PrepareOrStopIdleEngine");
    if (FindActiveClient(device, -1, -1) == 0) {
        if (on) EnginePrepareOrStop(engine, 1);
        else EngineStopIdle(engine);
    }
    EngineUnlockReconfiguration(engine);
}

NTSTATUS SetBufferFramesUnlessAsio(AudioDevice* device, ULONG frames, ULONG force) {
    if (frames < MinBufferFrames || frames > MaxBufferFrames) return STATUS_INVALID_PARAMETER;
    if (!force && ClientActive(device->Engine, AudioClient::ASIO)) return STATUS_INVALID_PARAMETER;
    EngineSetBufferFrames(device->Engine, frames);
    return STATUS_SUCCESS;
}
