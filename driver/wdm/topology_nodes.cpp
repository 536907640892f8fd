// The topology node controls and the values they share.
#include "topology_nodes.h"

#include "topology_miniport.h"
#include "wave_miniport.h"  // PropertyHandler_BasicSupport, ValidatePropertyValueSize

LONG NodeValues[TopologyValueNodes][TopologyValueChannels];

namespace {

constexpr ULONG NodeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x203
constexpr ULONG CpuResourcesAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;              // 0x201
constexpr ULONG SharedChannel = 0;  // the entry volume, mute and mux source share
constexpr ULONG LowWordMask = 0xFFFF;

bool g_volumeAnnounced;  // SetMME_Volume has spoken since the load

NTSTATUS Refuse(PPCPROPERTY_REQUEST PropertyRequest, NTSTATUS status) {
    PropertyRequest->ValueSize = 0;
    return status;
}

// The topology miniport's InstanceIndex: the device instance ("Sno") the request is for.
ULONG InstanceOf(PPCPROPERTY_REQUEST PropertyRequest) {
    auto* miniport = static_cast<CMiniportTopology*>(static_cast<IMiniportTopology*>(PropertyRequest->MajorTarget));
    return miniport->Bus().InstanceIndex;
}

// The request's entry in NodeValues, or null when its node or instance lies outside the table
// (a filter request's node, PCFILTER_NODE, does too).
LONG* NodeEntry(PPCPROPERTY_REQUEST PropertyRequest, ULONG channel) {
    if (PropertyRequest->Node >= TopologyValueNodes || channel >= TopologyValueChannels ||
        InstanceOf(PropertyRequest) != 0)
        return nullptr;
    return &NodeValues[PropertyRequest->Node][channel];
}

bool HoldsValue(PPCPROPERTY_REQUEST PropertyRequest) {
    return PropertyRequest->ValueSize >= sizeof(LONG) && PropertyRequest->Value;
}

LONG& ValueOf(PPCPROPERTY_REQUEST PropertyRequest) { return *static_cast<PLONG>(PropertyRequest->Value); }

// One channel's range of a volume node; nodes without a range keep the zeros they were given.
void FillVolumeRange(ULONG node, KSPROPERTY_STEPPING_LONG* range) {
    if (node == 0) {
        range->Bounds.SignedMinimum = VolumeNode0Minimum;
        range->Bounds.SignedMaximum = VolumeNode0Maximum;
    } else if (node == 2) {
        range->Bounds.SignedMinimum = VolumeNode2Minimum;
        range->Bounds.SignedMaximum = VolumeNode2Maximum;
    } else {
        return;
    }
    range->SteppingDelta = VolumeStep;
}

}  // namespace

VOID ResetTopologyNodes() {
    RtlZeroMemory(NodeValues, sizeof(NodeValues));
    g_volumeAnnounced = false;
}

VOID SetMME_Volume(ULONG, ULONG) {
    if (g_volumeAnnounced) return;
    g_volumeAnnounced = true;
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "Mix: ");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "SetMME_Volume OFF");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "\n");
}

NTSTATUS PropertyHandler_TopologyNode(PPCPROPERTY_REQUEST PropertyRequest) {
    switch (PropertyRequest->PropertyItem->Id) {
        case KSPROPERTY_AUDIO_VOLUMELEVEL: return PropertyHandler_Volume(PropertyRequest);
        case KSPROPERTY_AUDIO_MUX_SOURCE: return PropertyHandler_MuxSource(PropertyRequest);
        case KSPROPERTY_AUDIO_MUTE: return PropertyHandler_Mute(PropertyRequest);
        case KSPROPERTY_AUDIO_CPU_RESOURCES: return PropertyHandler_CpuResources(PropertyRequest);
        default: return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    }
}

NTSTATUS PropertyHandler_VolumeBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG ChannelCount) {
    const ULONG size = ULONG(sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                             ChannelCount * sizeof(KSPROPERTY_STEPPING_LONG));
    ULONG length = PropertyRequest->ValueSize;
    if (length < sizeof(ULONG)) return Refuse(PropertyRequest, STATUS_BUFFER_TOO_SMALL);
    if (!PropertyRequest->Value) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    if (length < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<PULONG>(PropertyRequest->Value) = NodeAccess;
        PropertyRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    const bool withRanges = length >= size;
    const ULONG answered = withRanges ? size : ULONG(sizeof(KSPROPERTY_DESCRIPTION));
    // Every answered byte is written: what the fields below skip goes back as zeros.
    RtlZeroMemory(PropertyRequest->Value, answered);
    auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(PropertyRequest->Value);
    description->AccessFlags = NodeAccess;
    description->DescriptionSize = size;
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = VT_I4;
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = 1;
    description->Reserved = 0;
    if (withRanges) {
        auto* members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
        members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
        members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
        members->MembersCount = ChannelCount;
        members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
        auto* ranges = reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(members + 1);
        for (ULONG channel = 0; channel < ChannelCount; ++channel) FillVolumeRange(PropertyRequest->Node, &ranges[channel]);
    }
    PropertyRequest->ValueSize = answered;
    return STATUS_SUCCESS;
}

namespace {

// GET answers the node's entry; SET stores the value and passes the node's state on.
NTSTATUS ReadOrWriteEntry(PPCPROPERTY_REQUEST PropertyRequest, LONG* entry) {
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_GET) {
        ValueOf(PropertyRequest) = *entry;
        PropertyRequest->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_SET) {
        *entry = ValueOf(PropertyRequest);
        SetMME_Volume(PropertyRequest->Node, InstanceOf(PropertyRequest));
        return STATUS_SUCCESS;
    }
    return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
}

}  // namespace

NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->Node == PCFILTER_NODE) return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT)
        return PropertyHandler_VolumeBasicSupport(PropertyRequest, TopologyValueChannels);
    // A size query (and every other answer but success) goes back as the check gave it.
    NTSTATUS status = ValidatePropertyValueSize(PropertyRequest, sizeof(LONG), sizeof(ULONG));
    if (status != STATUS_SUCCESS) return status;
    if (!PropertyRequest->Instance) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    ULONG channel = *static_cast<PULONG>(PropertyRequest->Instance);
    if (channel >= TopologyValueChannels) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    LONG* entry = NodeEntry(PropertyRequest, channel);
    if (!entry) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    return ReadOrWriteEntry(PropertyRequest, entry);
}

NTSTATUS PropertyHandler_MuxSource(PPCPROPERTY_REQUEST PropertyRequest) {
    if (!HoldsValue(PropertyRequest)) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    const LONG node = LONG(PropertyRequest->Node);
    switch (PropertyRequest->Verb) {
        case KSPROPERTY_TYPE_GET:
        case KSPROPERTY_TYPE_SET: {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                       PropertyRequest->Verb == KSPROPERTY_TYPE_GET
                           ? "<-PropertyHandler_MuxSource GET  %d -- Sno %d\n"
                           : "<-PropertyHandler_MuxSource SET  %d -- Sno %d\n",
                       node, LONG(InstanceOf(PropertyRequest)));
            LONG* entry = NodeEntry(PropertyRequest, SharedChannel);
            if (!entry) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
            return ReadOrWriteEntry(PropertyRequest, entry);
        }
        case KSPROPERTY_TYPE_BASICSUPPORT: return PropertyHandler_BasicSupport(PropertyRequest, NodeAccess, VT_I4);
        default: return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    }
}

NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->Node == PCFILTER_NODE) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT)
        return PropertyHandler_BasicSupport(PropertyRequest, NodeAccess, VT_BOOL);
    // One mute for both channels: it is addressed as channel 0.
    if (PropertyRequest->InstanceSize < sizeof(ULONG) || !PropertyRequest->Instance ||
        *static_cast<PULONG>(PropertyRequest->Instance) != SharedChannel || !HoldsValue(PropertyRequest))
        return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    LONG* entry = NodeEntry(PropertyRequest, SharedChannel);
    if (!entry) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_GET) {
        ValueOf(PropertyRequest) = (ULONG(*entry) & LowWordMask) != 0;
        PropertyRequest->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_SET) {
        *entry = ValueOf(PropertyRequest) != 0;
        SetMME_Volume(PropertyRequest->Node, InstanceOf(PropertyRequest));
        return STATUS_SUCCESS;
    }
    return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
}

NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST PropertyRequest) {
    switch (PropertyRequest->Verb) {
        case KSPROPERTY_TYPE_GET:
            if (!HoldsValue(PropertyRequest)) return Refuse(PropertyRequest, STATUS_BUFFER_TOO_SMALL);
            ValueOf(PropertyRequest) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
            PropertyRequest->ValueSize = sizeof(LONG);
            return STATUS_SUCCESS;
        case KSPROPERTY_TYPE_BASICSUPPORT:
            return PropertyHandler_BasicSupport(PropertyRequest, CpuResourcesAccess, NoPropertyValueType);
        default: return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    }
}
