#include "usb_configuration.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <audio_interface.h>
#include <debug_log.h>
#include <dispatcher/scheduler.h>
#include <memory/pool.h>

#include "engine_test_support.h"

namespace {

using sim::device::AudioInterface;
using sim::device::AudioInterfaceKnobs;

constexpr UCHAR kClassEndpointOut = 0x22;  // host to device, class, endpoint
constexpr UCHAR kClassInterfaceIn = 0xA1;  // device to host, class, interface
constexpr UCHAR kStandardInterface = 0x01;
constexpr UCHAR kGetDescriptorRequest = 0x06;

class UsbConfigurationTest : public ::testing::Test {
protected:
    void Plug(const AudioInterfaceKnobs& knobs = {}) {
        device_ = std::make_unique<AudioInterface>(knobs);
        Engine().LowerDevice = device_->Pdo();
    }
    void TearDown() override {
        if (device_) {
            if (Engine().ConfigurationHandle) UnconfigureDevice(&Engine());
            EngineFreeDescriptors(&Engine());
            device_.reset();
        }
        EXPECT_EQ(sim::pool::Counts("Qvx5").allocations, 0u) << "descriptor or interface copy left";
    }
    UsbAudioEngine& Engine() { return *test_->engine; }
    AudioInterface& Device() { return *device_; }
    void Configure() {
        ASSERT_EQ(ReadDeviceDescriptors(&Engine()), STATUS_SUCCESS);
        ASSERT_EQ(SelectConfiguration(&Engine()), STATUS_SUCCESS);
    }
    // Control requests the device saw that match the request type and request.
    std::vector<AudioInterface::ControlRecord> Requests(UCHAR type, UCHAR request) {
        std::vector<AudioInterface::ControlRecord> found;
        for (const auto& record : Device().ControlLog())
            if (record.setup.bmRequestType == type && record.setup.bRequest == request)
                found.push_back(record);
        return found;
    }
    std::vector<UCHAR> PipeEndpoints() {
        std::vector<UCHAR> endpoints;
        for (ULONG i = 0; i < Engine().PipeCount; ++i) endpoints.push_back(Engine().Pipes[i]->EndpointAddress);
        return endpoints;
    }

    sim::Machine machine_;
    std::unique_ptr<engine_test::TestEngine> test_ = std::make_unique<engine_test::TestEngine>();
    std::unique_ptr<AudioInterface> device_;
};

TEST_F(UsbConfigurationTest, ReadsDescriptorsAndSelectsEveryInterfaceAtIdle) {
    Plug();
    Configure();
    const USB_DEVICE_DESCRIPTOR expected = sim::device::DeviceDescriptor();
    EXPECT_EQ(std::memcmp(Engine().DeviceDescriptor, &expected, sizeof(expected)), 0);
    const std::vector<UCHAR> config = sim::device::ConfigurationDescriptor();
    ASSERT_EQ(Engine().ConfigDescriptor->wTotalLength, config.size());
    EXPECT_EQ(std::memcmp(Engine().ConfigDescriptor, config.data(), config.size()), 0);
    EXPECT_NE(Engine().ConfigurationHandle, nullptr);
    EXPECT_EQ(Device().Configuration(), sim::device::kConfigurationValue);

    PUSBD_INTERFACE_INFORMATION* copies = EngineInterfaceCopies(&Engine());
    ASSERT_NE(copies, nullptr);
    for (UCHAR number = 0; number < sim::device::kInterfaceCount; ++number) {
        ASSERT_NE(copies[number], nullptr);
        EXPECT_EQ(copies[number]->InterfaceNumber, number);
        EXPECT_EQ(copies[number]->AlternateSetting, 0);
    }
    EXPECT_EQ(copies[sim::device::kInterfaceCount], nullptr);
    EXPECT_EQ(Engine().PipeCount, 0u) << "alternate setting 0 carries no bandwidth";

    EXPECT_EQ(UnconfigureDevice(&Engine()), STATUS_SUCCESS);
    EXPECT_EQ(Engine().ConfigurationHandle, nullptr);
    EXPECT_EQ(Engine().Interfaces, nullptr);
    EXPECT_EQ(Device().Configuration(), 0);
    EngineFreeDescriptors(&Engine());
    EXPECT_EQ(Engine().DeviceDescriptor, nullptr);
    EXPECT_EQ(Engine().ConfigDescriptor, nullptr);
    EXPECT_EQ(sim::pool::Counts("Qvx5").allocations, 0u);
}

struct MalformedCase {
    const char* name;
    AudioInterfaceKnobs knobs;
    size_t descriptorReads;  // GET_DESCRIPTOR requests before the failure
};

class MalformedDescriptors : public UsbConfigurationTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedDescriptors, FailWithDataErrorAndKeepNothing) {
    Plug(GetParam().knobs);
    EXPECT_EQ(ReadDeviceDescriptors(&Engine()), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Engine().DeviceDescriptor, nullptr);
    EXPECT_EQ(Engine().ConfigDescriptor, nullptr);
    EXPECT_EQ(Requests(0x80, kGetDescriptorRequest).size(), GetParam().descriptorReads);
    EXPECT_EQ(sim::pool::Counts("Qvx5").allocations, 0u);
}

AudioInterfaceKnobs ShortDevice() { AudioInterfaceKnobs k; k.deviceDescriptorBytes = 12; return k; }
AudioInterfaceKnobs WrongType() { AudioInterfaceKnobs k; k.deviceDescriptorType = 0x21; return k; }
AudioInterfaceKnobs TotalLength5() { AudioInterfaceKnobs k; k.totalLengthOverride = 5; return k; }
AudioInterfaceKnobs ShortConfiguration() { AudioInterfaceKnobs k; k.configurationBytes = 20; return k; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDescriptors,
    ::testing::Values(MalformedCase{"ShortDeviceDescriptor", ShortDevice(), 3},
                      MalformedCase{"WrongDescriptorType", WrongType(), 3},
                      MalformedCase{"TotalLengthBelowHeader", TotalLength5(), 2},
                      MalformedCase{"ShortConfiguration", ShortConfiguration(), 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbConfigurationTest, DescriptorReadRefusesAnUnknownSelector) {
    Plug();
    PVOID copy = &copy;
    EXPECT_EQ(GetDescriptor(&Engine(), 3, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 0, 18, &copy),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(copy, nullptr);
    EXPECT_TRUE(Device().ControlLog().empty());
}

TEST_F(UsbConfigurationTest, InterfaceListNeedsEveryInterface) {
    Plug();
    std::vector<UCHAR> config = sim::device::ConfigurationDescriptor();
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    PUSBD_INTERFACE_LIST_ENTRY list = BuildInterfaceList(descriptor);
    ASSERT_NE(list, nullptr);
    for (UCHAR number = 0; number < sim::device::kInterfaceCount; ++number)
        EXPECT_EQ(list[number].InterfaceDescriptor->bInterfaceNumber, number);
    EXPECT_EQ(list[sim::device::kInterfaceCount].InterfaceDescriptor, nullptr);
    ExFreePool(list);

    descriptor->bNumInterfaces = sim::device::kInterfaceCount + 1;
    EXPECT_EQ(BuildInterfaceList(descriptor), nullptr);
}

TEST_F(UsbConfigurationTest, InterfaceSelectionNeedsAConfiguration) {
    Plug();
    EXPECT_EQ(SelectInterface(&Engine(), 2, 1), STATUS_DEVICE_DOES_NOT_EXIST);
    Configure();
    EXPECT_EQ(SelectInterface(&Engine(), 2, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SelectInterface(&Engine(), 9, 0), STATUS_INVALID_PARAMETER);
}

struct WidthCase {
    UCHAR in, out;
};

class StreamingAlternateSettings : public UsbConfigurationTest,
                                   public ::testing::WithParamInterface<WidthCase> {};

TEST_P(StreamingAlternateSettings, SelectBothInterfacesAndSetTheWidths) {
    Plug();
    Configure();
    Engine().InAltSetting = GetParam().in;
    Engine().OutAltSetting = GetParam().out;
    EXPECT_EQ(SelectStreamingAlternateSettings(&Engine()), STATUS_SUCCESS);
    EXPECT_EQ(Engine().InBytesPerSample, GetParam().in + 1u);
    EXPECT_EQ(Engine().OutBytesPerSample, GetParam().out + 1u);
    EXPECT_EQ(Device().AlternateSetting(sim::device::kInputInterface), GetParam().in);
    EXPECT_EQ(Device().AlternateSetting(sim::device::kOutputInterface), GetParam().out);
    // Interface order: the input interface comes before the output interface.
    ASSERT_EQ(PipeEndpoints(), (std::vector<UCHAR>{InputEndpointAddress, OutputEndpointAddress}));
    EXPECT_EQ(Engine().Pipes[0]->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(Engine().Pipes[0]->MaximumPacketSize, sim::device::MaxPacketSize(GetParam().in));
    EXPECT_EQ(Engine().Pipes[1]->MaximumPacketSize, sim::device::MaxPacketSize(GetParam().out));
    EXPECT_EQ(ResetPipe(&Engine(), Engine().Pipes[0]->PipeHandle), STATUS_SUCCESS);

    EXPECT_EQ(SelectInterface(&Engine(), OutputStreamingInterface, IdleAltSetting), STATUS_SUCCESS);
    EXPECT_EQ(PipeEndpoints(), std::vector<UCHAR>{InputEndpointAddress});
}

INSTANTIATE_TEST_SUITE_P(Widths, StreamingAlternateSettings,
                         ::testing::Values(WidthCase{1, 1}, WidthCase{2, 2}, WidthCase{1, 2}));

TEST_F(UsbConfigurationTest, StreamingAlternateSettingsAreRefusedWhileAStreamIsRegistered) {
    Plug();
    Configure();
    UsbStream stream{};
    for (UsbStream** registered : {&Engine().OutStream, &Engine().InStream}) {
        *registered = &stream;
        Engine().InBytesPerSample = Engine().OutBytesPerSample = 0;
        EXPECT_EQ(SelectStreamingAlternateSettings(&Engine()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Engine().InBytesPerSample, 0u);
        EXPECT_EQ(Device().AlternateSetting(sim::device::kOutputInterface), 0);
        *registered = nullptr;
    }
}

TEST_F(UsbConfigurationTest, AFailedInputSelectionFallsBackAndLeavesItWithoutPipes) {
    AudioInterfaceKnobs knobs;
    knobs.stalls.push_back({kStandardInterface, USB_REQUEST_SET_INTERFACE, InputStreamingInterface});
    Plug(knobs);
    Configure();
    Engine().InAltSetting = Engine().OutAltSetting = AltSetting24Bit;
    EXPECT_EQ(SelectStreamingAlternateSettings(&Engine()), STATUS_SUCCESS) << "the fallback's status";
    EXPECT_EQ(PipeEndpoints(), std::vector<UCHAR>{OutputEndpointAddress});
    PUSBD_INTERFACE_INFORMATION input = EngineInterfaceCopies(&Engine())[InputStreamingInterface];
    EXPECT_EQ(input->NumberOfPipes, 0u);
    EXPECT_EQ(input->InterfaceNumber, InputStreamingInterface);
    EXPECT_EQ(input->AlternateSetting, AltSetting24Bit);
    EXPECT_EQ(Device().AlternateSetting(sim::device::kMidiInterface), 0);
}

TEST_F(UsbConfigurationTest, ResetPipeRefusesANullHandle) {
    Plug();
    EXPECT_EQ(ResetPipe(&Engine(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbConfigurationTest, CallSyncRefusesANullRequest) {
    Plug();
    sim::dbg::Clear();
    EXPECT_EQ(UsbCallSync(&Engine(), nullptr, IOCTL_INTERNAL_USB_SUBMIT_URB), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::dbg::Text(), "UsbCallSync pUrb not valid\n");
}

struct RateCase {
    ULONG rate;
    std::vector<UCHAR> bytes;
};

class SampleRateWrite : public UsbConfigurationTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SampleRateWrite, SendsSetCurToTheOutputAndThenTheInputEndpoint) {
    Plug();
    Configure();
    Engine().RateInForce = 0;
    EXPECT_EQ(SetDeviceSampleRate(&Engine(), GetParam().rate), STATUS_SUCCESS);
    auto writes = Requests(kClassEndpointOut, AudioRequestSetCur);
    ASSERT_EQ(writes.size(), 2u);
    const USHORT endpoints[] = {OutputEndpointAddress, InputEndpointAddress};
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].setup.wIndex, endpoints[i]);
        EXPECT_EQ(writes[i].setup.wValue, SamplingFrequencyControl);
        EXPECT_EQ(writes[i].data, GetParam().bytes);
    }
    EXPECT_EQ(Device().SampleRate(OutputEndpointAddress), GetParam().rate);
    EXPECT_EQ(Device().SampleRate(InputEndpointAddress), GetParam().rate);
    EXPECT_EQ(Engine().RateInForce, GetParam().rate);
    EXPECT_EQ(Engine().StatusBlock->SampleRate, GetParam().rate);
    EXPECT_EQ(Engine().Settings.Params.SampleRate, GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleRateWrite,
                         ::testing::Values(RateCase{44100, {0x44, 0xAC, 0x00}},
                                           RateCase{48000, {0x80, 0xBB, 0x00}},
                                           RateCase{96000, {0x00, 0x77, 0x01}}));

TEST_F(UsbConfigurationTest, UnsupportedRatesAreRefusedWithoutARequest) {
    Plug();
    for (ULONG rate : {0u, 32000u, 88200u, 192000u, 44101u}) {
        EXPECT_EQ(SetDeviceSampleRate(&Engine(), rate), STATUS_INVALID_PARAMETER) << rate;
    }
    EXPECT_TRUE(Device().ControlLog().empty());
    EXPECT_EQ(Engine().RateInForce, 48000u);
}

struct RefusalCase {
    const char* name;
    LONG stalledEndpoint;
    NTSTATUS expected;
};

class SampleRateRefusal : public UsbConfigurationTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// Only the input endpoint's answer counts.
TEST_P(SampleRateRefusal, OnlyTheInputEndpointDecides) {
    AudioInterfaceKnobs knobs;
    knobs.stalls.push_back({kClassEndpointOut, AudioRequestSetCur, GetParam().stalledEndpoint});
    Plug(knobs);
    const bool accepted = NT_SUCCESS(GetParam().expected);
    const ULONG before = Engine().Settings.Params.SampleRate;
    EXPECT_EQ(SetDeviceSampleRate(&Engine(), 96000), GetParam().expected);
    EXPECT_EQ(Requests(kClassEndpointOut, AudioRequestSetCur).size(), 2u);
    EXPECT_EQ(Engine().RateInForce, accepted ? 96000u : 48000u);
    EXPECT_EQ(Engine().Settings.Params.SampleRate, accepted ? 96000u : before);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, SampleRateRefusal,
    ::testing::Values(RefusalCase{"Output", OutputEndpointAddress, STATUS_SUCCESS},
                      RefusalCase{"Input", InputEndpointAddress, STATUS_DEVICE_DATA_ERROR},
                      RefusalCase{"Both", -1, STATUS_DEVICE_DATA_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbConfigurationTest, ARefusedRateLeavesTheRateInForce) {
    AudioInterfaceKnobs knobs;
    knobs.refusedRates = {96000};
    Plug(knobs);
    EXPECT_EQ(SetDeviceSampleRate(&Engine(), 96000), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Engine().RateInForce, 48000u);
    EXPECT_EQ(Engine().StatusBlock->SampleRate, 48000u);
}

TEST_F(UsbConfigurationTest, RateReadDecodesThreeBytesFromTheControlInterface) {
    AudioInterfaceKnobs knobs;
    knobs.rateReadAnswer = 44100;
    Plug(knobs);
    ULONG rate = 0;
    EXPECT_EQ(GetDeviceSampleRate(&Engine(), &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    auto reads = Requests(kClassInterfaceIn, AudioRequestGetCur);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].setup.wValue, SamplingFrequencyControl);
    EXPECT_EQ(reads[0].setup.wIndex, AudioControlInterface);
    EXPECT_EQ(reads[0].setup.wLength, SamplingFrequencyBytes);
    EXPECT_EQ(reads[0].data, (std::vector<UCHAR>{0x44, 0xAC, 0x00}));
}

TEST_F(UsbConfigurationTest, AFailedRateReadLeavesTheRate) {
    AudioInterfaceKnobs knobs;
    knobs.stalls.push_back({kClassInterfaceIn, AudioRequestGetCur});
    Plug(knobs);
    ULONG rate = 12345;
    EXPECT_EQ(GetDeviceSampleRate(&Engine(), &rate), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rate, 12345u);
}

// Every pool allocation of a routine fails in turn, up to past its last one: the routine
// either copes or reports the failure, and keeps no partial state.
TEST_F(UsbConfigurationTest, AllocationFailuresLeaveNothingBehind) {
    Plug();
    constexpr ULONG kAllocationsTried = 24;
    auto everyFailure = [&](auto routine, auto undo, auto checkFailed) {
        ULONG failures = 0;
        for (ULONG failing = 1; failing <= kAllocationsTried; ++failing) {
            sim::pool::FailNthAllocation(failing);
            const NTSTATUS status = routine();
            sim::pool::ResetFaults();
            if (NT_SUCCESS(status)) {
                undo();
                continue;
            }
            ++failures;
            checkFailed(status, failing);
        }
        EXPECT_GT(failures, 0u);
    };
    everyFailure([&] { return ReadDeviceDescriptors(&Engine()); },
                 [&] { EngineFreeDescriptors(&Engine()); },
                 [&](NTSTATUS, ULONG failing) {
                     EXPECT_EQ(Engine().DeviceDescriptor, nullptr) << failing;
                     EXPECT_EQ(sim::pool::Counts("Qvx5").allocations, 0u) << failing;
                 });
    ASSERT_EQ(ReadDeviceDescriptors(&Engine()), STATUS_SUCCESS);
    const SIZE_T descriptors = sim::pool::Counts("Qvx5").allocations;
    everyFailure([&] { return SelectConfiguration(&Engine()); },
                 [&] { UnconfigureDevice(&Engine()); },
                 [&](NTSTATUS, ULONG failing) {
                     EXPECT_EQ(Engine().Interfaces, nullptr) << failing;
                     EXPECT_EQ(Engine().PipeCount, 0u) << failing;
                     EXPECT_EQ(sim::pool::Counts("Qvx5").allocations, descriptors) << failing;
                 });
    ASSERT_EQ(SelectConfiguration(&Engine()), STATUS_SUCCESS);
    const SIZE_T configured = sim::pool::Counts("Qvx5").allocations;
    everyFailure([&] { return SelectInterface(&Engine(), InputStreamingInterface, AltSetting24Bit); },
                 [&] { SelectInterface(&Engine(), InputStreamingInterface, IdleAltSetting); },
                 [&](NTSTATUS status, ULONG failing) {
                     EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << failing;
                     EXPECT_EQ(sim::pool::Counts("Qvx5").allocations, configured) << failing;
                 });
    EXPECT_EQ(SelectInterface(&Engine(), InputStreamingInterface, AltSetting24Bit), STATUS_SUCCESS);
    EXPECT_EQ(PipeEndpoints(), std::vector<UCHAR>{InputEndpointAddress});
}

TEST_F(UsbConfigurationTest, DelayBusyWaitsOnTheMachineClock) {
    const LONGLONG before = sim::sched::Now();
    DelayMilliseconds(10);
    EXPECT_EQ(sim::sched::Now() - before, 10 * sim::sched::kTicksPerMillisecond);
}

}  // namespace
