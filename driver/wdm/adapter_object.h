// The object that travels to the miniports as UnknownAdapter: a small IUnknown object that
// carries the bus client values of the adapter's bus interface. The adapter makes one per
// start and hands it to both installations; it lives as long as anyone (the adapter during
// the installation, a port or miniport that keeps it) holds a reference.
#pragma once

#include <portcls.h>

#include "bus_client.h"

// {6C0E8D3A-2F4B-4B5E-9A71-3D2C5E8F1A04}
inline constexpr GUID IID_IAdapterBusClient = {0x6C0E8D3A, 0x2F4B, 0x4B5E, {0x9A, 0x71, 0x3D, 0x2C, 0x5E, 0x8F, 0x1A, 0x04}};

struct IAdapterBusClient : IUnknown {
    // Dispatch, DispatchContext and InstanceIndex as the adapter set them for the installation.
    STDMETHOD_(BusClient, GetBusClient)() PURE;
};
typedef IAdapterBusClient* PADAPTERBUSCLIENT;

// The adapter object's pool tag ("QdAd").
constexpr ULONG kAdapterObjectTag = 'dAdQ';

// A new adapter object with one reference, carrying `bus`; STATUS_INSUFFICIENT_RESOURCES
// without memory.
NTSTATUS NewAdapterBusClient(PUNKNOWN* out, const BusClient& bus);

// What a miniport's Init copies from UnknownAdapter: STATUS_INVALID_PARAMETER (and a zeroed
// client) when UnknownAdapter is not the adapter object.
NTSTATUS GetAdapterBusClient(PUNKNOWN UnknownAdapter, BusClient* bus);
