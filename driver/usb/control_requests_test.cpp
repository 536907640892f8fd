// The control request from user mode, through real calls of a simulated process (open the
// interface, device I/O control, close): every group and code as 64-bit and 32-bit clients
// build them, the dispatch's refusals, what starts and stops the streams, the panel's edge
// cases, bad user addresses and the client events.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_requests.h"
#include "control_test_support.h"
#include "device_test_support.h"
#include "driver_test_support.h"
#include "engine_control.h"
#include "settings_block.h"
#include "usb_audio_engine.h"
#include "usb_streaming.h"

namespace {

using control_test::ControlClient;
using control_test::Reply;
using control_test::Request;
using control_test::SetSlot32;
using control_test::UserPages;
using namespace DeviceRequestCode;

constexpr ULONG kGeneral = DeviceRequestGroup::General;
constexpr ULONG kAsio = DeviceRequestGroup::Asio;
constexpr ULONG kPanel = DeviceRequestGroup::Panel;
constexpr UCHAR kSentByte = 0x5A;  // every byte of a request that its row does not set
constexpr ULONG kOtherControlCode = (0x2A << 16) | (0xEEF << 2);  // buffered, any access
constexpr ULONG kTestTag = 'tseT';
constexpr ULONG kUnlisted = 0xFFFFFFFF;

// One field of a request, by offset.
struct Field {
    ULONG offset;
    ULONG width;  // 4 or 8
    ULONG64 value;
};

void Put(DeviceRequest& request, const Field& field) {
    std::memcpy(reinterpret_cast<UCHAR*>(&request) + field.offset, &field.value, field.width);
}

bool SameBytes(const DeviceRequest& a, const DeviceRequest& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Hex(const DeviceRequest& request) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = reinterpret_cast<const UCHAR*>(&request);
    for (size_t i = 0; i < sizeof request; ++i) {
        if (i % 16 == 0) text += "\n  ";
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        text += ' ';
    }
    return text;
}

// How a client fills the request: a 64-bit client's pointer and handle slots hold 64-bit
// values; a 32-bit client zeroes the buffer and writes its values into the low halves.
enum class Style { Client64, Client32 };

class ControlRequests : public driver_test::DriverOnMachine {
public:
    ControlRequests() { EXPECT_TRUE(panel_.Open()); }

    AudioDevice* Device() { return Ext()->AudioDevice; }
    UsbAudioEngine* Engine() { return Device()->Engine; }
    bool Streaming() { return Engine()->OutStream && Engine()->InStream; }
    const DriverParams& Live() { return Engine()->Settings.Params; }
    std::optional<DriverParams> Stored() { return device_test::StoredSettings(usb->Pdo()).Read(); }
    void SetChannel(ULONG client, ULONG direction, ULONG channel, ULONG on) {
        EngineSetChannelState(Engine(), client, direction, channel, on);
    }
    // The child's user gives the bus interface back, so the device may be stopped.
    NTSTATUS StopWithoutChild() {
        EXPECT_EQ(sim::pnp::StopDevice(Child(), false), STATUS_SUCCESS);
        return Stop();
    }
    void StopEverything() {
        for (ULONG client = 0; client < AudioClientCount; ++client)
            for (ULONG direction = 0; direction < 2; ++direction)
                for (ULONG channel = 0; channel < 2; ++channel) SetChannel(client, direction, channel, 0);
        EngineStopAndIdle(Engine());
    }

    static DeviceRequest Frames(ULONG frames, ULONG force) {
        DeviceRequest request = Request(kPanel, PanelSetBufferFrames);
        request.BufferFrames = frames;
        request.Force = force;
        return request;
    }
    static DeviceRequest WithParams(ULONG code, ULONG64 address) {
        DeviceRequest request = Request(kPanel, code);
        request.ParamsAddress = address;
        return request;
    }
    static DeviceRequest WithEvent(ULONG code, ULONG64 handle) {
        DeviceRequest request = Request(kPanel, code);
        request.NotifyEvent = handle;
        return request;
    }
    static ULONG64 HandleValue(HANDLE handle) {
        return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(handle));
    }

    ControlClient panel_{"panel"};
};

// ---- Every group and code ----

enum class Input { None, ParamsBlock, NoEvent, Frames128, NoAsioEvent, AllOff, NoBlockKey };

struct Row {
    ULONG group;
    ULONG code;
    Input input;
    NTSTATUS status;
    std::vector<Field> replies;  // what the driver writes; every other byte comes back as sent
};

const NTSTATUS kOk = STATUS_SUCCESS;
const NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {kGeneral, 0, Input::None, kInvalid, {}},
        {kGeneral, GeneralIdentify, Input::None, kOk, {{0x0C, 4, 1}, {0x10, 4, 0}}},
        {kGeneral, 2, Input::None, kInvalid, {}},
        {kGeneral, 3, Input::None, kInvalid, {}},
        {kGeneral, GeneralReserved4, Input::None, kOk, {}},
        {kGeneral, GeneralReserved5, Input::None, kOk, {}},
        {kGeneral, GeneralGetChannelCounts, Input::None, kOk, {{0x2C, 4, 2}, {0x30, 4, 2}}},
        {kGeneral, GeneralGetDriverVersion, Input::None, kOk, {{0x0C, 4, 1}, {0x10, 4, 2}}},
        {kGeneral, 8, Input::None, kInvalid, {}},
        {kGeneral, GeneralUnloadService, Input::None, kOk, {}},
        {kGeneral, GeneralReserved10, Input::None, kOk, {}},
        {kGeneral, GeneralReserved11, Input::None, kOk, {{0x40, 4, 0}}},
        {kGeneral, GeneralReserved12, Input::None, kOk, {}},
        {kGeneral, GeneralReserved13, Input::None, kOk, {}},
        {kGeneral, GeneralReserved14, Input::None, kOk, {{0x20, 4, 0}}},
        {kGeneral, 15, Input::None, kInvalid, {}},
        {kGeneral, kUnlisted, Input::None, kInvalid, {}},

        {kPanel, 0, Input::None, kInvalid, {}},
        {kPanel, PanelReadParams, Input::ParamsBlock, kOk, {}},
        {kPanel, PanelWriteParams, Input::ParamsBlock, kOk, {}},
        {kPanel, PanelMapStatusBlock, Input::None, kOk, {}},  // Map not 1, nothing mapped
        {kPanel, PanelSetBufferFrames, Input::Frames128, kOk, {}},
        {kPanel, PanelGetBufferFrames, Input::None, kOk, {{0x28, 4, 128}}},
        {kPanel, PanelReserved6, Input::None, kOk, {}},
        {kPanel, PanelSetInputLostEvent, Input::NoEvent, kOk, {}},
        {kPanel, PanelResyncClock, Input::None, kOk, {}},
        {kPanel, PanelWriteAndSaveParams, Input::ParamsBlock, kOk, {}},
        {kPanel, PanelGetActiveClient, Input::None, kOk, {{0x50, 4, 0}}},
        {kPanel, 11, Input::None, kInvalid, {}},
        {kPanel, 12, Input::None, kInvalid, {}},
        {kPanel, 13, Input::None, kInvalid, {}},
        {kPanel, 14, Input::None, kInvalid, {}},
        {kPanel, 15, Input::None, kInvalid, {}},
        {kPanel, PanelSetDriverStopEvent, Input::NoEvent, kOk, {}},
        {kPanel, PanelReserved17, Input::None, kOk, {}},
        {kPanel, PanelReserved18, Input::None, kOk, {}},
        {kPanel, PanelReserved19, Input::None, kOk, {}},
        {kPanel, PanelReserved20, Input::None, kOk, {}},
        {kPanel, PanelStopEngine, Input::None, kOk, {}},
        {kPanel, 22, Input::None, kInvalid, {}},
        {kPanel, kUnlisted, Input::None, kInvalid, {}},

        // Group 2 last: its rows leave no channel started behind them.
        {kAsio, 0, Input::None, kInvalid, {}},
        {kAsio, AsioSetPeriodEvent, Input::NoAsioEvent, kOk, {}},
        {kAsio, AsioSetSampleRate, Input::None, kOk, {}},     // a refused rate is not reported
        {kAsio, AsioSetChannelBuffer, Input::None, kOk, {}},  // no such direction: nothing
        {kAsio, AsioSetChannelMask, Input::AllOff, kOk, {{0x40, 4, 0}}},
        {kAsio, AsioMapSharedBlock, Input::NoBlockKey, kOk, {}},
        {kAsio, 6, Input::None, kInvalid, {}},
        {kAsio, AsioSetStreaming, Input::AllOff, kOk, {{0x40, 4, 0}}},
        {kAsio, AsioSetEngineState, Input::None, kOk, {}},
        {kAsio, AsioQueryBusy, Input::None, kOk, {{0x40, 4, 0}}},
        {kAsio, AsioOutputReady, Input::None, kOk, {}},  // no such half: nothing
        {kAsio, AsioReadCounter, Input::None, kOk, {{0x40, 4, 0}}},
        {kAsio, 12, Input::None, kInvalid, {}},
        {kAsio, 13, Input::None, kInvalid, {}},
        {kAsio, AsioMapStatusBlock, Input::None, kOk, {}},  // Map not 1, nothing mapped
        {kAsio, 15, Input::None, kInvalid, {}},
        {kAsio, kUnlisted, Input::None, kInvalid, {}},

        {0, GeneralIdentify, Input::None, kInvalid, {}},
        {4, GeneralIdentify, Input::None, kInvalid, {}},
        {kUnlisted, GeneralIdentify, Input::None, kInvalid, {}},
    };
    return rows;
}

class EveryCode : public ControlRequests, public ::testing::WithParamInterface<Style> {};

TEST_P(EveryCode, AnswersItsStatusAndRepliesAndLeavesEveryOtherByteAsSent) {
    const Style style = GetParam();
    // A 32-bit client's block lies below 4 GB.
    UserPages block(1, style == Style::Client32);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(testing::Message() << "request " << row.group << "/" << row.code);
        DeviceRequest sent;
        std::memset(&sent, style == Style::Client64 ? kSentByte : 0, sizeof sent);
        sent.Group = row.group;
        sent.Code = row.code;
        switch (row.input) {
        case Input::None:
            break;
        case Input::ParamsBlock:
            std::memcpy(block.At(0), &Live(), sizeof(DriverParams));
            if (style == Style::Client32)
                SetSlot32<0x10>(sent, ULONG(block.Address()));
            else
                sent.ParamsAddress = block.Address();
            break;
        case Input::NoEvent:
            if (style == Style::Client32)
                SetSlot32<0x48>(sent, 0);
            else
                sent.NotifyEvent = 0;
            break;
        case Input::Frames128:
            sent.BufferFrames = 128;
            sent.Force = 1;
            break;
        case Input::NoAsioEvent:
            if (style == Style::Client32)
                SetSlot32<0x10>(sent, 0);
            else
                sent.Event = 0;
            break;
        case Input::AllOff:
            sent.On = sent.Mask = sent.OutputMask = sent.InputMask = 0;
            break;
        case Input::NoBlockKey:
            sent.Bytes = 0;
            if (style == Style::Client32)
                SetSlot32<0x68>(sent, 0);
            else
                sent.BlockKey = 0;
            break;
        }
        std::memset(block.At(sizeof(DriverParams)), kSentByte, 64);

        const Reply reply = panel_.Send(sent);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.information, DeviceRequestBytes) << "a processed request answers its record";
        DeviceRequest expected = sent;
        if (NT_SUCCESS(row.status))
            for (const Field& field : row.replies) Put(expected, field);
        EXPECT_TRUE(SameBytes(reply.request, expected))
            << "got" << Hex(reply.request) << "\nwanted" << Hex(expected);
        if (row.group == kPanel && row.code == PanelReadParams) {
            EXPECT_EQ(std::memcmp(block.At(0), &Live(), sizeof(DriverParams)), 0);
        }
        for (size_t i = 0; i < 64; ++i)
            ASSERT_EQ(*block.At(sizeof(DriverParams) + i), kSentByte) << "past the block";
    }
    EXPECT_EQ(Engine()->FramesInForce, 128u);
}

INSTANTIATE_TEST_SUITE_P(BothClientWidths, EveryCode,
                         ::testing::Values(Style::Client64, Style::Client32),
                         [](const auto& info) {
                             return std::string(info.param == Style::Client64 ? "Client64" : "Client32");
                         });

TEST_F(ControlRequests, Kernel32SeesTheAnswerOfASuccessAndTheErrorOfARefusal) {
    control_test::Win32Reply reply = panel_.SendWin32(Request(kGeneral, GeneralIdentify));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.bytesReturned, DeviceRequestBytes);
    EXPECT_EQ(reply.request.Major, 1u);
    EXPECT_EQ(reply.request.Minor, 0u);

    reply = panel_.SendWin32(Request(kGeneral, 8));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(reply.bytesReturned, 0u);

    reply = panel_.SendWin32(Request(kGeneral, GeneralIdentify), DeviceRequestBytes,
                             DeviceRequestBytes, kOtherControlCode);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_FUNCTION));
}

// ---- The dispatch's own answers ----

TEST_F(ControlRequests, OtherCodesAndShortBuffersAreNotProcessedAndALongerOutputGetsTheRecordOnly) {
    struct Case {
        const char* what;
        ULONG code, in, out;
        NTSTATUS status;
        ULONG_PTR information;
    };
    const Case refused[] = {
        {"another control code", kOtherControlCode, 128, 128, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"a short input", IOCTL_DEVICE_REQUEST, 127, 128, STATUS_INVALID_PARAMETER, 0},
        {"a short output", IOCTL_DEVICE_REQUEST, 128, 127, STATUS_INVALID_PARAMETER, 0},
        {"no buffers", IOCTL_DEVICE_REQUEST, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"a long input, a short output", IOCTL_DEVICE_REQUEST, 256, 64, STATUS_INVALID_PARAMETER, 0},
    };
    const DeviceRequest frames = Frames(512, 1);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const Reply reply = panel_.Send(frames, c.in, c.out, c.code);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.information, c.information);
        EXPECT_TRUE(SameBytes(reply.request, frames));
        EXPECT_EQ(Engine()->FramesInForce, 256u) << "not processed";
        EXPECT_FALSE(Streaming());
    }
    // The system buffer is as long as the output; the driver wrote only the record.
    const Reply reply = panel_.Send(Request(kGeneral, GeneralIdentify), 128, 512);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, DeviceRequestBytes);
    EXPECT_EQ(reply.request.Major, 1u);
    for (UCHAR byte : reply.beyond) ASSERT_EQ(byte, control_test::kUntouched);
}

TEST_F(ControlRequests, ADeviceThatIsNotStartedAnswersInvalidDeviceRequest) {
    std::vector<std::pair<UCHAR, Reply>> seen;
    onLowerPnp = [&](UCHAR minor) {
        if (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_STOP_DEVICE ||
            minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE)
            seen.push_back({minor, panel_.Send(Request(kGeneral, GeneralIdentify))});
    };
    ASSERT_EQ(StopWithoutChild(), STATUS_SUCCESS);
    // Started again: the same handle is served again.
    onLowerPnp = nullptr;
    EXPECT_EQ(panel_.Send(Request(kGeneral, GeneralIdentify)).status, STATUS_SUCCESS);
    onLowerPnp = [&](UCHAR minor) {
        if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE)
            seen.push_back({minor, panel_.Send(Request(kGeneral, GeneralIdentify))});
    };
    Unplug();
    onLowerPnp = nullptr;
    const std::vector<UCHAR> minors = {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE,
                                       IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE};
    ASSERT_EQ(seen.size(), minors.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(int(seen[i].first));
        EXPECT_EQ(seen[i].first, minors[i]);
        EXPECT_EQ(seen[i].second.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(seen[i].second.information, 0u);
        EXPECT_EQ(seen[i].second.request.Major, 0u) << "nothing copied back";
    }
}

// Removal as the FDO's removal marks its lock: its own acquisition, then release and wait.
TEST_F(ControlRequests, AfterRemovalBeganEveryRequestAnswersDeletePending) {
    FdoExtension* ext = Ext();
    ASSERT_EQ(AcquireRemoveLock(&ext->RemoveLock), STATUS_SUCCESS);
    ReleaseRemoveLockAndWait(&ext->RemoveLock);
    for (ULONG code : {IOCTL_DEVICE_REQUEST, kOtherControlCode}) {
        const Reply reply = panel_.Send(Request(kGeneral, GeneralIdentify), 128, 128, code);
        EXPECT_EQ(reply.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(reply.information, 0u);
        EXPECT_EQ(reply.request.Major, 0u);
    }
    // The machine's own removal at the end of the test marks it again.
    InitializeRemoveLock(&ext->RemoveLock);
}

TEST_F(ControlRequests, UnloadServiceChangesNothing) {
    EXPECT_EQ(panel_.Send(Request(kGeneral, GeneralUnloadService)).status, STATUS_SUCCESS);
    machine.RunFor(10);
    EXPECT_NE(Driver(), nullptr);
    EXPECT_NE(Fdo(), nullptr);
    EXPECT_EQ(panel_.Send(Request(kGeneral, GeneralIdentify)).request.Major, 1u);
}

// ---- The panel's edge cases ----

TEST_F(ControlRequests, BufferFramesAreRefusedUnforcedWhileAnAsioChannelIsStarted) {
    SetChannel(AudioClient::ASIO, Direction::Output, 1, 1);
    EXPECT_EQ(panel_.Send(Frames(512, 0)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Engine()->FramesInForce, 256u);
    EXPECT_FALSE(Streaming()) << "nothing changes";
    EXPECT_EQ(panel_.Send(Frames(2048, 1)).status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(Streaming());

    EXPECT_EQ(panel_.Send(Frames(512, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(Engine()->FramesInForce, 512u);
    EXPECT_EQ(Device()->Status->BufferFrames, 512);
    EXPECT_TRUE(Streaming()) << "restarted with the new frames";
    ASSERT_TRUE(Stored());
    EXPECT_EQ(Stored()->BufferFrames, 512u);

    SetChannel(AudioClient::ASIO, Direction::Output, 1, 0);
    EXPECT_EQ(panel_.Send(Frames(2048, 0)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(panel_.Send(Frames(31, 0)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(panel_.Send(Frames(1024, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(Engine()->FramesInForce, 1024u);
}

TEST_F(ControlRequests, WrittenParamsShowTheBufferCountAndRateInForceInTheCallersBlockAndTheStoredValue) {
    UserPages pages(1);
    DriverParams sent = Live();
    sent.BufferCount = 7;
    sent.SampleRate = 32000;
    sent.PlaybackLevelL = 77;
    std::memcpy(pages.At(0), &sent, sizeof sent);
    const Reply reply = panel_.Send(WithParams(PanelWriteParams, pages.Address()));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    DriverParams after;
    std::memcpy(&after, pages.At(0), sizeof after);
    EXPECT_EQ(after.BufferCount, Engine()->CountInForce);
    EXPECT_EQ(after.BufferCount, 2u);
    EXPECT_EQ(after.SampleRate, 44100u);
    EXPECT_EQ(after.PlaybackLevelL, 77) << "nothing else is written back";
    ASSERT_TRUE(Stored());
    EXPECT_EQ(Stored()->BufferCount, 2u);
    EXPECT_EQ(Stored()->SampleRate, 44100u);
    EXPECT_EQ(Stored()->PlaybackLevelL, 77);
    EXPECT_EQ(Live().PlaybackLevelL, 77);
}

TEST_F(ControlRequests, WriteAndSaveStoresTheLiveBlockWithItsVersion) {
    UserPages pages(1);
    DriverParams sent = Live();
    sent.BufferCount = 4;
    sent.VersionMajor = 99;
    std::memcpy(pages.At(0), &sent, sizeof sent);
    EXPECT_EQ(panel_.Send(WithParams(PanelWriteAndSaveParams, pages.Address())).status, STATUS_SUCCESS);
    ASSERT_TRUE(Stored());
    EXPECT_EQ(Stored()->BufferCount, 4u);
    EXPECT_EQ(Stored()->VersionMajor, Engine()->Settings.VersionBytes[1]) << "the live block's version";
    const DriverParams stored = *Stored();
    EXPECT_EQ(std::memcmp(&stored, &Live(), sizeof(DriverParams)), 0);
}

TEST_F(ControlRequests, ActiveClientIsTheFirstClientWithAStartedChannel) {
    const auto active = [&] { return panel_.Send(Request(kPanel, PanelGetActiveClient)).request.ActiveClient; };
    EXPECT_EQ(active(), 0u);
    SetChannel(AudioClient::ASIO, Direction::Input, 0, 1);
    EXPECT_EQ(active(), 3u);
    SetChannel(AudioClient::MME, Direction::Output, 0, 1);
    EXPECT_EQ(active(), 1u);
    SetChannel(AudioClient::MME, Direction::Output, 0, 0);
    SetChannel(AudioClient::ASIO, Direction::Input, 0, 0);
    SetChannel(AudioClient::INPUT, Direction::Output, 1, 1);
    EXPECT_EQ(active(), 4u);
}

TEST_F(ControlRequests, MapStatusBlockWithMapZeroAndNoViewChangesNothing) {
    DeviceRequest request = Request(kPanel, PanelMapStatusBlock);
    request.UserAddress = 0x1234;
    request.MappingHandle = 0x5678;
    const Reply reply = panel_.Send(request);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_TRUE(SameBytes(reply.request, request));

    request.Map = 1;
    const Reply mapped = panel_.Send(request);
    EXPECT_EQ(mapped.status, STATUS_SUCCESS);
    ASSERT_NE(mapped.request.UserAddress, 0x1234u);
    std::vector<UCHAR> view;
    {
        ControlClient::Inside in(panel_);
        view = device_test::ReadUser(mapped.request.UserAddress, sizeof(DriverStatusBlock));
    }
    ASSERT_EQ(view.size(), sizeof(DriverStatusBlock));
    EXPECT_EQ(std::memcmp(view.data(), Device()->Status, view.size()), 0);
    request = mapped.request;
    request.Map = 0;
    EXPECT_EQ(panel_.Send(request).status, STATUS_SUCCESS);
    EXPECT_EQ(sim::mm::ViewCount(panel_.Process()), 0u);
}

// ---- What starts and stops the streams ----

TEST_F(ControlRequests, TheStreamsStartOnlyForFramesRatesResyncAndACountWithAChannelStarted) {
    UserPages pages(1);
    struct Case {
        const char* what;
        bool asioChannel;  // an ASIO output channel is started first
        std::function<DeviceRequest(ControlRequests&)> request;
        NTSTATUS status;
        bool starts;
    };
    const auto params = [&pages](ULONG code, std::function<void(DriverParams&)> change) {
        return [&pages, code, change](ControlRequests& self) {
            DriverParams block = self.Live();
            change(block);
            std::memcpy(pages.At(0), &block, sizeof block);
            return WithParams(code, pages.Address());
        };
    };
    const Case cases[] = {
        {"3/4", false, [](ControlRequests&) { return Frames(128, 0); }, STATUS_SUCCESS, true},
        {"3/8", false, [](ControlRequests&) { return Request(kPanel, PanelResyncClock); }, STATUS_SUCCESS, true},
        {"3/2 with a new rate", false, params(PanelWriteParams, [](DriverParams& b) { b.SampleRate = 48000; }), STATUS_SUCCESS, true},
        {"3/9 with a new rate", false, params(PanelWriteAndSaveParams, [](DriverParams& b) { b.SampleRate = 96000; }), STATUS_SUCCESS, true},
        {"3/2 with a new count, a channel started", true, params(PanelWriteParams, [](DriverParams& b) { b.BufferCount = 3; }), STATUS_SUCCESS, true},
        {"3/9 with a new count, a channel started", true, params(PanelWriteAndSaveParams, [](DriverParams& b) { b.BufferCount = 5; }), STATUS_SUCCESS, true},
        {"3/2 with a new count, nothing started", false, params(PanelWriteParams, [](DriverParams& b) { b.BufferCount = 4; }), STATUS_SUCCESS, false},
        {"3/2 with the values in force", true, params(PanelWriteParams, [](DriverParams&) {}), STATUS_SUCCESS, false},
        {"3/2 with a refused rate", true, params(PanelWriteParams, [](DriverParams& b) { b.SampleRate = 32000; }), STATUS_SUCCESS, false},
        {"3/4 refused", true, [](ControlRequests&) { return Frames(128, 0); }, STATUS_INVALID_PARAMETER, false},
        {"3/17", true, [](ControlRequests&) { return Request(kPanel, PanelReserved17); }, STATUS_SUCCESS, false},
        {"3/10", true, [](ControlRequests&) { return Request(kPanel, PanelGetActiveClient); }, STATUS_SUCCESS, false},
        {"1/1", true, [](ControlRequests&) { return Request(kGeneral, GeneralIdentify); }, STATUS_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopEverything();
        ASSERT_FALSE(Streaming());
        if (c.asioChannel) SetChannel(AudioClient::ASIO, Direction::Output, 0, 1);
        EXPECT_FALSE(Streaming()) << "starting a channel never starts the streams";
        EXPECT_EQ(panel_.Send(c.request(*this)).status, c.status);
        machine.RunFor(20);
        EXPECT_EQ(Streaming(), c.starts);
    }

    StopEverything();
    EXPECT_EQ(panel_.Send(Frames(256, 1)).status, STATUS_SUCCESS);
    ASSERT_TRUE(Streaming());
    machine.RunFor(20);
    EXPECT_EQ(panel_.Send(Request(kPanel, PanelStopEngine)).status, STATUS_SUCCESS);
    EXPECT_FALSE(Streaming());
    EXPECT_EQ(Engine()->Streaming, 0u);
}

// ---- Bad user addresses ----

TEST_F(ControlRequests, ABadParamsAddressFailsWithTheFaultsStatusAndAppliesNothing) {
    // Every block asks for a new rate and count: applying any of it would show.
    DriverParams change = Live();
    change.SampleRate = 48000;
    change.BufferCount = 4;
    UserPages unmapped(1);
    unmapped.Unmap(0);
    UserPages partly(2);
    const size_t mappedBytes = 100;
    const size_t partOffset = UserPages::PageBytes() - mappedBytes;
    std::memcpy(partly.At(partOffset), &change, mappedBytes);
    partly.Unmap(1);
    auto* kernel = static_cast<DriverParams*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverParams), kTestTag));
    ASSERT_NE(kernel, nullptr);
    *kernel = change;
    UserPages good(1);
    std::memcpy(good.At(0), &change, sizeof change);
    const int highBit = sizeof(void*) == 8 ? 63 : 32;
    struct Address {
        const char* what;
        ULONG64 address;
    };
    const Address addresses[] = {
        {"null", 0},
        {"a kernel address", control_test::UserAddressOf(kernel)},
        {"an unmapped page", unmapped.Address()},
        {"a block running into an unmapped page", partly.Address(partOffset)},
        {"a good block with a high bit set", good.Address() | (ULONG64(1) << highBit)},
    };
    const std::optional<DriverParams> storedBefore = Stored();
    const DriverParams liveBefore = *RefreshParamsVersion(EngineParams(Engine()));
    for (ULONG code : {PanelReadParams, PanelWriteParams, PanelWriteAndSaveParams}) {
        for (const Address& a : addresses) {
            SCOPED_TRACE(testing::Message() << "3/" << code << " with " << a.what);
            const Reply reply = panel_.Send(WithParams(code, a.address));
            EXPECT_EQ(reply.status, STATUS_ACCESS_VIOLATION);
            EXPECT_EQ(reply.information, DeviceRequestBytes);
            EXPECT_EQ(std::memcmp(&Live(), &liveBefore, sizeof liveBefore), 0);
            EXPECT_EQ(Stored().has_value(), storedBefore.has_value());
            const std::optional<DriverParams> stored = Stored();
            if (storedBefore && stored) {
                EXPECT_EQ(std::memcmp(&*stored, &*storedBefore, sizeof(DriverParams)), 0);
            }
            EXPECT_FALSE(Streaming());
            EXPECT_EQ(std::memcmp(partly.At(partOffset), &change, mappedBytes), 0) << "nothing written";
            EXPECT_EQ(std::memcmp(kernel, &change, sizeof change), 0);
        }
    }
    ExFreePoolWithTag(kernel, kTestTag);
    // The same block at a good address is taken.
    EXPECT_EQ(panel_.Send(WithParams(PanelWriteParams, good.Address())).status, STATUS_SUCCESS);
    EXPECT_EQ(Live().SampleRate, 48000u);
    EXPECT_EQ(Live().BufferCount, 4u);
}

// ---- Events ----

TEST_F(ControlRequests, EventsAreReferencedInTheCallersProcessAndAHandleThatIsNoEventLeavesNone) {
    struct Slot {
        ULONG code;
        PKEVENT AudioDevice::*event;
    };
    ControlClient other("other");
    ASSERT_TRUE(other.Open());
    // Past every handle the panel holds: the value names nothing in the panel's process.
    std::vector<HANDLE> othersEvents;
    for (int i = 0; i < 8; ++i) othersEvents.push_back(other.NewEvent());
    const HANDLE othersEvent = othersEvents.back();
    for (const Slot slot : {Slot{PanelSetInputLostEvent, &AudioDevice::InputLostEvent},
                            Slot{PanelSetDriverStopEvent, &AudioDevice::DriverStopEvent}}) {
        SCOPED_TRACE(slot.code);
        const HANDLE first = panel_.NewEvent();
        ASSERT_EQ(panel_.Send(WithEvent(slot.code, HandleValue(first))).status, STATUS_SUCCESS);
        PKEVENT held = Device()->*slot.event;
        ASSERT_NE(held, nullptr);
        const LONG_PTR references = sim::ob::PointerCount(held);

        // A 32-bit client's handle in the low half names the same kind of object.
        const HANDLE second = panel_.NewEvent();
        DeviceRequest request = Request(kPanel, slot.code);
        SetSlot32<0x48>(request, ULONG(HandleValue(second)));
        ASSERT_EQ(panel_.Send(request).status, STATUS_SUCCESS);
        EXPECT_NE(Device()->*slot.event, held);
        EXPECT_EQ(sim::ob::PointerCount(held), references - 1) << "the replaced event is released";

        const Reply file = panel_.Send(WithEvent(slot.code, HandleValue(panel_.Device())));
        EXPECT_EQ(file.status, STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(file.information, DeviceRequestBytes);
        EXPECT_EQ(Device()->*slot.event, nullptr) << "a failed registration leaves no event";

        ASSERT_EQ(panel_.Send(WithEvent(slot.code, HandleValue(first))).status, STATUS_SUCCESS);
        EXPECT_EQ(panel_.Send(WithEvent(slot.code, HandleValue(othersEvent))).status,
                  STATUS_INVALID_HANDLE)
            << "resolved in the caller's process";
        EXPECT_EQ(Device()->*slot.event, nullptr);
        EXPECT_EQ(other.Send(WithEvent(slot.code, HandleValue(othersEvent))).status, STATUS_SUCCESS);
        EXPECT_NE(Device()->*slot.event, nullptr);
        EXPECT_EQ(panel_.Send(WithEvent(slot.code, 0)).status, STATUS_SUCCESS);
        EXPECT_EQ(Device()->*slot.event, nullptr);
        EXPECT_EQ(panel_.Send(WithEvent(slot.code, ULONG64(1) << 40)).status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(Device()->*slot.event, nullptr);
        panel_.CloseInProcess(first);
        panel_.CloseInProcess(second);
    }
}

TEST_F(ControlRequests, TheDriverStopEventIsSetWhenTheDeviceStops) {
    const HANDLE stopped = panel_.NewEvent(TRUE);
    ASSERT_EQ(panel_.Send(WithEvent(PanelSetDriverStopEvent, HandleValue(stopped))).status, STATUS_SUCCESS);
    EXPECT_EQ(panel_.Wait(stopped), DWORD(WAIT_TIMEOUT));
    ASSERT_EQ(StopWithoutChild(), STATUS_SUCCESS);
    EXPECT_EQ(panel_.Wait(stopped), DWORD(WAIT_OBJECT_0));
}

// The input period sets the period event; a replaced one is never set again.
TEST_F(ControlRequests, AReplacedPeriodEventIsNoLongerSetByTheInputPeriods) {
    const HANDLE first = panel_.NewEvent(TRUE);
    const HANDLE second = panel_.NewEvent(TRUE);
    const auto registerEvent = [&](HANDLE event) {
        ControlClient::Inside in(panel_);
        return RegisterAsioPeriodEvent(Device(), HandleValue(event), UserMode);
    };
    ASSERT_EQ(registerEvent(first), STATUS_SUCCESS);
    ASSERT_EQ(panel_.Send(Frames(256, 1)).status, STATUS_SUCCESS);
    machine.RunFor(30);
    EXPECT_EQ(panel_.Wait(first), DWORD(WAIT_OBJECT_0));
    ASSERT_EQ(registerEvent(second), STATUS_SUCCESS);
    {
        ControlClient::Inside in(panel_);
        ResetEvent(first);
    }
    panel_.CloseInProcess(first);
    machine.RunFor(30);
    EXPECT_EQ(panel_.Wait(second), DWORD(WAIT_OBJECT_0));
    ASSERT_EQ(registerEvent(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Device()->AsioPeriodEvent, nullptr);
    const HANDLE file = panel_.Device();
    EXPECT_EQ(registerEvent(file), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(Device()->AsioPeriodEvent, nullptr);
}

}  // namespace
