#include "bus_codes.h"

#include <common/audio_client.h>

#include "device_operations.h"
#include "engine_control.h"
#include "settings_block.h"
#include "usb_audio_engine.h"
#include "usb_streaming.h"

namespace {

constexpr ULONG ServedChannels = 2;  // the driver serves channels 0 and 1 of a client
constexpr ULONG MidiValueMask = 0xFFFF;  // a read answers 16 bits: 0..255 or 0xFFFF for empty
constexpr ULONG InternalSampleBits = 32;
constexpr ULONG EngineChannelsEachWay = 2;
constexpr ULONG SampleBytes = 4;  // a 32-bit sample of an interleaved channel buffer

// A WDM stream's i-th channel: instance 9 is client DOLBY channel i, every other instance
// client MME channel Instance x 2 + i, computed without wrapping (a huge instance addresses
// no served channel).
struct ChannelAddress {
    ULONG Client;
    ULONG64 Channel;
};

ChannelAddress AddressOf(ULONG instance, ULONG i) {
    if (instance == BusDolbyInstance) return {AudioClient::DOLBY, i};
    return {AudioClient::MME, ULONG64(instance) * 2 + i};
}

// Calls `visit` for each served channel of the stream; the others are skipped. A channel is
// never below the stream's index i, so only the first ServedChannels indices can be served.
template <typename Visit>
void ForEachChannel(ULONG direction, ULONG instance, ULONG channels, Visit visit) {
    if (direction > 1) return;
    for (ULONG i = 0; i < channels && i < ServedChannels; ++i) {
        const ChannelAddress at = AddressOf(instance, i);
        if (at.Channel < ServedChannels) visit(at.Client, ULONG(at.Channel), i);
    }
}

VOID SetChannelBuffer(UsbAudioEngine* engine, const BusSetChannelBufferParams& p) {
    ForEachChannel(p.Direction, p.Instance, p.Channels, [&](ULONG client, ULONG channel, ULONG i) {
        // The stream's i-th interleaved sample; the block carries no bound the engine uses.
        PVOID samples = p.Buffer ? static_cast<PUCHAR>(p.Buffer) + SampleBytes * i : nullptr;
        EngineSetChannelTableEntry(engine, client, p.Direction, channel, 0, samples,
                                   LONG(p.Stride), nullptr);
    });
}

VOID SetStreamChannels(UsbAudioEngine* engine, const BusStreamParams& p, ULONG on) {
    ForEachChannel(p.Direction, p.Instance, p.Channels, [&](ULONG client, ULONG channel, ULONG) {
        EngineSetChannelState(engine, client, p.Direction, channel, on);
    });
}

VOID StopStream(UsbAudioEngine* engine, const BusStreamParams& p) {
    if (p.Direction == BusStopEngineDirection) {
        EnginePrepareOrStop(engine, 0);
        return;
    }
    if (engine->StatusBlock) ClearPeakBytes(engine->StatusBlock);
    SetStreamChannels(engine, p, 0);
}

VOID SetFormat(UsbAudioEngine* engine, BusSetFormatParams& p) {
    EngineSetNonPcmFlag(engine, p.NonPcm);
    EngineSetFormatBits(engine, p.Bits);
    EngineChangeSampleRate(engine, p.SampleRate);
    p.Status = 0;  // a refused rate is not reported
}

VOID RegisterRing(UsbAudioEngine* engine, const BusRegisterRingParams& p) {
    ForEachChannel(p.Direction, p.Instance, p.Channels, [&](ULONG client, ULONG channel, ULONG) {
        SetClientRing(engine, client, p.Direction, channel, p.Ring);
    });
}

VOID SetMidiPortState(UsbAudioEngine* engine, const BusMidiSetPortStateParams& p) {
    if (p.Open == 1) MidiPortOpened(engine, p.Input);
    else if (p.Open == 0) MidiPortClosed(engine, p.Input ? 1 : 0);
}

}  // namespace

BOOLEAN BusCodeNeedsPassiveLevel(ULONG Code, const BusParams* Params) {
    switch (Code) {
    case BusCode::BusStopStream: return Params->Stream.Direction == BusStopEngineDirection;
    case BusCode::BusSetFormat:
    case BusCode::BusStartSaveThread: return TRUE;
    default: return FALSE;
    }
}

VOID BusDispatchCode(AudioDevice* device, ULONG Code, BusParams* Params) {
    UsbAudioEngine* engine = device->Engine;
    BusParams& p = *Params;
    switch (Code) {
    case BusCode::BusSetPeriodCallback:
        SetPeriodCallbackSlot(device, p.SetPeriodCallback.Direction, p.SetPeriodCallback.Instance,
                              p.SetPeriodCallback.Pin, p.SetPeriodCallback.Callback,
                              p.SetPeriodCallback.CallbackContext);
        break;
    case BusCode::BusStorePointers:  // accepted; nothing reads them later
        break;
    case BusCode::BusSetChannelBuffer: SetChannelBuffer(engine, p.SetChannelBuffer); break;
    case BusCode::BusStartStream: SetStreamChannels(engine, p.Stream, 1); break;
    case BusCode::BusStopStream: StopStream(engine, p.Stream); break;
    case BusCode::BusSetFormat: SetFormat(engine, p.SetFormat); break;
    case BusCode::BusQuerySampleRate:
        p.QuerySampleRate.CurrentSampleRate =
            GetStatusSampleRate(engine, p.QuerySampleRate.SampleRate);
        break;
    case BusCode::BusMidiResetAndQuery: p.MidiResetAndQuery.Reply = 0; break;
    case BusCode::BusMidiReset: break;
    case BusCode::BusMidiWrite:
        p.MidiWrite.Accepted = MidiWriteByte(engine, p.MidiWrite.Port, p.MidiWrite.Data);
        break;
    case BusCode::BusMidiRead:
        p.MidiRead.Value = MidiReadByte(engine, p.MidiRead.Port) & MidiValueMask;
        break;
    case BusCode::BusMidiSetPortState: SetMidiPortState(engine, p.MidiSetPortState); break;
    case BusCode::BusGetBufferFrames:
        p.GetBufferFrames.BufferFrames = GetStatusBufferFrames(engine);
        break;
    case BusCode::BusStartSaveThread:
        MyThreadStart(EngineParams(engine));
        break;
    case BusCode::BusReserved18: p.Reserved18.Reply = 0; break;
    case BusCode::BusGetChannelCounts:
        p.GetChannelCounts.InputChannels = EngineChannelsEachWay;
        p.GetChannelCounts.OutputChannels = EngineChannelsEachWay;
        break;
    case BusCode::BusGetSampleWidths:
        p.GetSampleWidths.InputBits = InternalSampleBits;
        p.GetSampleWidths.OutputBits = InternalSampleBits;
        break;
    case BusCode::BusRegisterRing: RegisterRing(engine, p.RegisterRing); break;
    case BusCode::BusQueryBusy:
        p.QueryBusy.Busy = FindActiveClient(device, p.QueryBusy.Client, p.QueryBusy.Direction);
        break;
    default:  // 13 to 16 and 21 take nothing; codes above the last return at once
        break;
    }
}
