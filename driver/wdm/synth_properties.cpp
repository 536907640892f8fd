// The synthesizer nodes' property handler.
#include "synth_properties.h"

namespace {

constexpr ULONG SynthAccessBasic = KSPROPERTY_TYPE_BASICSUPPORT;                           // 0x200
constexpr ULONG SynthAccessGet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;       // 0x201
constexpr ULONG SynthAccessGetSet = SynthAccessGet | KSPROPERTY_TYPE_SET;                  // 0x203

NTSTATUS Refuse(PPCPROPERTY_REQUEST PropertyRequest, NTSTATUS status) {
    PropertyRequest->ValueSize = 0;
    return status;
}

NTSTATUS SynthBasicSupport(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < sizeof(ULONG)) return Refuse(PropertyRequest, STATUS_BUFFER_TOO_SMALL);
    if (!PropertyRequest->Value) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    ULONG access = SynthAccessBasic;
    switch (PropertyRequest->PropertyItem->Id) {
        case KSPROPERTY_SYNTH_CAPS: access = SynthAccessGet; break;
        case KSPROPERTY_SYNTH_CHANNELGROUPS: access = SynthAccessGetSet; break;
        case KSPROPERTY_SYNTH_PORTPARAMETERS:
            // The parameters belong to a stream.
            if (!PropertyRequest->MinorTarget) return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
            access = SynthAccessGet;
            break;
        default: break;
    }
    *static_cast<PULONG>(PropertyRequest->Value) = access;
    PropertyRequest->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS SynthCaps(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_SET) return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    NTSTATUS status = ValidateSynthValueSize(PropertyRequest, sizeof(SYNTHCAPS), TRUE);
    if (status != STATUS_SUCCESS) return status;
    auto* caps = static_cast<PSYNTHCAPS>(PropertyRequest->Value);
    RtlZeroMemory(caps, sizeof(SYNTHCAPS));  // also terminates the description
    bool out = PropertyRequest->Node == 0;
    caps->Guid = out ? SynthOutGuid : SynthInGuid;
    caps->Flags = SYNTH_PC_EXTERNAL;
    caps->MemorySize = 0;
    caps->MaxChannelGroups = SynthChannelGroups;
    caps->MaxVoices = SynthUnlimited;
    caps->MaxAudioChannels = SynthUnlimited;
    caps->EffectFlags = 0;
    const WCHAR16* description = out ? SynthOutDescription : SynthInDescription;
    for (ULONG i = 0; description[i] && i < SIZEOF_ARRAY(caps->Description); ++i) caps->Description[i] = description[i];
    PropertyRequest->ValueSize = sizeof(SYNTHCAPS);
    return STATUS_SUCCESS;
}

NTSTATUS SynthChannelGroupsValue(PPCPROPERTY_REQUEST PropertyRequest) {
    NTSTATUS status = ValidateSynthValueSize(PropertyRequest, sizeof(ULONG), TRUE);
    if (status != STATUS_SUCCESS) return status;
    *static_cast<PULONG>(PropertyRequest->Value) = SynthChannelGroups;
    PropertyRequest->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The clock would be the MIDI stream's, and this driver has none: refused as its basic
// support (no GET) says.
NTSTATUS SynthLatencyClock(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_SET) return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    NTSTATUS status = ValidateSynthValueSize(PropertyRequest, sizeof(ULONGLONG), TRUE);
    if (status != STATUS_SUCCESS) return status;
    return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
}

}  // namespace

NTSTATUS ValidateSynthValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG Size, BOOLEAN ValueRequired) {
    if (PropertyRequest->ValueSize < Size) {
        if (PropertyRequest->ValueSize == 0) {
            PropertyRequest->ValueSize = Size;
            return STATUS_BUFFER_OVERFLOW;
        }
        return Refuse(PropertyRequest, STATUS_BUFFER_TOO_SMALL);
    }
    if (ValueRequired && !PropertyRequest->Value) return Refuse(PropertyRequest, STATUS_INVALID_PARAMETER);
    PropertyRequest->ValueSize = 0;
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandler_SynthPortParameters(PPCPROPERTY_REQUEST PropertyRequest) {
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_SET) || !PropertyRequest->Instance)
        return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    NTSTATUS status = ValidateSynthValueSize(PropertyRequest, sizeof(SYNTH_PORTPARAMS), TRUE);
    if (status != STATUS_SUCCESS) return status;
    // A short instance is as good as none: its seven values are not all there.
    if (PropertyRequest->InstanceSize < sizeof(SYNTH_PORTPARAMS)) return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
    auto* params = static_cast<PSYNTH_PORTPARAMS>(PropertyRequest->Value);
    RtlCopyMemory(params, PropertyRequest->Instance, sizeof(SYNTH_PORTPARAMS));
    params->ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
    params->ChannelGroups = SynthChannelGroups;
    PropertyRequest->ValueSize = sizeof(SYNTH_PORTPARAMS);
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandler_Synth(PPCPROPERTY_REQUEST PropertyRequest) {
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return SynthBasicSupport(PropertyRequest);
    switch (PropertyRequest->PropertyItem->Id) {
        case KSPROPERTY_SYNTH_CAPS: return SynthCaps(PropertyRequest);
        case KSPROPERTY_SYNTH_PORTPARAMETERS:
            if (!PropertyRequest->MinorTarget) return Refuse(PropertyRequest, STATUS_INVALID_DEVICE_STATE);
            return PropertyHandler_SynthPortParameters(PropertyRequest);
        case KSPROPERTY_SYNTH_CHANNELGROUPS: return SynthChannelGroupsValue(PropertyRequest);
        case KSPROPERTY_SYNTH_LATENCYCLOCK: return SynthLatencyClock(PropertyRequest);
        default: return STATUS_SUCCESS;  // nothing to answer for ids the nodes do not list
    }
}
