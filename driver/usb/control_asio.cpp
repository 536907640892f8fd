// Group 2 of the control request: what the ASIO driver asks of a device. Its period event, the
// sample rate, its channel buffers inside the shared blocks it maps, channel and engine states,
// the output half it finished, and its view of the status block.
#include <common/audio_client.h>

#include "control_requests.h"
#include "device_operations.h"
#include "engine_control.h"
#include "output_mixer.h"
#include "shared_blocks.h"
#include "user_access.h"

namespace {

constexpr ULONG ServedChannels = 2;  // channels 0 and 1 of each direction
constexpr ULONG InputMaskShift = 2;  // 2/4: bits 2 and 3 name the input channels
constexpr ULONG ReadCounterReplyOffset = 0x40;
constexpr ULONG AsioFormatFlagCleared = 0;
constexpr ULONG WdmFormatBitsCleared = 0;
constexpr ULONG64 NoBlockAddress = 0;  // what ResultAddress receives for no block

// What the store of a channel buffer needs while the block table's lock is held.
struct ChannelBufferStore {
    UsbAudioEngine* Engine;
    ULONG Direction;
    ULONG Channel;
    ULONG Half;
    LONG Stride;
};

// Called under the block table's lock: a removal of the block clears the entry after this,
// or finds the block gone before it and this stores an empty entry.
VOID StoreChannelBuffer(PVOID context, PVOID kernelAddress, PUCHAR end) {
    const auto* store = static_cast<const ChannelBufferStore*>(context);
    EngineSetChannelTableEntry(store->Engine, AudioClient::ASIO, store->Direction, store->Channel,
                               store->Half, kernelAddress, store->Stride, end);
}

NTSTATUS SetChannelBuffer(AudioDevice* device, const DeviceRequest& request) {
    if (request.Direction > 1 || request.Channel > 1 || request.Half > 1) return STATUS_SUCCESS;
    ChannelBufferStore store{device->Engine, request.Direction, request.Channel, request.Half,
                             LONG(request.Stride)};
    if (request.BufferUserAddress == 0) {
        StoreChannelBuffer(&store, nullptr, nullptr);
        return STATUS_SUCCESS;
    }
    SharedBlockTranslateAndStore(request.BlockKey, request.BufferUserAddress, StoreChannelBuffer,
                                 &store);
    return STATUS_SUCCESS;
}

NTSTATUS WriteBlockAddress(ULONG64 resultAddress, ULONG64 blockAddress) {
    return CopyToUser(resultAddress, &blockAddress, sizeof(blockAddress));
}

// 2/5. The caller's old block is kept whenever the request fails: ResultAddress is probed
// before anything is freed, and the old block goes only once the new one's address is written.
NTSTATUS MapSharedBlock(AudioDevice* device, const DeviceRequest& request) {
    PAGED_CODE();
    const ULONG64 key = request.BlockKey;
    if (key == 0) return STATUS_SUCCESS;
    if (request.Bytes == 0) {
        // Its channel entries on every device are emptied before it goes.
        SharedBlockFree(SharedBlockTake(key));
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ProbeUserRange(request.ResultAddress, sizeof(ULONG64));
    if (!NT_SUCCESS(status)) return status;
    // More than the ASIO driver ever asks for is refused as a block in use is. A replacement
    // while an ASIO client runs is refused; one that the liveness word lets through is still
    // safe, since the old block's entries are emptied before it is freed.
    if (request.Bytes > SharedBlockMaxBytes ||
        (SharedBlockFind(key) && IsAsioClientActive(device->Engine))) {
        status = WriteBlockAddress(request.ResultAddress, NoBlockAddress);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }

    AsioSharedBlock* block = SharedBlockAllocate(request.Bytes);
    if (block) {
        block->Key = key;
        // An address the caller cannot learn costs it nothing: the new block goes back and
        // the old one stays.
        status = WriteBlockAddress(request.ResultAddress, block->UserAddress);
        if (!NT_SUCCESS(status)) {
            SharedBlockFree(block);
            return status;
        }
    }
    // The old block goes (its channel entries on every device emptied first), replaced or not.
    SharedBlockFree(SharedBlockTake(key));
    if (!block) return WriteBlockAddress(request.ResultAddress, NoBlockAddress);
    // A full table cannot record it: it goes back and the caller learns of no block.
    if (!SharedBlockInsert(block)) {
        SharedBlockFree(block);
        return WriteBlockAddress(request.ResultAddress, NoBlockAddress);
    }
    return STATUS_SUCCESS;
}

// 2/4 and 2/7: channel 0, then channel 1; for each the output channel, then the input one.
void SetAsioChannels(AudioDevice* device, ULONG outputMask, ULONG inputMask, ULONG on) {
    for (ULONG channel = 0; channel < ServedChannels; ++channel) {
        if (outputMask & (1u << channel))
            EngineSetChannelState(device->Engine, AudioClient::ASIO, Direction::Output, channel, on);
        if (inputMask & (1u << channel))
            EngineSetChannelState(device->Engine, AudioClient::ASIO, Direction::Input, channel, on);
    }
}

// Starting channels never starts the streams: with On set only an idle engine is prepared.
// With On 0 the idleness is looked at after the channels are off.
NTSTATUS SetChannelMask(AudioDevice* device, DeviceRequest& request) {
    const ULONG on = request.On;
    if (on) PrepareOrStopIdleEngine(device, 1);
    SetAsioChannels(device, request.Mask, request.Mask >> InputMaskShift, on);
    if (!on) PrepareOrStopIdleEngine(device, 0);
    request.On = 0;
    return STATUS_SUCCESS;
}

// The idleness is looked at before the channels change, for either value of On: an On of 0
// stops the streams only when no channel was started before it.
NTSTATUS SetStreaming(AudioDevice* device, DeviceRequest& request) {
    const ULONG on = request.On;
    PrepareOrStopIdleEngine(device, on);
    SetAsioChannels(device, request.OutputMask, request.InputMask, on);
    request.On = 0;
    return STATUS_SUCCESS;
}

NTSTATUS SetSampleRate(AudioDevice* device, ULONG rate) {
    EngineSetNonPcmFlag(device->Engine, AsioFormatFlagCleared);
    EngineSetFormatBits(device->Engine, WdmFormatBitsCleared);
    EngineChangeSampleRate(device->Engine, rate);  // a refused rate is not reported
    return STATUS_SUCCESS;
}

ULONG QueryBusy(AudioDevice* device) {
    const UsbAudioEngine* engine = device->Engine;
    const bool channelZero = IsChannelActive(engine, AudioClient::ASIO, Direction::Output, 0) ||
                             IsChannelActive(engine, AudioClient::ASIO, Direction::Input, 0);
    return channelZero && IsAsioClientActive(engine) ? 1 : 0;
}

}  // namespace

NTSTATUS ControlGroupAsio(AudioDevice* device, DeviceRequest* request,
                          KPROCESSOR_MODE requestorMode) {
    PAGED_CODE();
    namespace code = DeviceRequestCode;
    switch (request->Code) {
    case code::AsioSetPeriodEvent:
        return RegisterAsioPeriodEvent(device, request->Event, requestorMode);
    case code::AsioSetSampleRate:
        return SetSampleRate(device, request->SampleRate);
    case code::AsioSetChannelBuffer:
        return SetChannelBuffer(device, *request);
    case code::AsioSetChannelMask:
        return SetChannelMask(device, *request);
    case code::AsioMapSharedBlock:
        return MapSharedBlock(device, *request);
    case code::AsioSetStreaming:
        return SetStreaming(device, *request);
    case code::AsioSetEngineState:
        EnginePrepareOrStop(device->Engine, request->On);
        return STATUS_SUCCESS;
    case code::AsioQueryBusy:
        request->Busy = QueryBusy(device);
        return STATUS_SUCCESS;
    case code::AsioOutputReady:
        AsioOutputReady(device->Engine, request->OutputHalf, request->Valid);
        return STATUS_SUCCESS;
    case code::AsioReadCounter:
        DeviceRequestSetUlong<ReadCounterReplyOffset>(*request, 0);
        return STATUS_SUCCESS;
    case code::AsioMapStatusBlock:
        MapAsioStatusView(device, request->Map, &request->MappingHandle, &request->UserAddress);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
