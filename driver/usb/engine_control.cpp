#include "engine_control.h"

#include <atomic>

#include "settings_block.h"
#include "usb_configuration.h"
#include "usb_streaming.h"

namespace {

constexpr ULONG InputDirection = 1;
constexpr ULONG AsioIdleLimit = 9;  // an ASIO client counts as active up to this idle count
constexpr ULONG RoutedSlotsCleared = 4;  // slots 0..3: the MME destinations

bool IsSupportedRate(ULONG rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

PKSPIN_LOCK PathLock(UsbAudioEngine* engine, ULONG direction) {
    return direction == InputDirection ? &engine->InputLock : &engine->OutputLock;
}

template <typename T>
void StatusWrite(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// The active masks change from PASSIVE and DISPATCH level callers at once: atomic updates.
std::atomic_ref<ULONG> MaskWord(UsbAudioEngine* engine, ULONG client, ULONG direction) {
    return std::atomic_ref<ULONG>(engine->ActiveMasks[ActiveMaskIndex(client, direction)]);
}

VOID ResetRingLocked(WdmAudioRingBuffer* ring) {
    ring->WriterBusy = 1;
    RingBufferReset(ring);
    RingBufferZero(ring);
    ring->WriterBusy = 0;
}

// The WDM capture ring's reader is the WDM driver, which takes no lock of ours and may be
// between its span read and its advance on another processor: a reset of both indexes under
// it would leave its advance past the write index (a ring showing more used than it holds).
// The stop clears what the ring holds and leaves the indexes to their owners. Under InputLock,
// which keeps the input period, its only writer, away.
VOID ClearCaptureRingLocked(WdmAudioRingBuffer* ring) {
    ring->WriterBusy = 1;
    RingBufferZero(ring);
    ring->WriterBusy = 0;
}

VOID SetMixGate(UsbAudioEngine* engine, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->OutputLock, &irql);
    engine->MixGateOpen = value;
    KeReleaseSpinLock(&engine->OutputLock, irql);
}

VOID StoreRate(UsbAudioEngine* engine, ULONG rate) {
    engine->RateInForce = rate;
    if (engine->StatusBlock) StatusWrite(engine->StatusBlock->SampleRate, rate);
    engine->Settings.Params.SampleRate = rate;
}

// The stop before a restart; a stop already running elsewhere is not waited for.
VOID StopForReconfiguration(UsbAudioEngine* engine, bool clear) {
    if (clear) EngineClearBuffers(engine);
    EngineStopStreamingLocked(engine);
    SelectIdleAlternateSettings(engine);
}

VOID SelectIdleIfStopped(UsbAudioEngine* engine) {
    if (engine->OutStream || engine->InStream) return;
    SelectInterface(engine, OutputStreamingInterface, IdleAltSetting);
    SelectInterface(engine, InputStreamingInterface, IdleAltSetting);
    engine->Streaming = 0;
}

NTSTATUS SetSampleRateLocked(UsbAudioEngine* engine, ULONG rate, ULONG formatFlag) {
    if (!IsSupportedRate(rate)) return STATUS_INVALID_PARAMETER;
    engine->RateNonPcmFlag = formatFlag;
    if (rate == engine->RateInForce) return STATUS_SUCCESS;
    if (engine->Streaming) StopForReconfiguration(engine, true);
    // The widths change only once the streams have stopped, and the geometry follows them.
    if (rate == 96000) engine->InAltSetting = engine->OutAltSetting = AltSetting16Bit;
    EngineComputePacketSizes(engine);
    SetDeviceSampleRate(engine, rate);  // refused: the geometry stays at the previous rate
    StoreRate(engine, rate);
    SelectStreamingAlternateSettings(engine);
    EngineStartStreamingLocked(engine);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EngineSetChannelState(UsbAudioEngine* engine, ULONG client, ULONG direction,
                               ULONG channel, ULONG on) {
    if (!engine->StatusBlock || client >= AudioClientCount || direction > 1 || channel > 1)
        return STATUS_SUCCESS;
    KIRQL irql;
    if (on) {
        if (client == AudioClient::ASIO) {
            KeAcquireSpinLock(&engine->OutputLock, &irql);
            engine->PrimingCount = 0;
            StatusWrite(engine->StatusBlock->AsioHalf, LONG(0));
            ResetRingLocked(&engine->AsioPlaybackRing);
            KeReleaseSpinLock(&engine->OutputLock, irql);
        }
        MaskWord(engine, client, direction).fetch_or(1u << channel);
        return STATUS_SUCCESS;
    }

    MaskWord(engine, client, direction).fetch_and(~(1u << channel));
    EngineClearPeakBytes(engine);
    if (!AnyChannelActive(engine)) {
        EngineClearBuffers(engine);
        SetMixGate(engine, 0);
        KeAcquireSpinLock(&engine->InputLock, &irql);
        engine->InputHalf = 0;
        engine->AsioHalfIndex = 0;
        KeReleaseSpinLock(&engine->InputLock, irql);
    }
    ClearChannelBuffers(engine, client, direction, channel);
    const ULONG own = client * 2 + channel;
    WriteRoutingPeriods(engine, own, 0);
    const RoutingEntry& entry = engine->Settings.Params.Routing[own];
    const ULONG named = ULONG(ReadParamsWord(entry.DestClient)) * 2 +
                        ULONG(ReadParamsWord(entry.DestChannel));
    if (named < EngineRoutingSlots) WriteRoutingPeriods(engine, named, 0);
    return STATUS_SUCCESS;
}

NTSTATUS ClearChannelBuffers(UsbAudioEngine* engine, ULONG client, ULONG direction,
                             ULONG channel) {
    const ULONG frames = engine->FramesInForce;
    for (ULONG half = 0; half < 2; ++half) {
        KIRQL irql;
        KeAcquireSpinLock(PathLock(engine, direction), &irql);
        const ChannelBuffer buffer =
            ChannelTableAccess(engine, ChannelTableIndex(client, direction, channel, half), frames);
        for (ULONG f = 0; buffer.Samples && f < frames; ++f)
            buffer.Samples[LONG(f) * buffer.Stride] = 0;
        KeReleaseSpinLock(PathLock(engine, direction), irql);

        KeAcquireSpinLock(&engine->InputLock, &irql);
        WdmAudioRingBuffer* capture =
            engine->ClientRings[ClientRingIndex(AudioClient::MME, InputDirection, 0)];
        if (capture) ClearCaptureRingLocked(capture);
        KeReleaseSpinLock(&engine->InputLock, irql);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EngineClearBuffers(UsbAudioEngine* engine) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->OutputLock, &irql);
    if (!engine->OutStream) {
        KeReleaseSpinLock(&engine->OutputLock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    for (PUCHAR buffer : engine->UrbBuffers[0])
        if (buffer) RtlZeroMemory(buffer, RequestBufferBytes);
    RtlZeroMemory(EngineMixBuffer(engine), MixAreaBytes);
    engine->ExtraFrameCounter = 0;
    KeAcquireSpinLockAtDpcLevel(&engine->InputLock);
    for (ULONG k = 0; k < RoutedSlotsCleared; ++k)
        if (engine->RoutingRings[k]) ResetRingLocked(engine->RoutingRings[k]);
    KeReleaseSpinLockFromDpcLevel(&engine->InputLock);
    KeReleaseSpinLock(&engine->OutputLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS SelectIdleAlternateSettings(UsbAudioEngine* engine) {
    if (engine->OutStream || engine->InStream) return STATUS_INVALID_PARAMETER;
    SelectInterface(engine, OutputStreamingInterface, IdleAltSetting);
    const NTSTATUS status = SelectInterface(engine, InputStreamingInterface, IdleAltSetting);
    engine->Streaming = 0;
    return status;
}

NTSTATUS EnginePrepareOrStop(UsbAudioEngine* engine, ULONG on) {
    EngineLockReconfiguration(engine, "EnginePrepareOrStop");
    if (on) {
        EngineComputePacketSizes(engine);
    } else {
        EngineClearBuffers(engine);
        EngineStopStreamingLocked(engine);
        SelectIdleAlternateSettings(engine);
    }
    SetMixGate(engine, 0);
    EngineUnlockReconfiguration(engine);
    return STATUS_SUCCESS;
}

NTSTATUS EngineStopIdle(UsbAudioEngine* engine) {
    EngineLockReconfiguration(engine, "EngineStopIdle");
    const bool streamed = engine->Streaming != 0;
    EnginePrepareOrStop(engine, 0);
    // A channel started after the idleness was checked is served as if it had come before.
    if (streamed && AnyChannelActive(engine)) {
        EngineComputePacketSizes(engine);
        SelectStreamingAlternateSettings(engine);
        EngineStartStreamingLocked(engine);
    }
    EngineUnlockReconfiguration(engine);
    return STATUS_SUCCESS;
}

NTSTATUS EngineSetSampleRate(UsbAudioEngine* engine, ULONG rate, ULONG formatFlag) {
    EngineLockReconfiguration(engine, "EngineSetSampleRate");
    const NTSTATUS status = SetSampleRateLocked(engine, rate, formatFlag);
    EngineUnlockReconfiguration(engine);
    return status;
}

NTSTATUS EngineChangeSampleRate(UsbAudioEngine* engine, ULONG rate) {
    if (!engine->StatusBlock) return STATUS_UNSUCCESSFUL;
    return EngineSetSampleRate(engine, rate, engine->NonPcmFlag);
}

VOID EngineSetNonPcmFlag(UsbAudioEngine* engine, ULONG flag) { engine->NonPcmFlag = flag; }

NTSTATUS EngineSetBufferFrames(UsbAudioEngine* engine, ULONG frames) {
    if (frames < EngineMinBufferFrames || frames > EngineMaxBufferFrames)
        return STATUS_INVALID_PARAMETER;
    EngineLockReconfiguration(engine, "EngineSetBufferFrames");
    if (engine->Streaming) StopForReconfiguration(engine, true);
    engine->FramesInForce = frames;
    if (engine->StatusBlock) StatusWrite(engine->StatusBlock->BufferFrames, LONG(frames));
    engine->Settings.Params.BufferFrames = LONG(frames);
    EngineComputePacketSizes(engine);
    SelectStreamingAlternateSettings(engine);
    EngineStartStreamingLocked(engine);
    ParamsSave(EngineParams(engine), &engine->Settings.Params, ParamsBytes);
    EngineUnlockReconfiguration(engine);
    return STATUS_SUCCESS;
}

NTSTATUS EngineSetBufferCount(UsbAudioEngine* engine, ULONG count) {
    if (!engine->StatusBlock) return STATUS_UNSUCCESSFUL;
    if (count < 2 || count > EngineRequestsPerDirection) return STATUS_INVALID_PARAMETER;
    EngineLockReconfiguration(engine, "EngineSetBufferCount");
    const bool restart = AnyChannelActive(engine) || engine->Streaming;
    if (restart) StopForReconfiguration(engine, false);
    engine->CountInForce = count;
    StatusWrite(engine->StatusBlock->BufferCount, count);
    engine->Settings.Params.BufferCount = LONG(count);
    if (restart) {
        EngineComputePacketSizes(engine);
        SelectStreamingAlternateSettings(engine);
        EngineStartStreamingLocked(engine);
    }
    EngineUnlockReconfiguration(engine);
    return STATUS_SUCCESS;
}

NTSTATUS EngineResyncClock(UsbAudioEngine* engine) {
    EngineLockReconfiguration(engine, "EngineResyncClock");
    if (AnyChannelActive(engine) || engine->Streaming) StopForReconfiguration(engine, false);
    ULONG rate = engine->RateInForce;
    GetDeviceSampleRate(engine, &rate);  // the device's rate when it answers
    SetDeviceSampleRate(engine, rate);
    EngineComputePacketSizes(engine);
    SelectStreamingAlternateSettings(engine);
    const NTSTATUS status = EngineStartStreamingLocked(engine);
    EngineUnlockReconfiguration(engine);
    return status;
}

VOID EngineStopAndIdle(UsbAudioEngine* engine) {
    EngineLockReconfiguration(engine, "EngineStopAndIdle");
    EngineStopStreamingLocked(engine);
    SelectIdleIfStopped(engine);
    EngineUnlockReconfiguration(engine);
}

ULONG IsChannelActive(const UsbAudioEngine* engine, ULONG client, ULONG direction, ULONG channel) {
    if (client >= AudioClientCount || direction > 1 || channel > 31) return 0;
    return ReadActiveMask(engine, client, direction) >> channel & 1;
}

ULONG AnyChannelActive(const UsbAudioEngine* engine) {
    const ULONG outMask = (1u << engine->OutChannels) - 1;
    const ULONG inMask = (1u << engine->InChannels) - 1;
    for (ULONG client = 0; client < AudioClientCount; ++client)
        if ((ReadActiveMask(engine, client, 0) & outMask) ||
            (ReadActiveMask(engine, client, InputDirection) & inMask))
            return 1;
    return 0;
}

ULONG IsAsioClientActive(const UsbAudioEngine* engine) {
    if (!engine->StatusBlock) return 0;
    const bool started = ReadActiveMask(engine, AudioClient::ASIO, 0) ||
                         ReadActiveMask(engine, AudioClient::ASIO, InputDirection);
    const ULONG idle = std::atomic_ref<ULONG>(engine->StatusBlock->AsioIdleCount)
                           .load(std::memory_order_relaxed);
    return started && idle <= AsioIdleLimit ? 1 : 0;
}

VOID SetClientRing(UsbAudioEngine* engine, ULONG client, ULONG direction, ULONG channel,
                   WdmAudioRingBuffer* ring) {
    if (client >= AudioClientCount || direction > 1 || channel > 1) return;
    // Under the reading path's lock: once this returns, no completion uses the old ring.
    KIRQL irql;
    KeAcquireSpinLock(PathLock(engine, direction), &irql);
    engine->ClientRings[ClientRingIndex(client, direction, channel)] = ring;
    KeReleaseSpinLock(PathLock(engine, direction), irql);
}

VOID EngineSetChannelTableEntry(UsbAudioEngine* engine, ULONG client, ULONG direction,
                                ULONG channel, ULONG half, PVOID samples, LONG stride,
                                PUCHAR end) {
    if (client >= AudioClientCount || direction > 1 || channel > 1 || half > 1) return;
    // A plain store could leave a completion on another processor with the old pointer.
    KIRQL irql;
    KeAcquireSpinLock(PathLock(engine, direction), &irql);
    SetChannelTableEntry(engine, client, direction, channel, half, samples, stride, end);
    KeReleaseSpinLock(PathLock(engine, direction), irql);
}

ULONG GetStatusBufferFrames(const UsbAudioEngine* engine) {
    return engine->StatusBlock ? engine->FramesInForce : 256;
}

ULONG GetStatusSampleRate(const UsbAudioEngine* engine, ULONG rate) {
    return engine->StatusBlock ? engine->RateInForce : rate;
}

VOID EngineSetFormatBits(UsbAudioEngine* engine, ULONG bits) {
    if (engine->StatusBlock) StatusWrite(engine->StatusBlock->WdmFormatBits, bits);
}

VOID ClearPeakBytes(DriverStatusBlock* status) {
    if (!status) return;
    for (UCHAR& peak : status->Peaks) std::atomic_ref<UCHAR>(peak).store(0, std::memory_order_relaxed);
}
