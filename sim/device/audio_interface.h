// The simulated USB audio interface: its control requests, the OUT sink that decodes what it
// receives into a sample log, and the IN source that produces the device's frames on its own
// clock. Plugging it creates its PDO on the machine's bus behind a host controller.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "audio_descriptors.h"
#include "host_controller.h"

namespace sim::device {

// Audio class 1.0 requests the interface answers.
constexpr UCHAR kSetCur = 0x01;
constexpr UCHAR kGetCur = 0x81;
constexpr USHORT kSamplingFrequencyValue = 0x0100;

struct AudioInterfaceKnobs {
    static constexpr ULONG kForever = 0xFFFFFFFF;
    // Descriptor answers: at most this many bytes, another type byte, another wTotalLength.
    ULONG deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
    UCHAR deviceDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    ULONG configurationBytes = 0xFFFF;
    LONG totalLengthOverride = -1;  // -1: the true length
    // A stalled request: matched on bmRequestType and bRequest (and wIndex unless -1).
    struct Stall {
        UCHAR bmRequestType;
        UCHAR bRequest;
        LONG wIndex = -1;
        ULONG times = kForever;
    };
    std::vector<Stall> stalls;
    std::vector<ULONG> refusedRates;  // SET_CUR of these is stalled
    ULONG rateReadAnswer = 0;         // non-zero: the sampling-frequency read answers this
    LONG clockDriftPpm = 0;           // the device's clock against the bus's
};

// A sample value of the IN source: frame index (running, device frames), channel, bits.
using SourceSignal = std::function<INT32(ULONGLONG frame, ULONG channel, ULONG bits)>;

class AudioInterface : public sim::usb::UsbFunction {
public:
    static constexpr ULONG kDefaultRate = 48000;

    // PASSIVE_LEVEL. Connects the interface: its PDO appears with the device's hardware ids;
    // Plug and Play enumerates it when the machine plugs it (sim::Machine::Plug).
    explicit AudioInterface(const AudioInterfaceKnobs& knobs = {}, ULONG instance = 1);
    // PASSIVE_LEVEL. Disconnects it; a stack that Plug and Play built on it is surprise-removed
    // and removed first.
    ~AudioInterface() override;

    PDEVICE_OBJECT Pdo() const { return bus_->Pdo(); }
    sim::usb::HostController& Bus() { return *bus_; }
    AudioInterfaceKnobs& Knobs() { return knobs_; }

    // Device state.
    ULONG SampleRate(UCHAR endpoint) const;
    UCHAR AlternateSetting(UCHAR interfaceNumber) const { return alternate_[interfaceNumber]; }
    UCHAR Configuration() const { return configuration_; }
    struct ControlRecord {
        sim::usb::SetupPacket setup;
        std::vector<UCHAR> data;  // OUT: what the host sent; IN: what the device answered
        USBD_STATUS status;
    };
    const std::vector<ControlRecord>& ControlLog() const { return controlLog_; }

    // The OUT sink: samples decoded at the width of the output alternate setting, left and
    // right interleaved; the frames each packet carried; USB frames without data between two
    // that had some (and empty packets).
    const std::vector<INT32>& SinkSamples() const { return sinkSamples_; }
    const std::vector<ULONG>& SinkPacketFrames() const { return sinkPacketFrames_; }
    ULONG SinkUnderruns() const { return sinkUnderruns_; }
    ULONG SinkBitsPerSample() const { return BytesPerSample(alternate_[kOutputInterface]) * 8; }
    void ClearSink();

    // The IN source. Default: the frame-index pattern.
    void SetSourceSignal(SourceSignal signal) { signal_ = std::move(signal); }
    // Left carries the frame index, right its complement, wrapped to the width, so that a lost,
    // repeated or reordered frame shows.
    static INT32 FrameIndexSample(ULONGLONG frame, ULONG channel, ULONG bits);
    // Device frames the source produces in USB frame `frame` (the 441-per-10 ms pattern at
    // 44100 Hz) and the index of the first of them.
    ULONG SourceFramesIn(LONGLONG frame) const;
    ULONGLONG SourceIndexAt(LONGLONG frame) const;

    // sim::usb::UsbFunction
    sim::usb::ControlResult ControlTransfer(const sim::usb::SetupPacket& setup, PUCHAR data) override;
    void IsochronousOut(UCHAR endpoint, LONGLONG frame, const UCHAR* data, ULONG bytes) override;
    ULONG IsochronousIn(UCHAR endpoint, LONGLONG frame, PUCHAR data, ULONG room) override;

private:
    sim::usb::ControlResult Answer(const sim::usb::SetupPacket& setup, PUCHAR data);
    sim::usb::ControlResult GetDescriptor(const sim::usb::SetupPacket& setup, PUCHAR data);
    sim::usb::ControlResult SetInterface(UCHAR number, UCHAR alternate);
    sim::usb::ControlResult SamplingFrequency(const sim::usb::SetupPacket& setup, PUCHAR data);
    bool Stalled(const sim::usb::SetupPacket& setup);
    void RestartSourceClock();
    ULONGLONG SourceTotal(LONGLONG frames) const;

    AudioInterfaceKnobs knobs_;
    std::vector<UCHAR> configurationDescriptor_;
    UCHAR configuration_ = 0;
    UCHAR alternate_[kInterfaceCount] = {};
    ULONG inRate_ = kDefaultRate;
    ULONG outRate_ = kDefaultRate;
    std::vector<ControlRecord> controlLog_;

    std::vector<INT32> sinkSamples_;
    std::vector<ULONG> sinkPacketFrames_;
    ULONG sinkUnderruns_ = 0;
    LONGLONG sinkLastFrame_ = -1;

    SourceSignal signal_ = FrameIndexSample;
    LONGLONG sourceEpoch_ = 0;      // USB frame where the source's clock last restarted
    ULONGLONG sourceBase_ = 0;      // device frames produced before it

    std::unique_ptr<sim::usb::HostController> bus_;  // last: goes first
};

}  // namespace sim::device
