// Test support for the streaming engine on the simulated machine: an engine constructed over
// a plugged simulated interface, with its device object and shared area in pool, and a WDM
// playback client that plays a ramp through the audio path.
#pragma once

#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <wdm.h>

#include <audio_interface.h>
#include <machine/machine.h>

#include "audio_device.h"
#include "engine_control.h"
#include "usb_configuration.h"
#include "usb_streaming.h"

namespace streaming_test {

constexpr ULONG TestTag = 'tseT';

inline PVOID ZeroedPool(SIZE_T bytes, ULONG tag) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
    if (block) std::memset(block, 0, bytes);
    else ADD_FAILURE() << "pool allocation of " << bytes << " bytes failed";
    return block;
}

// An engine over the simulated interface. Needs a booted machine for its whole life.
class LiveEngine {
public:
    explicit LiveEngine(const sim::device::AudioInterfaceKnobs& knobs = {}, ULONG instance = 1)
        : usb(std::make_unique<sim::device::AudioInterface>(knobs, instance)) {
        device = static_cast<AudioDevice*>(ZeroedPool(sizeof(AudioDevice), AudioDeviceTag));
        engine = static_cast<UsbAudioEngine*>(ZeroedPool(sizeof(UsbAudioEngine), UsbAudioEngineTag));
        shared = static_cast<PUCHAR>(ZeroedPool(SharedAreaBytes, TestTag));
        EngineConstruct(engine, nullptr, usb->Pdo(), device);
        device->Engine = engine;
    }
    ~LiveEngine() {
        Destroy();
        ExFreePoolWithTag(shared, TestTag);
        ExFreePoolWithTag(engine, UsbAudioEngineTag);
        ExFreePoolWithTag(device, AudioDeviceTag);
    }
    LiveEngine(const LiveEngine&) = delete;
    LiveEngine& operator=(const LiveEngine&) = delete;

    DriverStatusBlock* Status() {
        return reinterpret_cast<DriverStatusBlock*>(shared + StatusBlockOffset);
    }
    NTSTATUS Initialize() { return EngineInitialize(engine, shared, Status()); }
    void Destroy() {
        if (destroyed_) return;
        destroyed_ = true;
        EngineDestroy(engine);
    }
    // Destroys the engine and constructs it again over the same interface.
    void Reconstruct() {
        Destroy();
        EngineConstruct(engine, nullptr, usb->Pdo(), device);
        destroyed_ = false;
    }
    // The widths of the next start, as a rate change to 96000 Hz or an initialisation leave them.
    void SetAltSettings(UCHAR alt) { engine->InAltSetting = engine->OutAltSetting = alt; }

    std::unique_ptr<sim::device::AudioInterface> usb;
    AudioDevice* device = nullptr;
    UsbAudioEngine* engine = nullptr;
    PUCHAR shared = nullptr;

private:
    bool destroyed_ = false;
};

// A WDM playback client on MME channels 0 and 1: a stereo ring kept full of a ramp by the
// render period callback. Sample n is (n mod 32768) in the top 16 bits, so it survives both
// device widths exactly.
class RampClient {
public:
    static constexpr LONG kCapacity = 8192;  // elements
    static constexpr ULONG kRampMask = 0x7FFF;

    explicit RampClient(UsbAudioEngine* engine) : engine_(engine) {
        ring_ = static_cast<WdmAudioRingBuffer*>(ZeroedPool(sizeof(WdmAudioRingBuffer), TestTag));
        storage_ = ZeroedPool(SIZE_T(kCapacity) * 4, TestTag);
        RingBufferInit(ring_, 4, kCapacity, storage_, 2, 4);
        TopUp();
        for (ULONG c = 0; c < 2; ++c) SetClientRing(engine, AudioClient::MME, 0, c, ring_);
        SetPeriodCallbackSlot(engine->Device, RenderDirection, 0, 0, &Render, this);
        for (ULONG c = 0; c < 2; ++c) EngineSetChannelState(engine, AudioClient::MME, 0, c, 1);
    }
    ~RampClient() {
        SetPeriodCallbackSlot(engine_->Device, RenderDirection, 0, 0, nullptr, nullptr);
        for (ULONG c = 0; c < 2; ++c) SetClientRing(engine_, AudioClient::MME, 0, c, nullptr);
        ExFreePoolWithTag(storage_, TestTag);
        ExFreePoolWithTag(ring_, TestTag);
    }
    RampClient(const RampClient&) = delete;
    RampClient& operator=(const RampClient&) = delete;

    // The ramp value a decoded sink sample of `bits` carries.
    static ULONG Value(INT32 decoded, ULONG bits) { return ULONG(decoded) >> (bits - 16) & 0xFFFF; }

private:
    static VOID NTAPI Render(ULONG, ULONG, PVOID context) { static_cast<RampClient*>(context)->TopUp(); }
    void TopUp() {
        while (RingBufferFree(ring_) >= 2) {
            const LONG frame[2] = {LONG((next_ & kRampMask) << 16), LONG((next_ & kRampMask) << 16)};
            RingBufferWrite(ring_, frame, 2);
            ++next_;
        }
    }

    UsbAudioEngine* engine_;
    WdmAudioRingBuffer* ring_ = nullptr;
    PVOID storage_ = nullptr;
    ULONG next_ = 1;
};

// A booted machine and one engine over the simulated interface.
class StreamingTest : public ::testing::Test {
protected:
    sim::Machine machine_;
    LiveEngine live_;
    UsbAudioEngine* engine_ = live_.engine;
};

}  // namespace streaming_test
