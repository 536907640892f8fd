// The MIDI synthesizer filter: a MIDI and a DirectMusic sink pin that play into synthesizer
// node 0, two MIDI bridge pins, and synthesizer node 1 that feeds the capture sink pin. No
// miniport hands this description to a port; it is kept with its synthesizer handlers.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

#include "synth_properties.h"
#include "wave_descriptors.h"  // NodeInputPin, NodeOutputPin

constexpr ULONG MidiPinRender = 0;        // MIDI into the filter
constexpr ULONG MidiPinDMusicRender = 1;  // DirectMusic into synthesizer node 0
constexpr ULONG MidiPinBridgeOut = 2;
constexpr ULONG MidiPinBridgeIn = 3;
constexpr ULONG MidiPinCapture = 4;       // out of synthesizer node 1
constexpr ULONG MidiPinCount = 5;

constexpr ULONG MidiNodeSynthOut = 0;  // the node whose capabilities name the output synthesizer
constexpr ULONG MidiNodeSynthIn = 1;
constexpr ULONG MidiNodeCount = 2;

// Every MIDI channel of a channel group.
constexpr ULONG MidiChannelMask = 0xFFFF;

inline KSDATARANGE_MUSIC MidiDataRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
      KSDATAFORMAT_SPECIFIER_NONE}},
    KSMUSIC_TECHNOLOGY_PORT,
    0,  // Channels
    0,  // Notes
    MidiChannelMask,
};
inline KSDATARANGE_MUSIC DMusicDataRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC,
      KSDATAFORMAT_SPECIFIER_NONE}},
    KSMUSIC_TECHNOLOGY_PORT,
    0,  // Channels
    0,  // Notes
    MidiChannelMask,
};
inline KSDATARANGE MidiBridgeDataRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE}};
static_assert(sizeof(MidiDataRange) == 96);
static_assert(sizeof(MidiBridgeDataRange) == 64);

inline PKSDATARANGE MidiDataRanges[] = {&MidiDataRange.DataRange};
inline PKSDATARANGE DMusicDataRanges[] = {&DMusicDataRange.DataRange};
inline PKSDATARANGE MidiBridgeDataRanges[] = {&MidiBridgeDataRange};
inline PKSDATARANGE MidiCaptureDataRanges[] = {&MidiDataRange.DataRange, &DMusicDataRange.DataRange};

// {185FEDF8-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID MidiRenderPinName = {0x185FEDF8, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {A4DF0EB5-BAC9-11D2-B7A8-0060083316C1}
inline constexpr GUID DMusicRenderPinName = {0xA4DF0EB5, 0xBAC9, 0x11D2, {0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
// {B2EC0A7D-BAC9-11D2-B7A8-0060083316C1}
inline constexpr GUID MidiCapturePinName = {0xB2EC0A7D, 0xBAC9, 0x11D2, {0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};

inline const PCPIN_DESCRIPTOR MidiPins[MidiPinCount] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, ULONG(SIZEOF_ARRAY(MidiDataRanges)), MidiDataRanges, KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &MidiRenderPinName, {}}},
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, ULONG(SIZEOF_ARRAY(DMusicDataRanges)), DMusicDataRanges, KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &DMusicRenderPinName, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, ULONG(SIZEOF_ARRAY(MidiBridgeDataRanges)), MidiBridgeDataRanges, KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, ULONG(SIZEOF_ARRAY(MidiBridgeDataRanges)), MidiBridgeDataRanges, KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {}}},
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, ULONG(SIZEOF_ARRAY(MidiCaptureDataRanges)), MidiCaptureDataRanges, KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &MidiCapturePinName, {}}},
};

inline const PCPROPERTY_ITEM SynthProperties[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_Synth},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_Synth},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_Synth},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_Synth},
};
inline DEFINE_PCAUTOMATION_TABLE_PROP(SynthAutomation, SynthProperties);

inline const PCNODE_DESCRIPTOR MidiNodes[MidiNodeCount] = {
    {0, &SynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr},
    {0, &SynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr},
};

inline const PCCONNECTION_DESCRIPTOR MidiConnections[] = {
    {PCFILTER_NODE, MidiPinRender, PCFILTER_NODE, MidiPinBridgeOut},
    {PCFILTER_NODE, MidiPinDMusicRender, MidiNodeSynthOut, NodeInputPin},
    {MidiNodeSynthOut, NodeOutputPin, PCFILTER_NODE, MidiPinBridgeOut},
    {PCFILTER_NODE, MidiPinBridgeIn, MidiNodeSynthIn, NodeInputPin},
    {MidiNodeSynthIn, NodeOutputPin, PCFILTER_NODE, MidiPinCapture},
};

inline const GUID MidiCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};

inline const PCFILTER_DESCRIPTOR MidiFilterDescriptor = {
    0,        // Version
    nullptr,  // no filter automation
    sizeof(PCPIN_DESCRIPTOR), MidiPinCount, MidiPins,
    sizeof(PCNODE_DESCRIPTOR), MidiNodeCount, MidiNodes,
    ULONG(SIZEOF_ARRAY(MidiConnections)), MidiConnections,
    ULONG(SIZEOF_ARRAY(MidiCategories)), MidiCategories,
};
