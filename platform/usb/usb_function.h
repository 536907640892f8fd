// The device side of the simulated bus: what a USB function (the simulated hardware) answers
// when the host controller runs a transfer to it. The controller owns the protocol (request
// blocks, pipes, the frame schedule); the function sees setup packets and packet payloads.
#pragma once

#include <usb.h>

namespace sim::usb {

// bmRequestType of a setup packet.
constexpr UCHAR kRequestDirectionIn = 0x80;
constexpr UCHAR kRequestTypeStandard = 0x00;
constexpr UCHAR kRequestTypeClass = 0x20;
constexpr UCHAR kRequestTypeMask = 0x60;
constexpr UCHAR kRecipientDevice = 0x00;
constexpr UCHAR kRecipientInterface = 0x01;
constexpr UCHAR kRecipientEndpoint = 0x02;
constexpr UCHAR kRecipientMask = 0x1F;

struct SetupPacket {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};

struct ControlResult {
    USBD_STATUS status;  // USBD_STATUS_SUCCESS, or USBD_STATUS_STALL_PID when refused
    ULONG bytes;         // IN: bytes answered (at most wLength)
};

class UsbFunction {
public:
    virtual ~UsbFunction() = default;
    // A request on the default pipe, standard ones (descriptors, SET_CONFIGURATION,
    // SET_INTERFACE) included. `data` holds wLength bytes: what the host sends, or room for
    // the answer.
    virtual ControlResult ControlTransfer(const SetupPacket& setup, PUCHAR data) = 0;
    // One isochronous OUT packet, received in USB frame `frame` (1 ms each).
    virtual void IsochronousOut(UCHAR endpoint, LONGLONG frame, const UCHAR* data, ULONG bytes) = 0;
    // One isochronous IN packet for frame `frame`: writes at most `room` bytes and returns what
    // the function wanted to send (more than `room` is an overrun; the rest is lost).
    virtual ULONG IsochronousIn(UCHAR endpoint, LONGLONG frame, PUCHAR data, ULONG room) = 0;
};

}  // namespace sim::usb
