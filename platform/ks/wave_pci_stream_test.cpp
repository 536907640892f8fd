#include <cstring>
#include <deque>

#include "ks_test_stream.h"
#include "wave_pci_pin.h"

namespace {

using namespace kstream;
using sim::ks::internal::ClientBuffer;
using sim::ks::internal::PinPosition;
using sim::ks::internal::WavePciPin;

// A pin of the test filter driven directly, with buffers the test owns.
class PortStreamTest : public Fixture {
protected:
    void SetUp() override { Open(kRenderPin); }
    void TearDown() override { Close(); }
    void Open(ULONG pinId) {
        std::vector<UCHAR> format = Format();
        ASSERT_EQ(WavePciPin::Create(L"Test_Stream1", pinId, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin),
                  STATUS_SUCCESS);
        stream = world.lastStream;
    }
    void Close() {
        if (!pin) return;
        pin->Close();
        pin->Release();
        pin = nullptr;
    }
    // A buffer of `bytes` whose data starts `pageOffset` bytes into a page.
    ClientBuffer* Buffer(ULONG bytes, ULONG pageOffset = 0) {
        auto& storage = storages.emplace_back(2 * PAGE_SIZE + bytes);
        ClientBuffer& buffer = buffers.emplace_back();
        buffer.id = ULONG(buffers.size());
        buffer.data = static_cast<PUCHAR>(PAGE_ALIGN(storage.data() + PAGE_SIZE)) + pageOffset;
        buffer.bytes = bytes;
        return &buffer;
    }
    ClientBuffer* Queue(ULONG bytes, ULONG pageOffset = 0) {
        ClientBuffer* buffer = Buffer(bytes, pageOffset);
        pin->Queue(buffer);
        return buffer;
    }
    std::vector<ULONG> CompletedIds() {
        std::vector<ULONG> ids;
        while (ClientBuffer* buffer = pin->TakeCompleted()) ids.push_back(buffer->id);
        return ids;
    }

    WavePciPin* pin = nullptr;
    TestStream* stream = nullptr;
    std::deque<std::vector<UCHAR>> storages;
    std::deque<ClientBuffer> buffers;
};

struct SplitCase {
    const char* what;
    ULONG pageOffset;
    ULONG bytes;
    std::vector<ULONG> mappings;
};

TEST_F(PortStreamTest, MappingsEndAtEveryPageBoundaryAndTheLastOfAPacketIsFlagged) {
    const SplitCase cases[] = {
        {"mid-page start", 1000, 10000, {3096, 4096, 2808}},
        {"page-aligned", 0, 8192, {4096, 4096}},
        {"inside one page", 100, 3000, {3000}},
        {"one byte before a boundary", 4095, 2, {1, 1}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        ClientBuffer* buffer = Queue(c.bytes, c.pageOffset);
        PUCHAR expected = buffer->data;
        for (size_t i = 0; i < c.mappings.size(); ++i) {
            ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
            const Held& m = stream->held.back();
            EXPECT_EQ(m.address, expected);
            EXPECT_EQ(m.bytes, c.mappings[i]);
            EXPECT_EQ(m.flags, i + 1 == c.mappings.size() ? 1u : 0u);
            EXPECT_LE(BYTE_OFFSET(m.address) + m.bytes, ULONG(PAGE_SIZE));
            expected += m.bytes;
        }
        EXPECT_EQ(stream->Fetch(), STATUS_NOT_FOUND);  // nothing more queued
        while (!stream->held.empty()) stream->ReleaseOldest();
        EXPECT_EQ(CompletedIds(), std::vector<ULONG>{buffer->id});
        EXPECT_EQ(buffer->releasedBytes, c.bytes);
        EXPECT_EQ(buffer->status, STATUS_SUCCESS);
    }
}

TEST_F(PortStreamTest, BuffersCompleteInQueueingOrderWhateverTheReleaseOrder) {
    ClientBuffer* first = Queue(6000);   // two mappings
    ClientBuffer* second = Queue(100);   // one
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    stream->ReleaseAt(2);  // all of the second buffer: it waits for the first
    EXPECT_TRUE(CompletedIds().empty());
    stream->ReleaseAt(1);
    EXPECT_TRUE(CompletedIds().empty());
    stream->ReleaseAt(0);
    EXPECT_EQ(CompletedIds(), (std::vector<ULONG>{first->id, second->id}));
    EXPECT_EQ(pin->Queued(), 0u);
}

TEST_F(PortStreamTest, ARefusedMappingIsFollowedByOneMappingAvailableWhenABufferArrives) {
    EXPECT_EQ(stream->Fetch(), STATUS_NOT_FOUND);
    world.log.clear();
    Queue(100);
    Queue(100);
    EXPECT_EQ(world.log, std::vector<std::string>{"available"});
}

TEST_F(PortStreamTest, TerminatePacketCompletesThePacketBeingMappedWithWhatWasUsed) {
    Close();
    Open(kCapturePin);
    ClientBuffer* first = Queue(3 * PAGE_SIZE);
    ClientBuffer* second = Queue(PAGE_SIZE);
    ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    stream->ReleaseOldest();
    EXPECT_EQ(stream->PortStream()->TerminatePacket(), STATUS_SUCCESS);
    EXPECT_EQ(CompletedIds(), std::vector<ULONG>{first->id});
    EXPECT_EQ(first->releasedBytes, ULONG(PAGE_SIZE));
    ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    EXPECT_EQ(stream->held.back().address, second->data);  // the next mapping is the next packet's
    stream->ReleaseOldest();
}

TEST_F(PortStreamTest, StateChangesStepThroughEveryStateAndARefusedStepStaysPut) {
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(world.log, (std::vector<std::string>{"state 1", "state 2", "state 3", "state 2", "state 1", "state 0"}));
    world.runStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pin->State(), KSSTATE_PAUSE);
}

TEST_F(PortStreamTest, StopRevokesWhatTheStreamHoldsAndCompletesEveryBuffer) {
    world.holdTarget = 2;
    ClientBuffer* played = Queue(2 * PAGE_SIZE);
    ClientBuffer* untouched = Queue(PAGE_SIZE);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);  // the stream takes both pages of the first
    stream->ReleaseOldest();
    stream->Fetch();  // the third mapping: the second buffer
    ASSERT_EQ(stream->held.size(), 2u);
    world.log.clear();
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // One revocation per buffer held, after the stream stopped.
    EXPECT_EQ(world.log, (std::vector<std::string>{"state 2", "state 1", "state 0", "revoke", "revoke"}));
    EXPECT_TRUE(stream->held.empty());
    EXPECT_EQ(CompletedIds(), (std::vector<ULONG>{played->id, untouched->id}));
    EXPECT_EQ(played->status, STATUS_SUCCESS);
    EXPECT_EQ(played->releasedBytes, ULONG(PAGE_SIZE));
    EXPECT_EQ(untouched->status, STATUS_CANCELLED);
    PinPosition position{};
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.writeOffset, 0u);
}

// Every call the port makes into the stream is made without the lock GetMapping takes: the
// test stream takes mappings from SetState, MappingAvailable and Service.
TEST_F(PortStreamTest, ServiceRunsAsADpcOfTheGroupNeverInsideThePeriodCallback) {
    for (int i = 0; i < 4; ++i) Queue(192);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    machine->RunFor(10);
    EXPECT_GE(stream->services, 9u);
    EXPECT_EQ(world.servicesInsidePeriod, 0u);
    EXPECT_EQ(world.servicesBelowDispatch, 0u);
    EXPECT_EQ(CompletedIds(), (std::vector<ULONG>{1, 2, 3, 4}));
    Queue(192);  // refused meanwhile: MappingAvailable takes it
    EXPECT_EQ(stream->held.size(), 1u);
}

TEST_F(PortStreamTest, PositionFramingAndPhysicalTimeComeFromTheStream) {
    Queue(192000);
    Queue(8);
    ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    stream->ReleaseOldest();  // 4096 bytes played
    PinPosition position{};
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.playOffset, 4096u);
    EXPECT_EQ(position.writeOffset, 192008u);
    LONGLONG time = 0;
    ASSERT_EQ(pin->GetPhysicalTime(&time), STATUS_SUCCESS);
    EXPECT_EQ(time, 4096LL * 10000000 / 192000);
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(pin->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FrameSize, 1234u);
}

TEST_F(PortStreamTest, SetFormatChecksThePinsRangesThenAsksTheStream) {
    std::vector<UCHAR> eightBit = Format(48000, 2, 8);
    EXPECT_EQ(pin->SetFormat(reinterpret_cast<PKSDATAFORMAT>(eightBit.data())), STATUS_NO_MATCH);
    std::vector<UCHAR> other = Format(44100, 2, 24);
    world.formatStatus = STATUS_INVALID_DEVICE_STATE;
    EXPECT_EQ(pin->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())), STATUS_INVALID_DEVICE_STATE);
    world.formatStatus = STATUS_SUCCESS;
    EXPECT_EQ(pin->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())), STATUS_SUCCESS);
    EXPECT_EQ(world.log, (std::vector<std::string>{"format", "format"}));
}

// Each broken rule of the mapping contract, trapped.
TEST_F(PortStreamTest, TagAccountingViolationsNameTheirRule) {
    Queue(3 * PAGE_SIZE);
    ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    PPORTWAVEPCISTREAM port = stream->PortStream();
    PVOID heldTag = stream->held.front().tag;
    UCHAR stranger = 0;
    PHYSICAL_ADDRESS physical;
    PVOID address;
    ULONG bytes, flags;
    EXPECT_EQ(sim::RuleBroken([&] { port->ReleaseMapping(&stranger); }), "PC_MAPPING_TAG_NOT_OUTSTANDING");
    EXPECT_EQ(sim::RuleBroken([&] { port->GetMapping(heldTag, &physical, &address, &bytes, &flags); }),
              "PC_MAPPING_TAG_IN_USE");
    stream->ReleaseOldest();
    EXPECT_EQ(sim::RuleBroken([&] { port->ReleaseMapping(heldTag); }), "PC_MAPPING_TAG_NOT_OUTSTANDING");

    // A revoked mapping is not the stream's to release any more.
    ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    PVOID revokedTag = stream->held.front().tag;
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(sim::RuleBroken([&] { port->ReleaseMapping(revokedTag); }), "PC_MAPPING_TAG_NOT_OUTSTANDING");
}

TEST_F(PortStreamTest, ABufferCancelledWhileTheStreamKeepsItsMappingsIsReported) {
    Queue(PAGE_SIZE);
    ASSERT_EQ(stream->Fetch(), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    world.revokeHonestly = false;
    EXPECT_EQ(sim::RuleBroken([&] { pin->SetState(KSSTATE_STOP); }), "PC_BUFFER_COMPLETED_WITH_MAPPINGS");
    stream->held.clear();  // the port forgot them; so does the stream
    EXPECT_EQ(pin->State(), KSSTATE_STOP);
}

TEST_F(PortStreamTest, AMappingTakenAfterTheStopIsReportedAtClose) {
    world.fetchWhileStopped = true;
    EXPECT_EQ(stream->Fetch(), STATUS_NOT_FOUND);
    Queue(100);  // MappingAvailable: the stream takes it although stopped
    ASSERT_EQ(stream->held.size(), 1u);
    EXPECT_EQ(sim::RuleBroken([&] { pin->Close(); }), "PC_MAPPINGS_OUTSTANDING_AT_CLOSE");
    pin->Release();
    pin = nullptr;
}

}  // namespace
