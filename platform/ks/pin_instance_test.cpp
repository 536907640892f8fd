#include <cstring>

#include "ks_test_stream.h"
#include "system_audio_client.h"

namespace {

using namespace kstream;
using sim::ks::SystemAudioClient;

class PinCreationTest : public Fixture {};

std::vector<UCHAR> WithMajorFormat(std::vector<UCHAR> format, const GUID& major) {
    std::memcpy(format.data() + offsetof(KSDATAFORMAT, MajorFormat), &major, sizeof(GUID));
    return format;
}

struct CreateCase {
    const char* what;
    const wchar_t* filter;
    ULONG pin;
    std::vector<UCHAR> format;
    NTSTATUS status;
    bool reachesMiniport;
};

TEST_F(PinCreationTest, ThePortChecksThePinAndItsRangesBeforeTheMiniport) {
    const CreateCase cases[] = {
        {"render pin", L"Test_Stream1", kRenderPin, Format(), STATUS_SUCCESS, true},
        {"capture pin, 24 bits at 96000", L"Test_Stream1", kCapturePin, Format(96000, 2, 24), STATUS_SUCCESS, true},
        {"no such filter", L"Test_Nothing", kRenderPin, Format(), STATUS_OBJECT_NAME_NOT_FOUND, false},
        {"a topology filter", L"Test_Topology1", 0, Format(), STATUS_INVALID_DEVICE_REQUEST, false},
        {"no such pin", L"Test_Stream1", 3, Format(), STATUS_INVALID_PARAMETER, false},
        {"a bridge pin", L"Test_Stream1", kBridgePin, Format(), STATUS_INVALID_DEVICE_REQUEST, false},
        {"8 bits", L"Test_Stream1", kRenderPin, Format(48000, 2, 8), STATUS_NO_MATCH, false},
        {"6 channels", L"Test_Stream1", kRenderPin, Format(48000, 6, 16), STATUS_NO_MATCH, false},
        {"192000 Hz", L"Test_Stream1", kRenderPin, Format(192000, 2, 16), STATUS_NO_MATCH, false},
        {"another major format", L"Test_Stream1", kRenderPin, WithMajorFormat(Format(), KSDATAFORMAT_TYPE_MUSIC),
         STATUS_NO_MATCH, false},
        {"a header only", L"Test_Stream1", kRenderPin, std::vector<UCHAR>(10), STATUS_INVALID_PARAMETER, false},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.what);
        world.lastPin = ~0u;
        std::unique_ptr<SystemAudioClient> client;
        EXPECT_EQ(SystemAudioClient::Open(c.filter, c.pin, c.format, client), c.status);
        EXPECT_EQ(client != nullptr, NT_SUCCESS(c.status));
        EXPECT_EQ(world.lastPin != ~0u, c.reachesMiniport);
        if (!c.reachesMiniport) continue;
        EXPECT_EQ(world.lastPin, c.pin);
        EXPECT_EQ(world.lastCapture, c.pin == kCapturePin ? TRUE : FALSE);
        EXPECT_EQ(world.lastFormat, c.format);
    }
    EXPECT_EQ(world.liveStreams, 0);
}

TEST_F(PinCreationTest, APinOpensOnlyAsOftenAsItsInstanceCountsAllow) {
    std::unique_ptr<SystemAudioClient> first, second, capture;
    ASSERT_EQ(SystemAudioClient::Open(L"Test_Stream1", kRenderPin, Format(), first), STATUS_SUCCESS);
    EXPECT_EQ(SystemAudioClient::Open(L"Test_Stream1", kRenderPin, Format(), second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SystemAudioClient::Open(L"Test_Stream1", kCapturePin, Format(), capture), STATUS_SUCCESS);
    first.reset();
    EXPECT_EQ(SystemAudioClient::Open(L"Test_Stream1", kRenderPin, Format(), second), STATUS_SUCCESS);
}

TEST_F(PinCreationTest, NewStreamsFailureIsReturnedAsItIsAndLeavesNothing) {
    sim::pool::Usage before = sim::pool::Counts("PcLb");
    for (NTSTATUS failure : {STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER, STATUS_DEVICE_BUSY}) {
        world.newStreamStatus = failure;
        std::unique_ptr<SystemAudioClient> client;
        EXPECT_EQ(SystemAudioClient::Open(L"Test_Stream1", kRenderPin, Format(), client), failure);
        EXPECT_EQ(client, nullptr);
    }
    EXPECT_EQ(sim::pool::Counts("PcLb"), before);
    world.newStreamStatus = STATUS_SUCCESS;
    std::unique_ptr<SystemAudioClient> client;
    EXPECT_EQ(SystemAudioClient::Open(L"Test_Stream1", kRenderPin, Format(), client), STATUS_SUCCESS);
}

}  // namespace
