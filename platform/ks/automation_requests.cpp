// The port's dispatch of property and event requests to the handlers of a filter description's
// automation tables, and the event lists of the ports.
#include "automation_requests.h"

#include <map>
#include <mutex>

#include <host_mutex.h>
#include "ks_internal.h"
#include "verifier.h"

namespace sim::ks {
namespace internal {
namespace {

// An entry kernel streaming made for a client's enable, with what its disable needs.
struct EnabledEvent {
    KSEVENT_ENTRY entry;  // what handlers and the port see
    const PCEVENT_ITEM* item;
    RequestTargets targets;
    PPORTEVENTS port;  // the port whose list holds it, or null
};

sim::HostMutex g_eventLock;
std::map<PPORTEVENTS, LIST_ENTRY> g_lists;  // each port's list head; map nodes do not move
std::map<PKSEVENT_ENTRY, EnabledEvent*> g_enabled;

template <class Item>
const Item* FindItem(const Item* items, ULONG count, ULONG itemSize, const KSIDENTIFIER& id) {
    for (ULONG i = 0; i < count; ++i) {
        auto* item = reinterpret_cast<const Item*>(reinterpret_cast<const BYTE*>(items) + i * itemSize);
        if (item->Set && *item->Set == id.Set && item->Id == id.Id) return item;
    }
    return nullptr;
}

const PCAUTOMATION_TABLE* NodeTable(const PCFILTER_DESCRIPTOR& d, ULONG node) {
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d.Nodes) + node * d.NodeSize)
        ->AutomationTable;
}

const PCAUTOMATION_TABLE* PinTable(const PCFILTER_DESCRIPTOR& d, ULONG pin) {
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d.Pins) + pin * d.PinSize)
        ->AutomationTable;
}

void Unlink(PKSEVENT_ENTRY entry) {
    PLIST_ENTRY link = &entry->ListEntry;
    link->Blink->Flink = link->Flink;
    link->Flink->Blink = link->Blink;
    link->Flink = link->Blink = nullptr;
}

// Takes the record out of the enabled set and its port's list; the caller frees it. Under the
// event lock.
void Forget(EnabledEvent* record) {
    if (record->port) Unlink(&record->entry);
    g_enabled.erase(&record->entry);
}

void Free(EnabledEvent* record) { ExFreePoolWithTag(record, kLibraryTag); }

}  // namespace

void AddToEventList(PPORTEVENTS port, PKSEVENT_ENTRY entry) {
    std::lock_guard guard(g_eventLock);
    auto found = g_enabled.find(entry);
    if (found == g_enabled.end())
        VerifierFail("PC_EVENT_ENTRY_UNKNOWN", "AddEventToEventList with an entry that no enable request made");
    EnabledEvent* record = found->second;
    if (record->port) VerifierFail("PC_EVENT_ENTRY_LISTED", "AddEventToEventList with an entry already on a list");
    auto [it, fresh] = g_lists.try_emplace(port);
    LIST_ENTRY& head = it->second;
    if (fresh) head.Flink = head.Blink = &head;
    PLIST_ENTRY link = &entry->ListEntry;
    link->Flink = &head;
    link->Blink = head.Blink;
    head.Blink->Flink = link;
    head.Blink = link;
    record->port = port;
}

void DropEventList(PPORTEVENTS port) {
    std::vector<EnabledEvent*> dropped;
    {
        std::lock_guard guard(g_eventLock);
        auto it = g_lists.find(port);
        if (it == g_lists.end()) return;
        LIST_ENTRY& head = it->second;
        while (head.Flink != &head) {
            EnabledEvent* record = g_enabled.at(CONTAINING_RECORD(head.Flink, KSEVENT_ENTRY, ListEntry));
            Forget(record);
            dropped.push_back(record);
        }
        g_lists.erase(it);
    }
    for (EnabledEvent* record : dropped) Free(record);
}

}  // namespace internal

using namespace internal;

NTSTATUS PropertyRequest(const PCFILTER_DESCRIPTOR& d, const RequestTargets& targets, PVOID input, ULONG inputLength,
                         PVOID value, ULONG valueLength, PULONG returned) {
    *returned = 0;
    if (inputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    const KSPROPERTY& property = *static_cast<PKSPROPERTY>(input);
    ULONG verb = property.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY);
    ULONG node = PCFILTER_NODE;
    ULONG header = sizeof(KSPROPERTY);
    const PCAUTOMATION_TABLE* table = d.AutomationTable;
    if (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        header = sizeof(KSNODEPROPERTY);
        if (inputLength < header) return STATUS_INVALID_BUFFER_SIZE;
        node = static_cast<PKSNODEPROPERTY>(input)->NodeId;
        if (node >= d.NodeCount) return STATUS_NOT_FOUND;
        table = NodeTable(d, node);
    }
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    const PCPROPERTY_ITEM* item =
        table ? FindItem(table->Properties, table->PropertyCount, table->PropertyItemSize, property) : nullptr;
    if (!item) return STATUS_NOT_FOUND;
    if (!(item->Flags & verb) || !item->Handler) {
        // An item without basic support still answers its access flags; other verbs it lacks
        // never reach the miniport.
        if (verb != KSPROPERTY_TYPE_BASICSUPPORT) return STATUS_INVALID_DEVICE_REQUEST;
        if (valueLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        *static_cast<PULONG>(value) = item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
        *returned = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    PCPROPERTY_REQUEST request{targets.major, targets.minor, node, item, verb, inputLength - header,
                               inputLength > header ? static_cast<PBYTE>(input) + header : nullptr,
                               valueLength, valueLength ? value : nullptr, nullptr};
    NTSTATUS status = item->Handler(&request);
    if (request.ValueSize > valueLength && status != STATUS_BUFFER_OVERFLOW)
        VerifierFail("PC_PROPERTY_VALUE_OVERRUN", "a property handler answered more bytes than the value buffer holds");
    *returned = request.ValueSize;
    return status;
}

NTSTATUS EventRequest(const PCFILTER_DESCRIPTOR& d, const RequestTargets& targets, ULONG pin, const KSEVENT& event,
                      PKSEVENT_ENTRY* entry) {
    *entry = nullptr;
    const PCAUTOMATION_TABLE* table = d.AutomationTable;
    if (pin != PCFILTER_NODE) {
        if (pin >= d.PinCount) return STATUS_INVALID_PARAMETER;
        table = PinTable(d, pin);
    }
    ULONG type = event.Flags;
    ULONG verb;
    if (type == KSEVENT_TYPE_BASICSUPPORT) verb = PCEVENT_VERB_SUPPORT;
    else if ((type & ~ULONG(KSEVENT_TYPE_ONESHOT)) == KSEVENT_TYPE_ENABLE) verb = PCEVENT_VERB_ADD;
    else return STATUS_INVALID_PARAMETER;
    const PCEVENT_ITEM* item = table ? FindItem(table->Events, table->EventCount, table->EventItemSize, event) : nullptr;
    if (!item) return STATUS_NOT_FOUND;
    if ((item->Flags & type) != type || !item->Handler) return STATUS_INVALID_DEVICE_REQUEST;

    EnabledEvent* record = nullptr;
    if (verb == PCEVENT_VERB_ADD) {
        record = static_cast<EnabledEvent*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EnabledEvent), kLibraryTag));
        if (!record) return STATUS_INSUFFICIENT_RESOURCES;
        *record = {{{nullptr, nullptr}}, item, targets, nullptr};
        std::lock_guard guard(g_eventLock);
        g_enabled[&record->entry] = record;
    }
    PCEVENT_REQUEST request{targets.major, targets.minor, PCFILTER_NODE, item,
                            record ? &record->entry : nullptr, verb, nullptr};
    NTSTATUS status = item->Handler(&request);
    if (record && NT_SUCCESS(status)) {
        *entry = &record->entry;
    } else if (record) {
        {
            std::lock_guard guard(g_eventLock);
            if (record->port) VerifierFail("PC_EVENT_LISTED_ON_FAILURE", "an event handler listed an entry and failed the enable");
            Forget(record);
        }
        Free(record);
    }
    return status;
}

NTSTATUS DisableEvent(PKSEVENT_ENTRY entry) {
    EnabledEvent* record;
    {
        std::lock_guard guard(g_eventLock);
        auto found = g_enabled.find(entry);
        if (found == g_enabled.end()) VerifierFail("PC_EVENT_NOT_ENABLED", "DisableEvent with an entry that is not enabled");
        record = found->second;
    }
    PCEVENT_REQUEST request{record->targets.major, record->targets.minor, PCFILTER_NODE, record->item, entry,
                            PCEVENT_VERB_REMOVE, nullptr};
    NTSTATUS status = record->item->Handler(&request);
    {
        std::lock_guard guard(g_eventLock);
        Forget(record);
    }
    Free(record);
    return status;
}

std::vector<PKSEVENT_ENTRY> EventList(PPORTEVENTS port) {
    std::lock_guard guard(g_eventLock);
    std::vector<PKSEVENT_ENTRY> entries;
    auto it = g_lists.find(port);
    if (it == g_lists.end()) return entries;
    for (PLIST_ENTRY link = it->second.Flink; link != &it->second; link = link->Flink)
        entries.push_back(CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry));
    return entries;
}

}  // namespace sim::ks
