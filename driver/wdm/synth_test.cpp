// The MIDI synthesizer filter description and the synthesizer nodes' property handler, sent
// as the port sends them on the description's own node tables.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "synth_descriptors.h"

namespace {

using namespace handlertest;

constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kBasic = KSPROPERTY_TYPE_BASICSUPPORT;

GUID RangeGuid(const PKSDATARANGE range, int which) {
    return which == 0 ? range->MajorFormat : which == 1 ? range->SubFormat : range->Specifier;
}

TEST(MidiFilterDescriptor, DataRanges) {
    struct Case {
        const char* what;
        PKSDATARANGE range;
        ULONG formatSize;
        GUID subFormat;
        bool music;
    } cases[] = {
        {"MIDI", &MidiDataRange.DataRange, 96, KSDATAFORMAT_SUBTYPE_MIDI, true},
        {"DirectMusic", &DMusicDataRange.DataRange, 96, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, true},
        {"MIDI bridge", &MidiBridgeDataRange, 64, KSDATAFORMAT_SUBTYPE_MIDI_BUS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.range->FormatSize, c.formatSize);
        EXPECT_EQ(c.range->Flags, 0u);
        EXPECT_EQ(c.range->SampleSize, 0u);
        EXPECT_EQ(c.range->Reserved, 0u);
        EXPECT_EQ(RangeGuid(c.range, 0), KSDATAFORMAT_TYPE_MUSIC);
        EXPECT_EQ(RangeGuid(c.range, 1), c.subFormat);
        EXPECT_EQ(RangeGuid(c.range, 2), KSDATAFORMAT_SPECIFIER_NONE);
        if (!c.music) continue;
        auto* music = reinterpret_cast<PKSDATARANGE_MUSIC>(c.range);
        EXPECT_EQ(music->Technology, KSMUSIC_TECHNOLOGY_PORT);
        EXPECT_EQ(music->Channels, 0u);
        EXPECT_EQ(music->Notes, 0u);
        EXPECT_EQ(music->ChannelMask, 0xFFFFu);
    }
    // The GUIDs as the platform numbers them.
    EXPECT_EQ(KSDATAFORMAT_TYPE_MUSIC, (GUID{0xE725D360, 0x62CC, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}}));
    EXPECT_EQ(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, (GUID{0x1A82F8BC, 0x3F8B, 0x11D2, {0xB7, 0x74, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}}));
    EXPECT_EQ(KSDATAFORMAT_SUBTYPE_MIDI_BUS, (GUID{0x2CA15FA0, 0x6CFE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}}));
}

TEST(MidiFilterDescriptor, PinsNodesConnectionsAndCategories) {
    const PCFILTER_DESCRIPTOR& d = MidiFilterDescriptor;
    EXPECT_EQ(d.Version, 0u);
    EXPECT_EQ(d.AutomationTable, nullptr);
    ASSERT_EQ(d.PinCount, 5u);
    ASSERT_EQ(d.NodeCount, 2u);
    ASSERT_EQ(d.ConnectionCount, 5u);
    ASSERT_EQ(d.CategoryCount, 3u);
    EXPECT_EQ(d.PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(d.NodeSize, sizeof(PCNODE_DESCRIPTOR));

    const GUID midiName = {0x185FEDF8, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
    const GUID dmusicName = {0xA4DF0EB5, 0xBAC9, 0x11D2, {0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
    const GUID captureName = {0xB2EC0A7D, 0xBAC9, 0x11D2, {0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
    struct PinCase {
        ULONG instances;  // global and filter maximum; the minimum is 0 on every pin
        std::vector<PKSDATARANGE> ranges;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        const GUID* name;
    } pins[] = {
        {1, {&MidiDataRange.DataRange}, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &midiName},
        {1, {&DMusicDataRange.DataRange}, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &dmusicName},
        {0, {&MidiBridgeDataRange}, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr},
        {0, {&MidiBridgeDataRange}, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr},
        {1, {&MidiDataRange.DataRange, &DMusicDataRange.DataRange}, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &captureName},
    };
    for (ULONG i = 0; i < d.PinCount; ++i) {
        SCOPED_TRACE("pin " + std::to_string(i));
        const PCPIN_DESCRIPTOR& pin = d.Pins[i];
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        EXPECT_EQ(pin.MaxGlobalInstanceCount, pins[i].instances);
        EXPECT_EQ(pin.MaxFilterInstanceCount, pins[i].instances);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        EXPECT_EQ(std::vector<PKSDATARANGE>(ks.DataRanges, ks.DataRanges + ks.DataRangesCount), pins[i].ranges);
        EXPECT_EQ(ks.DataFlow, pins[i].flow);
        EXPECT_EQ(ks.Communication, pins[i].communication);
        ASSERT_NE(ks.Category, nullptr);
        EXPECT_EQ(*ks.Category, KSCATEGORY_AUDIO);
        if (pins[i].name) {
            ASSERT_NE(ks.Name, nullptr);
            EXPECT_EQ(*ks.Name, *pins[i].name);
        } else {
            EXPECT_EQ(ks.Name, nullptr);
        }
    }

    const GUID synthesizer = {0xDFF220F3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID synthSet = {0xFEDFAE25, 0xE46E, 0x11D1, {0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12}};
    const ULONG ids[] = {2, 3, 4, 6};
    const ULONG flags[] = {0x201, 0x201, 0x203, 0x201};
    for (ULONG n = 0; n < d.NodeCount; ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        const PCNODE_DESCRIPTOR& node = d.Nodes[n];
        EXPECT_EQ(*node.Type, synthesizer);
        EXPECT_EQ(node.Name, nullptr);
        const PCAUTOMATION_TABLE* table = node.AutomationTable;
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->PropertyCount, 4u);
        EXPECT_EQ(table->PropertyItemSize, sizeof(PCPROPERTY_ITEM));
        EXPECT_EQ(table->MethodCount, 0u);
        EXPECT_EQ(table->EventCount, 0u);
        for (ULONG i = 0; i < 4; ++i) {
            EXPECT_EQ(*table->Properties[i].Set, synthSet);
            EXPECT_EQ(table->Properties[i].Id, ids[i]);
            EXPECT_EQ(table->Properties[i].Flags, flags[i]);
            EXPECT_EQ(table->Properties[i].Handler, PropertyHandler_Synth);
        }
    }

    const std::vector<std::vector<ULONG>> connections = {
        {PCFILTER_NODE, 0, PCFILTER_NODE, 2}, {PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 2},
        {PCFILTER_NODE, 3, 1, 1},             {1, 0, PCFILTER_NODE, 4},
    };
    for (ULONG i = 0; i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        EXPECT_EQ((std::vector<ULONG>{c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin}), connections[i]) << i;
    }
    EXPECT_EQ(d.Categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(d.Categories[1], (GUID{0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}}));
    EXPECT_EQ(d.Categories[2], (GUID{0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}}));
}

// The capabilities record as it crosses to user mode.
static_assert(sizeof(SYNTHCAPS) == 296 && offsetof(SYNTHCAPS, Description) == 40);
static_assert(offsetof(SYNTHCAPS, Flags) == 16 && offsetof(SYNTHCAPS, EffectFlags) == 36);
static_assert(sizeof(SYNTH_PORTPARAMS) == 28 && offsetof(SYNTH_PORTPARAMS, Share) == 24);

// Requests on the synthesizer nodes, from a client that has a MIDI stream open (the minor
// target) or that asks the filter (none).
class SynthRequests : public ::testing::Test {
protected:
    Answer Node(ULONG node, ULONG id, ULONG verb, void* value, ULONG length, bool onStream = true,
                const void* instance = nullptr, ULONG instanceSize = 0) {
        return Send(MidiFilterDescriptor, {&miniport_, onStream ? &stream_ : nullptr},
                    Property(KSPROPSETID_Synth, id, verb, node, instance, instanceSize), value, length);
    }
    BareObject miniport_, stream_;
};

TEST_F(SynthRequests, BasicSupportAccessFlagsPerId) {
    struct Case {
        ULONG id;
        bool onStream;
        NTSTATUS status;
        ULONG flags;
    } cases[] = {
        {KSPROPERTY_SYNTH_CAPS, false, STATUS_SUCCESS, 0x201},
        {KSPROPERTY_SYNTH_CAPS, true, STATUS_SUCCESS, 0x201},
        {KSPROPERTY_SYNTH_PORTPARAMETERS, true, STATUS_SUCCESS, 0x201},
        {KSPROPERTY_SYNTH_PORTPARAMETERS, false, STATUS_INVALID_DEVICE_STATE, 0},
        {KSPROPERTY_SYNTH_CHANNELGROUPS, false, STATUS_SUCCESS, 0x203},
        {KSPROPERTY_SYNTH_LATENCYCLOCK, true, STATUS_SUCCESS, 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + (c.onStream ? " on a stream" : " on the filter"));
        ULONG value = 0xCCCCCCCC;
        Answer a = Node(MidiNodeSynthOut, c.id, kBasic, &value, 4, c.onStream);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.returned, c.status == STATUS_SUCCESS ? 4u : 0u);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(value, c.flags);
        }
    }
    ULONG value = 0;
    EXPECT_EQ(Node(0, KSPROPERTY_SYNTH_CAPS, kBasic, &value, 0).status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Node(0, KSPROPERTY_SYNTH_CAPS, kBasic, &value, 0).returned, 4u);
    EXPECT_EQ(Node(0, KSPROPERTY_SYNTH_CAPS, kBasic, &value, 3).status, STATUS_BUFFER_TOO_SMALL);
}

// Each value-bearing id checks the size first: a zero size asks for it, a short buffer is too
// small, and a request without a value buffer is refused.
TEST_F(SynthRequests, ValueSizeResults) {
    struct Case {
        ULONG id;
        ULONG size;
    } ids[] = {{KSPROPERTY_SYNTH_CAPS, 296},
               {KSPROPERTY_SYNTH_PORTPARAMETERS, 28},
               {KSPROPERTY_SYNTH_CHANNELGROUPS, 4},
               {KSPROPERTY_SYNTH_LATENCYCLOCK, 8}};
    SYNTH_PORTPARAMS instance{};
    BYTE value[300] = {};
    for (const Case& c : ids) {
        SCOPED_TRACE(c.id);
        Answer query = Node(0, c.id, kGet, value, 0, true, &instance, sizeof(instance));
        EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(query.returned, c.size);
        Answer shortBuffer = Node(0, c.id, kGet, value, c.size - 1, true, &instance, sizeof(instance));
        EXPECT_EQ(shortBuffer.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortBuffer.returned, 0u);
    }

    // The helper on its own, with a request that has no value buffer.
    PCPROPERTY_REQUEST request{};
    request.ValueSize = 8;
    EXPECT_EQ(ValidateSynthValueSize(&request, 8, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.ValueSize, 0u);
    request.ValueSize = 8;
    EXPECT_EQ(ValidateSynthValueSize(&request, 8, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(request.ValueSize, 0u);
    request.Value = value;
    request.ValueSize = 12;
    EXPECT_EQ(ValidateSynthValueSize(&request, 8, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(request.ValueSize, 0u);
    request.ValueSize = 0;
    EXPECT_EQ(ValidateSynthValueSize(&request, 8, TRUE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request.ValueSize, 8u);
}

TEST_F(SynthRequests, CapabilitiesNameTheSynthesizerOfTheNode) {
    struct Case {
        ULONG node;
        GUID guid;
        std::u16string description;
    } cases[] = {
        {0, {0xD3F0CE1C, 0xFFFC, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}}, u"DMusic MPU-401 Out "},
        {1, {0xD3F0CE1D, 0xFFFC, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}}, u"DMusic MPU-401 In "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        BYTE value[320];
        std::memset(value, 0xCC, sizeof(value));
        Answer a = Node(c.node, KSPROPERTY_SYNTH_CAPS, kGet, value, sizeof(value), false);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.returned, 296u);
        SYNTHCAPS caps;
        std::memcpy(&caps, value, sizeof(caps));
        EXPECT_EQ(caps.Guid, c.guid);
        EXPECT_EQ(caps.Flags, 2u);
        EXPECT_EQ(caps.MemorySize, 0u);
        EXPECT_EQ(caps.MaxChannelGroups, 1u);
        EXPECT_EQ(caps.MaxVoices, 0xFFFFFFFFu);
        EXPECT_EQ(caps.MaxAudioChannels, 0xFFFFFFFFu);
        EXPECT_EQ(caps.EffectFlags, 0u);
        // 16-bit characters from byte 40, the rest of the 128 cleared.
        std::u16string expected = c.description;
        expected.resize(128, u'\0');
        EXPECT_EQ(std::u16string(caps.Description, caps.Description + 128), expected);
        EXPECT_EQ(value[296], 0xCC);  // nothing beyond the record
    }
}

TEST_F(SynthRequests, PortParametersKeepTheChannelGroupFlagAndOneGroup) {
    const SYNTH_PORTPARAMS asked = {0xFF, 32, 4, 2, 22050, 1, 1};
    SYNTH_PORTPARAMS value;
    std::memset(&value, 0xCC, sizeof(value));
    Answer a = Node(0, KSPROPERTY_SYNTH_PORTPARAMETERS, kGet, &value, sizeof(value), true, &asked, sizeof(asked));
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.returned, 28u);
    EXPECT_EQ(value.ValidParams, ULONG(SYNTH_PORTPARAMS_CHANNELGROUPS));
    EXPECT_EQ(value.Voices, 32u);
    EXPECT_EQ(value.ChannelGroups, 1u);
    EXPECT_EQ(value.AudioChannels, 2u);
    EXPECT_EQ(value.SampleRate, 22050u);
    EXPECT_EQ(value.EffectsFlags, 1u);
    EXPECT_EQ(value.Share, 1u);

    struct Case {
        const char* what;
        bool onStream;
        ULONG instanceSize;
        ULONG valueLength;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {"no stream", false, 28, 28, STATUS_INVALID_DEVICE_STATE, 0},
        {"no instance", true, 0, 28, STATUS_INVALID_DEVICE_STATE, 0},
        {"a short instance", true, 8, 28, STATUS_INVALID_DEVICE_STATE, 0},
        {"a short instance, size query first", true, 8, 0, STATUS_BUFFER_OVERFLOW, 28},
        {"a longer buffer", true, 28, 40, STATUS_SUCCESS, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE out[40];
        Answer r = Node(0, KSPROPERTY_SYNTH_PORTPARAMETERS, kGet, out, c.valueLength, c.onStream, &asked, c.instanceSize);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.returned, c.returned);
    }
}

TEST_F(SynthRequests, ChannelGroupsAreOne) {
    for (ULONG verb : {kGet, kSet}) {
        ULONG value = 9;
        Answer a = Node(1, KSPROPERTY_SYNTH_CHANNELGROUPS, verb, &value, 4, false);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.returned, 4u);
        EXPECT_EQ(value, 1u);
    }
}

// There is no MIDI stream whose clock could answer: refused after the size check, on a stream
// or not.
TEST_F(SynthRequests, LatencyClockIsRefusedAfterTheSizeCheck) {
    for (bool onStream : {true, false}) {
        ULONGLONG value = 0x1122334455667788;
        Answer a = Node(0, KSPROPERTY_SYNTH_LATENCYCLOCK, kGet, &value, 8, onStream);
        EXPECT_EQ(a.status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(a.returned, 0u);
        EXPECT_EQ(value, 0x1122334455667788u);
    }
    ULONGLONG value;
    EXPECT_EQ(Node(0, KSPROPERTY_SYNTH_LATENCYCLOCK, kGet, &value, 0).returned, 8u);
}

// The port refuses a SET on the ids that list no SET; the handler refuses it as well.
TEST_F(SynthRequests, SetOnTheReadOnlyIdsIsRefused) {
    SYNTH_PORTPARAMS instance{};
    BYTE value[296] = {};
    for (ULONG id : {KSPROPERTY_SYNTH_CAPS, KSPROPERTY_SYNTH_PORTPARAMETERS, KSPROPERTY_SYNTH_LATENCYCLOCK}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Node(0, id, kSet, value, sizeof(value), true, &instance, sizeof(instance)).status,
                  STATUS_INVALID_DEVICE_REQUEST);

        PCPROPERTY_ITEM item = SynthProperties[0];
        item.Id = id;
        PCPROPERTY_REQUEST request{&miniport_, &stream_, 0, &item, kSet, sizeof(instance), &instance,
                                   sizeof(value), value, nullptr};
        EXPECT_EQ(PropertyHandler_Synth(&request), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(request.ValueSize, 0u);
    }
}

}  // namespace
