#include "audio_interface.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim::device {
namespace {

using sim::usb::ControlResult;
using sim::usb::SetupPacket;

constexpr ControlResult kStall{USBD_STATUS_STALL_PID, 0};
constexpr ControlResult kDone{USBD_STATUS_SUCCESS, 0};
constexpr ULONG kRateBytes = 3;
constexpr LONGLONG kPpmScale = 1000000;
constexpr LONGLONG kMillisecondsPerSecond = 1000;

// The media class: sound, video and game controllers.
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::wstring Hex4(USHORT value) {
    wchar_t text[8];
    std::swprintf(text, 8, L"%04X", unsigned(value));
    return text;
}

sim::io::DeviceNodeInfo NodeInfo(ULONG instance) {
    std::wstring ids = L"USB\\VID_" + Hex4(kVendorId) + L"&PID_" + Hex4(kProductId);
    sim::io::DeviceNodeInfo info;
    info.instancePath = ids + L"\\" + std::to_wstring(instance);
    info.hardwareIds = {ids + L"&REV_" + Hex4(kDeviceRelease), ids};
    info.compatibleIds = {L"USB\\Class_01&SubClass_01&Prot_00", L"USB\\Class_01&SubClass_01", L"USB\\Class_01"};
    info.classGuid = kMediaClass;
    return info;
}

bool KnownRate(ULONG rate) { return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates); }

ULONG ReadRate(const UCHAR* bytes) { return bytes[0] | bytes[1] << 8 | bytes[2] << 16; }

void WriteRate(PUCHAR bytes, ULONG rate) {
    bytes[0] = UCHAR(rate);
    bytes[1] = UCHAR(rate >> 8);
    bytes[2] = UCHAR(rate >> 16);
}

INT32 Decode(const UCHAR* p, ULONG bytes) {
    uint32_t value = 0;
    for (ULONG i = 0; i < bytes; ++i) value |= uint32_t(p[i]) << (8 * i);
    // Sign extension by shifts (defined in C++20 at every width, 32 bits included).
    const unsigned unused = 32 - 8 * bytes;
    return INT32(value << unused) >> unused;
}

void Encode(PUCHAR p, ULONG bytes, INT32 value) {
    for (ULONG i = 0; i < bytes; ++i) p[i] = UCHAR(uint32_t(value) >> (8 * i));
}

}  // namespace

AudioInterface::AudioInterface(const AudioInterfaceKnobs& knobs, ULONG instance)
    : knobs_(knobs), configurationDescriptor_(ConfigurationDescriptor()) {
    bus_ = std::make_unique<sim::usb::HostController>(*this, NodeInfo(instance));
}

AudioInterface::~AudioInterface() { bus_.reset(); }

ULONG AudioInterface::SampleRate(UCHAR endpoint) const {
    return endpoint == kInputEndpoint ? inRate_ : outRate_;
}

void AudioInterface::ClearSink() {
    sinkSamples_.clear();
    sinkPacketFrames_.clear();
    sinkUnderruns_ = 0;
    sinkLastFrame_ = -1;
}

// ---- Control requests ----

bool AudioInterface::Stalled(const SetupPacket& setup) {
    for (auto& stall : knobs_.stalls) {
        if (stall.times == 0 || stall.bmRequestType != setup.bmRequestType || stall.bRequest != setup.bRequest ||
            (stall.wIndex >= 0 && USHORT(stall.wIndex) != setup.wIndex))
            continue;
        if (stall.times != AudioInterfaceKnobs::kForever) --stall.times;
        return true;
    }
    return false;
}

ControlResult AudioInterface::ControlTransfer(const SetupPacket& setup, PUCHAR data) {
    ControlRecord record{setup, {}, USBD_STATUS_SUCCESS};
    bool in = setup.bmRequestType & sim::usb::kRequestDirectionIn;
    if (!in) record.data.assign(data, data + setup.wLength);
    ControlResult result = Stalled(setup) ? kStall : Answer(setup, data);
    if (in && USBD_SUCCESS(result.status)) record.data.assign(data, data + std::min<ULONG>(result.bytes, setup.wLength));
    record.status = result.status;
    controlLog_.push_back(std::move(record));
    return result;
}

ControlResult AudioInterface::Answer(const SetupPacket& setup, PUCHAR data) {
    UCHAR type = setup.bmRequestType & sim::usb::kRequestTypeMask;
    UCHAR recipient = setup.bmRequestType & sim::usb::kRecipientMask;
    if (type == sim::usb::kRequestTypeStandard) {
        switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            return recipient == sim::usb::kRecipientDevice ? GetDescriptor(setup, data) : kStall;
        case USB_REQUEST_SET_CONFIGURATION:
            if (setup.wValue != 0 && setup.wValue != kConfigurationValue) return kStall;
            configuration_ = UCHAR(setup.wValue);
            for (UCHAR i = 0; i < kInterfaceCount; ++i) SetInterface(i, 0);
            return kDone;
        case USB_REQUEST_SET_INTERFACE:
            if (!configuration_ || setup.wIndex >= kInterfaceCount) return kStall;
            return SetInterface(UCHAR(setup.wIndex), UCHAR(setup.wValue));
        default:
            return kStall;
        }
    }
    if (type == sim::usb::kRequestTypeClass && setup.wValue == kSamplingFrequencyValue &&
        (recipient == sim::usb::kRecipientEndpoint ||
         (recipient == sim::usb::kRecipientInterface && setup.wIndex == kControlInterface)))
        return SamplingFrequency(setup, data);
    // Interface requests of functions added later (the HID interface) are routed here.
    return kStall;
}

ControlResult AudioInterface::GetDescriptor(const SetupPacket& setup, PUCHAR data) {
    UCHAR type = UCHAR(setup.wValue >> 8);
    UCHAR index = UCHAR(setup.wValue);
    std::vector<UCHAR> answer;
    ULONG limit;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
        USB_DEVICE_DESCRIPTOR d = DeviceDescriptor();
        d.bDescriptorType = knobs_.deviceDescriptorType;
        auto* bytes = reinterpret_cast<const UCHAR*>(&d);
        answer.assign(bytes, bytes + sizeof(d));
        limit = knobs_.deviceDescriptorBytes;
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
        answer = configurationDescriptor_;
        if (knobs_.totalLengthOverride >= 0) {
            answer[2] = UCHAR(knobs_.totalLengthOverride);
            answer[3] = UCHAR(knobs_.totalLengthOverride >> 8);
        }
        limit = knobs_.configurationBytes;
    } else {
        return kStall;
    }
    ULONG bytes = std::min<ULONG>({ULONG(answer.size()), limit, setup.wLength});
    std::memcpy(data, answer.data(), bytes);
    return {USBD_STATUS_SUCCESS, bytes};
}

ControlResult AudioInterface::SetInterface(UCHAR number, UCHAR alternate) {
    bool streaming = number == kInputInterface || number == kOutputInterface;
    if (alternate != 0 && !(streaming && alternate < kAlternateSettings)) return kStall;
    if (number == kInputInterface && alternate != alternate_[number]) {
        alternate_[number] = alternate;
        RestartSourceClock();
    }
    if (number == kOutputInterface) sinkLastFrame_ = -1;  // a new stream, not a gap
    alternate_[number] = alternate;
    return kDone;
}

ControlResult AudioInterface::SamplingFrequency(const SetupPacket& setup, PUCHAR data) {
    if (setup.wLength < kRateBytes) return kStall;
    bool endpoint = (setup.bmRequestType & sim::usb::kRecipientMask) == sim::usb::kRecipientEndpoint;
    UCHAR address = UCHAR(setup.wIndex);
    if (endpoint && address != kInputEndpoint && address != kOutputEndpoint) return kStall;
    if (setup.bRequest == kGetCur && (setup.bmRequestType & sim::usb::kRequestDirectionIn)) {
        ULONG rate = endpoint ? SampleRate(address) : inRate_;
        if (!endpoint && knobs_.rateReadAnswer) rate = knobs_.rateReadAnswer;
        WriteRate(data, rate);
        return {USBD_STATUS_SUCCESS, kRateBytes};
    }
    if (setup.bRequest != kSetCur || !endpoint || (setup.bmRequestType & sim::usb::kRequestDirectionIn))
        return kStall;
    ULONG rate = ReadRate(data);
    if (!KnownRate(rate) ||
        std::find(knobs_.refusedRates.begin(), knobs_.refusedRates.end(), rate) != knobs_.refusedRates.end())
        return kStall;
    if (address == kOutputEndpoint) {
        outRate_ = rate;
    } else if (rate != inRate_) {
        RestartSourceClock();
        inRate_ = rate;
    }
    return kDone;
}

// ---- The OUT sink ----

void AudioInterface::IsochronousOut(UCHAR endpoint, LONGLONG frame, const UCHAR* data, ULONG bytes) {
    UCHAR alternate = alternate_[kOutputInterface];
    if (endpoint != kOutputEndpoint || alternate == 0) return;
    ULONG width = BytesPerSample(alternate);
    ULONG frames = bytes / (width * kChannels);
    if (frames == 0) {
        ++sinkUnderruns_;
    } else if (sinkLastFrame_ >= 0 && frame > sinkLastFrame_ + 1) {
        sinkUnderruns_ += ULONG(frame - sinkLastFrame_ - 1);
    }
    sinkLastFrame_ = frame;
    sinkPacketFrames_.push_back(frames);
    for (ULONG i = 0; i < frames * kChannels; ++i) sinkSamples_.push_back(Decode(data + i * width, width));
}

// ---- The IN source ----

INT32 AudioInterface::FrameIndexSample(ULONGLONG frame, ULONG channel, ULONG bits) {
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << bits) - 1;
    uint32_t value = uint32_t(channel == 0 ? frame : ~frame) & mask;
    const unsigned unused = 32 - bits;
    return INT32(value << unused) >> unused;
}

void AudioInterface::RestartSourceClock() {
    LONGLONG now = sim::usb::HostController::CurrentFrame();
    sourceBase_ = SourceIndexAt(now);
    sourceEpoch_ = now;
}

// Device frames produced in the first `frames` USB frames since the epoch.
ULONGLONG AudioInterface::SourceTotal(LONGLONG frames) const {
    // Exact in 64 bits for a day of streaming at 96000 Hz.
    LONGLONG scaled = LONGLONG(inRate_) * (kPpmScale + knobs_.clockDriftPpm);
    return ULONGLONG(frames * scaled / (kPpmScale * kMillisecondsPerSecond));
}

ULONGLONG AudioInterface::SourceIndexAt(LONGLONG frame) const {
    return sourceBase_ + SourceTotal(std::max<LONGLONG>(frame - sourceEpoch_, 0));
}

ULONG AudioInterface::SourceFramesIn(LONGLONG frame) const {
    return ULONG(SourceIndexAt(frame + 1) - SourceIndexAt(frame));
}

ULONG AudioInterface::IsochronousIn(UCHAR endpoint, LONGLONG frame, PUCHAR data, ULONG room) {
    UCHAR alternate = alternate_[kInputInterface];
    if (endpoint != kInputEndpoint || alternate == 0) return 0;
    ULONG width = BytesPerSample(alternate);
    ULONG frames = SourceFramesIn(frame);
    ULONGLONG first = SourceIndexAt(frame);
    ULONG bytes = frames * kChannels * width;
    for (ULONG f = 0; f < frames; ++f)
        for (ULONG c = 0; c < kChannels; ++c) {
            ULONG at = (f * kChannels + c) * width;
            if (at + width <= room) Encode(data + at, width, signal_(first + f, c, width * 8));
        }
    return bytes;
}

}  // namespace sim::device
