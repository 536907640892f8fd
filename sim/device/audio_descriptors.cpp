#include "audio_descriptors.h"

namespace sim::device {
namespace {

// Audio class 1.0 codes.
constexpr UCHAR kSubclassAudioControl = 0x01;
constexpr UCHAR kSubclassAudioStreaming = 0x02;
constexpr UCHAR kSubclassMidiStreaming = 0x03;
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;
constexpr UCHAR kAcHeader = 0x01, kAcInputTerminal = 0x02, kAcOutputTerminal = 0x03;
constexpr UCHAR kAsGeneral = 0x01, kAsFormatType = 0x02, kFormatTypeI = 0x01;
constexpr USHORT kTerminalUsbStreaming = 0x0101, kTerminalSpeaker = 0x0301, kTerminalLineIn = 0x0603;
constexpr UCHAR kPlaybackUsbTerminal = 1, kPlaybackSpeaker = 2, kCaptureLineIn = 3, kCaptureUsbTerminal = 4;
constexpr UCHAR kIsoAsynchronous = 0x05, kIsoAdaptive = 0x09;
constexpr UCHAR kSamplingFrequencyControl = 0x01;

class Writer {
public:
    void Bytes(std::initializer_list<UCHAR> bytes) { out_.insert(out_.end(), bytes); }
    void Word(USHORT w) { Bytes({UCHAR(w), UCHAR(w >> 8)}); }
    void Rate(ULONG r) { Bytes({UCHAR(r), UCHAR(r >> 8), UCHAR(r >> 16)}); }
    size_t Size() const { return out_.size(); }
    void PatchWord(size_t at, USHORT w) {
        out_[at] = UCHAR(w);
        out_[at + 1] = UCHAR(w >> 8);
    }
    std::vector<UCHAR> Take() { return std::move(out_); }

private:
    std::vector<UCHAR> out_;
};

void Interface(Writer& w, UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR subclass) {
    w.Bytes({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, USB_DEVICE_CLASS_AUDIO,
             subclass, 0, 0});
}

void StreamingAlternate(Writer& w, UCHAR number, UCHAR alternate, UCHAR terminal, UCHAR endpoint,
                        UCHAR sync) {
    Interface(w, number, alternate, 1, kSubclassAudioStreaming);
    w.Bytes({7, kCsInterface, kAsGeneral, terminal, 1});
    w.Word(0x0001);  // PCM
    UCHAR bytes = UCHAR(BytesPerSample(alternate));
    w.Bytes({UCHAR(8 + 3 * std::size(kRates)), kCsInterface, kAsFormatType, kFormatTypeI, UCHAR(kChannels),
             bytes, UCHAR(bytes * 8), UCHAR(std::size(kRates))});
    for (ULONG rate : kRates) w.Rate(rate);
    // Audio-class endpoints carry bRefresh and bSynchAddress after the standard fields.
    w.Bytes({9, USB_ENDPOINT_DESCRIPTOR_TYPE, endpoint, sync});
    w.Word(MaxPacketSize(alternate));
    w.Bytes({1, 0, 0});
    w.Bytes({7, kCsEndpoint, 0x01, kSamplingFrequencyControl, 0, 0, 0});
}

void Streaming(Writer& w, UCHAR number, UCHAR terminal, UCHAR endpoint, UCHAR sync) {
    Interface(w, number, 0, 0, kSubclassAudioStreaming);
    for (UCHAR alternate = 1; alternate < kAlternateSettings; ++alternate)
        StreamingAlternate(w, number, alternate, terminal, endpoint, sync);
}

}  // namespace

USB_DEVICE_DESCRIPTOR DeviceDescriptor() {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = sizeof(d);
    d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    d.bcdUSB = 0x0110;
    d.bMaxPacketSize0 = 64;
    d.idVendor = kVendorId;
    d.idProduct = kProductId;
    d.bcdDevice = kDeviceRelease;
    d.bNumConfigurations = 1;
    return d;
}

std::vector<UCHAR> ConfigurationDescriptor() {
    Writer w;
    w.Bytes({9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kInterfaceCount, kConfigurationValue, 0,
             USB_CONFIG_BUS_POWERED, 50});

    Interface(w, kControlInterface, 0, 0, kSubclassAudioControl);
    size_t header = w.Size();
    w.Bytes({10, kCsInterface, kAcHeader});
    w.Word(0x0100);
    w.Word(0);  // class-specific length, patched below
    w.Bytes({2, kInputInterface, kOutputInterface});
    auto terminal = [&](UCHAR subtype, UCHAR id, USHORT type, UCHAR source) {
        if (subtype == kAcInputTerminal) {
            w.Bytes({12, kCsInterface, subtype, id});
            w.Word(type);
            w.Bytes({0, UCHAR(kChannels), 0x03, 0, 0, 0});  // left and right front
        } else {
            w.Bytes({9, kCsInterface, subtype, id});
            w.Word(type);
            w.Bytes({0, source, 0});
        }
    };
    terminal(kAcInputTerminal, kPlaybackUsbTerminal, kTerminalUsbStreaming, 0);
    terminal(kAcOutputTerminal, kPlaybackSpeaker, kTerminalSpeaker, kPlaybackUsbTerminal);
    terminal(kAcInputTerminal, kCaptureLineIn, kTerminalLineIn, 0);
    terminal(kAcOutputTerminal, kCaptureUsbTerminal, kTerminalUsbStreaming, kCaptureLineIn);
    w.PatchWord(header + 5, USHORT(w.Size() - header));

    Interface(w, kMidiInterface, 0, 0, kSubclassMidiStreaming);
    Streaming(w, kInputInterface, kCaptureUsbTerminal, kInputEndpoint, kIsoAsynchronous);
    Streaming(w, kOutputInterface, kPlaybackUsbTerminal, kOutputEndpoint, kIsoAdaptive);
    w.PatchWord(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), USHORT(w.Size()));
    return w.Take();
}

}  // namespace sim::device
