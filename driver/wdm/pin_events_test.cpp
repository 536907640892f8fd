// The pin event handler, with the event requests the port builds for a test-only description
// whose render pin lists the driver's event item, on a wave miniport that the port installed
// with port events or without them.
#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "memory/pool.h"
#include "pin_events.h"
#include "wave_test_support.h"

namespace {

using namespace wavetest;

// The driver's item, and the same handler for an event id it does not serve.
const PCEVENT_ITEM TestPinEvents[] = {
    PinEvents[0],
    {&PinEventSet, PinEventId + 1, PinEvents[0].Flags, PropertyHandler_PortEvent},
};
const PCAUTOMATION_TABLE TestPinAutomation = {sizeof(PCPROPERTY_ITEM), 0, nullptr, sizeof(PCMETHOD_ITEM), 0, nullptr,
                                              sizeof(PCEVENT_ITEM), ULONG(SIZEOF_ARRAY(TestPinEvents)), TestPinEvents, 0};
const PCPIN_DESCRIPTOR TestPins[] = {
    {1, 1, 0, &TestPinAutomation, WavePins[WavePinRender].KsPinDescriptor},
};
const PCFILTER_DESCRIPTOR TestDescription = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 1, TestPins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr, 0, nullptr,
};

KSEVENT Event(ULONG id, ULONG flags) {
    KSEVENT event{};
    event.Set = PinEventSet;
    event.Id = id;
    event.Flags = flags;
    return event;
}

TEST(PinEventItem, AsTheDriverListsIt) {
    const GUID set = {0xDD4F192E, 0x3B78, 0x49AD, {0xA5, 0x34, 0x2C, 0x31, 0x5B, 0x82, 0x20, 0x00}};
    ASSERT_EQ(SIZEOF_ARRAY(PinEvents), 1u);
    EXPECT_EQ(*PinEvents[0].Set, set);
    EXPECT_EQ(PinEvents[0].Id, 0u);
    EXPECT_EQ(PinEvents[0].Flags, ULONG(KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_BASICSUPPORT));
    EXPECT_EQ(PinEvents[0].Handler, PropertyHandler_PortEvent);
}

class PinEventRequests : public WaveFilter {
protected:
    void Install(bool withEvents) {
        sim::ks::SetPortsWithoutEvents(!withEvents);
        device_ = Plug();
        ASSERT_EQ(world_.startStatus, STATUS_SUCCESS);
        targets_ = {static_cast<IMiniportWavePci*>(world_.miniport), nullptr};
    }
    NTSTATUS Request(ULONG id, ULONG flags, PKSEVENT_ENTRY* entry) {
        return sim::ks::EventRequest(TestDescription, targets_, WavePinRender, Event(id, flags), entry);
    }
    std::vector<PKSEVENT_ENTRY> Listed() { return sim::ks::EventList(world_.miniport->PortEvents); }

    sim::PluggedDevice device_;
    sim::ks::RequestTargets targets_{};
};

TEST_F(PinEventRequests, AnEnabledEventReachesThePortsEventList) {
    Install(true);
    ASSERT_NE(world_.miniport->PortEvents, nullptr);
    PKSEVENT_ENTRY first = nullptr, second = nullptr;
    EXPECT_EQ(Request(PinEventId, KSEVENT_TYPE_ENABLE, &first), STATUS_SUCCESS);
    EXPECT_EQ(Request(PinEventId, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT, &second), STATUS_SUCCESS);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Listed(), (std::vector<PKSEVENT_ENTRY>{first, second}));

    EXPECT_EQ(sim::ks::DisableEvent(first), STATUS_SUCCESS);  // the remove verb
    EXPECT_EQ(Listed(), (std::vector<PKSEVENT_ENTRY>{second}));
    PKSEVENT_ENTRY none = nullptr;
    EXPECT_EQ(Request(PinEventId, KSEVENT_TYPE_BASICSUPPORT, &none), STATUS_SUCCESS);  // the support verb
    EXPECT_EQ(none, nullptr);
    // `second` stays enabled: it goes with the port when the adapter is removed.
}

TEST_F(PinEventRequests, WithoutPortEventsAnEnableFails) {
    Install(false);
    ASSERT_EQ(world_.miniport->PortEvents, nullptr);
    sim::pool::Usage live = sim::pool::TotalLive();
    PKSEVENT_ENTRY entry = nullptr;
    EXPECT_EQ(Request(PinEventId, KSEVENT_TYPE_ENABLE, &entry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(sim::pool::TotalLive(), live);  // the refused entry is freed
    EXPECT_EQ(Request(PinEventId, KSEVENT_TYPE_BASICSUPPORT, &entry), STATUS_SUCCESS);
}

TEST_F(PinEventRequests, OtherEventIdsAreRefused) {
    Install(true);
    PKSEVENT_ENTRY entry = nullptr;
    EXPECT_EQ(Request(PinEventId + 1, KSEVENT_TYPE_ENABLE, &entry), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Request(PinEventId + 1, KSEVENT_TYPE_BASICSUPPORT, &entry), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(entry, nullptr);
    EXPECT_TRUE(Listed().empty());
}

// Verbs the port never sends, and an add without an entry, straight to the handler.
TEST_F(PinEventRequests, VerbsAsTheHandlerAnswersThem) {
    Install(true);
    struct Case {
        ULONG verb;
        bool entry;
        NTSTATUS status;
    } cases[] = {
        {PCEVENT_VERB_ADD, false, STATUS_UNSUCCESSFUL},    {PCEVENT_VERB_REMOVE, false, STATUS_SUCCESS},
        {PCEVENT_VERB_SUPPORT, false, STATUS_SUCCESS},     {PCEVENT_VERB_NONE, false, STATUS_INVALID_PARAMETER},
        {PCEVENT_VERB_ADD | PCEVENT_VERB_REMOVE, false, STATUS_INVALID_PARAMETER},
        {8, false, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        PCEVENT_REQUEST request{targets_.major, nullptr, PCFILTER_NODE, &PinEvents[0], nullptr, c.verb, nullptr};
        EXPECT_EQ(PropertyHandler_PortEvent(&request), c.status);
    }
    EXPECT_TRUE(Listed().empty());
}

}  // namespace
