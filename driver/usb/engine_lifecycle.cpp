// The engine's construction, initialisation at the device start, teardown at the device stop,
// the reconfiguration mutex and the settings block's view of the engine.
#include <atomic>
#include <new>

#include "engine_control.h"
#include "settings_block.h"
#include "usb_configuration.h"
#include "usb_streaming.h"

namespace {

class EngineParamsAdapter final : public ParamsEngine {
public:
    explicit EngineParamsAdapter(UsbAudioEngine* engine) : engine_(engine) {}
    ParamsFields& ParamsState() override { return engine_->Settings; }
    PDEVICE_OBJECT ParamsPdo() override { return engine_->Pdo; }
    NTSTATUS EngineSetBufferCount(ULONG count) override {
        return ::EngineSetBufferCount(engine_, count);
    }
    NTSTATUS EngineSetSampleRate(ULONG rate, ULONG formatFlag) override {
        return ::EngineSetSampleRate(engine_, rate, formatFlag);
    }
    ULONG RateNonPcmFlag() override { return engine_->RateNonPcmFlag; }
    VOID LockReconfiguration(const char* routine) override {
        EngineLockReconfiguration(engine_, routine);
    }
    VOID UnlockReconfiguration() override { EngineUnlockReconfiguration(engine_); }

private:
    UsbAudioEngine* engine_;
};
static_assert(sizeof(EngineParamsAdapter) <= sizeof(UsbAudioEngine::ParamsAdapter));
static_assert(alignof(EngineParamsAdapter) <= alignof(void*));

constexpr ULONG DefaultAltSetting = 2;  // 24-bit
constexpr ULONG DefaultBytesPerSample = 3;

template <typename T>
void StatusWrite(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

}  // namespace

VOID EngineConstruct(UsbAudioEngine* engine, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lowerDevice,
                     AudioDevice* device) {
    RtlZeroMemory(engine, sizeof(*engine));
    engine->Fdo = fdo;
    engine->LowerDevice = lowerDevice;
    engine->Pdo = lowerDevice;  // the device object replaces it when a filter sits between
    engine->Device = device;
    KeInitializeSpinLock(&engine->OutputLock);
    KeInitializeSpinLock(&engine->InputLock);
    KeInitializeMutex(&engine->ReconfigMutex, 0);
    new (engine->ParamsAdapter) EngineParamsAdapter(engine);
}

ParamsEngine* EngineParams(UsbAudioEngine* engine) {
    return std::launder(reinterpret_cast<EngineParamsAdapter*>(engine->ParamsAdapter));
}

VOID EngineLockReconfiguration(UsbAudioEngine* engine, const char* routine) {
    // The mutex wait may block: every reconfiguration entry is PASSIVE_LEVEL only.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DbgPrint("DRV %s called above PASSIVE_LEVEL\n", routine);
        NT_ASSERT(FALSE);
    }
    KeWaitForSingleObject(&engine->ReconfigMutex, Executive, KernelMode, FALSE, nullptr);
}

VOID EngineUnlockReconfiguration(UsbAudioEngine* engine) {
    KeReleaseMutex(&engine->ReconfigMutex, FALSE);
}

NTSTATUS EngineInitialize(UsbAudioEngine* engine, PUCHAR sharedArea, DriverStatusBlock* status) {
    PAGED_CODE();
    engine->Streaming = 0;
    engine->SharedArea = sharedArea;
    engine->StatusBlock = status;
    NTSTATUS result = ReadDeviceDescriptors(engine);
    if (!NT_SUCCESS(result)) return result;

    engine->OutChannels = EngineOutputChannels;
    engine->InChannels = EngineInputChannels;
    engine->InAltSetting = engine->OutAltSetting = UCHAR(DefaultAltSetting);
    engine->InBytesPerSample = engine->OutBytesPerSample = DefaultBytesPerSample;
    result = SelectConfiguration(engine);
    if (!NT_SUCCESS(result)) return result;

    // Defaults overlaid by the stored block, checked, version bytes 0, 1.
    ParamsInitializeLive(EngineParams(engine));
    DriverParams& params = engine->Settings.Params;
    engine->RateInForce = params.SampleRate;
    engine->FramesInForce = ULONG(params.BufferFrames);
    engine->CountInForce = ULONG(params.BufferCount);
    if (status) {
        StatusWrite(status->SampleRate, engine->RateInForce);
        StatusWrite(status->BufferFrames, LONG(engine->FramesInForce));
        StatusWrite(status->BufferCount, engine->CountInForce);
        StatusWrite(status->AsioHalf, LONG(0));
        StatusWrite(status->AsioIdleCount, ULONG(0));
    }

    RingBufferInit(&engine->AsioPlaybackRing, 4, AsioPlaybackRingElements,
                   engine->AsioPlaybackStorage, 2, 4);
    RingBufferInit(&engine->MidiOutQueue, 1, MidiOutQueueBytes, engine->MidiOutStorage, 1, 1);
    RingBufferInit(&engine->MidiInQueue, 1, MidiInQueueBytes, engine->MidiInStorage, 1, 1);
    RingBufferInit(&engine->InputRing, 1, InputRingBytes, engine->InputStorage, 1, 4);
    engine->SilenceBuffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, SilenceBufferBytes, UsbConfigurationTag));
    if (!engine->SilenceBuffer) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(engine->SilenceBuffer, SilenceBufferBytes);

    for (ULONG i = 0; i < EngineRequestsPerDirection; ++i) {
        engine->UrbBuffers[0][i] = sharedArea + OutRequestBuffersOffset + i * RequestBufferBytes;
        engine->UrbBuffers[1][i] = sharedArea + InRequestBuffersOffset + i * RequestBufferBytes;
    }
    for (ULONG c = 0; c < EngineOutputChannels; ++c)
        engine->MixChannels[c] = {EngineMixBuffer(engine) + c, 2};
    engine->ParamsBuilt = 1;

    engine->RoutingBlock = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, RoutingBlockBytes, UsbConfigurationTag));
    if (!engine->RoutingBlock) return STATUS_INSUFFICIENT_RESOURCES;
    engine->RoutingBlockSize = RoutingBlockBytes;
    ULONG r = 0;
    for (ULONG client : {ULONG(AudioClient::MME), ULONG(AudioClient::ASIO)})
        for (ULONG channel = 0; channel < EngineOutputChannels; ++channel, ++r) {
            WdmAudioRingBuffer* ring = &engine->RoutingRingRecords[r];
            RingBufferInit(ring, 4, RoutingRingElements,
                           engine->RoutingBlock + r * RoutingRingElements * 4, 1, 4);
            engine->RoutingRings[RoutingSlot(client, channel)] = ring;
        }
    if (status) StatusWrite(status->Reinitialized, ULONG(0));
    params.BufferFrames = LONG(engine->FramesInForce);
    params.BufferCount = LONG(engine->CountInForce);

    // A refused rate is not reported: the stored rate stays in force.
    SetDeviceSampleRate(engine, params.SampleRate);
    EngineStopStreamingLocked(engine);
    if (!engine->OutStream && !engine->InStream) {
        SelectInterface(engine, OutputStreamingInterface, IdleAltSetting);
        SelectInterface(engine, InputStreamingInterface, IdleAltSetting);
        engine->Streaming = 0;
    }
    EngineComputePacketSizes(engine);
    return STATUS_SUCCESS;
}

VOID EngineDestroy(UsbAudioEngine* engine) {
    // Before the mutex: the save thread's apply takes it.
    ParamsWaitForSaveThread(EngineParams(engine));
    EngineLockReconfiguration(engine, "EngineDestroy");
    EngineStopStreamingLocked(engine);
    EngineReleaseParkedStreams(engine);
    UnconfigureDevice(engine);
    EngineFreeDescriptors(engine);
    if (engine->ParamsBuilt)
        ParamsSave(EngineParams(engine), &engine->Settings.Params, ParamsBytes);
    for (WdmAudioRingBuffer*& ring : engine->RoutingRings) ring = nullptr;
    if (engine->RoutingBlock) ExFreePoolWithTag(engine->RoutingBlock, UsbConfigurationTag);
    engine->RoutingBlock = nullptr;
    if (engine->SilenceBuffer) ExFreePoolWithTag(engine->SilenceBuffer, UsbConfigurationTag);
    engine->SilenceBuffer = nullptr;
    EngineUnlockReconfiguration(engine);
}
