// Property and event requests as the port builds them from a client's request, against any
// filter description and with the targets the port would put in them: for tests of handlers
// that no registered filter lists. The port's event lists, which a miniport's event handler
// fills through IPortEvents.
#pragma once

#include <vector>

#include <portcls.h>

namespace sim::ks {

// What the port adds to a client's request: its miniport, and for a request that came on a pin
// instance the miniport's stream (null for a request on the filter).
struct RequestTargets {
    PUNKNOWN major;
    PUNKNOWN minor;
};

// A property request on `description` with these targets, by the rules of the registered
// filter's PropertyRequest: `input` starts with a KSPROPERTY (a KSNODEPROPERTY with
// KSPROPERTY_TYPE_TOPOLOGY, for the node's table), the rest is the instance; *returned
// receives the ValueSize the handler answered.
NTSTATUS PropertyRequest(const PCFILTER_DESCRIPTOR& description, const RequestTargets& targets, PVOID input,
                         ULONG inputLength, PVOID value, ULONG valueLength, PULONG returned);

// A client's event request on pin `pin` of `description` (PCFILTER_NODE: the filter's own
// table). `event.Flags` KSEVENT_TYPE_ENABLE (with KSEVENT_TYPE_ONESHOT or not) makes a new
// entry and calls the item's handler with PCEVENT_VERB_ADD: on success *entry receives it and
// it stays enabled until DisableEvent or until the port it was listed on goes; on failure it is
// freed. KSEVENT_TYPE_BASICSUPPORT calls the handler with PCEVENT_VERB_SUPPORT. An item that
// lacks the type is answered STATUS_INVALID_DEVICE_REQUEST by the port, an event the table
// lacks STATUS_NOT_FOUND.
NTSTATUS EventRequest(const PCFILTER_DESCRIPTOR& description, const RequestTargets& targets, ULONG pin,
                      const KSEVENT& event, PKSEVENT_ENTRY* entry);
// The client disables what EventRequest enabled: the handler gets PCEVENT_VERB_REMOVE, then
// the entry leaves the port's list and is freed. Its status is the handler's.
NTSTATUS DisableEvent(PKSEVENT_ENTRY entry);

// The entries on a port's event list, in the order they were added.
std::vector<PKSEVENT_ENTRY> EventList(PPORTEVENTS port);

}  // namespace sim::ks
