// One wrapper per bus code: a zeroed block holding only the code's fields, one Dispatch call,
// the result read from its field.
#include "bus_client.h"

namespace {

// Zeroed whole, padding included, so that the USB driver sees nothing but the code's fields.
struct Block {
    BusParams params;
    Block() { RtlZeroMemory(&params, sizeof(params)); }
};

// The block after the call; without a Dispatch routine nothing is sent and the block stays
// zero.
void Send(const BusClient& bus, ULONG code, BusParams* block) {
    if (bus.Dispatch) bus.Dispatch(bus.DispatchContext, code, block);
}

void FillStream(BusStreamParams* p, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels) {
    p->Direction = Direction;
    p->Instance = Instance;
    p->Pin = Pin;
    p->Channels = Channels;
}

}  // namespace

VOID NTAPI NotifyStreamPeriod(ULONG Direction, ULONG Pin, PVOID CallbackContext) {
    auto* targets = static_cast<StreamServiceGroups*>(CallbackContext);
    if (!targets || Direction >= kBusDirections || Pin >= kBusPinsPerDirection) return;
    PPORTWAVEPCI port = targets->Port;
    PSERVICEGROUP group = targets->ServiceGroups[Direction][Pin];
    if (port && group) port->Notify(group);
}

VOID BusSetPeriodCallback(const BusClient& bus, ULONG Direction, ULONG Pin, BOOLEAN Enable,
                          StreamServiceGroups* targets) {
    Block block;
    BusSetPeriodCallbackParams& p = block.params.SetPeriodCallback;
    p.Direction = Direction;
    p.Instance = bus.InstanceIndex;
    p.Pin = Pin;
    p.Callback = Enable ? NotifyStreamPeriod : nullptr;
    p.CallbackContext = Enable ? targets : nullptr;
    Send(bus, BusCode::BusSetPeriodCallback, &block.params);
}

VOID BusSetChannelBuffer(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels,
                         PVOID Buffer, ULONG Bytes, ULONG Stride) {
    Block block;
    BusSetChannelBufferParams& p = block.params.SetChannelBuffer;
    p.Direction = Direction;
    p.Instance = Instance;
    p.Pin = Pin;
    p.Channels = Channels;
    p.Buffer = Buffer;
    p.Bytes = Bytes;
    p.Stride = Stride;
    Send(bus, BusCode::BusSetChannelBuffer, &block.params);
}

VOID BusStartStream(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels) {
    Block block;
    FillStream(&block.params.Stream, Direction, Instance, Pin, Channels);
    Send(bus, BusCode::BusStartStream, &block.params);
}

VOID BusStopStream(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels) {
    Block block;
    FillStream(&block.params.Stream, Direction, Instance, Pin, Channels);
    Send(bus, BusCode::BusStopStream, &block.params);
}

NTSTATUS BusSetFormat(const BusClient& bus, ULONG Instance, ULONG SampleRate, ULONG Channels, ULONG Bits,
                      ULONG NonPcm) {
    Block block;
    BusSetFormatParams& p = block.params.SetFormat;
    p.Instance = Instance;
    p.SampleRate = SampleRate;
    p.Channels = Channels;
    p.Bits = Bits;
    p.NonPcm = NonPcm;
    Send(bus, BusCode::BusSetFormat, &block.params);
    return NTSTATUS(p.Status);
}

ULONG BusQuerySampleRate(const BusClient& bus, ULONG SampleRate) {
    Block block;
    block.params.QuerySampleRate.SampleRate = SampleRate;
    Send(bus, BusCode::BusQuerySampleRate, &block.params);
    return block.params.QuerySampleRate.CurrentSampleRate;
}

ULONG BusGetBufferFrames(const BusClient& bus) {
    Block block;
    Send(bus, BusCode::BusGetBufferFrames, &block.params);
    return block.params.GetBufferFrames.BufferFrames;
}

VOID BusRegisterRing(const BusClient& bus, ULONG Direction, ULONG Instance, ULONG Pin, ULONG Channels,
                     WdmAudioRingBuffer* Ring, ULONG Extra) {
    Block block;
    BusRegisterRingParams& p = block.params.RegisterRing;
    p.Direction = Direction;
    p.Instance = Instance;
    p.Pin = Pin;
    p.Channels = Channels;
    p.Ring = Ring;
    p.Extra = Extra;
    Send(bus, BusCode::BusRegisterRing, &block.params);
}

ULONG BusQueryBusy(const BusClient& bus, LONG Client, LONG Direction) {
    Block block;
    block.params.QueryBusy.Client = Client;
    block.params.QueryBusy.Direction = Direction;
    Send(bus, BusCode::BusQueryBusy, &block.params);
    return block.params.QueryBusy.Busy;
}
