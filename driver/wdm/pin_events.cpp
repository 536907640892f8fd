// The pin event handler: an enable goes to the wave port's event list.
#include "pin_events.h"

#include "wave_miniport.h"

NTSTATUS PropertyHandler_PortEvent(PPCEVENT_REQUEST EventRequest) {
    if (EventRequest->EventItem->Id != PinEventId) return STATUS_INVALID_DEVICE_STATE;
    switch (EventRequest->Verb) {
        case PCEVENT_VERB_ADD: {
            auto* miniport =
                static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(EventRequest->MajorTarget));
            // A port without port events has no list to keep the entry on.
            if (!EventRequest->EventEntry || !miniport->PortEvents) return STATUS_UNSUCCESSFUL;
            miniport->PortEvents->AddEventToEventList(EventRequest->EventEntry);
            return STATUS_SUCCESS;
        }
        case PCEVENT_VERB_REMOVE:
        case PCEVENT_VERB_SUPPORT: return STATUS_SUCCESS;
        default: return STATUS_INVALID_PARAMETER;
    }
}
