// The topology node controls, sent as the port sends them to a test-only description that
// lists the driver's node items on every node and on the filter, with the topology miniport
// as the major target: the driver's own (instance 0) or one made for instance 1.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "adapter_object.h"
#include "debug_log.h"
#include "handler_test_support.h"
#include "topology_miniport.h"
#include "topology_nodes.h"

namespace {

using namespace handlertest;

constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAllVerbs = kGet | kSet | kBasic;
constexpr ULONG kFilter = PCFILTER_NODE;

// The driver's four items, the mux source that it does not list, and an id that no handler
// serves.
const PCPROPERTY_ITEM TestNodeProperties[] = {
    TopologyNodeProperties[0],
    TopologyNodeProperties[1],
    TopologyNodeProperties[2],
    TopologyNodeProperties[3],
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kAllVerbs, PropertyHandler_TopologyNode},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kAllVerbs, PropertyHandler_TopologyNode},
};
DEFINE_PCAUTOMATION_TABLE_PROP(TestNodeAutomation, TestNodeProperties);

// The driver's eight nodes, each with the test table.
const std::array<PCNODE_DESCRIPTOR, TopologyNodeCount> TestNodes = [] {
    std::array<PCNODE_DESCRIPTOR, TopologyNodeCount> nodes;
    for (ULONG i = 0; i < TopologyNodeCount; ++i) {
        nodes[i] = TopologyNodes[i];
        nodes[i].AutomationTable = &TestNodeAutomation;
    }
    return nodes;
}();
const PCFILTER_DESCRIPTOR TestDescription = {
    0, &TestNodeAutomation, sizeof(PCPIN_DESCRIPTOR), 0, nullptr, sizeof(PCNODE_DESCRIPTOR),
    TopologyNodeCount, TestNodes.data(), 0, nullptr, 0, nullptr,
};

std::vector<std::string> DebugLines() {
    std::vector<std::string> lines;
    for (const sim::dbg::Line& line : sim::dbg::Lines()) lines.push_back(line.text);
    return lines;
}

TEST(TopologyNodeTables, NodeDescriptorsAndItems) {
    const GUID volume = {0x3A5ACC00, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
    const GUID mute = {0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
    auto name = [](ULONG data1) { return GUID{data1, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}; };
    const GUID types[] = {volume, mute, volume, mute, volume, mute, volume, mute};
    const ULONG names[] = {0x185FEDE3, 0x185FEDE4, 0x185FEDE3, 0x185FEDE4, 0x185FEDEB, 0x185FEDEC, 0x185FEDEB, 0x185FEDEC};
    for (ULONG i = 0; i < TopologyNodeCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TopologyNodes[i].Flags, 0u);
        EXPECT_EQ(TopologyNodes[i].AutomationTable, nullptr);
        EXPECT_EQ(*TopologyNodes[i].Type, types[i]);
        EXPECT_EQ(*TopologyNodes[i].Name, name(names[i]));
    }
    const ULONG ids[] = {4, 33, 13, 33};
    const ULONG flags[] = {0x203, 0x201, 0x203, 0x201};
    ASSERT_EQ(SIZEOF_ARRAY(TopologyNodeProperties), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(*TopologyNodeProperties[i].Set, KSPROPSETID_Audio);
        EXPECT_EQ(TopologyNodeProperties[i].Id, ids[i]);
        EXPECT_EQ(TopologyNodeProperties[i].Flags, flags[i]);
        EXPECT_EQ(TopologyNodeProperties[i].Handler, PropertyHandler_TopologyNode);
    }
}

// A booted machine, the node values as at load, and topology miniports for instance 0 and 1.
class TopologyNodeRequests : public ::testing::Test {
protected:
    TopologyNodeRequests() {
        ResetTopologyNodes();
        sim::dbg::Clear();
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        port_ = static_cast<PPORTTOPOLOGY>(port);
        for (ULONG instance = 0; instance < 2; ++instance) {
            PUNKNOWN adapter = nullptr, unknown = nullptr;
            EXPECT_EQ(NewAdapterBusClient(&adapter, BusClient{nullptr, nullptr, instance}), STATUS_SUCCESS);
            EXPECT_EQ(CreateMiniportTopology(&unknown, CLSID_PortTopology, nullptr, NonPagedPool), STATUS_SUCCESS);
            miniports_[instance] = static_cast<IMiniportTopology*>(unknown);
            EXPECT_EQ(miniports_[instance]->Init(adapter, nullptr, port_), STATUS_SUCCESS);
            adapter->Release();
        }
    }
    ~TopologyNodeRequests() override {
        for (IMiniportTopology* miniport : miniports_) miniport->Release();
        port_->Release();
        ResetTopologyNodes();
    }

    // A request on `node` (kFilter: on the filter) with the channel as its instance.
    Answer Request(ULONG id, ULONG verb, ULONG node, void* value, ULONG length, ULONG instance = 0,
                   const void* channel = nullptr, ULONG channelSize = 0) {
        return Send(TestDescription, {miniports_[instance], nullptr},
                    Property(KSPROPSETID_Audio, id, verb, node, channel, channelSize), value, length);
    }
    Answer Channel(ULONG id, ULONG verb, ULONG node, ULONG channel, LONG* value, ULONG length = 4, ULONG instance = 0) {
        return Request(id, verb, node, value, length, instance, &channel, sizeof(channel));
    }
    LONG Get(ULONG id, ULONG node, ULONG channel = 0) {
        LONG value = 0x5A5A5A5A;
        Answer a = Channel(id, kGet, node, channel, &value);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.returned, 4u);
        return value;
    }
    void Set(ULONG id, ULONG node, LONG value, ULONG channel = 0) {
        EXPECT_EQ(Channel(id, kSet, node, channel, &value).status, STATUS_SUCCESS);
    }

    sim::Machine machine_;
    PPORTTOPOLOGY port_ = nullptr;
    IMiniportTopology* miniports_[2] = {};
};

struct BasicSupportAnswer {
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER members;
    KSPROPERTY_STEPPING_LONG ranges[2];
};
static_assert(sizeof(BasicSupportAnswer) == 88);

TEST_F(TopologyNodeRequests, VolumeBasicSupportForNode2) {
    BasicSupportAnswer answer;
    std::memset(&answer, 0xCC, sizeof(answer));
    Answer a = Request(KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, 2, &answer, 88);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 88u);
    EXPECT_EQ(answer.description.AccessFlags, 0x203u);
    EXPECT_EQ(answer.description.DescriptionSize, 88u);
    EXPECT_EQ(answer.description.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(answer.description.PropTypeSet.Id, 3u);
    EXPECT_EQ(answer.description.PropTypeSet.Flags, 0u);
    EXPECT_EQ(answer.description.MembersListCount, 1u);
    EXPECT_EQ(answer.description.Reserved, 0u);
    EXPECT_EQ(answer.members.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
    EXPECT_EQ(answer.members.MembersSize, 16u);
    EXPECT_EQ(answer.members.MembersCount, 2u);
    EXPECT_EQ(answer.members.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
    for (const KSPROPERTY_STEPPING_LONG& range : answer.ranges) {
        EXPECT_EQ(range.SteppingDelta, 0x8000u);  // 0.5 dB
        EXPECT_EQ(range.Reserved, 0u);
        EXPECT_EQ(range.Bounds.SignedMinimum, -40 * 65536);
        EXPECT_EQ(range.Bounds.SignedMaximum, 12 * 65536);
    }

    struct Case {
        ULONG length;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {87, STATUS_SUCCESS, 40}, {40, STATUS_SUCCESS, 40}, {39, STATUS_SUCCESS, 4},
        {4, STATUS_SUCCESS, 4},   {2, STATUS_BUFFER_TOO_SMALL, 0}, {0, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::memset(&answer, 0xCC, sizeof(answer));
        Answer r = Request(KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, 2, &answer, c.length);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.returned, c.returned);
        if (c.returned == 4) {
            EXPECT_EQ(answer.description.AccessFlags, 0x203u);
        }
        if (c.returned != 40) continue;
        // The description alone, with the size of the whole answer; nothing else written.
        EXPECT_EQ(answer.description.AccessFlags, 0x203u);
        EXPECT_EQ(answer.description.DescriptionSize, 88u);
        EXPECT_EQ(answer.description.PropTypeSet.Set, KSPROPTYPESETID_General);
        EXPECT_EQ(answer.description.PropTypeSet.Id, 3u);
        EXPECT_EQ(answer.description.PropTypeSet.Flags, 0u);
        EXPECT_EQ(answer.description.MembersListCount, 1u);
        EXPECT_EQ(answer.description.Reserved, 0u);
        EXPECT_EQ(answer.members.MembersFlags, 0xCCCCCCCCu);
    }
}

// Node 0 has its own range; a node without one answers zeros where its ranges go, never what
// the buffer held.
TEST_F(TopologyNodeRequests, VolumeRangesOfOtherNodes) {
    BasicSupportAnswer answer;
    std::memset(&answer, 0xCC, sizeof(answer));
    ASSERT_EQ(Request(KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, 0, &answer, 88).status, STATUS_SUCCESS);
    for (const KSPROPERTY_STEPPING_LONG& range : answer.ranges) {
        EXPECT_EQ(range.Bounds.SignedMinimum, -55 * 65536);
        EXPECT_EQ(range.Bounds.SignedMaximum, 0);
        EXPECT_EQ(range.SteppingDelta, 0x8000u);
        EXPECT_EQ(range.Reserved, 0u);
    }
    for (ULONG node : {1u, 4u}) {
        SCOPED_TRACE(node);
        std::memset(&answer, 0xCC, sizeof(answer));
        ASSERT_EQ(Request(KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, node, &answer, 88).returned, 88u);
        const BYTE zeros[sizeof(answer.ranges)] = {};
        EXPECT_EQ(std::memcmp(answer.ranges, zeros, sizeof(zeros)), 0);
        EXPECT_EQ(answer.members.MembersCount, 2u);
    }
}

TEST_F(TopologyNodeRequests, VolumeGetAndSetPerChannel) {
    Set(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, -5 * 65536, 1);
    Set(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, -7 * 65536, 0);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 1), -5 * 65536);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 0), -7 * 65536);
    EXPECT_EQ(NodeValues[2][1], -5 * 65536);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 3, 1), 0);  // all 0 at load
}

// Whatever the size check answers other than success goes back as it is, with nothing
// written; a channel the table does not hold, a node above 3 and another instance are refused.
TEST_F(TopologyNodeRequests, VolumeRefusals) {
    NodeValues[0][0] = 77;
    struct Case {
        const char* what;
        ULONG verb;
        ULONG node;
        ULONG channel;
        ULONG channelSize;
        ULONG length;
        ULONG instance;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {"size query", kGet, 0, 0, 4, 0, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"a longer buffer", kGet, 0, 0, 4, 8, 0, STATUS_UNSUCCESSFUL, 0},
        {"a short buffer", kGet, 0, 0, 4, 2, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"a short instance", kGet, 0, 0, 2, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"channel 2", kGet, 0, 2, 4, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"channel 2 set", kSet, 0, 2, 4, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"node -1", kGet, kFilter, 0, 4, 4, 0, STATUS_INVALID_DEVICE_STATE, 0},
        {"node -1 basic support", kBasic, kFilter, 0, 4, 88, 0, STATUS_INVALID_DEVICE_STATE, 0},
        {"node 4", kGet, 4, 0, 4, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"node 7 set", kSet, 7, 1, 4, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"instance 1", kGet, 0, 0, 4, 4, 1, STATUS_INVALID_PARAMETER, 0},
        {"instance 1 set", kSet, 0, 0, 4, 4, 1, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LONG value[2] = {0x11111111, 0x22222222};
        Answer a = Request(KSPROPERTY_AUDIO_VOLUMELEVEL, c.verb, c.node, value, c.length, c.instance, &c.channel,
                           c.channelSize);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.returned, c.returned);
        if (c.verb == kGet) {
            EXPECT_EQ(value[0], 0x11111111);
        }
    }
    EXPECT_EQ(NodeValues[0][0], 77);
    EXPECT_EQ(sim::dbg::Lines().size(), 0u);  // no refused SET reached the mixer
}

// Volume channel 0, mute and mux source of a node are one entry; the mute reads its low 16
// bits.
TEST_F(TopologyNodeRequests, MuteVolumeAndMuxShareTheChannel0Entry) {
    Set(KSPROPERTY_AUDIO_MUTE, 0, 1);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0), 1);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUX_SOURCE, 0), 1);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1), 0);

    Set(KSPROPERTY_AUDIO_MUTE, 1, 5);  // stored as 1
    EXPECT_EQ(NodeValues[1][0], 1);
    Set(KSPROPERTY_AUDIO_VOLUMELEVEL, 1, 0x10000, 0);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUTE, 1), 0);
    Set(KSPROPERTY_AUDIO_MUX_SOURCE, 3, 0x10002);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 3, 0), 0x10002);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUTE, 3), 1);
    Set(KSPROPERTY_AUDIO_MUTE, 3, 0);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUX_SOURCE, 3), 0);
}

TEST_F(TopologyNodeRequests, MuteAnswers) {
    NodeValues[2][0] = 3;
    LONG value[2] = {0x7777, 0x7777};
    ULONG channel = 0;
    Answer a = Request(KSPROPERTY_AUDIO_MUTE, kGet, 2, value, 8, 0, &channel, 4);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 4u);  // a longer buffer answers the 4 bytes written
    EXPECT_EQ(value[0], 1);

    KSPROPERTY_DESCRIPTION description;
    std::memset(&description, 0xCC, sizeof(description));
    a = Request(KSPROPERTY_AUDIO_MUTE, kBasic, 2, &description, sizeof(description));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 40u);
    EXPECT_EQ(description.AccessFlags, 0x203u);
    EXPECT_EQ(description.PropTypeSet.Id, 11u);  // boolean
    EXPECT_EQ(description.DescriptionSize, 40u);

    struct Case {
        const char* what;
        ULONG verb;
        ULONG node;
        ULONG channel;
        ULONG channelSize;
        ULONG length;
        ULONG instance;
    } cases[] = {
        {"node -1", kGet, kFilter, 0, 4, 4, 0},     {"node -1 basic support", kBasic, kFilter, 0, 4, 40, 0},
        {"channel 1", kGet, 2, 1, 4, 4, 0},         {"no channel", kGet, 2, 0, 0, 4, 0},
        {"a short value", kSet, 2, 0, 4, 2, 0},     {"a size query", kGet, 2, 0, 4, 0, 0},
        {"node 5", kGet, 5, 0, 4, 4, 0},            {"instance 1", kSet, 2, 0, 4, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LONG out = 0;
        Answer r = Request(KSPROPERTY_AUDIO_MUTE, c.verb, c.node, &out, c.length, c.instance, &c.channel, c.channelSize);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.returned, 0u);
    }
    EXPECT_EQ(NodeValues[2][0], 3);
}

// The mux lines go out on every GET and SET, refused ones included.
TEST_F(TopologyNodeRequests, MuxSourceMessagesAndAnswers) {
    LONG value = 0;
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kGet, 1, &value, 4).status, STATUS_SUCCESS);
    value = 2;
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kSet, 2, &value, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kGet, 1, &value, 4, 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kSet, 6, &value, 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kGet, kFilter, &value, 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DebugLines(), (std::vector<std::string>{
                                "<-PropertyHandler_MuxSource GET  1 -- Sno 0\n",
                                "<-PropertyHandler_MuxSource SET  2 -- Sno 0\n",
                                "Mix: ", "SetMME_Volume OFF", "\n",
                                "<-PropertyHandler_MuxSource GET  1 -- Sno 1\n",
                                "<-PropertyHandler_MuxSource SET  6 -- Sno 0\n",
                                "<-PropertyHandler_MuxSource GET  -1 -- Sno 0\n",
                            }));
    EXPECT_EQ(NodeValues[2][0], 2);

    sim::dbg::Clear();
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kGet, 1, &value, 2).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUX_SOURCE, kBasic, 1, &value, 2).status, STATUS_INVALID_PARAMETER);
    KSPROPERTY_DESCRIPTION description;
    Answer a = Request(KSPROPERTY_AUDIO_MUX_SOURCE, kBasic, 1, &description, sizeof(description));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 40u);
    EXPECT_EQ(description.AccessFlags, 0x203u);
    EXPECT_EQ(description.PropTypeSet.Id, 3u);
    EXPECT_EQ(sim::dbg::Lines().size(), 0u);
}

TEST_F(TopologyNodeRequests, CpuResourcesAreNotOnTheHost) {
    LONG value = 0x1234;
    Answer a = Request(KSPROPERTY_AUDIO_CPU_RESOURCES, kGet, 6, &value, 4);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 4u);
    EXPECT_EQ(value, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_CPU_RESOURCES, kGet, 6, &value, 2).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_CPU_RESOURCES, kGet, 6, &value, 0).status, STATUS_BUFFER_TOO_SMALL);

    KSPROPERTY_DESCRIPTION description{};
    a = Request(KSPROPERTY_AUDIO_CPU_RESOURCES, kBasic, 6, &description, sizeof(description));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 4u);  // the flags only: no value type
    EXPECT_EQ(description.AccessFlags, 0x201u);

    // The item lists no SET, so the port refuses it; the handler would too.
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_CPU_RESOURCES, kSet, 6, &value, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    PCPROPERTY_REQUEST request{miniports_[0], nullptr, 6, &TopologyNodeProperties[1], kSet, 0, nullptr, 4, &value, nullptr};
    EXPECT_EQ(PropertyHandler_TopologyNode(&request), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(TopologyNodeRequests, OtherIdsAreRefused) {
    LONG value = 0;
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGet, 0, &value, 4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_CHANNEL_CONFIG, kSet, kFilter, &value, 4).status, STATUS_INVALID_DEVICE_STATE);
}

// The first change after the load writes the three lines; later changes and reads write none.
TEST_F(TopologyNodeRequests, SetMMEVolumeSpeaksOnceAfterLoad) {
    Get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0);
    EXPECT_EQ(sim::dbg::Lines().size(), 0u);
    Set(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 100);
    Set(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 200, 1);
    Set(KSPROPERTY_AUDIO_MUTE, 1, 1);
    EXPECT_EQ(DebugLines(), (std::vector<std::string>{"Mix: ", "SetMME_Volume OFF", "\n"}));
}

}  // namespace
