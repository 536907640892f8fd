// The topology filter "QDR_Mixer1": no nodes, two straight paths. Pin 0 takes the wave
// filter's render bridge to the speaker output (pin 1); the line input (pin 2) goes out of
// pin 3 to the wave filter's capture bridge. Every pin is a bridge pin with the bridge range.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

#include "wave_descriptors.h"

constexpr ULONG TopologyPinFromWave = 0;   // fed by the wave filter's render bridge
constexpr ULONG TopologyPinSpeaker = 1;    // the speaker output connector
constexpr ULONG TopologyPinLineIn = 2;     // the line input connector
constexpr ULONG TopologyPinToWave = 3;     // feeds the wave filter's capture bridge
constexpr ULONG TopologyPinCount = 4;

// The name of both connector pins; its friendly name comes with the installation package.
// {BA6CA476-1E62-4D30-ACE0-A4BF6165AA96}
inline constexpr GUID TopologyConnectorPinName = {0xBA6CA476, 0x1E62, 0x4D30, {0xAC, 0xE0, 0xA4, 0xBF, 0x61, 0x65, 0xAA, 0x96}};

inline const PCAUTOMATION_TABLE TopologyFilterAutomation = {sizeof(PCPROPERTY_ITEM), 0, nullptr,
                                                            sizeof(PCMETHOD_ITEM),   0, nullptr,
                                                            sizeof(PCEVENT_ITEM),    0, nullptr, 0};

// Pins 1 and 2 get their category and name when the miniport describes itself.
inline PCPIN_DESCRIPTOR TopologyPins[TopologyPinCount] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, BridgeDataRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, BridgeDataRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, BridgeDataRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, BridgeDataRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_LINE_CONNECTOR, nullptr, {}}},
};

inline const PCCONNECTION_DESCRIPTOR TopologyConnections[] = {
    {PCFILTER_NODE, TopologyPinFromWave, PCFILTER_NODE, TopologyPinSpeaker},
    {PCFILTER_NODE, TopologyPinLineIn, PCFILTER_NODE, TopologyPinToWave},
};

inline PCFILTER_DESCRIPTOR TopologyFilterDescriptor = {
    0,  // Version
    &TopologyFilterAutomation,
    sizeof(PCPIN_DESCRIPTOR), TopologyPinCount, TopologyPins,
    sizeof(PCNODE_DESCRIPTOR), 0, nullptr,  // no nodes
    ULONG(SIZEOF_ARRAY(TopologyConnections)), TopologyConnections,
    0, nullptr,  // no categories
};
