// Requests against a description with the port's targets, and the ports' event lists.
#include <vector>

#include <gtest/gtest.h>

#include "automation_requests.h"
#include "machine/machine.h"
#include "memory/pool.h"
#include "verifier.h"

namespace {

struct Seen {
    std::vector<PCPROPERTY_REQUEST> properties;
    std::vector<PCEVENT_REQUEST> events;
    PPORTEVENTS list = nullptr;        // where an add goes
    NTSTATUS addStatus = STATUS_SUCCESS;
};
Seen* g_seen;

NTSTATUS PropertyHandler(PPCPROPERTY_REQUEST request) {
    g_seen->properties.push_back(*request);
    request->ValueSize = 0;
    return STATUS_SUCCESS;
}
NTSTATUS EventHandler(PPCEVENT_REQUEST request) {
    g_seen->events.push_back(*request);
    if (request->Verb == PCEVENT_VERB_ADD && g_seen->list) g_seen->list->AddEventToEventList(request->EventEntry);
    return request->Verb == PCEVENT_VERB_ADD ? g_seen->addStatus : STATUS_SUCCESS;
}

const GUID kSet = {0x7D1E0C35, 0x51A2, 0x4C0B, {0x8F, 0x11, 0x22, 0x6A, 0x90, 0x3B, 0x44, 0x01}};
const PCPROPERTY_ITEM kProperties[] = {{&kSet, 1, KSPROPERTY_TYPE_GET, PropertyHandler}};
const PCEVENT_ITEM kEvents[] = {{&kSet, 2, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT, EventHandler},
                                {&kSet, 3, KSEVENT_TYPE_BASICSUPPORT, EventHandler}};
const PCAUTOMATION_TABLE kTable = {sizeof(PCPROPERTY_ITEM), 1, kProperties, sizeof(PCMETHOD_ITEM), 0, nullptr,
                                   sizeof(PCEVENT_ITEM),    2, kEvents,     0};
const PCPIN_DESCRIPTOR kPins[] = {{1, 1, 0, &kTable, {}}};
const PCNODE_DESCRIPTOR kNodes[] = {{0, &kTable, nullptr, nullptr}};
const PCFILTER_DESCRIPTOR kDescription = {0, &kTable, sizeof(PCPIN_DESCRIPTOR), 1, kPins, sizeof(PCNODE_DESCRIPTOR),
                                          1, kNodes, 0, nullptr, 0, nullptr};

class AutomationRequests : public ::testing::Test {
protected:
    AutomationRequests() {
        g_seen = &seen;
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
        port_ = port;
        PVOID events = nullptr;
        EXPECT_EQ(port->QueryInterface(IID_IPortEvents, &events), STATUS_SUCCESS);
        seen.list = static_cast<PPORTEVENTS>(events);
    }
    ~AutomationRequests() override {
        if (seen.list) seen.list->Release();
        if (port_) port_->Release();
        g_seen = nullptr;
    }
    NTSTATUS Enable(ULONG id, ULONG flags, PKSEVENT_ENTRY* entry, ULONG pin = 0) {
        KSEVENT event{};
        event.Set = kSet;
        event.Id = id;
        event.Flags = flags;
        return sim::ks::EventRequest(kDescription, targets, pin, event, entry);
    }

    sim::Machine machine;
    Seen seen;
    PPORT port_ = nullptr;
    int major = 0, minor = 0;
    sim::ks::RequestTargets targets{reinterpret_cast<PUNKNOWN>(&major), reinterpret_cast<PUNKNOWN>(&minor)};
};

TEST_F(AutomationRequests, PropertiesCarryBothTargets) {
    KSNODEPROPERTY input{};
    input.Property.Set = kSet;
    input.Property.Id = 1;
    input.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    input.NodeId = 0;
    ULONG value = 0, returned = 9;
    EXPECT_EQ(sim::ks::PropertyRequest(kDescription, targets, &input, sizeof(input), &value, 4, &returned), STATUS_SUCCESS);
    ASSERT_EQ(seen.properties.size(), 1u);
    EXPECT_EQ(seen.properties[0].MajorTarget, targets.major);
    EXPECT_EQ(seen.properties[0].MinorTarget, targets.minor);
    EXPECT_EQ(seen.properties[0].Node, 0u);
    input.NodeId = 1;
    EXPECT_EQ(sim::ks::PropertyRequest(kDescription, targets, &input, sizeof(input), &value, 4, &returned), STATUS_NOT_FOUND);
}

TEST_F(AutomationRequests, EnableListsTheEntryAndDisableTakesItBack) {
    PKSEVENT_ENTRY a = nullptr, b = nullptr;
    EXPECT_EQ(Enable(2, KSEVENT_TYPE_ENABLE, &a), STATUS_SUCCESS);
    EXPECT_EQ(Enable(2, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT, &b, PCFILTER_NODE), STATUS_SUCCESS);
    EXPECT_EQ(sim::ks::EventList(seen.list), (std::vector<PKSEVENT_ENTRY>{a, b}));
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].Verb, ULONG(PCEVENT_VERB_ADD));
    EXPECT_EQ(seen.events[0].EventEntry, a);
    EXPECT_EQ(seen.events[0].MajorTarget, targets.major);
    EXPECT_EQ(seen.events[0].MinorTarget, targets.minor);
    EXPECT_EQ(sim::ks::DisableEvent(a), STATUS_SUCCESS);
    EXPECT_EQ(seen.events.back().Verb, ULONG(PCEVENT_VERB_REMOVE));
    EXPECT_EQ(seen.events.back().EventEntry, a);
    EXPECT_EQ(sim::ks::EventList(seen.list), (std::vector<PKSEVENT_ENTRY>{b}));

    // The entry still enabled goes with the port: two library blocks fewer.
    SIZE_T withEntry = sim::pool::Counts("PcLb").allocations;
    seen.list->Release();
    seen.list = nullptr;
    port_->Release();
    port_ = nullptr;
    EXPECT_EQ(sim::pool::Counts("PcLb").allocations, withEntry - 2);
}

TEST_F(AutomationRequests, TheItemDecidesWhatReachesTheHandler) {
    PKSEVENT_ENTRY entry = nullptr;
    EXPECT_EQ(Enable(3, KSEVENT_TYPE_BASICSUPPORT, &entry), STATUS_SUCCESS);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].Verb, ULONG(PCEVENT_VERB_SUPPORT));
    EXPECT_EQ(seen.events[0].EventEntry, nullptr);
    EXPECT_EQ(Enable(3, KSEVENT_TYPE_ENABLE, &entry), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Enable(2, KSEVENT_TYPE_BASICSUPPORT, &entry), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Enable(4, KSEVENT_TYPE_ENABLE, &entry), STATUS_NOT_FOUND);
    EXPECT_EQ(Enable(2, KSEVENT_TYPE_ENABLE, &entry, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Enable(2, 0, &entry), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(entry, nullptr);
}

TEST_F(AutomationRequests, AFailedEnableFreesItsEntry) {
    seen.list->Release();
    seen.list = nullptr;  // the handler lists nothing
    seen.addStatus = STATUS_UNSUCCESSFUL;
    sim::pool::Usage before = sim::pool::TotalLive();
    PKSEVENT_ENTRY entry = nullptr;
    EXPECT_EQ(Enable(2, KSEVENT_TYPE_ENABLE, &entry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(sim::pool::TotalLive(), before);
}

TEST_F(AutomationRequests, MisusedEntriesAreViolations) {
    sim::ScopedVerifierTrap trap;
    KSEVENT_ENTRY stranger{};
    try {
        seen.list->AddEventToEventList(&stranger);
        FAIL() << "no violation";
    } catch (const sim::VerifierViolation& v) {
        EXPECT_EQ(v.rule, "PC_EVENT_ENTRY_UNKNOWN");
    }
    try {
        sim::ks::DisableEvent(&stranger);
        FAIL() << "no violation";
    } catch (const sim::VerifierViolation& v) {
        EXPECT_EQ(v.rule, "PC_EVENT_NOT_ENABLED");
    }
    PKSEVENT_ENTRY entry = nullptr;
    ASSERT_EQ(Enable(2, KSEVENT_TYPE_ENABLE, &entry), STATUS_SUCCESS);
    try {
        seen.list->AddEventToEventList(entry);
        FAIL() << "no violation";
    } catch (const sim::VerifierViolation& v) {
        EXPECT_EQ(v.rule, "PC_EVENT_ENTRY_LISTED");
    }
    EXPECT_EQ(sim::ks::DisableEvent(entry), STATUS_SUCCESS);
}

}  // namespace
