#include "wave_miniport.h"

#include <cstring>

#include "formats.h"
#include "memory/pool.h"
#include "wave_test_support.h"

namespace {

using namespace wavetest;

ULONG LiveMiniportObjects() { return ULONG(sim::pool::Counts(kObjectPoolTag).allocations); }

// ---- Through the port: the registered filter, its intersections and properties ----

class WaveFilterTest : public WaveFilter {
protected:
    void SetUp() override {
        device_ = Plug();
        ASSERT_EQ(world_.startStatus, STATUS_SUCCESS);
        ASSERT_NE(world_.miniport, nullptr);
    }
    sim::PluggedDevice device_;
};

TEST_F(WaveFilterTest, RegistersTheFilterAsDescribed) {
    auto filters = sim::ks::Filters();
    ASSERT_EQ(filters.size(), 1u);
    const sim::ks::FilterView& f = filters[0];
    EXPECT_EQ(f.name, kTestFilterName);
    ASSERT_EQ(f.pins.size(), 4u);
    struct Pin {
        ULONG global, filter, minimum;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        GUID name;
        ULONG rangeBytes;
    };
    const Pin pins[] = {
        {1, 1, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, WaveRenderPinName, 88},
        {0, 0, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, GUID_NULL, 64},
        {1, 1, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, WaveCapturePinName, 88},
        {0, 0, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, GUID_NULL, 64},
    };
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const sim::ks::PinView& p = f.pins[i];
        EXPECT_EQ(p.maxGlobalInstances, pins[i].global);
        EXPECT_EQ(p.maxFilterInstances, pins[i].filter);
        EXPECT_EQ(p.minFilterInstances, pins[i].minimum);
        EXPECT_EQ(p.dataFlow, pins[i].flow);
        EXPECT_EQ(p.communication, pins[i].communication);
        EXPECT_EQ(p.category, KSCATEGORY_AUDIO);
        EXPECT_EQ(p.name, pins[i].name);
        ASSERT_EQ(p.dataRanges.size(), 1u);
        EXPECT_EQ(p.dataRanges[0].size(), pins[i].rangeBytes);
    }
    // The stream range: 84 bytes of audio range and 4 zero bytes.
    const std::vector<BYTE>& pcm = f.pins[0].dataRanges[0];
    KSDATARANGE_AUDIO range;
    std::memcpy(&range, pcm.data(), sizeof(range));
    EXPECT_EQ(range.DataRange.Flags, 0u);
    EXPECT_EQ(range.DataRange.SampleSize, 0u);
    EXPECT_EQ(range.DataRange.Reserved, 0u);
    EXPECT_EQ(range.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(range.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(range.MaximumChannels, 2u);
    EXPECT_EQ(range.MinimumBitsPerSample, 16u);
    EXPECT_EQ(range.MaximumBitsPerSample, 32u);
    EXPECT_EQ(range.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(range.MaximumSampleFrequency, 96000u);
    EXPECT_EQ(std::vector<BYTE>(pcm.begin() + 84, pcm.end()), std::vector<BYTE>(4, 0));
    EXPECT_EQ(f.pins[2].dataRanges[0], pcm);
    KSDATARANGE bridge;
    std::memcpy(&bridge, f.pins[1].dataRanges[0].data(), sizeof(bridge));
    EXPECT_EQ(bridge.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(bridge.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_EQ(bridge.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
    EXPECT_EQ(f.pins[3].dataRanges[0], f.pins[1].dataRanges[0]);

    ASSERT_EQ(f.nodes.size(), 2u);
    EXPECT_EQ(f.nodes[0].type, KSNODETYPE_DAC);
    EXPECT_EQ(f.nodes[0].propertyCount, 1u);
    EXPECT_EQ(f.nodes[1].type, KSNODETYPE_ADC);
    EXPECT_EQ(f.nodes[1].propertyCount, 0u);
    EXPECT_EQ(f.nodes[0].name, GUID_NULL);
    const ULONG filterNode = PCFILTER_NODE;
    const PCCONNECTION_DESCRIPTOR connections[] = {
        {filterNode, 0, 0, 1}, {0, 0, filterNode, 1}, {filterNode, 3, 1, 1}, {1, 0, filterNode, 2}};
    ASSERT_EQ(f.connections.size(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.connections[i].FromNode, connections[i].FromNode);
        EXPECT_EQ(f.connections[i].FromNodePin, connections[i].FromNodePin);
        EXPECT_EQ(f.connections[i].ToNode, connections[i].ToNode);
        EXPECT_EQ(f.connections[i].ToNodePin, connections[i].ToNodePin);
    }
    EXPECT_TRUE(f.categories.empty());

    machine_->Unplug(device_);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_EQ(LiveMiniportObjects(), 0u);
}

struct IntersectionCase {
    const char* what;
    ULONG pin;
    ULONG maxChannels, minBits, maxBits, minRate, maxRate;
    ULONG resultLength;
    NTSTATUS status;
    ULONG returned;
    USHORT tag = 0;  // of a stream pin's answer
    USHORT validBits = 0;
    ULONG rangeBytes = sizeof(KSDATARANGE_AUDIO);
    bool bridgeRange = false;  // the client asks with the analog bridge range
};

TEST_F(WaveFilterTest, IntersectionsThroughThePort) {
    const NTSTATUS ok = STATUS_SUCCESS, none = STATUS_NO_MATCH;
    const USHORT pcm = WAVE_FORMAT_PCM, extensible = WAVE_FORMAT_EXTENSIBLE;
    const IntersectionCase cases[] = {
        {"size query", 0, 2, 16, 16, 44100, 48000, 0, STATUS_BUFFER_OVERFLOW, 104},
        {"one byte short", 0, 2, 16, 16, 44100, 48000, 103, STATUS_BUFFER_TOO_SMALL, 0},
        {"16 bits", 0, 2, 16, 16, 44100, 48000, 104, ok, 104, pcm, 16},
        {"16 bits, larger buffer", 2, 2, 16, 16, 44100, 48000, 200, ok, 104, pcm, 16},
        {"24 bits", 0, 2, 16, 24, 44100, 48000, 104, ok, 104, extensible, 24},
        {"24 bits on the capture pin", 2, 2, 24, 24, 44100, 48000, 104, ok, 104, extensible, 24},
        {"20 bits", 0, 2, 16, 20, 44100, 48000, 104, ok, 104, extensible, 20},
        {"31 bits", 0, 2, 16, 31, 44100, 96000, 104, ok, 104, extensible, 31},
        {"32 bits", 0, 2, 16, 32, 44100, 48000, 104, none, 0},
        {"8 bits", 0, 2, 8, 16, 44100, 48000, 104, none, 0},
        {"minimum 32 bits", 0, 2, 32, 32, 44100, 48000, 104, none, 0},
        {"one channel", 0, 1, 16, 16, 44100, 48000, 104, none, 0},
        {"six channels", 0, 6, 16, 16, 44100, 48000, 104, none, 0},
        {"up to 32000 Hz", 0, 2, 16, 16, 8000, 32000, 104, none, 0},
        {"up to 88200 Hz", 0, 2, 16, 16, 44100, 88200, 104, none, 0},
        {"no maximum rate", 0, 2, 16, 16, 0, 0, 104, ok, 104, pcm, 16},
        {"96000 Hz with 24 bits: capture", 2, 2, 16, 24, 44100, 96000, 104, none, 0},
        {"96000 Hz with 24 bits: render", 0, 2, 16, 24, 44100, 96000, 104, ok, 104, extensible, 24},
        {"96000 Hz minimum with 24 bits: capture", 2, 2, 24, 24, 96000, 96000, 104, none, 0},
        {"96000 Hz with 16 bits: capture", 2, 2, 16, 16, 44100, 96000, 104, ok, 104, pcm, 16},
        {"inverted bits", 0, 2, 24, 16, 44100, 48000, 104, none, 0},
        {"inverted rates", 0, 2, 16, 16, 96000, 48000, 104, none, 0},
        {"inverted rates: capture", 2, 2, 16, 16, 96000, 44100, 104, none, 0},
        {"audio fields without padding", 0, 2, 16, 16, 44100, 48000, 104, ok, 104, pcm, 16, 84},
        {"range short of its last field", 0, 2, 16, 16, 44100, 48000, 104, none, 0, 0, 0, 83},
        {"bare data range", 0, 2, 16, 16, 44100, 48000, 104, none, 0, 0, 0, 64},
        {"render bridge: the port's copy of its range", 1, 0, 0, 0, 0, 0, 104, ok, 64, 0, 0, 64, true},
        {"capture bridge: the port's copy of its range", 3, 0, 0, 0, 0, 0, 104, ok, 64, 0, 0, 64, true},
        {"bridge range on a stream pin", 0, 0, 0, 0, 0, 0, 104, none, 0, 0, 0, 64, true},
        {"stream range on a bridge pin", 1, 2, 16, 16, 44100, 48000, 104, none, 0},
    };
    for (const IntersectionCase& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(8) BYTE range[sizeof(KSDATARANGE_AUDIO)] = {};
        auto* client = reinterpret_cast<PKSDATARANGE_AUDIO>(range);
        client->DataRange.FormatSize = c.rangeBytes;
        client->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        client->DataRange.SubFormat = c.bridgeRange ? KSDATAFORMAT_SUBTYPE_ANALOG : KSDATAFORMAT_SUBTYPE_PCM;
        client->DataRange.Specifier = c.bridgeRange ? KSDATAFORMAT_SPECIFIER_NONE : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        if (c.rangeBytes >= 84) {
            client->MaximumChannels = c.maxChannels;
            client->MinimumBitsPerSample = c.minBits;
            client->MaximumBitsPerSample = c.maxBits;
            client->MinimumSampleFrequency = c.minRate;
            client->MaximumSampleFrequency = c.maxRate;
        } else if (!c.bridgeRange) {
            // Behind the short range lie plausible audio fields that must not be read.
            std::memcpy(range + 64, "\x02\0\0\0\x10\0\0\0\x10\0\0\0\x44\xAC\0\0\x80\xBB\0\0", 20);
        }
        alignas(8) BYTE result[200];
        std::memset(result, 0xCC, sizeof(result));
        ULONG returned = 99;
        ULONG rateQueries = world_.bus.CountOf(BusCode::BusQuerySampleRate);
        EXPECT_EQ(sim::ks::DataIntersection(kTestFilterName, c.pin, &client->DataRange, result, c.resultLength, &returned),
                  c.status);
        EXPECT_EQ(returned, c.returned);
        bool streamAnswer = c.status == STATUS_SUCCESS && !c.bridgeRange;
        // The device's rate is asked only for an answer.
        EXPECT_EQ(world_.bus.CountOf(BusCode::BusQuerySampleRate), rateQueries + (streamAnswer ? 1 : 0));
        if (c.status != STATUS_SUCCESS) continue;
        auto* header = reinterpret_cast<PKSDATAFORMAT>(result);
        if (c.bridgeRange) {
            EXPECT_EQ(std::memcmp(result, &BridgeDataRange, sizeof(KSDATARANGE)), 0);
            continue;
        }
        auto* wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(result + 64);
        EXPECT_EQ(header->FormatSize, 104u);
        EXPECT_EQ(wave->Format.wFormatTag, c.tag);
        EXPECT_EQ(wave->Format.nChannels, 2);
        EXPECT_EQ(wave->Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(wave->Format.wBitsPerSample, c.validBits > 16 ? 32 : c.validBits);
        EXPECT_EQ(wave->Samples.wValidBitsPerSample, c.validBits);
        EXPECT_EQ(wave->Format.cbSize, 22);
        EXPECT_EQ(result[104], 0xCC);  // nothing written behind the format
        // Whatever the intersection answers, a pin can be opened with.
        EXPECT_EQ(ValidateFormat(header), STATUS_SUCCESS);
    }
}

// The answer's rate is the device's, asked with code 6 and SampleRate 0.
TEST_F(WaveFilterTest, IntersectionAnswersTheDeviceRate) {
    world_.bus.sampleRate = 44100;
    KSDATARANGE_AUDIO client = PcmDataRange;
    client.MaximumBitsPerSample = 16;
    client.MaximumSampleFrequency = 48000;
    alignas(8) BYTE result[WaveFormatResultBytes];
    ULONG returned = 0;
    world_.bus.calls.clear();
    ASSERT_EQ(sim::ks::DataIntersection(kTestFilterName, 0, &client.DataRange, result, sizeof(result), &returned),
              STATUS_SUCCESS);
    auto* wave = reinterpret_cast<PWAVEFORMATEX>(result + 64);
    EXPECT_EQ(wave->nSamplesPerSec, 44100u);
    EXPECT_EQ(wave->nAvgBytesPerSec, 44100u * 4);
    ASSERT_EQ(world_.bus.calls.size(), 1u);
    EXPECT_EQ(world_.bus.calls[0].code, BusCode::BusQuerySampleRate);
    EXPECT_EQ(world_.bus.calls[0].params.QuerySampleRate.SampleRate, 0u);
}

// A filter property: a KSPROPERTY; a node property: a KSNODEPROPERTY with the topology flag.
struct PropertyInput {
    KSNODEPROPERTY property{};
    ULONG length = 0;
};
PropertyInput FilterProperty(const GUID& set, ULONG id, ULONG verb) {
    PropertyInput in;
    in.property.Property.Set = set;
    in.property.Property.Id = id;
    in.property.Property.Flags = verb;
    in.length = sizeof(KSPROPERTY);
    return in;
}
PropertyInput NodeProperty(const GUID& set, ULONG id, ULONG verb, ULONG node) {
    PropertyInput in = FilterProperty(set, id, verb | KSPROPERTY_TYPE_TOPOLOGY);
    in.property.NodeId = node;
    in.length = sizeof(KSNODEPROPERTY);
    return in;
}

struct ComponentIdCase {
    const char* what;
    ULONG verb;
    ULONG valueLength;
    NTSTATUS status;
    ULONG returned;
};

TEST_F(WaveFilterTest, ComponentIdAndItsBasicSupport) {
    const ULONG get = KSPROPERTY_TYPE_GET, basic = KSPROPERTY_TYPE_BASICSUPPORT;
    const ComponentIdCase cases[] = {
        {"exactly the record", get, 72, STATUS_SUCCESS, 72},
        {"a larger buffer", get, 80, STATUS_INVALID_PARAMETER, 0},
        {"a smaller buffer", get, 71, STATUS_INVALID_PARAMETER, 0},
        {"a size query", get, 0, STATUS_INVALID_PARAMETER, 0},
        {"basic support: the access flags", basic, 4, STATUS_SUCCESS, 4},
        {"basic support with room for a description: no value type", basic, 40, STATUS_SUCCESS, 4},
        {"basic support size query", basic, 0, STATUS_BUFFER_OVERFLOW, 40},
        {"basic support below a word", basic, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"set: the item has no such verb", KSPROPERTY_TYPE_SET, 72, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const ComponentIdCase& c : cases) {
        SCOPED_TRACE(c.what);
        PropertyInput in = FilterProperty(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, c.verb);
        alignas(8) BYTE value[128];
        std::memset(value, 0xCC, sizeof(value));
        ULONG returned = 99;
        EXPECT_EQ(sim::ks::PropertyRequest(kTestFilterName, &in.property, in.length, value, c.valueLength, &returned),
                  c.status);
        EXPECT_EQ(returned, c.returned);
        if (c.status != STATUS_SUCCESS) continue;
        if (c.verb == basic) {
            ULONG flags;
            std::memcpy(&flags, value, sizeof(flags));
            EXPECT_EQ(flags, 0x201u);
            EXPECT_EQ(value[4], 0xCC);
            continue;
        }
        KSCOMPONENTID id;
        std::memcpy(&id, value, sizeof(id));
        EXPECT_EQ(id.Manufacturer, (GUID{0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}}));
        EXPECT_EQ(id.Product, (GUID{0xE64F2B7F, 0xA073, 0x4B3D, {0x9F, 0x1B, 0x51, 0x49, 0x98, 0x69, 0xA4, 0x01}}));
        EXPECT_EQ(id.Component, GUID_NULL);
        EXPECT_EQ(id.Name, (GUID{0xB9A541A2, 0xF146, 0x4678, {0x9E, 0xDA, 0x23, 0x2E, 0x07, 0x89, 0x6E, 0x70}}));
        EXPECT_EQ(id.Version, 1u);
        EXPECT_EQ(id.Revision, 2u);
    }
}

struct ChannelConfigCase {
    const char* what;
    LONG mask;
    ULONG valueLength;
    NTSTATUS status;
    USHORT channels;  // recorded afterwards
    ULONG recordedMask;
};

TEST_F(WaveFilterTest, ChannelConfigurationOnTheDac) {
    const NTSTATUS bad = STATUS_INVALID_PARAMETER;
    const ChannelConfigCase cases[] = {
        {"stereo", 0x3, 4, STATUS_SUCCESS, 2, 0x3},
        {"quad", 0x33, 4, STATUS_SUCCESS, 4, 0x33},
        {"surround", 0x107, 4, STATUS_SUCCESS, 4, 0x107},
        {"5.1", 0x3F, 4, STATUS_SUCCESS, 6, 0x3F},
        {"5.1 with side speakers", 0x60F, 4, STATUS_SUCCESS, 6, 0x60F},
        {"6.1", 0x70F, 4, STATUS_SUCCESS, 7, 0x70F},
        {"7.1", 0xFF, 4, STATUS_SUCCESS, 8, 0xFF},
        {"7.1 with side speakers", 0x63F, 4, STATUS_SUCCESS, 8, 0x63F},
        {"three front speakers: refused, nothing changes", 0x7, 4, bad, 8, 0x63F},
        {"mono", 0x4, 4, bad, 8, 0x63F},
        {"a value shorter than the mask", 0x3, 3, bad, 8, 0x63F},
        {"no value", 0x3, 0, bad, 8, 0x63F},
    };
    EXPECT_EQ(world_.miniport->Channels, 2);
    EXPECT_EQ(world_.miniport->ChannelMask, 3u);
    for (const ChannelConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        PropertyInput in = NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, WaveNodeDac);
        KSAUDIO_CHANNEL_CONFIG value{c.mask};
        ULONG returned = 99;
        EXPECT_EQ(sim::ks::PropertyRequest(kTestFilterName, &in.property, in.length, &value, c.valueLength, &returned),
                  c.status);
        EXPECT_EQ(returned, c.status == STATUS_SUCCESS ? 4u : 0u);
        EXPECT_EQ(world_.miniport->Channels, c.channels);
        EXPECT_EQ(world_.miniport->ChannelMask, c.recordedMask);
    }
    // Only SET is listed: the port answers the other verbs itself.
    KSAUDIO_CHANNEL_CONFIG value{0x3};
    ULONG returned = 0;
    PropertyInput get = NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_GET, WaveNodeDac);
    EXPECT_EQ(sim::ks::PropertyRequest(kTestFilterName, &get.property, get.length, &value, 4, &returned),
              STATUS_INVALID_DEVICE_REQUEST);
    PropertyInput adc = NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, WaveNodeAdc);
    EXPECT_EQ(sim::ks::PropertyRequest(kTestFilterName, &adc.property, adc.length, &value, 4, &returned), STATUS_NOT_FOUND);
    EXPECT_EQ(world_.miniport->ChannelMask, 0x63Fu);
}

// ---- The property helpers, called directly ----

struct BasicSupportCase {
    const char* what;
    ULONG valueSize;
    ULONG valueType;
    NTSTATUS status;
    ULONG answered;
};

TEST(PropertyHandler_BasicSupport, AnswersAsMuchAsTheBufferHolds) {
    const BasicSupportCase cases[] = {
        {"a description", 40, 19, STATUS_SUCCESS, 40},
        {"a larger buffer", 64, 19, STATUS_SUCCESS, 40},
        {"no value type: the flags", 40, NoPropertyValueType, STATUS_SUCCESS, 4},
        {"room for the flags only", 39, 19, STATUS_SUCCESS, 4},
        {"a word", 4, 19, STATUS_SUCCESS, 4},
        {"size query", 0, 19, STATUS_BUFFER_OVERFLOW, 40},
        {"size query without a value type", 0, NoPropertyValueType, STATUS_BUFFER_OVERFLOW, 40},
        {"below a word", 3, 19, STATUS_BUFFER_TOO_SMALL, 0},
        {"one byte", 1, 19, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const BasicSupportCase& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(8) BYTE value[64];
        std::memset(value, 0xCC, sizeof(value));
        PCPROPERTY_REQUEST request{};
        request.Verb = KSPROPERTY_TYPE_BASICSUPPORT;
        request.ValueSize = c.valueSize;
        request.Value = c.valueSize ? value : nullptr;
        EXPECT_EQ(PropertyHandler_BasicSupport(&request, 0x203, c.valueType), c.status);
        EXPECT_EQ(request.ValueSize, c.answered);
        if (c.status != STATUS_SUCCESS) continue;
        KSPROPERTY_DESCRIPTION d;
        std::memcpy(&d, value, sizeof(d));
        EXPECT_EQ(d.AccessFlags, 0x203u);
        if (c.answered == 4) {
            EXPECT_EQ(value[4], 0xCC);
            continue;
        }
        EXPECT_EQ(d.DescriptionSize, 40u);
        EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
        EXPECT_EQ(d.PropTypeSet.Id, 19u);
        EXPECT_EQ(d.PropTypeSet.Flags, 0u);
        EXPECT_EQ(d.MembersListCount, 0u);
        EXPECT_EQ(d.Reserved, 0u);
        EXPECT_EQ(value[40], 0xCC);
    }
}

struct ValueSizeCase {
    const char* what;
    ULONG size;
    ULONG valueSize;
    bool buffer;
    ULONG instanceSize;
    NTSTATUS status;
    ULONG answered;
};

TEST(ValidatePropertyValueSize, AcceptsExactlyTheSizeAsked) {
    const ValueSizeCase cases[] = {
        {"exact", 8, 8, true, 4, STATUS_SUCCESS, 8},
        {"size query", 8, 0, false, 4, STATUS_BUFFER_OVERFLOW, 8},
        {"smaller value", 8, 7, true, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"smaller instance", 8, 8, true, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"larger value", 8, 9, true, 4, STATUS_UNSUCCESSFUL, 0},
        {"exact without a buffer", 8, 8, false, 4, STATUS_UNSUCCESSFUL, 0},
        {"nothing asked", 0, 8, true, 4, STATUS_INVALID_PARAMETER, 0},
    };
    for (const ValueSizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE value[16];
        PCPROPERTY_REQUEST request{};
        request.ValueSize = c.valueSize;
        request.Value = c.buffer ? value : nullptr;
        request.InstanceSize = c.instanceSize;
        EXPECT_EQ(ValidatePropertyValueSize(&request, c.size, 4), c.status);
        EXPECT_EQ(request.ValueSize, c.answered);
    }
    EXPECT_EQ(ValidatePropertyValueSize(nullptr, 8, 0), STATUS_INVALID_PARAMETER);
}

// ---- Init, power and references on a miniport called directly ----

class WaveMiniportTest : public DirectMiniport {};

TEST_F(WaveMiniportTest, InitTakesTheBusThePortAndAMasterDmaChannel) {
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    CMiniportWavePci* m = Miniport();
    EXPECT_EQ(m->Bus.Dispatch, &RecordingBus::Dispatch);
    EXPECT_EQ(m->Bus.DispatchContext, &bus_);
    EXPECT_EQ(m->Bus.InstanceIndex, 0u);
    EXPECT_EQ(m->Streams.Port, &port_);
    EXPECT_EQ(m->PortEvents, static_cast<PPORTEVENTS>(&port_));
    EXPECT_EQ(port_.refs, 2);  // the port and its events
    EXPECT_EQ(m->DmaChannel, &port_.dma);
    EXPECT_EQ(port_.dma.refs, 1);
    EXPECT_EQ(m->PowerState, 1u);
    EXPECT_EQ(m->Channels, 2);
    EXPECT_EQ(m->ChannelMask, 3u);
    for (auto& direction : m->Streams.ServiceGroups)
        for (PSERVICEGROUP group : direction) EXPECT_EQ(group, nullptr);
    ASSERT_EQ(port_.dmaRequests.size(), 1u);
    const DmaRequest& r = port_.dmaRequests[0];
    EXPECT_EQ(r.outer, nullptr);
    EXPECT_EQ(r.pool, NonPagedPool);
    EXPECT_EQ(r.resources, nullptr);
    EXPECT_TRUE(r.scatterGather);
    EXPECT_TRUE(r.dma32);
    EXPECT_FALSE(r.dma64);
    EXPECT_FALSE(r.ignoreCount);
    EXPECT_EQ(r.width, 0xFFFFFFFFu);
    EXPECT_EQ(r.speed, 0xFFFFFFFFu);
    EXPECT_EQ(r.maximumLength, 0u);
    EXPECT_EQ(r.dmaPort, 0u);
    EXPECT_TRUE(bus_.calls.empty());

    // The last release gives everything back and sends nothing.
    unknown_->Release();
    unknown_ = nullptr;
    EXPECT_EQ(port_.refs, 0);
    EXPECT_EQ(port_.dma.refs, 0);
    EXPECT_TRUE(bus_.calls.empty());
}

TEST_F(WaveMiniportTest, APortWithoutEventsIsNoError) {
    port_.withEvents = false;
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(Miniport()->PortEvents, nullptr);
    EXPECT_EQ(port_.refs, 1);
    EXPECT_EQ(Miniport()->DmaChannel, &port_.dma);
}

TEST_F(WaveMiniportTest, AFailedDmaChannelFailsInit) {
    port_.dmaStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Init(), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Miniport()->DmaChannel, nullptr);
    unknown_->Release();
    unknown_ = nullptr;
    EXPECT_EQ(port_.refs, 0);
}

TEST_F(WaveMiniportTest, InitNeedsTheAdapterObject) {
    ASSERT_EQ(CreateMiniportWavePci(&unknown_, CLSID_PortWavePci, nullptr, NonPagedPool), STATUS_SUCCESS);
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(Wave()->Init(static_cast<PUNKNOWN>(static_cast<IPortWavePci*>(&port_)), nullptr, &port_, &group),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Miniport()->Bus.Dispatch, nullptr);
    EXPECT_TRUE(port_.dmaRequests.empty());
}

// The period notification reaches the port for the running stream's group only.
TEST_F(WaveMiniportTest, PeriodNotificationsReachTheStoredGroups) {
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto* group = reinterpret_cast<PSERVICEGROUP>(&bus_);  // only compared
    Miniport()->Streams.ServiceGroups[1][2] = group;
    NotifyStreamPeriod(1, 2, &Miniport()->Streams);
    NotifyStreamPeriod(0, 0, &Miniport()->Streams);  // no stream runs there
    NotifyStreamPeriod(2, 2, &Miniport()->Streams);  // outside the table
    NotifyStreamPeriod(1, 6, &Miniport()->Streams);
    EXPECT_EQ(port_.notified, std::vector<PSERVICEGROUP>{group});
    Miniport()->Streams.ServiceGroups[1][2] = nullptr;
}

struct PowerCase {
    const char* what;
    std::vector<DEVICE_POWER_STATE> states;
    ULONG engineStops;
    ULONG finalState;
};

TEST_F(WaveMiniportTest, D3StopsTheEngineOncePerVisit) {
    const PowerCase cases[] = {
        {"D3", {PowerDeviceD3}, 1, 4},
        {"D3 twice", {PowerDeviceD3, PowerDeviceD3}, 1, 4},
        {"D3 D0 D3", {PowerDeviceD3, PowerDeviceD0, PowerDeviceD3}, 2, 4},
        {"D3 D0", {PowerDeviceD3, PowerDeviceD0}, 1, 1},
        {"D0 again", {PowerDeviceD0}, 0, 1},
        {"D1", {PowerDeviceD1}, 0, 2},
        {"D2 then D3", {PowerDeviceD2, PowerDeviceD3}, 1, 4},
        {"outside D0 to D3", {PowerDeviceUnspecified, PowerDeviceMaximum}, 0, 1},
    };
    ASSERT_EQ(NewAdapterBusClient(&adapter_, bus_.Client()), STATUS_SUCCESS);
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.what);
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateMiniportWavePci(&unknown, CLSID_PortWavePci, nullptr, NonPagedPool), STATUS_SUCCESS);
        PSERVICEGROUP group = nullptr;
        ASSERT_EQ(static_cast<PMINIPORTWAVEPCI>(unknown)->Init(adapter_, nullptr, &port_, &group), STATUS_SUCCESS);
        PVOID notify = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_IPowerNotify, &notify), STATUS_SUCCESS);
        bus_.calls.clear();
        for (DEVICE_POWER_STATE state : c.states) {
            POWER_STATE power;
            power.DeviceState = state;
            static_cast<PPOWERNOTIFY>(notify)->PowerChangeNotify(power);
        }
        EXPECT_EQ(bus_.calls.size(), c.engineStops);
        for (const RecordingBus::Call& call : bus_.calls) {
            EXPECT_EQ(call.code, BusCode::BusStopStream);
            EXPECT_EQ(call.params.Stream.Direction, 4u);
            EXPECT_EQ(call.params.Stream.Instance, 0u);
            EXPECT_EQ(call.params.Stream.Pin, 0u);
            EXPECT_EQ(call.params.Stream.Channels, 0u);
        }
        EXPECT_EQ(MiniportOf(unknown)->PowerState, c.finalState);
        static_cast<PPOWERNOTIFY>(notify)->Release();
        EXPECT_EQ(unknown->Release(), 0u);
    }
}

// ---- References ----

struct InterfaceCase {
    const char* what;
    const GUID* id;
    NTSTATUS status;
    int face;  // 0 null, 1 the IMiniportWavePci interface, 2 the IPowerNotify interface
};

TEST_F(WaveMiniportTest, QueryInterfaceAnswersItsInterfacesWithAReference) {
    ASSERT_EQ(CreateMiniportWavePci(&unknown_, CLSID_PortWavePci, nullptr, NonPagedPool), STATUS_SUCCESS);
    CMiniportWavePci* m = Miniport();
    EXPECT_EQ(m->ReferenceCount(), 1);
    const InterfaceCase cases[] = {
        {"IUnknown", &IID_IUnknown, STATUS_SUCCESS, 1},
        {"IMiniport", &IID_IMiniport, STATUS_SUCCESS, 1},
        {"IMiniportWavePci", &IID_IMiniportWavePci, STATUS_SUCCESS, 1},
        {"IPowerNotify", &IID_IPowerNotify, STATUS_SUCCESS, 2},
        {"IMiniportTopology", &IID_IMiniportTopology, STATUS_INVALID_PARAMETER, 0},
        {"IPortEvents", &IID_IPortEvents, STATUS_INVALID_PARAMETER, 0},
        {"IPort", &IID_IPort, STATUS_INVALID_PARAMETER, 0},
    };
    PVOID faces[] = {nullptr, static_cast<IMiniportWavePci*>(m), static_cast<IPowerNotify*>(m)};
    for (const InterfaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        PVOID out = this;
        EXPECT_EQ(unknown_->QueryInterface(*c.id, &out), c.status);
        EXPECT_EQ(out, faces[c.face]);
        EXPECT_EQ(m->ReferenceCount(), c.face ? 2 : 1);
        // Any interface's Release is the object's.
        if (out) {
            EXPECT_EQ(static_cast<PUNKNOWN>(out)->Release(), 1u);
        }
    }
    EXPECT_EQ(static_cast<IPowerNotify*>(m)->AddRef(), 2u);
    EXPECT_EQ(unknown_->AddRef(), 3u);
    EXPECT_EQ(unknown_->Release(), 2u);
    EXPECT_EQ(static_cast<IPowerNotify*>(m)->Release(), 1u);
}

// The destructor releases the port; a port whose last release calls back into the miniport
// must not destroy it a second time.
TEST_F(WaveMiniportTest, TheLastReleaseDestroysOnce) {
    ULONG before = LiveMiniportObjects();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(LiveMiniportObjects(), before + 1);
    PUNKNOWN miniport = unknown_;
    int callbacks = 0;
    port_.onLastRelease = [&] {
        ++callbacks;
        miniport->AddRef();
        miniport->Release();
    };
    PVOID extra = nullptr;
    ASSERT_EQ(unknown_->QueryInterface(IID_IPowerNotify, &extra), STATUS_SUCCESS);
    EXPECT_EQ(unknown_->Release(), 1u);
    EXPECT_EQ(LiveMiniportObjects(), before + 1);
    unknown_ = nullptr;
    EXPECT_EQ(static_cast<PPOWERNOTIFY>(extra)->Release(), 0u);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(LiveMiniportObjects(), before);
    EXPECT_EQ(port_.refs, 0);
    EXPECT_EQ(port_.dma.refs, 0);
}

// With an outer unknown, every interface's three IUnknown slots are the outer's.
TEST_F(WaveMiniportTest, AnAggregatedMiniportForwardsToItsOuterUnknown) {
    struct Outer final : IUnknown {
        STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
            ++queries;
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++adds); }
        STDMETHODIMP_(ULONG) Release() override { return ULONG(++releases); }
        int queries = 0, adds = 0, releases = 0;
    } outer;
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateMiniportWavePci(&unknown, CLSID_PortWavePci, &outer, NonPagedPool), STATUS_SUCCESS);
    CMiniportWavePci* m = MiniportOf(unknown);
    EXPECT_EQ(m->ReferenceCount(), 1);  // the creator's reference is the object's own
    PVOID out = nullptr;
    unknown->QueryInterface(IID_IPowerNotify, &out);
    unknown->AddRef();
    static_cast<IPowerNotify*>(m)->Release();
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(outer.adds, 1);
    EXPECT_EQ(outer.releases, 1);
    EXPECT_EQ(m->ReferenceCount(), 1);
    // Only the non-delegating release ends it.
    EXPECT_EQ(m->NonDelegatingRelease(), 0u);
}

TEST_F(WaveMiniportTest, CreationWithoutMemoryFails) {
    sim::pool::FailAllocationsWithTag(kObjectPoolTag, 1);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(this);
    EXPECT_EQ(CreateMiniportWavePci(&unknown, CLSID_PortWavePci, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
    sim::pool::ResetFaults();
}

// ---- Init through the port ----

class WaveInstallTest : public WaveFilter {};

TEST_F(WaveInstallTest, AFailedDmaChannelFailsTheInstallation) {
    sim::ks::InjectFault(sim::ks::Fault::DmaChannel, STATUS_INSUFFICIENT_RESOURCES);
    Plug();
    EXPECT_EQ(world_.startStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim::ks::Filters().empty());
    EXPECT_EQ(world_.miniport, nullptr);
    EXPECT_EQ(LiveMiniportObjects(), 0u);
}

TEST_F(WaveInstallTest, APortWithoutEventsStillInstalls) {
    sim::ks::SetPortsWithoutEvents(true);
    Plug();
    EXPECT_EQ(world_.startStatus, STATUS_SUCCESS);
    ASSERT_EQ(sim::ks::Filters().size(), 1u);
    ASSERT_NE(world_.miniport, nullptr);
    EXPECT_EQ(world_.miniport->PortEvents, nullptr);
    EXPECT_NE(world_.miniport->DmaChannel, nullptr);
}

TEST_F(WaveInstallTest, APortWithEventsHandsThemOver) {
    Plug();
    ASSERT_NE(world_.miniport, nullptr);
    EXPECT_NE(world_.miniport->PortEvents, nullptr);
}

}  // namespace
