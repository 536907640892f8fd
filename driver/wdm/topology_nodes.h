// Topology node controls: volume, mute, mux source and CPU resources of KSPROPSETID_Audio, with
// the per-node, per-channel values they share, and the eight volume and mute node
// descriptors. No filter of this driver lists them; the request's major target is the
// topology miniport, whose InstanceIndex selects the device instance.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

// NodeValues[node][channel] for topology instance 0; the channel-0 entry is also the node's
// mute flag and mux source.
constexpr ULONG TopologyValueNodes = 4;
constexpr ULONG TopologyValueChannels = 2;
extern LONG NodeValues[TopologyValueNodes][TopologyValueChannels];

// What the driver's load gives: every value 0, and SetMME_Volume not yet called. Tests call it
// to stand for a fresh load.
VOID ResetTopologyNodes();

// Dispatches by property id to the four handlers below; other ids STATUS_INVALID_DEVICE_STATE.
NTSTATUS PropertyHandler_TopologyNode(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_MuxSource(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST PropertyRequest);
// A volume description with one stepped range per channel (ChannelCount of them).
NTSTATUS PropertyHandler_VolumeBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG ChannelCount);
// Would carry a change to the mixer; it only says once that it does not.
VOID SetMME_Volume(ULONG Node, ULONG Instance);

// Volume ranges in 1/65536 dB.
constexpr LONG VolumeNode0Minimum = LONG(0xFFC90000);  // -55 dB
constexpr LONG VolumeNode0Maximum = 0;
constexpr LONG VolumeNode2Minimum = LONG(0xFFD80000);  // -40 dB
constexpr LONG VolumeNode2Maximum = 0x000C0000;        // +12 dB
constexpr ULONG VolumeStep = 0x8000;                   // 0.5 dB

// The node names.
// {185FEDE3-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID TopologyVolumeName = {0x185FEDE3, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {185FEDE4-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID TopologyMuteName = {0x185FEDE4, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {185FEDEB-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID TopologyInputVolumeName = {0x185FEDEB, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {185FEDEC-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID TopologyInputMuteName = {0x185FEDEC, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

constexpr ULONG TopologyNodeCount = 8;
inline const PCNODE_DESCRIPTOR TopologyNodes[TopologyNodeCount] = {
    {0, nullptr, &KSNODETYPE_VOLUME, &TopologyVolumeName},
    {0, nullptr, &KSNODETYPE_MUTE, &TopologyMuteName},
    {0, nullptr, &KSNODETYPE_VOLUME, &TopologyVolumeName},
    {0, nullptr, &KSNODETYPE_MUTE, &TopologyMuteName},
    {0, nullptr, &KSNODETYPE_VOLUME, &TopologyInputVolumeName},
    {0, nullptr, &KSNODETYPE_MUTE, &TopologyInputMuteName},
    {0, nullptr, &KSNODETYPE_VOLUME, &TopologyInputVolumeName},
    {0, nullptr, &KSNODETYPE_MUTE, &TopologyInputMuteName},
};

inline const PCPROPERTY_ITEM TopologyNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_TopologyNode},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_TopologyNode},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_TopologyNode},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_TopologyNode},
};
