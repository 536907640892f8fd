// The wave filter's property handlers: the component id of the filter and the channel
// configuration of the DAC node, with the size answers they share.
#include "wave_miniport.h"

namespace {

constexpr ULONG ComponentIdAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x201

// The speaker masks the DAC takes, with the channels that go with each.
struct SpeakerConfiguration {
    LONG Mask;
    USHORT Channels;
};
constexpr SpeakerConfiguration SpeakerConfigurations[] = {
    {0x3, 2},
    {0x33, 4}, {0x107, 4},
    {0x3F, 6}, {0x60F, 6},
    {0x70F, 7},
    {0xFF, 8}, {0x63F, 8},
};

// A failed answer carries no bytes.
NTSTATUS Refuse(PPCPROPERTY_REQUEST PropertyRequest, NTSTATUS status) {
    PropertyRequest->ValueSize = 0;
    return status;
}

}  // namespace

NTSTATUS ValidatePropertyValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG Size, ULONG InstanceSize) {
    if (!PropertyRequest) return STATUS_INVALID_PARAMETER;
    if (Size == 0) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = Size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < Size || PropertyRequest->InstanceSize < InstanceSize)
        return Refuse(PropertyRequest, STATUS_BUFFER_TOO_SMALL);
    if (PropertyRequest->ValueSize == Size && PropertyRequest->Value) return STATUS_SUCCESS;
    return Refuse(PropertyRequest, STATUS_UNSUCCESSFUL);
}

NTSTATUS PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG ValueType) {
    ULONG size = PropertyRequest->ValueSize;
    if (size == 0) {
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (size < sizeof(ULONG)) return Refuse(PropertyRequest, STATUS_BUFFER_TOO_SMALL);
    if (!PropertyRequest->Value) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    if (size >= sizeof(KSPROPERTY_DESCRIPTION) && ValueType != NoPropertyValueType) {
        auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(PropertyRequest->Value);
        description->AccessFlags = AccessFlags;
        description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->PropTypeSet.Id = ValueType;
        description->PropTypeSet.Flags = 0;
        description->MembersListCount = 0;
        description->Reserved = 0;
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    *static_cast<PULONG>(PropertyRequest->Value) = AccessFlags;
    PropertyRequest->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandler_WaveFilter(PPCPROPERTY_REQUEST PropertyRequest) {
    return PropertyHandler_ComponentId(PropertyRequest);
}

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return PropertyHandler_BasicSupport(PropertyRequest, ComponentIdAccess, NoPropertyValueType);
    // Only a buffer of exactly the record's size is served; a size query is refused too.
    if (ValidatePropertyValueSize(PropertyRequest, sizeof(KSCOMPONENTID), 0) != STATUS_SUCCESS ||
        !(PropertyRequest->Verb & KSPROPERTY_TYPE_GET))
        return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    auto* id = static_cast<PKSCOMPONENTID>(PropertyRequest->Value);
    id->Manufacturer = WaveComponentManufacturer;
    id->Product = WaveComponentProduct;
    id->Component = GUID_NULL;
    id->Name = WaveComponentName;
    id->Version = WaveComponentVersion;
    id->Revision = WaveComponentRevision;
    PropertyRequest->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandler_ChannelConfig(PPCPROPERTY_REQUEST PropertyRequest) {
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_SET) || PropertyRequest->ValueSize < sizeof(KSAUDIO_CHANNEL_CONFIG) ||
        !PropertyRequest->Value)
        return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    LONG mask = static_cast<PKSAUDIO_CHANNEL_CONFIG>(PropertyRequest->Value)->ActiveSpeakerPositions;
    for (const SpeakerConfiguration& configuration : SpeakerConfigurations) {
        if (configuration.Mask != mask) continue;
        // Recorded only: no format is derived from them.
        CMiniportWavePci* miniport = CMiniportWavePci::FromPropertyRequest(PropertyRequest);
        miniport->ChannelMask = ULONG(mask);
        miniport->Channels = configuration.Channels;
        PropertyRequest->ValueSize = sizeof(KSAUDIO_CHANNEL_CONFIG);
        return STATUS_SUCCESS;
    }
    return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
}
