// The descriptors of the simulated two-in, two-out audio interface, as its firmware holds them.
#pragma once

#include <vector>

#include <usb.h>

namespace sim::device {

constexpr USHORT kVendorId = 0x5A4B;
constexpr USHORT kProductId = 0x0512;
constexpr USHORT kDeviceRelease = 0x0100;

// Interfaces of the one configuration.
constexpr UCHAR kControlInterface = 0;   // answers the sampling-frequency read
constexpr UCHAR kMidiInterface = 1;      // no endpoints; the fallback of a failed selection
constexpr UCHAR kInputInterface = 2;     // isochronous IN kInputEndpoint
constexpr UCHAR kOutputInterface = 3;    // isochronous OUT kOutputEndpoint
constexpr UCHAR kInterfaceCount = 4;
constexpr UCHAR kInputEndpoint = 0x82;
constexpr UCHAR kOutputEndpoint = 0x03;
constexpr UCHAR kConfigurationValue = 1;
// Alternate setting n (1, 2) streams n + 1 bytes per sample; 0 carries no bandwidth.
constexpr UCHAR kAlternateSettings = 3;
constexpr ULONG kChannels = 2;
// Room for 96000 Hz with two frames to spare per packet, at the setting's width.
constexpr ULONG kMaxFramesPerPacket = 98;
constexpr ULONG kRates[] = {44100, 48000, 96000};

constexpr ULONG BytesPerSample(UCHAR alternateSetting) { return alternateSetting + 1u; }
constexpr USHORT MaxPacketSize(UCHAR alternateSetting) {
    return USHORT(kMaxFramesPerPacket * kChannels * BytesPerSample(alternateSetting));
}

USB_DEVICE_DESCRIPTOR DeviceDescriptor();
// The whole configuration descriptor: standard and audio-class records, wTotalLength bytes.
std::vector<UCHAR> ConfigurationDescriptor();

}  // namespace sim::device
