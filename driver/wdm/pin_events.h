// The pin event handler and its event item. No filter of this driver lists the item, and
// nothing in the driver generates the event; the request's major target is the wave miniport,
// whose port events take the entries.
#pragma once

#include <portcls.h>

// {DD4F192E-3B78-49AD-A534-2C315B822000}
inline constexpr GUID PinEventSet = {0xDD4F192E, 0x3B78, 0x49AD, {0xA5, 0x34, 0x2C, 0x31, 0x5B, 0x82, 0x20, 0x00}};
constexpr ULONG PinEventId = 0;

NTSTATUS PropertyHandler_PortEvent(PPCEVENT_REQUEST EventRequest);

inline const PCEVENT_ITEM PinEvents[] = {
    {&PinEventSet, PinEventId, PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_ONESHOT | PCEVENT_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_PortEvent},
};
