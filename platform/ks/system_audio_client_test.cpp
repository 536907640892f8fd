#include <cstring>

#include "ks_test_stream.h"
#include "system_audio_client.h"

namespace {

using namespace kstream;
using sim::ks::SystemAudioClient;

class SystemAudioClientTest : public Fixture {
protected:
    std::unique_ptr<SystemAudioClient> OpenPin(ULONG pin) {
        std::unique_ptr<SystemAudioClient> client;
        EXPECT_EQ(SystemAudioClient::Open(L"Test_Stream1", pin, SystemAudioClient::PcmFormat(48000, 2, 16, 16, false), client),
                  STATUS_SUCCESS);
        return client;
    }
    static std::vector<UCHAR> Ramp(ULONG bytes, UCHAR seed) {
        std::vector<UCHAR> data(bytes);
        for (ULONG i = 0; i < bytes; ++i) data[i] = UCHAR(seed + i);
        return data;
    }
};

TEST_F(SystemAudioClientTest, PlaysBuffersThatCompleteInOrderAsQueued) {
    sim::pool::Usage before = sim::pool::Counts("PcBf");
    auto client = OpenPin(kRenderPin);
    ASSERT_TRUE(client);
    client->SetBufferPageOffset(3000);
    std::vector<std::vector<UCHAR>> played = {Ramp(5000, 1), Ramp(100, 2), Ramp(4096, 3)};
    std::vector<ULONG> ids;
    for (auto& data : played) ids.push_back(client->Submit(data));
    EXPECT_EQ(client->Outstanding(), 3u);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(client->State(), KSSTATE_RUN);
    machine->RunFor(20);
    auto done = client->TakeCompleted();
    ASSERT_EQ(done.size(), 3u);
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].id, ids[i]);
        EXPECT_EQ(done[i].data, played[i]);
        EXPECT_EQ(done[i].bytesUsed, played[i].size());
        EXPECT_EQ(done[i].status, STATUS_SUCCESS);
    }
    EXPECT_EQ(client->Outstanding(), 0u);
    ULONGLONG play = 0, write = 0;
    ASSERT_EQ(client->GetPosition(&play, &write), STATUS_SUCCESS);
    EXPECT_EQ(play, 9196u);
    EXPECT_EQ(write, 9196u);
    ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    client.reset();
    EXPECT_EQ(sim::pool::Counts("PcBf"), before);
    EXPECT_EQ(world.liveStreams, 0);
}

TEST_F(SystemAudioClientTest, RecordsIntoBuffersTheStreamFilled) {
    auto client = OpenPin(kCapturePin);
    ASSERT_TRUE(client);
    client->SubmitCapture(8192);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    machine->RunFor(5);
    auto done = client->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].bytesUsed, 8192u);
    ASSERT_EQ(done[0].data.size(), 8192u);
    // One page per period, each filled with its period's byte.
    EXPECT_NE(done[0].data[0], 0);
    EXPECT_EQ(done[0].data[4095], done[0].data[0]);
    EXPECT_EQ(done[0].data[4096], UCHAR(done[0].data[0] + 1));
}

TEST_F(SystemAudioClientTest, CloseCancelsWhatIsQueuedAndThePinOpensAgain) {
    sim::pool::Usage buffers = sim::pool::Counts("PcBf");
    sim::pool::Usage library = sim::pool::Counts("PcLb");
    auto client = OpenPin(kRenderPin);
    ASSERT_TRUE(client);
    client->Submit(Ramp(3 * PAGE_SIZE, 0));
    client->Submit(Ramp(64, 0));
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    TestStream* stream = world.lastStream;
    machine->RunFor(2);  // a page played each period
    ASSERT_EQ(client->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ULONG services = stream->services;
    ASSERT_GE(services, 1u);
    ASSERT_LT(services, 3u);
    EXPECT_TRUE(client->TakeCompleted().empty());
    ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    auto done = client->TakeCompleted();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, STATUS_SUCCESS);
    EXPECT_EQ(done[0].bytesUsed, services * PAGE_SIZE);
    EXPECT_EQ(done[1].status, STATUS_CANCELLED);
    client->Submit(Ramp(64, 0));  // left queued: the close cancels it
    client.reset();
    EXPECT_EQ(sim::pool::Counts("PcBf"), buffers);
    EXPECT_EQ(sim::pool::Counts("PcLb"), library);
    client = OpenPin(kRenderPin);
    EXPECT_TRUE(client);
}

TEST_F(SystemAudioClientTest, FormatsFramingAndTimeReachTheStream) {
    auto client = OpenPin(kRenderPin);
    ASSERT_TRUE(client);
    std::vector<UCHAR> extensible = SystemAudioClient::PcmFormat(48000, 2, 32, 24, true);
    ASSERT_EQ(extensible.size(), 104u);
    EXPECT_EQ(client->SetFormat(extensible), STATUS_SUCCESS);
    EXPECT_EQ(client->SetFormat(SystemAudioClient::PcmFormat(48000, 2, 8, 8, false)), STATUS_NO_MATCH);
    KSALLOCATOR_FRAMING framing{};
    EXPECT_EQ(client->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FrameSize, 1234u);
    LONGLONG time = -1;
    EXPECT_EQ(client->GetPhysicalTime(&time), STATUS_SUCCESS);
    EXPECT_EQ(time, 0);
}

}  // namespace
