// The wave stream end to end: the USB driver's module from the machine's driver table on the
// simulated interface, this driver on its child, the panel's request that starts the streams,
// and the system audio client playing into and recording from "QDR_Wave1".
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <audio_descriptors.h>
#include <audio_interface.h>
#include <common/audio_client.h>
#include <machine/machine.h>

#include "../usb/audio_device.h"  // the parent's records: what it holds of the stream
#include "../usb/device_extension.h"
#include "machine_stack_support.h"
#include "memory/pool.h"
#include "pnp/pnp_manager.h"
#include "system_audio_client.h"
#include "wave_stream.h"

namespace {

using sim::ks::SystemAudioClient;
using wdm_test::kCapturePin;
using wdm_test::kRenderPin;
using wdm_test::kWave;

constexpr ULONG kBufferFrames = 256;

std::vector<UCHAR> Format(ULONG rate, USHORT bits) {
    return SystemAudioClient::PcmFormat(rate, 2, bits, bits, bits == 32);
}

// Host samples (little-endian, `bytes` each): sample i carries (i + 1) x 0x01010101 cut to its
// width, so that a lost, repeated or misaligned byte shows.
std::vector<UCHAR> HostRamp(ULONG samples, ULONG bytes, ULONG first = 0) {
    std::vector<UCHAR> out;
    for (ULONG i = first; i < first + samples; ++i)
        for (ULONG b = 0; b < bytes; ++b) out.push_back(UCHAR(((i + 1) * 0x01010101u) >> (8 * (4 - bytes + b))));
    return out;
}
// The ring sample of host sample i of HostRamp.
LONG RingOfRamp(ULONG i, ULONG bytes) {
    const ULONG value = (i + 1) * 0x01010101u;
    return LONG(bytes == 4 ? value : value >> (8 * (4 - bytes)) << (8 * (4 - bytes)));
}

class StreamOnMachine : public ::testing::Test, protected wdm_test::MachineStack {
protected:
    StreamOnMachine() : MachineStack(kBufferFrames) {}

    NTSTATUS Open(ULONG pin, ULONG rate, USHORT bits, std::unique_ptr<SystemAudioClient>& client) {
        return SystemAudioClient::Open(kWave, pin, Format(rate, bits), client);
    }
    UsbAudioEngine* Engine() {
        for (PDEVICE_OBJECT d = usb->Pdo()->AttachedDevice; d; d = d->AttachedDevice)
            if (d->DriverObject == sim::pnp::LoadedDriver(L"KZ5DRV")) return FdoExtensionOf(d)->AudioDevice->Engine;
        return nullptr;
    }
    AudioDevice* Device() { return Engine() ? Engine()->Device : nullptr; }
    // What the USB driver holds of client MME's streams: rings, channel buffers, callbacks.
    bool UsbHoldsWdmStreams() {
        UsbAudioEngine* e = Engine();
        for (ULONG direction = 0; direction < 2; ++direction)
            for (ULONG channel = 0; channel < 2; ++channel) {
                if (e->ClientRings[ClientRingIndex(AudioClient::MME, direction, channel)]) return true;
                if (direction == 1 && e->ChannelTable[ChannelTableIndex(AudioClient::MME, 1, channel, 0)].Samples)
                    return true;
            }
        for (const PeriodCallbackSlot& slot : Device()->PeriodCallbackSlots)
            if (slot.Enabled) return true;
        return false;
    }

    std::vector<std::unique_ptr<SystemAudioClient>> clients;
};

// Render ramps at every width reach the interface's OUT endpoint converted to its width, after
// the silent lead-in, without a gap or a repeat; buffers start mid-page, so packed 24-bit
// frames straddle mappings.
TEST_F(StreamOnMachine, RenderRampsReachTheInterfaceWhole) {
    struct Case {
        USHORT bits;
        ULONG pageOffset;
    } cases[] = {{16, 0}, {24, 1000}, {24, 0}, {32, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const ULONG bytes = c.bits / 8;
        std::unique_ptr<SystemAudioClient> client;
        ASSERT_EQ(Open(kRenderPin, 48000, c.bits, client), STATUS_SUCCESS);
        client->SetBufferPageOffset(c.pageOffset);
        const ULONG samplesPerBuffer = 2 * 1001;  // 1001 frames: no buffer is a whole number of pages
        const ULONG buffers = 12;
        for (ULONG b = 0; b < buffers; ++b) client->Submit(HostRamp(samplesPerBuffer, bytes, b * samplesPerBuffer));
        client->Submit(std::vector<UCHAR>(8192));  // silence: the USB driver takes whole periods only
        usb->ClearSink();
        ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        machine.RunFor(400);
        const std::vector<INT32>& sink = usb->SinkSamples();
        const ULONG deviceBits = usb->SinkBitsPerSample();
        auto first = std::find_if(sink.begin(), sink.end(), [](INT32 s) { return s != 0; });
        ASSERT_NE(first, sink.end()) << "nothing arrived";
        ASSERT_EQ((first - sink.begin()) % 2, 0) << "the ramp starts on a left sample";
        const ULONG total = samplesPerBuffer * buffers;
        ASSERT_GE(size_t(sink.end() - first), size_t(total));
        for (ULONG i = 0; i < total; ++i)
            ASSERT_EQ(first[i], INT32(RingOfRamp(i, bytes) >> (32 - deviceBits))) << "sample " << i;
        auto done = client->TakeCompleted();
        ASSERT_EQ(done.size(), buffers + 1);
        for (ULONG b = 0; b <= buffers; ++b) EXPECT_EQ(done[b].status, STATUS_SUCCESS);
        ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
}

// The interface's running frame index reaches the client's buffers: left the index, right its
// complement, left-justified at the host's width; nothing lost or repeated across buffers that
// start mid-page.
TEST_F(StreamOnMachine, CaptureCarriesTheRunningFrameIndexWhole) {
    struct Case {
        USHORT bits;
        ULONG pageOffset;
    } cases[] = {{24, 0}, {24, 1001}, {32, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits at offset " + std::to_string(c.pageOffset));
        const ULONG bytes = c.bits / 8;
        std::unique_ptr<SystemAudioClient> client;
        ASSERT_EQ(Open(kCapturePin, 48000, c.bits, client), STATUS_SUCCESS);
        client->SetBufferPageOffset(c.pageOffset);
        const ULONG bufferBytes = 1001 * 2 * bytes;
        const ULONG buffers = 10;
        for (ULONG b = 0; b < buffers; ++b) ASSERT_NE(client->SubmitCapture(bufferBytes), 0u);
        ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        machine.RunFor(300);
        auto done = client->TakeCompleted();
        ASSERT_EQ(done.size(), buffers);
        std::vector<ULONG> samples;  // left-justified
        for (const auto& buffer : done) {
            ASSERT_EQ(buffer.bytesUsed, bufferBytes);
            for (ULONG at = 0; at + bytes <= buffer.bytesUsed; at += bytes) {
                ULONG value = 0;
                for (ULONG b = 0; b < bytes; ++b) value |= ULONG(buffer.data[at + b]) << (8 * (4 - bytes + b));
                samples.push_back(value);
            }
        }
        const ULONG deviceShift = 32 - usb->SinkBitsPerSample();
        const ULONG mask = 0xFFFFFFFFu << deviceShift;
        size_t start = 0;
        while (start < samples.size() && samples[start] == 0) start += 2;
        ASSERT_LT(start + 2000, samples.size()) << "the index arrived";
        for (size_t i = start; i + 3 < samples.size(); i += 2) {
            ASSERT_EQ(samples[i + 2], samples[i] + (1u << deviceShift)) << "frame " << i / 2;
            ASSERT_EQ(samples[i + 1], ~samples[i] & mask) << "frame " << i / 2;
        }
        ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
}

// Every Service of a running render stream adds one period of the published output request.
TEST_F(StreamOnMachine, RenderPositionAdvancesOnePeriodPerService) {
    std::unique_ptr<SystemAudioClient> client;
    ASSERT_EQ(Open(kRenderPin, 48000, 16, client), STATUS_SUCCESS);
    for (int b = 0; b < 40; ++b) client->Submit(HostRamp(4096, 2));
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    machine.RunFor(30);
    const ULONG frames = BusNotificationFrames(Device()->BusContext, BusRenderDirection);
    ASSERT_NE(frames, BusDefaultNotificationFrames) << "the engine published its output request";
    ULONGLONG before = 0, after = 0, write = 0;
    ASSERT_EQ(client->GetPosition(&before, &write), STATUS_SUCCESS);
    machine.RunFor(50);
    ASSERT_EQ(client->GetPosition(&after, &write), STATUS_SUCCESS);
    const ULONGLONG period = 2 * 2 * frames;
    EXPECT_EQ((after - before) % period, 0u);
    EXPECT_NEAR(double(after - before), 50.0 * 48 * 4, double(period)) << "one period per output request";
    if (frames == 48) {
        EXPECT_EQ(period, 192u);
    }
}

TEST_F(StreamOnMachine, PauseRunStopAndCloseLeaveNothingBehind) {
    const SIZE_T objects = sim::pool::Counts("PcCr").allocations;
    for (ULONG pin : {kRenderPin, kCapturePin}) {
        SCOPED_TRACE(pin);
        for (int open = 0; open < 2; ++open) {  // a second open after close
            std::unique_ptr<SystemAudioClient> client;
            ASSERT_EQ(Open(pin, 48000, 24, client), STATUS_SUCCESS);
            for (int b = 0; b < 30; ++b) {
                if (pin == kRenderPin) client->Submit(HostRamp(2 * 1001, 3));
                else client->SubmitCapture(6006);
            }
            ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            machine.RunFor(40);
            ULONGLONG running = 0, paused = 1, resumed = 0, write = 0;
            ASSERT_EQ(client->GetPosition(&running, &write), STATUS_SUCCESS);
            EXPECT_GT(running, 0u);
            ASSERT_EQ(client->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            ASSERT_EQ(client->GetPosition(&paused, &write), STATUS_SUCCESS);
            EXPECT_EQ(paused, 0u);
            ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            ASSERT_EQ(client->GetPosition(&resumed, &write), STATUS_SUCCESS);
            if (pin == kRenderPin) EXPECT_EQ(resumed, running) << "render keeps its position";
            else EXPECT_EQ(resumed, 0u) << "capture starts again";
            machine.RunFor(40);
            ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            EXPECT_FALSE(UsbHoldsWdmStreams()) << "after stop";
            auto done = client->TakeCompleted();
            for (size_t i = 1; i < done.size(); ++i) EXPECT_LT(done[i - 1].id, done[i].id) << "in order";
            client.reset();
            EXPECT_EQ(sim::pool::Counts("PcCr").allocations, objects) << "after close";
        }
    }
}

TEST_F(StreamOnMachine, RunWithoutMemoryFailsAndRegistersNothing) {
    for (ULONG pin : {kRenderPin, kCapturePin}) {
        SCOPED_TRACE(pin);
        std::unique_ptr<SystemAudioClient> client;
        ASSERT_EQ(Open(pin, 48000, 16, client), STATUS_SUCCESS);
        ASSERT_EQ(client->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        sim::pool::FailAllocationsWithTag(kObjectPoolTag, -1);
        EXPECT_EQ(client->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
        sim::pool::ResetFaults();
        EXPECT_FALSE(UsbHoldsWdmStreams());
        EXPECT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS) << "runs once there is memory";
        ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
}

TEST_F(StreamOnMachine, AnotherRateChangesTheInterfaceOnlyWhileTheOtherDirectionIsIdle) {
    std::unique_ptr<SystemAudioClient> render;
    ASSERT_EQ(Open(kRenderPin, 44100, 16, render), STATUS_SUCCESS);
    machine.RunFor(20);
    EXPECT_EQ(usb->SampleRate(sim::device::kOutputEndpoint), 44100u);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(render->SetFormat(Format(48000, 16)), STATUS_INVALID_DEVICE_STATE) << "running";

    std::unique_ptr<SystemAudioClient> capture;
    EXPECT_EQ(Open(kCapturePin, 48000, 16, capture), STATUS_UNSUCCESSFUL) << "MME render runs";
    EXPECT_FALSE(capture);
    ASSERT_EQ(Open(kCapturePin, 44100, 24, capture), STATUS_SUCCESS) << "the same rate";
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(render->SetFormat(Format(48000, 16)), STATUS_UNSUCCESSFUL) << "MME capture runs";
    ASSERT_EQ(capture->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(render->SetFormat(Format(48000, 16)), STATUS_SUCCESS);
    machine.RunFor(20);
    EXPECT_EQ(usb->SampleRate(sim::device::kOutputEndpoint), 48000u);
}

}  // namespace
