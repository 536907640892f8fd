// The host controller and root port behind one simulated USB device's PDO. It takes
// IOCTL_INTERNAL_USB_SUBMIT_URB, answers control transfers at once through the function, and
// runs isochronous transfers on the 1 ms frame schedule: one queue per pipe, ASAP start after
// the pipe's last queued frame, completion at DISPATCH_LEVEL once the last packet's frame has
// passed, never inside the submitting call. Each pipe completes from a clock event of its own:
// one pipe's completions come in order and never two at once, while the two pipes' may run at
// the same time on two processors. One spin lock guards the queues.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <usb.h>

#include "io/io_manager.h"
#include "usb_function.h"

namespace sim::usb {

enum class FaultKind {
    IrpFailure,     // the IRP fails (STATUS_UNSUCCESSFUL), no packet moves
    DeviceGone,     // USBD_STATUS_DEVICE_GONE, the IRP fails with STATUS_DEVICE_NOT_CONNECTED
    NotResponding,  // one packet reports USBD_STATUS_DEV_NOT_RESPONDING, the IRP succeeds
    PacketError,    // one packet reports `packetStatus`, the IRP succeeds
};

// Applies to isochronous transfers of `endpoint` (kAnyEndpoint: all), by submission order:
// the first `skip` pass, the next `count` (kEvery: all later ones) carry the fault.
struct Fault {
    static constexpr UCHAR kAnyEndpoint = 0xFF;
    static constexpr ULONG kEvery = 0xFFFFFFFF;
    UCHAR endpoint = kAnyEndpoint;
    FaultKind kind = FaultKind::IrpFailure;
    ULONG skip = 0;
    ULONG count = 1;
    ULONG packet = 0;  // NotResponding, PacketError: index, clamped to the last packet
    USBD_STATUS packetStatus = USBD_STATUS_CRC;
};

class HostController {
public:
    // PASSIVE_LEVEL. Creates the device's PDO with its node; Pdo() is null if that failed.
    HostController(UsbFunction& function, const sim::io::DeviceNodeInfo& node);
    // PASSIVE_LEVEL. Deletes the PDO; a PDO that Plug and Play still enumerates is unplugged
    // first. No transfer may be left queued.
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    PDEVICE_OBJECT Pdo() const { return pdo_; }

    void InjectFault(const Fault& fault);
    void ClearFaults();
    // The device leaves the bus: every queued transfer fails with USBD_STATUS_DEVICE_GONE from
    // the schedule, every later request at once.
    void SurpriseRemove();
    bool Removed() const { return removed_; }

    // The frame in progress on the machine clock.
    static LONGLONG CurrentFrame();
    // Isochronous transfers queued on the open pipe of `endpoint`.
    ULONG QueuedTransfers(UCHAR endpoint);

private:
    struct Pipe;
    struct Transfer;
    struct Configuration;

    NTSTATUS Dispatch(PDEVICE_OBJECT pdo, PIRP irp);
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS GetDescriptor(PIRP irp, PURB urb, UCHAR recipient);
    NTSTATUS ClassRequest(PIRP irp, PURB urb, UCHAR recipient);
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(PIRP irp, PURB urb);
    NTSTATUS PipeRequest(PIRP irp, PURB urb);
    NTSTATUS SubmitIsochronous(PIRP irp, PURB urb);
    USBD_STATUS StandardRequest(UCHAR request, USHORT value, USHORT index);
    USBD_STATUS OpenPipes(const UCHAR* config, const USB_INTERFACE_DESCRIPTOR* iface,
                          PUSBD_INTERFACE_INFORMATION info);
    void ClosePipes(LONG interfaceNumber);  // -1: all
    std::vector<Pipe*> AllPipes();
    // Under the lock.
    Pipe* FindPipe(USBD_PIPE_HANDLE handle) const;
    Pipe* PipeOfEndpoint(UCHAR endpoint) const;
    USBD_STATUS QueueIsochronous(PIRP irp, PURB urb);

    // The frame schedule. Under the lock but for OnPipeEvent, Finish and AbortQueue.
    void ReschedulePipe(Pipe* pipe);
    void OnPipeEvent(Pipe* pipe);
    void TakeQueued(Pipe* pipe, USBD_STATUS status);
    void Deliver(Transfer* t, LONGLONG framesBefore);
    void Finish(std::unique_ptr<Transfer> t, USBD_STATUS forced);
    std::unique_ptr<Transfer> Unqueue(Transfer* t);
    void AbortQueue(Pipe* pipe);
    static VOID CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

    UsbFunction& function_;
    KSPIN_LOCK lock_;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool removed_ = false;
    std::unique_ptr<Configuration> config_;
    std::vector<std::unique_ptr<Configuration>> oldConfigs_;  // handles stay unique
    std::vector<std::unique_ptr<Pipe>> pipes_;                // closed ones stay, marked
    std::vector<Fault> faults_;
    uint64_t nextSeq_ = 1;
};

// The NTSTATUS an IRP carries for a request block's final status.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

}  // namespace sim::usb
