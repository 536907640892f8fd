#include <cstring>

#include "ks_test_adapter.h"

#include "verifier.h"

namespace {

using namespace kstest;

class RequestTest : public Fixture {
protected:
    void SetUp() override { device = PlugAdapter(); }
    sim::PluggedDevice device;
};

struct PropertyCase {
    const char* what;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG node;  // PCFILTER_NODE: a filter property
    ULONG valueLength;
    NTSTATUS status;
    ULONG returned;
    bool reachesHandler;
};

// The request reaches the handler with the verb, node, instance and value the client sent;
// verbs an item does not list never reach it.
TEST_F(RequestTest, PropertyRequestsAreBuiltAsThePortBuildsThem) {
    const ULONG get = KSPROPERTY_TYPE_GET, set = KSPROPERTY_TYPE_SET, basic = KSPROPERTY_TYPE_BASICSUPPORT;
    const PropertyCase cases[] = {
        {"component id", KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, get, PCFILTER_NODE, 4, STATUS_SUCCESS, 4, true},
        {"component id size query", KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, get, PCFILTER_NODE, 0, STATUS_BUFFER_OVERFLOW, 4, true},
        {"component id basic support", KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, basic, PCFILTER_NODE, 4, STATUS_SUCCESS, 4, true},
        {"component id set: not listed", KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, set, PCFILTER_NODE, 4, STATUS_INVALID_DEVICE_REQUEST, 0, false},
        {"channel config on the DAC", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, set, 0, 4, STATUS_SUCCESS, 4, true},
        {"channel config get: not listed", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, get, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 0, false},
        {"channel config basic support: the port answers", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, basic, 0, 4, STATUS_SUCCESS, 4, false},
        {"channel config on the filter", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, set, PCFILTER_NODE, 4, STATUS_NOT_FOUND, 0, false},
        {"a node the filter lacks", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, set, 1, 4, STATUS_NOT_FOUND, 0, false},
        {"two verbs", KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, get | set, PCFILTER_NODE, 4, STATUS_INVALID_PARAMETER, 0, false},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(c.what);
        struct {
            KSNODEPROPERTY property;
            ULONG instance;
        } input{};
        input.property.Property.Set = c.set;
        input.property.Property.Id = c.id;
        input.property.Property.Flags = c.flags | (c.node == PCFILTER_NODE ? 0 : KSPROPERTY_TYPE_TOPOLOGY);
        input.property.NodeId = c.node;
        ULONG header = c.node == PCFILTER_NODE ? ULONG(sizeof(KSPROPERTY)) : ULONG(sizeof(KSNODEPROPERTY));
        std::memcpy(reinterpret_cast<BYTE*>(&input) + header, "\x07\0\0\0", 4);  // the instance behind the header
        ULONG value = 0x33;
        ULONG calls = world.componentCalls;
        world.lastRequest = {};
        ULONG returned = 99;
        EXPECT_EQ(sim::ks::PropertyRequest(L"Test_Wave1", &input, header + 4, &value, c.valueLength, &returned), c.status);
        EXPECT_EQ(returned, c.returned);
        bool reached = world.lastRequest.PropertyItem != nullptr;
        EXPECT_EQ(reached, c.reachesHandler);
        if (!reached) continue;
        const PCPROPERTY_REQUEST& r = world.lastRequest;
        EXPECT_EQ(r.Verb, c.flags);
        EXPECT_EQ(r.Node, c.node);
        EXPECT_EQ(*r.PropertyItem->Set, c.set);
        EXPECT_EQ(r.InstanceSize, 4u);
        EXPECT_EQ(*static_cast<PULONG>(r.Instance), 7u);
        EXPECT_EQ(r.MinorTarget, nullptr);
        EXPECT_NE(r.MajorTarget, nullptr);
        if (c.id == KSPROPERTY_AUDIO_CHANNEL_CONFIG) {
            EXPECT_EQ(world.channelConfig, 0x33);
        } else {
            EXPECT_EQ(world.componentCalls, calls + 1);
        }
    }
    ULONG returned;
    KSPROPERTY property{};
    EXPECT_EQ(sim::ks::PropertyRequest(L"Nobody", &property, sizeof(property), nullptr, 0, &returned), STATUS_OBJECT_NAME_NOT_FOUND);
}

struct IntersectionCase {
    const char* what;
    ULONG pin;
    GUID major, sub, specifier;
    ULONG resultLength;
    NTSTATUS status;
    ULONG returned;
    ULONG miniportCalls;  // how often the miniport was asked
};

TEST_F(RequestTest, IntersectionIsPrefilteredByGuid) {
    const GUID audio = KSDATAFORMAT_TYPE_AUDIO, pcm = KSDATAFORMAT_SUBTYPE_PCM, wave = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID any = GUID_NULL;
    const IntersectionCase cases[] = {
        {"matching range", 0, audio, pcm, wave, 200, STATUS_SUCCESS, sizeof(KSDATAFORMAT), 1},
        {"wildcards match", 0, any, any, any, 200, STATUS_SUCCESS, sizeof(KSDATAFORMAT), 1},
        {"size query", 0, audio, pcm, wave, 0, STATUS_BUFFER_OVERFLOW, sizeof(KSDATAFORMAT), 1},
        {"other sub format", 0, audio, KSDATAFORMAT_SUBTYPE_ANALOG, wave, 200, STATUS_NO_MATCH, 0, 0},
        {"other major format", 0, KSDATAFORMAT_TYPE_MUSIC, pcm, wave, 200, STATUS_NO_MATCH, 0, 0},
        {"other specifier", 0, audio, pcm, KSDATAFORMAT_SPECIFIER_DSOUND, 200, STATUS_NO_MATCH, 0, 0},
        {"bridge pin: the port's own answer", 1, audio, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE, 200, STATUS_SUCCESS, sizeof(KSDATARANGE), 1},
        {"bridge pin, small buffer", 1, audio, any, any, 10, STATUS_BUFFER_TOO_SMALL, sizeof(KSDATARANGE), 1},
        {"no such pin", 5, audio, pcm, wave, 200, STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const IntersectionCase& c : cases) {
        SCOPED_TRACE(c.what);
        KSDATARANGE_AUDIO client{};
        client.DataRange.FormatSize = sizeof(client);
        client.DataRange.MajorFormat = c.major;
        client.DataRange.SubFormat = c.sub;
        client.DataRange.Specifier = c.specifier;
        client.MaximumChannels = 2;
        client.MinimumBitsPerSample = 16;
        client.MaximumBitsPerSample = 24;
        client.MinimumSampleFrequency = 44100;
        client.MaximumSampleFrequency = 48000;
        BYTE result[200] = {};
        ULONG returned = 99;
        world.intersectionCalls = 0;
        EXPECT_EQ(sim::ks::DataIntersection(L"Test_Wave1", c.pin, &client.DataRange, result, c.resultLength, &returned), c.status);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(world.intersectionCalls, c.miniportCalls);
        if (c.status == STATUS_SUCCESS && c.pin == 1) {
            EXPECT_EQ(reinterpret_cast<PKSDATAFORMAT>(result)->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        }
    }
}

struct Sink final : IServiceSink {
    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP_(void) RequestService() override {
        irql = KeGetCurrentIrql();
        ++calls;
    }
    LONG refs = 1;
    ULONG calls = 0;
    KIRQL irql = 0xFF;
};

TEST_F(RequestTest, ServiceGroupMembersRunAsADpc) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink sink;
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
    EXPECT_EQ(sink.refs, 2);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);  // as from the bus driver's period callback
    group->RequestService();
    group->RequestService();  // one DPC queued for both
    EXPECT_EQ(sink.calls, 0u);  // never inside the caller
    KeLowerIrql(irql);
    EXPECT_EQ(sink.calls, 1u);
    EXPECT_EQ(sink.irql, DISPATCH_LEVEL);

    group->SupportDelayedService();
    group->RequestDelayedService(ULONGLONG(-LONGLONG(20 * 10000)));  // 20 ms from now
    machine->RunFor(10);
    EXPECT_EQ(sink.calls, 1u);
    machine->RunFor(15);
    EXPECT_EQ(sink.calls, 2u);

    group->RemoveMember(&sink);
    EXPECT_EQ(sink.refs, 1);
    group->RequestService();
    EXPECT_EQ(sink.calls, 2u);
    ULONG before = ULONG(sim::pool::Counts("PcLb").allocations);
    group->Release();
    EXPECT_EQ(sim::pool::Counts("PcLb").allocations, before - 1);
}

// The wave port's Notify requests service of the group it is given.
TEST_F(RequestTest, PortNotifyServicesTheGroup) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
    PVOID wavePci = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWavePci, &wavePci), STATUS_SUCCESS);
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink sink;
    group->AddMember(&sink);
    static_cast<PPORTWAVEPCI>(wavePci)->Notify(group);
    machine->RunFor(1);
    EXPECT_EQ(sink.calls, 1u);
    group->Release();
    EXPECT_EQ(sink.refs, 1);
    static_cast<PPORTWAVEPCI>(wavePci)->Release();
    port->Release();
}

}  // namespace
