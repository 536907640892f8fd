// The wave filter "QDR_Wave1": a stereo render stream pin and a stereo capture stream pin, each
// with its bridge pin, a DAC and an ADC node between them, and the data ranges of both kinds of
// pin (the topology filter's pins use the bridge range too).
#pragma once

#include <portcls.h>
#include <ksmedia.h>

// The wave filter's pins.
constexpr ULONG WavePinRender = 0;         // host pin, data flows in
constexpr ULONG WavePinRenderBridge = 1;   // to the topology filter
constexpr ULONG WavePinCapture = 2;        // host pin, data flows out
constexpr ULONG WavePinCaptureBridge = 3;  // from the topology filter
constexpr ULONG WavePinCount = 4;

constexpr ULONG WaveNodeDac = 0;
constexpr ULONG WaveNodeAdc = 1;
// A node's pins: 1 is its input, 0 its output.
constexpr ULONG NodeInputPin = 1;
constexpr ULONG NodeOutputPin = 0;

// The stream pins' range: an 84-byte audio range padded to 88 bytes with zeros.
inline KSDATARANGE_AUDIO PcmDataRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    2,      // MaximumChannels
    16,     // MinimumBitsPerSample
    32,     // MaximumBitsPerSample
    44100,  // MinimumSampleFrequency
    96000,  // MaximumSampleFrequency
};
inline KSDATARANGE BridgeDataRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
static_assert(sizeof(PcmDataRange) == 88);
static_assert(sizeof(BridgeDataRange) == 64);

inline PKSDATARANGE PcmDataRanges[] = {&PcmDataRange.DataRange};
inline PKSDATARANGE BridgeDataRanges[] = {&BridgeDataRange};

// The names of the two host pins.
// {185FEDFF-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID WaveRenderPinName = {0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {185FEDFA-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID WaveCapturePinName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// The handlers the filter's and the DAC node's property items lead to.
NTSTATUS PropertyHandler_WaveFilter(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_ChannelConfig(PPCPROPERTY_REQUEST PropertyRequest);

inline const PCPROPERTY_ITEM WaveFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_WaveFilter},
};
inline const PCPROPERTY_ITEM WaveDacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, PropertyHandler_ChannelConfig},
};
inline DEFINE_PCAUTOMATION_TABLE_PROP(WaveFilterAutomation, WaveFilterProperties);
inline DEFINE_PCAUTOMATION_TABLE_PROP(WaveDacAutomation, WaveDacProperties);

// No pin automation; the standard interface and medium (none listed).
inline const PCPIN_DESCRIPTOR WavePins[WavePinCount] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, PcmDataRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      &WaveRenderPinName, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, BridgeDataRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
      nullptr, {}}},
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, PcmDataRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      &WaveCapturePinName, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, BridgeDataRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
      nullptr, {}}},
};

inline const PCNODE_DESCRIPTOR WaveNodes[] = {
    {0, &WaveDacAutomation, &KSNODETYPE_DAC, nullptr},
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};

inline const PCCONNECTION_DESCRIPTOR WaveConnections[] = {
    {PCFILTER_NODE, WavePinRender, WaveNodeDac, NodeInputPin},
    {WaveNodeDac, NodeOutputPin, PCFILTER_NODE, WavePinRenderBridge},
    {PCFILTER_NODE, WavePinCaptureBridge, WaveNodeAdc, NodeInputPin},
    {WaveNodeAdc, NodeOutputPin, PCFILTER_NODE, WavePinCapture},
};

inline PCFILTER_DESCRIPTOR WaveFilterDescriptor = {
    0,  // Version
    &WaveFilterAutomation,
    sizeof(PCPIN_DESCRIPTOR), ULONG(SIZEOF_ARRAY(WavePins)), WavePins,
    sizeof(PCNODE_DESCRIPTOR), ULONG(SIZEOF_ARRAY(WaveNodes)), WaveNodes,
    ULONG(SIZEOF_ARRAY(WaveConnections)), WaveConnections,
    0, nullptr,  // no categories
};

// The filter's component id.
// {D5A47FA8-6D98-11D1-A21A-00A0C9223196}: the manufacturer GUID of manufacturer id 1.
inline constexpr GUID WaveComponentManufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {E64F2B7F-A073-4B3D-9F1B-51499869A401}
inline constexpr GUID WaveComponentProduct = {0xE64F2B7F, 0xA073, 0x4B3D, {0x9F, 0x1B, 0x51, 0x49, 0x98, 0x69, 0xA4, 0x01}};
// {B9A541A2-F146-4678-9EDA-232E07896E70}
inline constexpr GUID WaveComponentName = {0xB9A541A2, 0xF146, 0x4678, {0x9E, 0xDA, 0x23, 0x2E, 0x07, 0x89, 0x6E, 0x70}};
constexpr ULONG WaveComponentVersion = 1;
constexpr ULONG WaveComponentRevision = 2;
