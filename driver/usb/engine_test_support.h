// Test support for the audio path: an engine in nonpaged pool, zeroed, with its device object,
// shared area, status block, rings and buffers set up as the streaming engine would leave
// them, so that tests call the path's routines directly. Streams are absent until a test marks
// them; channels, client rings and channel buffers are what each test registers.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include <machine/machine.h>

#include "audio_device.h"
#include "usb_audio_engine.h"

namespace engine_test {

constexpr ULONG TestTag = 'tseT';

// One engine and what it points at. Needs a booted kernel for its whole life.
class TestEngine {
public:
    TestEngine() {
        engine = static_cast<UsbAudioEngine*>(Allocate(sizeof(UsbAudioEngine), UsbAudioEngineTag));
        device = static_cast<AudioDevice*>(Allocate(sizeof(AudioDevice), AudioDeviceTag));
        engine->Device = device;
        device->Engine = engine;

        engine->SharedArea = static_cast<PUCHAR>(Allocate(SharedAreaBytes, TestTag));
        engine->StatusBlock =
            reinterpret_cast<DriverStatusBlock*>(engine->SharedArea + StatusBlockOffset);
        for (ULONG i = 0; i < EngineRequestsPerDirection; ++i) {
            engine->UrbBuffers[0][i] =
                engine->SharedArea + OutRequestBuffersOffset + i * RequestBufferBytes;
            engine->UrbBuffers[1][i] =
                engine->SharedArea + InRequestBuffersOffset + i * RequestBufferBytes;
            outRequests[i].Index = i;
            outRequests[i].TransferBuffer = engine->UrbBuffers[0][i];
            outRequests[i].BufferBytes = RequestBufferBytes;
        }
        for (ULONG c = 0; c < EngineOutputChannels; ++c)
            engine->MixChannels[c] = {EngineMixBuffer(engine) + c, 2};
        engine->SilenceBuffer = static_cast<PUCHAR>(Allocate(SilenceBufferBytes, TestTag));

        RingBufferInit(&engine->AsioPlaybackRing, 4, AsioPlaybackRingElements,
                       engine->AsioPlaybackStorage, 2, 4);
        RingBufferInit(&engine->InputRing, 1, InputRingBytes, engine->InputStorage, 1, 4);
        RingBufferInit(&engine->MidiOutQueue, 1, MidiOutQueueBytes, engine->MidiOutStorage, 1, 1);
        RingBufferInit(&engine->MidiInQueue, 1, MidiInQueueBytes, engine->MidiInStorage, 1, 1);

        engine->RoutingBlock = static_cast<PUCHAR>(Allocate(RoutingBlockBytes, TestTag));
        engine->RoutingBlockSize = RoutingBlockBytes;
        constexpr ULONG kRoutedSlots[RoutingRingCount] = {RoutingSlot(AudioClient::MME, 0),
                                                          RoutingSlot(AudioClient::MME, 1),
                                                          RoutingSlot(AudioClient::ASIO, 0),
                                                          RoutingSlot(AudioClient::ASIO, 1)};
        for (ULONG r = 0; r < RoutingRingCount; ++r) {
            WdmAudioRingBuffer* ring = &engine->RoutingRingRecords[r];
            RingBufferInit(ring, 4, RoutingRingElements,
                           engine->RoutingBlock + r * RoutingRingElements * 4, 1, 4);
            engine->RoutingRings[kRoutedSlots[r]] = ring;
        }

        KeInitializeSpinLock(&engine->OutputLock);
        KeInitializeSpinLock(&engine->InputLock);
        engine->OutChannels = EngineOutputChannels;
        engine->InChannels = EngineInputChannels;
        ParamsSetDefaults(&engine->Settings.Params);
        Configure(48000, 256, 2, 3);
    }

    ~TestEngine() {
        for (PVOID block : blocks_) ExFreePoolWithTag(block, TestTag);
        ExFreePoolWithTag(engine->RoutingBlock, TestTag);
        ExFreePoolWithTag(engine->SilenceBuffer, TestTag);
        ExFreePoolWithTag(engine->SharedArea, TestTag);
        ExFreePoolWithTag(device, AudioDeviceTag);
        ExFreePoolWithTag(engine, UsbAudioEngineTag);
    }

    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    // The values in force and the request geometry they give, as a packet-size computation
    // leaves them: rings reset and cleared, priming and routing counts back to 0.
    void Configure(ULONG rate, ULONG frames, ULONG count, ULONG bytesPerSample) {
        engine->RateInForce = rate;
        engine->FramesInForce = frames;
        engine->CountInForce = count;
        engine->InBytesPerSample = engine->OutBytesPerSample = bytesPerSample;
        const ULONG f = rate / 1000;
        engine->OutPacketsPerUrb = count;
        engine->InPacketsPerUrb = 1;
        engine->OutPacketBytes = bytesPerSample * f * 2;
        engine->OutUrbBytes = count * engine->OutPacketBytes;
        engine->InFramesPerPacketMax = f + (rate == 44100 ? 4 : 2);
        engine->InPacketBytes = engine->InUrbBytes =
            bytesPerSample * engine->InFramesPerPacketMax * 2;
        engine->PrimingTarget = (rate == 96000 ? 2 : rate == 48000 ? 1 : 0) + (frames == 32);
        engine->PrimingCount = 0;
        for (WdmAudioRingBuffer* ring : {&engine->InputRing, &engine->AsioPlaybackRing}) {
            RingBufferReset(ring);
            RingBufferZero(ring);
        }
        for (WdmAudioRingBuffer& ring : engine->RoutingRingRecords) {
            RingBufferReset(&ring);
            RingBufferZero(&ring);
        }
        std::memset(engine->RoutingPeriods, 0, sizeof(engine->RoutingPeriods));
        engine->StatusBlock->SampleRate = rate;
        engine->StatusBlock->BufferFrames = LONG(frames);
        engine->StatusBlock->BufferCount = count;
    }

    // Marks both streams as existing (the peaks are 0 without one).
    void MarkStreamsExisting() {
        engine->OutStream = &outStream_;
        engine->InStream = &inStream_;
    }

    void StartChannel(ULONG client, ULONG direction, ULONG channel) {
        engine->ActiveMasks[ActiveMaskIndex(client, direction)] |= 1u << channel;
    }

    RoutingEntry& Routing(ULONG client, ULONG channel) {
        return engine->Settings.Params.Routing[client * 2 + channel];
    }

    // Zeroed pool memory that lives as long as the engine.
    PVOID Block(SIZE_T bytes) {
        PVOID block = Allocate(bytes, TestTag);
        blocks_.push_back(block);
        return block;
    }

    // A sample ring of `capacity` 32-bit elements, `elementsPerFrame` per frame, registered for
    // `channels` consecutive channels of the client from `firstChannel` on.
    WdmAudioRingBuffer* ClientRing(ULONG client, ULONG direction, ULONG firstChannel,
                                   ULONG channels, LONG capacity, LONG elementsPerFrame) {
        auto* ring = static_cast<WdmAudioRingBuffer*>(Block(sizeof(WdmAudioRingBuffer)));
        RingBufferInit(ring, 4, capacity, Block(SIZE_T(capacity) * 4), elementsPerFrame, 4);
        for (ULONG c = firstChannel; c < firstChannel + channels; ++c)
            engine->ClientRings[ClientRingIndex(client, direction, c)] = ring;
        return ring;
    }

    // A channel buffer of `samples` 32-bit samples in pool, stored as the entry of (client,
    // direction, channel, half) with `stride`; bounded by its end when `bounded`.
    PLONG ChannelBuffer(ULONG client, ULONG direction, ULONG channel, ULONG half, ULONG samples,
                        LONG stride, bool bounded) {
        auto* buffer = static_cast<PLONG>(Block(SIZE_T(samples) * 4));
        SetChannelTableEntry(engine, client, direction, channel, half, buffer, stride,
                             bounded ? reinterpret_cast<PUCHAR>(buffer + samples) : nullptr);
        return buffer;
    }

    UsbAudioEngine* engine = nullptr;
    AudioDevice* device = nullptr;
    UsbRequestContext outRequests[EngineRequestsPerDirection]{};

private:
    static PVOID Allocate(SIZE_T bytes, ULONG tag) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
        if (!block) ADD_FAILURE() << "pool allocation of " << bytes << " bytes failed";
        else std::memset(block, 0, bytes);
        return block;
    }

    UsbStream outStream_{};
    UsbStream inStream_{};
    std::vector<PVOID> blocks_;
};

// A fixture with a booted machine and one engine.
class EngineTest : public ::testing::Test {
protected:
    sim::Machine machine_;
    TestEngine test_;
    UsbAudioEngine* engine_ = test_.engine;
};

}  // namespace engine_test
