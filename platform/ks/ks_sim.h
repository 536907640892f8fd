// The machine's view of the port-class library: the registered filters and physical
// connections, requests built as the port builds them, and fault injection. For tests and the
// system audio client.
#pragma once

#include <string>
#include <vector>

#include <portcls.h>

namespace sim::ks {

struct PinView {
    ULONG maxGlobalInstances, maxFilterInstances, minFilterInstances;
    KSPIN_DATAFLOW dataFlow;
    KSPIN_COMMUNICATION communication;
    GUID category;  // GUID_NULL when the pin has none
    GUID name;      // GUID_NULL when the pin has none
    std::vector<std::vector<BYTE>> dataRanges;  // each range's FormatSize bytes
};
struct NodeView {
    GUID type;
    GUID name;
    ULONG propertyCount;
};
struct FilterView {
    std::wstring name;
    PDEVICE_OBJECT device;  // the adapter's FDO
    std::vector<PinView> pins;
    std::vector<NodeView> nodes;
    std::vector<PCCONNECTION_DESCRIPTOR> connections;
    std::vector<GUID> categories;
};
struct PhysicalConnectionView {
    std::wstring fromFilter;
    ULONG fromPin;
    std::wstring toFilter;
    ULONG toPin;
    bool operator==(const PhysicalConnectionView&) const = default;
};
// In registration order.
std::vector<FilterView> Filters();
std::vector<PhysicalConnectionView> PhysicalConnections();
// The miniport of a registered filter with a reference added, or null: for tests that look at
// what a miniport kept from its Init.
PUNKNOWN FilterMiniport(const std::wstring& filter);

// A property request on a registered filter as the port builds it from a client's request:
// `input` starts with a KSPROPERTY (a KSNODEPROPERTY with KSPROPERTY_TYPE_TOPOLOGY), the rest
// is the instance; *returned receives the ValueSize the handler answered.
NTSTATUS PropertyRequest(const std::wstring& filter, PVOID input, ULONG inputLength, PVOID value,
                         ULONG valueLength, PULONG returned);
// The pin's data intersection: the pin's ranges whose major format, sub format and specifier
// match the client's (or are wildcards) go to the miniport, in order; a miniport answering
// STATUS_NOT_IMPLEMENTED gets the port's own intersection.
NTSTATUS DataIntersection(const std::wstring& filter, ULONG pin, PKSDATARANGE clientRange, PVOID result,
                          ULONG resultLength, PULONG returned);

enum class Fault { NewPort, RegisterSubdevice, PhysicalConnection, DmaChannel };
// After `after` calls of that kind succeeded, the next `count` fail with `status`.
void InjectFault(Fault fault, NTSTATUS status, ULONG count = 1, ULONG after = 0);
// The calls of that kind since the last ResetFaults, failed ones included: what an
// installation tried.
ULONG Attempts(Fault fault);
// Ports made from now on do not answer IPortEvents.
void SetPortsWithoutEvents(bool without);
void ResetFaults();

}  // namespace sim::ks
