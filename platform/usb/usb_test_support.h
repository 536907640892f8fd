// Sending request blocks to a USB PDO from a test, and what came back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <usbdlib.h>

#include "dispatcher/scheduler.h"

namespace usbtest {

// One IRP carrying one URB; its completion is recorded and the IRP kept for reuse.
struct Request {
    PIRP irp = nullptr;
    int completions = 0;
    bool insideCall = false;  // set while IoCallDriver runs
    PKTHREAD sender = nullptr;
    KIRQL senderIrql = PASSIVE_LEVEL;
    // Completed by the call itself: on the sender's context at its IRQL before the call
    // returned. A completion from another processor, or from an interrupt of the sender (a DPC,
    // at DISPATCH_LEVEL), is no completion inside the call.
    bool completedInsideCall = false;
    KIRQL irql = 0;
    LONGLONG completedAt = -1;  // machine ticks
    NTSTATUS status = STATUS_PENDING;

    explicit Request(PDEVICE_OBJECT pdo) : irp(IoAllocateIrp(pdo->StackSize, FALSE)) {}
    ~Request() { IoFreeIrp(irp); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<Request*>(context);
        self->completions++;
        self->completedInsideCall = self->insideCall && KeGetCurrentThread() == self->sender &&
                                    KeGetCurrentIrql() == self->senderIrql;
        self->irql = KeGetCurrentIrql();
        self->completedAt = sim::sched::Now();
        self->status = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    NTSTATUS Send(PDEVICE_OBJECT pdo, PURB urb) {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        status = STATUS_PENDING;
        sender = KeGetCurrentThread();
        senderIrql = KeGetCurrentIrql();
        insideCall = true;
        NTSTATUS returned = IoCallDriver(pdo, irp);
        insideCall = false;
        return returned;
    }
};

// Sends a control request and expects it answered within the call; returns the IRP status.
inline NTSTATUS SendNow(PDEVICE_OBJECT pdo, PURB urb) {
    Request request(pdo);
    NTSTATUS returned = request.Send(pdo, urb);
    EXPECT_EQ(request.completions, 1) << "control requests complete at once";
    EXPECT_EQ(returned, request.status);
    return request.status;
}

// An isochronous request block with its packets at `packetBytes` intervals.
struct IsoUrb {
    std::vector<ULONG_PTR> storage;
    PURB urb;
    IsoUrb(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetBytes, PVOID buffer, bool in) {
        storage.assign(GET_ISO_URB_SIZE(packets) / sizeof(ULONG_PTR) + 1, 0);
        urb = reinterpret_cast<PURB>(storage.data());
        auto& r = urb->UrbIsochronousTransfer;
        urb->UrbHeader.Length = GET_ISO_URB_SIZE(packets);
        urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        r.PipeHandle = pipe;
        r.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        r.TransferBuffer = buffer;
        r.TransferBufferLength = packets * packetBytes;
        r.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) r.IsoPacket[i].Offset = i * packetBytes;
    }
    struct _URB_ISOCH_TRANSFER& Iso() { return urb->UrbIsochronousTransfer; }
};

}  // namespace usbtest
