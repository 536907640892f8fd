// The bus client's blocks as the USB driver receives them, and the period notification.
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "bus_client.h"

namespace {

// What the fake USB driver saw of the last call.
struct Seen {
    ULONG calls = 0;
    ULONG code = 0;
    PVOID context = nullptr;
    BYTE block[sizeof(BusParams)];
};
Seen g_seen;

struct Field {
    size_t offset;
    size_t size;
    ULONG64 value;
};
// The reply the fake writes; every other byte of the block it fills with a pattern, so that a
// result read from the wrong field shows.
std::optional<Field> g_reply;
constexpr BYTE kNoise = 0x5A;

void WriteField(BYTE* block, const Field& f) { std::memcpy(block + f.offset, &f.value, f.size); }

VOID NTAPI FakeDispatch(PVOID context, ULONG code, BusParams* params) {
    ++g_seen.calls;
    g_seen.code = code;
    g_seen.context = context;
    auto* bytes = reinterpret_cast<BYTE*>(params);
    std::memcpy(g_seen.block, bytes, sizeof(BusParams));
    if (!g_reply) return;
    std::memset(bytes, kNoise, sizeof(BusParams));
    WriteField(bytes, *g_reply);
}

int g_context;
const BusClient kBus{FakeDispatch, &g_context, 7};
constexpr size_t kPtr = sizeof(void*);
ULONG64 Address(const void* p) { return ULONG64(reinterpret_cast<ULONG_PTR>(p)); }

StreamServiceGroups g_targets;
int g_buffer;
WdmAudioRingBuffer* const kRing = reinterpret_cast<WdmAudioRingBuffer*>(&g_buffer);

struct Case {
    const char* name;
    ULONG code;
    std::function<ULONG64()> send;  // the wrapper's result, 0 when it has none
    std::vector<Field> fields;      // every byte outside them stays 0
    std::optional<Field> reply;
};

// The offsets of each code at the build's width.
std::vector<Case> Cases() {
    const size_t cb = ByPointerWidth(0x10, 0x0C), cbContext = ByPointerWidth(0x18, 0x10);
    const size_t after64 = ByPointerWidth(0x18, 0x14), after64b = ByPointerWidth(0x1C, 0x18);
    return {
        {"period callback on", 0, [] { BusSetPeriodCallback(kBus, 1, 2, TRUE, &g_targets); return 0ull; },
         {{0, 4, 1}, {4, 4, 7}, {8, 4, 2}, {cb, kPtr, Address(reinterpret_cast<void*>(&NotifyStreamPeriod))},
          {cbContext, kPtr, Address(&g_targets)}},
         {}},
        {"period callback off", 0, [] { BusSetPeriodCallback(kBus, 0, 6, FALSE, &g_targets); return 0ull; },
         {{0, 4, 0}, {4, 4, 7}, {8, 4, 6}, {cb, kPtr, 0}, {cbContext, kPtr, 0}},
         {}},
        {"channel buffer", 2, [] { BusSetChannelBuffer(kBus, 1, 3, 2, 2, &g_buffer, 4096, 2); return 0ull; },
         {{0, 4, 1}, {4, 4, 3}, {8, 4, 2}, {0x0C, 4, 2}, {0x10, kPtr, Address(&g_buffer)}, {after64, 4, 4096}, {after64b, 4, 2}},
         {}},
        {"start stream", 3, [] { BusStartStream(kBus, 1, 3, 2, 2); return 0ull; },
         {{0, 4, 1}, {4, 4, 3}, {8, 4, 2}, {0x0C, 4, 2}},
         {}},
        {"stop stream", 4, [] { BusStopStream(kBus, 1, 3, 2, 2); return 0ull; },
         {{0, 4, 1}, {4, 4, 3}, {8, 4, 2}, {0x0C, 4, 2}},
         {}},
        {"stop engine", 4, [] { BusStopStream(kBus, BusStopEngineDirection, 0, 0, 0); return 0ull; },
         {{0, 4, 4}},
         {}},
        {"set format", 5, [] { return ULONG64(ULONG(BusSetFormat(kBus, 3, 48000, 2, 24, 1))); },
         {{0, 4, 3}, {4, 4, 48000}, {8, 4, 2}, {0x0C, 4, 24}, {0x10, 4, 1}},
         Field{0x14, 4, 0xC0000001}},
        {"query sample rate", 6, [] { return ULONG64(BusQuerySampleRate(kBus, 44100)); },
         {{0, 4, 44100}},
         Field{4, 4, 96000}},
        {"only ask the sample rate", 6, [] { return ULONG64(BusQuerySampleRate(kBus, 0)); },
         {},
         Field{4, 4, 48000}},
        {"buffer frames", 12, [] { return ULONG64(BusGetBufferFrames(kBus)); },
         {},
         Field{0, 4, 256}},
        {"register ring", 22, [] { BusRegisterRing(kBus, 1, 3, 2, 2, kRing, 9); return 0ull; },
         {{0, 4, 1}, {4, 4, 3}, {8, 4, 2}, {0x0C, 4, 2}, {0x10, kPtr, Address(kRing)}, {after64, 4, 9}},
         {}},
        {"take the ring back", 22, [] { BusRegisterRing(kBus, 0, 0, 0, 2, nullptr, 0); return 0ull; },
         {{0x0C, 4, 2}},
         {}},
        {"query busy", 23, [] { return ULONG64(BusQueryBusy(kBus, -1, -1)); },
         {{0, 4, 0xFFFFFFFF}, {4, 4, 0xFFFFFFFF}},
         Field{8, 4, 3}},
        {"query busy of one client", 23, [] { return ULONG64(BusQueryBusy(kBus, 2, 1)); },
         {{0, 4, 2}, {4, 4, 1}},
         Field{8, 4, 1}},
    };
}

// Each code's block holds its fields at their offsets and zero elsewhere; the result comes
// from the field the code names.
TEST(BusClient, EachCodeSendsItsFieldsOnlyAndReadsItsResult) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        g_seen = {};
        g_reply = c.reply;
        ULONG64 result = c.send();
        ASSERT_EQ(g_seen.calls, 1u);
        EXPECT_EQ(g_seen.code, c.code);
        EXPECT_EQ(g_seen.context, &g_context);
        BYTE expected[sizeof(BusParams)] = {};
        for (const Field& f : c.fields) WriteField(expected, f);
        for (size_t i = 0; i < sizeof(BusParams); ++i) EXPECT_EQ(g_seen.block[i], expected[i]) << "byte " << i;
        EXPECT_EQ(result, c.reply ? c.reply->value : 0);
    }
    g_reply.reset();
}

// A client whose Dispatch is gone (a miniport being torn down) sends nothing and reads zero.
TEST(BusClient, WithoutDispatchNothingIsSent) {
    const BusClient gone{nullptr, &g_context, 0};
    g_seen = {};
    BusStopStream(gone, BusStopEngineDirection, 0, 0, 0);
    EXPECT_EQ(BusQuerySampleRate(gone, 0), 0u);
    EXPECT_EQ(BusGetBufferFrames(gone), 0u);
    EXPECT_EQ(BusQueryBusy(gone, -1, -1), 0u);
    EXPECT_EQ(g_seen.calls, 0u);
}

// A sink that counts the services its group ran.
class CountingSink final : public IServiceSink {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = (id == IID_IUnknown || id == IID_IServiceSink) ? this : nullptr;
        return *out ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) RequestService() override { ++services; }
    ULONG services = 0;
};

class StreamPeriod : public ::testing::Test {
protected:
    StreamPeriod() {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
        port_ = static_cast<PPORTWAVEPCI>(port);
        EXPECT_EQ(PcNewServiceGroup(&group_, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(group_->AddMember(&sink_), STATUS_SUCCESS);
    }
    ~StreamPeriod() override {
        group_->RemoveMember(&sink_);
        group_->Release();
        port_->Release();
    }
    // The services that one notification of (direction, pin) caused.
    ULONG Services(ULONG direction, ULONG pin, PVOID context) {
        sink_.services = 0;
        NotifyStreamPeriod(direction, pin, context);
        machine_.RunFor(1);  // the group's DPC
        return sink_.services;
    }

    sim::Machine machine_;
    PPORTWAVEPCI port_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    CountingSink sink_;
};

// The notification serves the group a stream stored for that direction and pin, and only it.
TEST_F(StreamPeriod, NotifiesTheStoredGroupOnly) {
    struct Row {
        const char* what;
        ULONG storedDirection, storedPin;  // where the group is stored
        bool withPort;
        ULONG direction, pin;  // what the USB driver calls
        ULONG services;
    };
    const Row rows[] = {
        {"render pin 0", 0, 0, true, 0, 0, 1},
        {"capture pin 2", 1, 2, true, 1, 2, 1},
        {"last entry", 1, 5, true, 1, 5, 1},
        {"another pin", 0, 0, true, 0, 1, 0},
        {"the other direction", 0, 0, true, 1, 0, 0},
        {"direction outside the table", 1, 0, true, 2, 0, 0},
        {"pin outside the table", 0, 5, true, 0, 6, 0},
        {"no port", 0, 0, false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        StreamServiceGroups targets{};
        targets.Port = r.withPort ? port_ : nullptr;
        targets.ServiceGroups[r.storedDirection][r.storedPin] = group_;
        EXPECT_EQ(Services(r.direction, r.pin, &targets), r.services);
    }
    EXPECT_EQ(Services(0, 0, nullptr), 0u);
}

}  // namespace
