// The input side of the audio path: each completed isochronous input request appends its
// packet to InputRing as 32-bit samples, and every whole buffer period gathered there is handed
// to the ASIO input half, the WDM capture stream and the routed capture channels, then clocked
// out through the capture callbacks and the ASIO period event. Runs in the input completion at
// DISPATCH_LEVEL under InputLock: no allocation, no waits, no floating point.
#pragma once

#include <cstring>

#include <wdm.h>

#include "usb_audio_engine.h"

// A run of device samples: the first sample's bytes and the samples per device frame.
struct DeviceSamples {
    const UCHAR* Bytes;
    ULONG Channels;
};

// `frames` device samples of `bytesPerSample` (1..4) bytes, one every `source.Channels`
// samples, into the top bytes of 32-bit samples at the destination's stride. Another width
// writes nothing.
VOID ConvertSpanToInt32(ChannelBuffer destination, DeviceSamples source, ULONG frames,
                        ULONG bytesPerSample);

// Converts `joinedBytes` of interleaved stereo device frames and appends them to InputRing;
// frames that find the ring full are dropped.
VOID AppendInputFrames(UsbAudioEngine* engine, const UCHAR* joined, ULONG joinedBytes);

// Joins the received packets of a completed input request at the start of its transfer buffer
// (packet i was received at i x InPacketBytes) and appends them to InputRing. A request whose
// packet count is not InPacketsPerUrb contributes nothing. `IsoPacket` is the transfer
// block's packet array: only each packet's received Length is read.
// STATUS_INVALID_PARAMETER for a missing request, else STATUS_SUCCESS.
template <typename IsoPacketDescriptor>
NTSTATUS CompactInputPackets(UsbAudioEngine* engine, PVOID TransferBuffer,
                             ULONG NumberOfPackets, const IsoPacketDescriptor* IsoPacket) {
    if (!engine || !TransferBuffer || !IsoPacket) return STATUS_INVALID_PARAMETER;
    const auto buffer = static_cast<PUCHAR>(TransferBuffer);
    ULONG joined = 0;
    if (NumberOfPackets == engine->InPacketsPerUrb) {
        for (ULONG i = 0; i < NumberOfPackets; ++i) {
            ULONG length = ULONG(IsoPacket[i].Length);
            // A packet never fills more than its own slot of the buffer.
            if (length > engine->InPacketBytes) length = engine->InPacketBytes;
            std::memmove(buffer + joined, buffer + i * engine->InPacketBytes, length);
            joined += length;
        }
    }
    AppendInputFrames(engine, buffer, joined);
    return STATUS_SUCCESS;
}

// Processes every whole period in InputRing, oldest first, each with its own callbacks and
// event.
VOID ProcessInputPeriod(UsbAudioEngine* engine);
