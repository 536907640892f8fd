#include "audio_interface.h"

#include <gtest/gtest.h>

#include "machine/machine.h"
#include "usb_test_support.h"

namespace {

using sim::device::AudioInterface;
using sim::device::AudioInterfaceKnobs;
using usbtest::IsoUrb;
using usbtest::Request;
using usbtest::SendNow;

constexpr LONGLONG kMs = sim::sched::kTicksPerMillisecond;

class AudioInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { device_ = std::make_unique<AudioInterface>(); }
    void TearDown() override {
        machine_.RunFor(50);
        device_.reset();
    }
    PDEVICE_OBJECT Pdo() { return device_->Pdo(); }

    NTSTATUS ReadDescriptor(UCHAR type, std::vector<UCHAR>& out, ULONG length) {
        out.assign(length, 0);
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, out.data(),
                                     nullptr, length, nullptr);
        NTSTATUS status = SendNow(Pdo(), &urb);
        out.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
        return status;
    }
    // Selects the configuration with every interface at alternate 0.
    void Configure() {
        ASSERT_EQ(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config_, 0xFFFF), STATUS_SUCCESS);
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG i = 0; i < cfg->bNumInterfaces; ++i)
            list.push_back({USBD_ParseConfigurationDescriptorEx(cfg, cfg, i, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(cfg, list.data());
        ASSERT_EQ(SendNow(Pdo(), urb), STATUS_SUCCESS);
        handle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(urb);
    }
    // Selects an alternate setting and returns its one pipe (or null).
    USBD_PIPE_INFORMATION SelectAlternate(UCHAR number, UCHAR alternate) {
        std::vector<ULONG_PTR> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(1) / sizeof(ULONG_PTR) + 1);
        auto* urb = reinterpret_cast<PURB>(storage.data());
        UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), handle_, number, alternate);
        EXPECT_EQ(SendNow(Pdo(), urb), STATUS_SUCCESS);
        return urb->UrbSelectInterface.Interface.NumberOfPipes ? urb->UrbSelectInterface.Interface.Pipes[0]
                                                               : USBD_PIPE_INFORMATION{};
    }
    NTSTATUS SampleRateRequest(USHORT function, UCHAR request, ULONG flags, USHORT index, UCHAR (&bytes)[3]) {
        URB urb{};
        UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request,
                              sim::device::kSamplingFrequencyValue, index, bytes, nullptr, 3, nullptr);
        return SendNow(Pdo(), &urb);
    }
    NTSTATUS SetRate(UCHAR endpoint, ULONG rate) {
        UCHAR bytes[3] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16)};
        return SampleRateRequest(URB_FUNCTION_CLASS_ENDPOINT, sim::device::kSetCur, USBD_TRANSFER_DIRECTION_OUT,
                                 endpoint, bytes);
    }
    NTSTATUS ReadRate(UCHAR (&bytes)[3]) {
        return SampleRateRequest(URB_FUNCTION_CLASS_INTERFACE, sim::device::kGetCur,
                                 USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, bytes);
    }

    sim::Machine machine_;
    std::unique_ptr<AudioInterface> device_;
    std::vector<UCHAR> config_;
    USBD_CONFIGURATION_HANDLE handle_ = nullptr;
};

TEST_F(AudioInterfaceTest, PlugsAPdoAndAnswersItsDescriptors) {
    EXPECT_EQ(sim::io::InstancePath(Pdo()), L"USB\\VID_5A4B&PID_0512\\1");
    std::vector<UCHAR> bytes;
    ASSERT_EQ(ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, bytes, 18), STATUS_SUCCESS);
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(bytes[1], USB_DEVICE_DESCRIPTOR_TYPE);
    ASSERT_EQ(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, bytes, 9), STATUS_SUCCESS);
    USHORT total = USHORT(bytes[2] | bytes[3] << 8);
    ASSERT_EQ(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, bytes, total), STATUS_SUCCESS);
    EXPECT_EQ(bytes.size(), total);
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    EXPECT_EQ(cfg->bNumInterfaces, 4);
    for (LONG number : {2, 3})
        for (LONG alternate : {0, 1, 2}) {
            auto* iface = USBD_ParseConfigurationDescriptorEx(cfg, cfg, number, alternate, -1, -1, -1);
            ASSERT_NE(iface, nullptr);
            EXPECT_EQ(iface->bNumEndpoints, alternate ? 1 : 0);
        }
}

TEST_F(AudioInterfaceTest, DescriptorKnobs) {
    struct {
        const char* name;
        void (*set)(AudioInterfaceKnobs&);
        UCHAR type;
        ULONG length;
        size_t bytes;
        UCHAR typeByte;
        USHORT totalLength;
    } cases[] = {
        {"short device descriptor", [](AudioInterfaceKnobs& k) { k.deviceDescriptorBytes = 12; },
         USB_DEVICE_DESCRIPTOR_TYPE, 18, 12, USB_DEVICE_DESCRIPTOR_TYPE, 0},
        {"wrong type byte", [](AudioInterfaceKnobs& k) { k.deviceDescriptorType = 7; }, USB_DEVICE_DESCRIPTOR_TYPE, 18,
         18, 7, 0},
        {"total length 5", [](AudioInterfaceKnobs& k) { k.totalLengthOverride = 5; }, USB_CONFIGURATION_DESCRIPTOR_TYPE,
         9, 9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_->Knobs() = {};
        c.set(device_->Knobs());
        std::vector<UCHAR> bytes;
        ASSERT_EQ(ReadDescriptor(c.type, bytes, c.length), STATUS_SUCCESS);
        ASSERT_EQ(bytes.size(), c.bytes);
        EXPECT_EQ(bytes[1], c.typeByte);
        if (c.totalLength) {
            EXPECT_EQ(bytes[2] | bytes[3] << 8, c.totalLength);
        }
    }
}

TEST_F(AudioInterfaceTest, AlternateSettingsCarryPacketsFor96000HzAtTheirWidth) {
    Configure();
    EXPECT_EQ(device_->Configuration(), 1);
    struct { UCHAR number, alternate, endpoint; USHORT maxPacket; } cases[] = {
        {3, 1, 0x03, 392}, {3, 2, 0x03, 588}, {2, 1, 0x82, 392}, {2, 2, 0x82, 588}};
    for (auto& c : cases) {
        USBD_PIPE_INFORMATION pipe = SelectAlternate(c.number, c.alternate);
        EXPECT_EQ(pipe.EndpointAddress, c.endpoint);
        EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(pipe.MaximumPacketSize, c.maxPacket);
        EXPECT_GE(pipe.MaximumPacketSize, 96u * 2 * (c.alternate + 1)) << "a 96000 Hz packet fits";
        EXPECT_EQ(device_->AlternateSetting(c.number), c.alternate);
    }
}

TEST_F(AudioInterfaceTest, SamplingFrequencyWrittenToBothEndpointsAndReadOnInterfaceZero) {
    Configure();
    EXPECT_EQ(SetRate(0x03, 96000), STATUS_SUCCESS);
    EXPECT_EQ(SetRate(0x82, 96000), STATUS_SUCCESS);
    const auto& sent = device_->ControlLog().back();
    EXPECT_EQ(sent.setup.bmRequestType, 0x22);
    EXPECT_EQ(sent.setup.wIndex, 0x82);
    EXPECT_EQ(sent.data, (std::vector<UCHAR>{0x00, 0x77, 0x01}));
    EXPECT_EQ(device_->SampleRate(0x03), 96000u);
    UCHAR bytes[3] = {};
    ASSERT_EQ(ReadRate(bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16, 96000);
    EXPECT_EQ(device_->ControlLog().back().setup.bmRequestType, 0xA1);

    device_->Knobs().rateReadAnswer = 44100;
    ASSERT_EQ(ReadRate(bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 3), (std::vector<UCHAR>{0x44, 0xAC, 0x00}));

    device_->Knobs().refusedRates = {48000};
    EXPECT_EQ(SetRate(0x82, 48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SetRate(0x82, 32000), STATUS_UNSUCCESSFUL) << "not a rate of the device";
    EXPECT_EQ(device_->SampleRate(0x82), 96000u);
    device_->Knobs().stalls = {{0x22, sim::device::kSetCur, 0x03, 1}};
    EXPECT_EQ(SetRate(0x03, 44100), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SetRate(0x03, 44100), STATUS_SUCCESS) << "the stall was for one request";
}

TEST_F(AudioInterfaceTest, SinkDecodesARampAtTheSelectedWidth) {
    Configure();
    for (UCHAR alternate : {1, 2}) {
        SCOPED_TRACE(int(alternate));
        USBD_PIPE_INFORMATION pipe = SelectAlternate(3, alternate);
        device_->ClearSink();
        ULONG width = alternate + 1u, frames = 48, packets = 3;
        std::vector<UCHAR> buffer(packets * frames * 2 * width);
        INT32 first = alternate == 1 ? -30000 : -8000000, step = alternate == 1 ? 211 : 50000;
        for (ULONG s = 0; s < packets * frames * 2; ++s)
            for (ULONG b = 0; b < width; ++b) buffer[s * width + b] = UCHAR(uint32_t(first + INT32(s) * step) >> (8 * b));
        IsoUrb urb(pipe.PipeHandle, packets, frames * 2 * width, buffer.data(), false);
        Request r(Pdo());
        EXPECT_EQ(r.Send(Pdo(), urb.urb), STATUS_PENDING);
        machine_.RunFor(packets + 1);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(device_->SinkSamples().size(), packets * frames * 2);
        for (ULONG s = 0; s < packets * frames * 2; ++s) ASSERT_EQ(device_->SinkSamples()[s], first + INT32(s) * step) << s;
        EXPECT_EQ(device_->SinkPacketFrames(), std::vector<ULONG>(packets, frames));
        EXPECT_EQ(device_->SinkBitsPerSample(), width * 8);
        EXPECT_EQ(device_->SinkUnderruns(), 0u);
    }
}

TEST_F(AudioInterfaceTest, SinkCountsFramesWithoutData) {
    Configure();
    USBD_PIPE_INFORMATION pipe = SelectAlternate(3, 1);
    std::vector<UCHAR> buffer(2 * 192);
    IsoUrb a(pipe.PipeHandle, 2, 192, buffer.data(), false), b(pipe.PipeHandle, 2, 192, buffer.data(), false);
    Request ra(Pdo()), rb(Pdo());
    ra.Send(Pdo(), a.urb);
    machine_.RunFor(6);  // frames 3 to 6 after the first submission pass without data
    rb.Send(Pdo(), b.urb);
    machine_.RunFor(4);
    EXPECT_EQ(b.Iso().StartFrame - a.Iso().StartFrame, 6u);
    EXPECT_EQ(device_->SinkUnderruns(), 4u);
}

TEST_F(AudioInterfaceTest, SourceProducesTheDevicesFramesPerMillisecond) {
    Configure();
    struct { ULONG rate; LONG ppm; std::vector<ULONG> perMs; ULONG perSecond; } cases[] = {
        {44100, 0, {44, 44, 44, 44, 44, 44, 44, 44, 44, 45}, 44100},
        {48000, 0, std::vector<ULONG>(10, 48), 48000},
        {96000, 0, std::vector<ULONG>(10, 96), 96000},
        {48000, 1000, std::vector<ULONG>(10, 48), 48048},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rate);
        device_->Knobs().clockDriftPpm = c.ppm;
        SelectAlternate(2, 0);
        ASSERT_EQ(SetRate(0x82, c.rate), STATUS_SUCCESS);
        SelectAlternate(2, 2);  // the source's clock starts with the stream
        LONGLONG start = sim::usb::HostController::CurrentFrame();
        std::vector<ULONG> perMs;
        for (LONGLONG f = start; f < start + 10; ++f) perMs.push_back(device_->SourceFramesIn(f));
        EXPECT_EQ(perMs, c.perMs);
        EXPECT_EQ(device_->SourceIndexAt(start + 1000) - device_->SourceIndexAt(start), c.perSecond);
    }
}

TEST_F(AudioInterfaceTest, InputPacketsCarryTheRunningFrameIndex) {
    Configure();
    ASSERT_EQ(SetRate(0x82, 44100), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION pipe = SelectAlternate(2, 1);
    const ULONG packetBytes = 48 * 2 * 2;
    std::vector<UCHAR> buffer(10 * packetBytes);
    IsoUrb urb(pipe.PipeHandle, 10, packetBytes, buffer.data(), true);
    Request r(Pdo());
    r.Send(Pdo(), urb.urb);
    machine_.RunFor(12);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ULONG total = 0;
    std::vector<INT16> left;
    for (ULONG p = 0; p < 10; ++p) {
        ULONG length = urb.Iso().IsoPacket[p].Length;
        total += length / 4;
        for (ULONG at = 0; at < length; at += 4) left.push_back(INT16(buffer[p * packetBytes + at] | buffer[p * packetBytes + at + 1] << 8));
    }
    EXPECT_EQ(total, 441u) << "441 frames in 10 ms";
    for (size_t i = 1; i < left.size(); ++i) ASSERT_EQ(INT16(left[i] - left[i - 1]), 1) << i;
    EXPECT_EQ(ULONG(uint16_t(left[0])), ULONG(uint16_t(device_->SourceIndexAt(urb.Iso().StartFrame))));
}

}  // namespace
