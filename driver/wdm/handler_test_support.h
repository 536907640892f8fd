// What the tests of the handlers that no filter lists share: client property requests for a
// filter or a node, sent as the port sends them against a test-only description, and a bare
// object for targets whose contents a handler never reads.
#pragma once

#include <cstring>

#include <portcls.h>

#include "automation_requests.h"

namespace handlertest {

// A client's property request: the KSPROPERTY (KSNODEPROPERTY for a node) and the instance
// behind it.
struct PropertyInput {
    alignas(8) BYTE bytes[sizeof(KSNODEPROPERTY) + 64] = {};
    ULONG length = 0;
};

// node PCFILTER_NODE: a property of the filter.
inline PropertyInput Property(const GUID& set, ULONG id, ULONG verb, ULONG node, const void* instance = nullptr,
                              ULONG instanceSize = 0) {
    PropertyInput in;
    auto* property = reinterpret_cast<PKSNODEPROPERTY>(in.bytes);
    property->Property.Set = set;
    property->Property.Id = id;
    property->Property.Flags = verb;
    ULONG header = sizeof(KSPROPERTY);
    if (node != PCFILTER_NODE) {
        property->Property.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
        property->NodeId = node;
        header = sizeof(KSNODEPROPERTY);
    }
    if (instanceSize) std::memcpy(in.bytes + header, instance, instanceSize);
    in.length = header + instanceSize;
    return in;
}

struct Answer {
    NTSTATUS status;
    ULONG returned;
};

inline Answer Send(const PCFILTER_DESCRIPTOR& description, const sim::ks::RequestTargets& targets,
                   PropertyInput in, void* value, ULONG valueLength) {
    Answer answer{};
    answer.status = sim::ks::PropertyRequest(description, targets, in.bytes, in.length, value, valueLength,
                                             &answer.returned);
    return answer;
}

// An object that only has to exist (a stream a handler asks for, never looks into).
class BareObject final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

}  // namespace handlertest
