// The synthesizer nodes' property handler: capabilities, port parameters, channel groups and
// the latency clock of KSPROPSETID_Synth. The request's minor target is the MIDI stream, its
// node the synthesizer node; this driver has no MIDI stream of its own.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

// The output and input synthesizers' capabilities.
// {D3F0CE1C-FFFC-11D1-81B0-0060083316C1}
inline constexpr GUID SynthOutGuid = {0xD3F0CE1C, 0xFFFC, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
// {D3F0CE1D-FFFC-11D1-81B0-0060083316C1}
inline constexpr GUID SynthInGuid = {0xD3F0CE1D, 0xFFFC, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr WCHAR16 SynthOutDescription[] = u"DMusic MPU-401 Out ";
inline constexpr WCHAR16 SynthInDescription[] = u"DMusic MPU-401 In ";
constexpr DWORD SynthUnlimited = 0xFFFFFFFF;  // voices and audio channels
constexpr DWORD SynthChannelGroups = 1;

NTSTATUS PropertyHandler_Synth(PPCPROPERTY_REQUEST PropertyRequest);
// Id 3 on a request with a minor target: the instance's port parameters as this synthesizer
// takes them.
NTSTATUS PropertyHandler_SynthPortParameters(PPCPROPERTY_REQUEST PropertyRequest);
// ValueSize below Size: 0 answers Size with STATUS_BUFFER_OVERFLOW, else 0 with
// STATUS_BUFFER_TOO_SMALL. A required value without a buffer: STATUS_INVALID_PARAMETER.
// Otherwise ValueSize 0 and STATUS_SUCCESS; the caller sets the size it wrote.
NTSTATUS ValidateSynthValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG Size, BOOLEAN ValueRequired);
