#include "host_controller.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <usbioctl.h>
#include <usbdlib.h>

#include "dispatcher/scheduler.h"
#include "pnp/pnp_manager.h"
#include "verifier.h"

namespace sim::usb {

namespace {

constexpr USHORT kMaxPacketSizeMask = 0x07FF;
constexpr LONGLONG kAsapLatencyFrames = 1;  // an idle pipe starts in the next frame
constexpr LONGLONG kStartFrameWindow = 1024;  // how far ahead an explicit start may lie

// The controller's lock, held over its queues and pipes, never across a completion.
class Locked {
public:
    explicit Locked(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &irql_); }
    ~Locked() { KeReleaseSpinLock(&lock_, irql_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    KSPIN_LOCK& lock_;
    KIRQL irql_;
};

PUCHAR BufferOf(PVOID buffer, PMDL mdl) {
    if (buffer) return static_cast<PUCHAR>(buffer);
    return mdl ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) : nullptr;
}

NTSTATUS CompleteNow(PIRP irp, PURB urb, USBD_STATUS status) {
    if (urb) urb->UrbHeader.Status = status;
    NTSTATUS nt = NtStatusFromUsbd(status);
    irp->IoStatus.Status = nt;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return nt;
}

// Endpoint descriptors of an interface: those after it and before the next interface.
std::vector<const USB_ENDPOINT_DESCRIPTOR*> EndpointsOf(const UCHAR* config,
                                                        const USB_INTERFACE_DESCRIPTOR* iface) {
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    auto* cfg = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(config);
    const UCHAR* end = config + cfg->wTotalLength;
    const UCHAR* p = reinterpret_cast<const UCHAR*>(iface) + iface->bLength;
    while (p + 2 <= end && p[0] >= 2 && p + p[0] <= end && p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p));
        p += p[0];
    }
    return endpoints;
}

}  // namespace

NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_PENDING: return STATUS_PENDING;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_BAD_START_FRAME:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    default: return STATUS_UNSUCCESSFUL;
    }
}

struct HostController::Configuration {
    std::vector<UCHAR> descriptor;  // the copy the selection was made from
};

// A pipe completes its transfers from one clock event of its own, one at a time and in order;
// transfers that leave the queue early (cancelled, aborted, the device gone) wait in `leaving`
// for the same event.
struct HostController::Pipe {
    UCHAR endpoint;
    UCHAR interfaceNumber;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    bool open = true;
    LONGLONG nextFrame = 0;  // first frame after the last queued packet
    std::deque<std::unique_ptr<Transfer>> queue;
    std::deque<std::pair<std::unique_ptr<Transfer>, USBD_STATUS>> leaving;
    uint64_t event = 0;      // the pipe's clock event, 0 when none is scheduled
    LONGLONG eventDue = 0;   // its frame (-1: at once)
    bool completing = false;  // its event is completing transfers (outside the lock)
    KEVENT drained;           // set while nothing is queued, leaving or completing
};

struct HostController::Transfer {
    PIRP irp;
    PURB urb;
    Pipe* pipe;
    uint64_t seq;
    LONGLONG start;     // frame of packet 0
    ULONG packets;
    ULONG delivered = 0;
    bool hasFault = false;
    Fault fault;
    LONGLONG End() const { return start + packets; }
};

HostController::HostController(UsbFunction& function, const sim::io::DeviceNodeInfo& node)
    : function_(function) {
    KeInitializeSpinLock(&lock_);
    sim::io::DeviceNodeInfo info = node;
    info.dispatch = [this](PDEVICE_OBJECT pdo, PIRP irp) { return Dispatch(pdo, irp); };
    pdo_ = sim::io::CreatePdo(info);
}

HostController::~HostController() {
    // Taking the controller away pulls the device out: Plug and Play removes its stack first.
    if (pdo_ && sim::pnp::IsDevice(pdo_)) {
        SurpriseRemove();
        sim::pnp::Unplug(pdo_);
    }
    // Completions already due finish first, wherever they run.
    sim::sched::RunUntil(sim::sched::Now());
    for (auto& pipe : pipes_) {
        if (!pipe->queue.empty())
            sim::VerifierFail("USB_TRANSFERS_PENDING_AT_UNPLUG",
                              "endpoint " + std::to_string(pipe->endpoint) + " still has " +
                                  std::to_string(pipe->queue.size()) + " transfers queued");
        if (!pipe->leaving.empty() || pipe->completing)
            sim::VerifierFail("USB_TRANSFERS_PENDING_AT_UNPLUG", "completions still due at unplug");
        if (pipe->event) sim::sched::CancelScheduled(pipe->event);
    }
    if (pdo_) sim::io::DeleteDeviceNode(pdo_);
}

LONGLONG HostController::CurrentFrame() { return sim::sched::Now() / sim::sched::kTicksPerMillisecond; }

void HostController::InjectFault(const Fault& fault) {
    Locked locked(lock_);
    faults_.push_back(fault);
}

void HostController::ClearFaults() {
    Locked locked(lock_);
    faults_.clear();
}

ULONG HostController::QueuedTransfers(UCHAR endpoint) {
    Locked locked(lock_);
    Pipe* pipe = PipeOfEndpoint(endpoint);
    return pipe ? ULONG(pipe->queue.size()) : 0;
}

void HostController::SurpriseRemove() {
    Locked locked(lock_);
    removed_ = true;
    for (auto& pipe : pipes_) TakeQueued(pipe.get(), USBD_STATUS_DEVICE_GONE);
}

// Under the lock. Every queued transfer that a cancel is not taking already leaves with
// `status`, from the pipe's event.
void HostController::TakeQueued(Pipe* pipe, USBD_STATUS status) {
    LONGLONG now = CurrentFrame();
    std::deque<std::unique_ptr<Transfer>> kept;
    while (!pipe->queue.empty()) {
        std::unique_ptr<Transfer> t = std::move(pipe->queue.front());
        pipe->queue.pop_front();
        // A transfer whose cancel routine is running stays for it to take.
        if (!IoSetCancelRoutine(t->irp, nullptr)) {
            kept.push_back(std::move(t));
            continue;
        }
        Deliver(t.get(), now);
        pipe->leaving.emplace_back(std::move(t), status);
    }
    pipe->queue.swap(kept);
    pipe->nextFrame = 0;
    ReschedulePipe(pipe);
}

HostController::Pipe* HostController::FindPipe(USBD_PIPE_HANDLE handle) const {
    for (auto& pipe : pipes_)
        if (pipe.get() == handle && pipe->open) return pipe.get();
    return nullptr;
}

HostController::Pipe* HostController::PipeOfEndpoint(UCHAR endpoint) const {
    for (auto& pipe : pipes_)
        if (pipe->open && pipe->endpoint == endpoint) return pipe.get();
    return nullptr;
}

NTSTATUS HostController::Dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
            return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // The device's drivers are gone: nothing of theirs may stay queued.
        for (Pipe* pipe : AllPipes()) AbortQueue(pipe);
    }
    return sim::io::DefaultPdoDispatch(pdo, irp);
}

NTSTATUS HostController::SubmitUrb(PIRP irp, PURB urb) {
    if (!urb) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    if (Removed()) return CompleteNow(irp, urb, USBD_STATUS_DEVICE_GONE);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return GetDescriptor(irp, urb, kRecipientDevice);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return GetDescriptor(irp, urb, kRecipientInterface);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return GetDescriptor(irp, urb, kRecipientEndpoint);
    case URB_FUNCTION_CLASS_DEVICE: return ClassRequest(irp, urb, kRecipientDevice);
    case URB_FUNCTION_CLASS_INTERFACE: return ClassRequest(irp, urb, kRecipientInterface);
    case URB_FUNCTION_CLASS_ENDPOINT: return ClassRequest(irp, urb, kRecipientEndpoint);
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(irp, urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_ABORT_PIPE: return PipeRequest(irp, urb);
    case URB_FUNCTION_ISOCH_TRANSFER: return SubmitIsochronous(irp, urb);
    default: return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// ---- Control transfers: answered by the function within the call. ----

NTSTATUS HostController::GetDescriptor(PIRP irp, PURB urb, UCHAR recipient) {
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(r)) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    PUCHAR buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    if (!buffer || r.TransferBufferLength == 0 || r.TransferBufferLength > 0xFFFF)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    SetupPacket setup{UCHAR(kRequestDirectionIn | kRequestTypeStandard | recipient), USB_REQUEST_GET_DESCRIPTOR,
                      USHORT(r.DescriptorType << 8 | r.Index), r.LanguageId, USHORT(r.TransferBufferLength)};
    ControlResult result = function_.ControlTransfer(setup, buffer);
    r.TransferBufferLength = USBD_SUCCESS(result.status) ? std::min(result.bytes, r.TransferBufferLength) : 0;
    return CompleteNow(irp, urb, result.status);
}

NTSTATUS HostController::ClassRequest(PIRP irp, PURB urb, UCHAR recipient) {
    auto& r = urb->UrbControlVendorClassRequest;
    if (urb->UrbHeader.Length < sizeof(r)) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    PUCHAR buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    if ((r.TransferBufferLength && !buffer) || r.TransferBufferLength > 0xFFFF)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    bool in = r.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
    SetupPacket setup{UCHAR((in ? kRequestDirectionIn : 0) | kRequestTypeClass | recipient |
                            (r.RequestTypeReservedBits & ~(kRequestDirectionIn | kRequestTypeMask | kRecipientMask))),
                      r.Request, r.Value, r.Index, USHORT(r.TransferBufferLength)};
    UCHAR none = 0;
    ControlResult result = function_.ControlTransfer(setup, buffer ? buffer : &none);
    if (!USBD_SUCCESS(result.status)) {
        r.TransferBufferLength = 0;
        return CompleteNow(irp, urb, result.status);
    }
    if (in) {
        ULONG got = std::min(result.bytes, r.TransferBufferLength);
        bool shortOk = r.TransferFlags & USBD_SHORT_TRANSFER_OK;
        USBD_STATUS status = (got < r.TransferBufferLength && !shortOk) ? USBD_STATUS_ERROR_SHORT_TRANSFER
                                                                         : USBD_STATUS_SUCCESS;
        r.TransferBufferLength = got;
        return CompleteNow(irp, urb, status);
    }
    return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
}

USBD_STATUS HostController::StandardRequest(UCHAR request, USHORT value, USHORT index) {
    UCHAR recipient = request == USB_REQUEST_SET_INTERFACE ? kRecipientInterface : kRecipientDevice;
    SetupPacket setup{UCHAR(kRequestTypeStandard | recipient), request, value, index, 0};
    UCHAR none = 0;
    return function_.ControlTransfer(setup, &none).status;
}

USBD_STATUS HostController::OpenPipes(const UCHAR* config, const USB_INTERFACE_DESCRIPTOR* iface,
                                      PUSBD_INTERFACE_INFORMATION info) {
    auto endpoints = EndpointsOf(config, iface);
    if (endpoints.size() < iface->bNumEndpoints) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    info->Class = iface->bInterfaceClass;
    info->SubClass = iface->bInterfaceSubClass;
    info->Protocol = iface->bInterfaceProtocol;
    info->InterfaceHandle = const_cast<USB_INTERFACE_DESCRIPTOR*>(iface);
    info->NumberOfPipes = iface->bNumEndpoints;
    for (ULONG i = 0; i < iface->bNumEndpoints; ++i) {
        const USB_ENDPOINT_DESCRIPTOR* ep = endpoints[i];
        auto pipe = std::make_unique<Pipe>();
        pipe->endpoint = ep->bEndpointAddress;
        pipe->interfaceNumber = iface->bInterfaceNumber;
        pipe->type = USBD_PIPE_TYPE(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->maxPacket = ep->wMaxPacketSize & kMaxPacketSizeMask;
        KeInitializeEvent(&pipe->drained, NotificationEvent, TRUE);
        PUSBD_PIPE_INFORMATION p = &info->Pipes[i];
        p->MaximumPacketSize = pipe->maxPacket;
        p->EndpointAddress = pipe->endpoint;
        p->Interval = ep->bInterval;
        p->PipeType = pipe->type;
        p->PipeHandle = pipe.get();
        p->PipeFlags = 0;
        Locked locked(lock_);
        pipes_.push_back(std::move(pipe));
    }
    return USBD_STATUS_SUCCESS;
}

void HostController::ClosePipes(LONG interfaceNumber) {
    std::vector<Pipe*> closed;
    {
        Locked locked(lock_);
        for (auto& pipe : pipes_) {
            if (!pipe->open || (interfaceNumber >= 0 && pipe->interfaceNumber != interfaceNumber)) continue;
            pipe->open = false;  // a completion that resubmits now finds no pipe
            closed.push_back(pipe.get());
        }
    }
    for (Pipe* pipe : closed) AbortQueue(pipe);
}

std::vector<HostController::Pipe*> HostController::AllPipes() {
    Locked locked(lock_);
    std::vector<Pipe*> all;
    for (auto& pipe : pipes_) all.push_back(pipe.get());
    return all;
}

NTSTATUS HostController::SelectConfiguration(PIRP irp, PURB urb) {
    auto& r = urb->UrbSelectConfiguration;
    const SIZE_T fixed = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < fixed) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    if (!r.ConfigurationDescriptor) {
        ClosePipes(-1);
        if (config_) oldConfigs_.push_back(std::move(config_));
        r.ConfigurationHandle = nullptr;
        return CompleteNow(irp, urb, StandardRequest(USB_REQUEST_SET_CONFIGURATION, 0, 0));
    }
    PUSB_CONFIGURATION_DESCRIPTOR cfg = r.ConfigurationDescriptor;
    if (cfg->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || cfg->wTotalLength < sizeof(*cfg))
        return CompleteNow(irp, urb, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    auto next = std::make_unique<Configuration>();
    auto* bytes = reinterpret_cast<const UCHAR*>(cfg);
    next->descriptor.assign(bytes, bytes + cfg->wTotalLength);
    auto* copy = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(next->descriptor.data());

    // Check every interface of the request before anything changes.
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, PUSB_INTERFACE_DESCRIPTOR>> chosen;
    SIZE_T offset = fixed;
    for (UCHAR i = 0; i < cfg->bNumInterfaces; ++i) {
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length)
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
        PUSB_INTERFACE_DESCRIPTOR desc = USBD_ParseConfigurationDescriptorEx(
            copy, copy, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
        if (!desc || info->Length < GET_USBD_INTERFACE_SIZE(desc->bNumEndpoints) ||
            offset + info->Length > urb->UrbHeader.Length)
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        chosen.emplace_back(info, desc);
        offset += info->Length;
    }
    USBD_STATUS status = StandardRequest(USB_REQUEST_SET_CONFIGURATION, cfg->bConfigurationValue, 0);
    if (!USBD_SUCCESS(status)) return CompleteNow(irp, urb, status);
    ClosePipes(-1);
    if (config_) oldConfigs_.push_back(std::move(config_));
    config_ = std::move(next);
    for (auto& [info, desc] : chosen) {
        if (desc->bAlternateSetting != 0) {
            status = StandardRequest(USB_REQUEST_SET_INTERFACE, desc->bAlternateSetting, desc->bInterfaceNumber);
            if (!USBD_SUCCESS(status)) break;
        }
        status = OpenPipes(config_->descriptor.data(), desc, info);
        if (!USBD_SUCCESS(status)) break;
    }
    if (!USBD_SUCCESS(status)) {
        ClosePipes(-1);
        oldConfigs_.push_back(std::move(config_));
        return CompleteNow(irp, urb, status);
    }
    r.ConfigurationHandle = config_.get();
    return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
}

NTSTATUS HostController::SelectInterface(PIRP irp, PURB urb) {
    auto& r = urb->UrbSelectInterface;
    const SIZE_T fixed = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < fixed + offsetof(USBD_INTERFACE_INFORMATION, Pipes))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    if (!config_ || r.ConfigurationHandle != config_.get())
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto* copy = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_->descriptor.data());
    PUSBD_INTERFACE_INFORMATION info = &r.Interface;
    PUSB_INTERFACE_DESCRIPTOR desc = USBD_ParseConfigurationDescriptorEx(
        copy, copy, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
    if (!desc || info->Length < GET_USBD_INTERFACE_SIZE(desc->bNumEndpoints) ||
        fixed + info->Length > urb->UrbHeader.Length)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS status = StandardRequest(USB_REQUEST_SET_INTERFACE, desc->bAlternateSetting, desc->bInterfaceNumber);
    if (!USBD_SUCCESS(status)) return CompleteNow(irp, urb, status);
    ClosePipes(desc->bInterfaceNumber);
    return CompleteNow(irp, urb, OpenPipes(config_->descriptor.data(), desc, info));
}

NTSTATUS HostController::PipeRequest(PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "a pipe request");
    const bool abort = urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE;
    Pipe* pipe;
    bool busy = false;
    {
        Locked locked(lock_);
        pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe && !abort) {
            busy = !pipe->queue.empty() || !pipe->leaving.empty() || pipe->completing;
            if (!busy) pipe->nextFrame = 0;  // the next transfer starts afresh
        }
    }
    if (!pipe) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    if (abort) AbortQueue(pipe);
    return CompleteNow(irp, urb, busy ? USBD_STATUS_ERROR_BUSY : USBD_STATUS_SUCCESS);
}

// ---- Isochronous transfers: validated now, run on the frame schedule. ----

NTSTATUS HostController::SubmitIsochronous(PIRP irp, PURB urb) {
    auto& r = urb->UrbIsochronousTransfer;
    if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) ||
        r.NumberOfPackets == 0 || r.NumberOfPackets > USBD_ISO_MAXIMUM_PACKETS ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(r.NumberOfPackets))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS status;
    {
        Locked locked(lock_);
        status = QueueIsochronous(irp, urb);
    }
    if (status != USBD_STATUS_PENDING) return CompleteNow(irp, urb, status);
    return STATUS_PENDING;
}

// Under the lock: validates the transfer against its pipe and queues it, or says why not.
USBD_STATUS HostController::QueueIsochronous(PIRP irp, PURB urb) {
    auto& r = urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipe(r.PipeHandle);
    if (!pipe || pipe->type != UsbdPipeTypeIsochronous)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    if (!BufferOf(r.TransferBuffer, r.TransferBufferMDL) || r.TransferBufferLength == 0)
        return USBD_STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
        ULONG offset = r.IsoPacket[i].Offset;
        ULONG end = i + 1 < r.NumberOfPackets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
        if (offset >= r.TransferBufferLength || end < offset || end > r.TransferBufferLength ||
            end - offset > pipe->maxPacket)
            return USBD_STATUS_INVALID_PARAMETER;
    }
    LONGLONG earliest = CurrentFrame() + kAsapLatencyFrames;
    LONGLONG start;
    if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        start = std::max(pipe->nextFrame, earliest);
    } else {
        // An explicit start frame: the low 32 bits of a frame no earlier than the next one.
        start = (earliest & ~LONGLONG(0xFFFFFFFF)) | r.StartFrame;
        if (start < earliest) start += LONGLONG(1) << 32;
        if (start >= earliest + kStartFrameWindow || start < pipe->nextFrame)
            return USBD_STATUS_BAD_START_FRAME;
    }

    auto t = std::make_unique<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->pipe = pipe;
    t->seq = nextSeq_++;
    t->start = start;
    t->packets = r.NumberOfPackets;
    for (Fault& f : faults_) {
        if ((f.endpoint != Fault::kAnyEndpoint && f.endpoint != pipe->endpoint) || f.count == 0) continue;
        if (f.skip) {
            --f.skip;
            continue;
        }
        t->hasFault = true;
        t->fault = f;
        t->fault.packet = std::min(f.packet, t->packets - 1);
        if (f.count != Fault::kEvery) --f.count;
        break;
    }
    r.StartFrame = ULONG(start);
    r.ErrorCount = 0;
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) r.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    pipe->nextFrame = t->End();

    irp->Tail.Overlay.DriverContext[0] = this;
    irp->Tail.Overlay.DriverContext[1] = t.get();
    IoMarkIrpPending(irp);
    Transfer* raw = t.get();
    pipe->queue.push_back(std::move(t));
    IoSetCancelRoutine(irp, CancelRoutine);
    // Cancelled before the routine was set: ours to complete, unless IoCancelIrp found the
    // routine meanwhile (it then takes the transfer once the lock is free).
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) pipe->leaving.emplace_back(Unqueue(raw), USBD_STATUS_CANCELED);
    ReschedulePipe(pipe);
    return USBD_STATUS_PENDING;
}

// Under the lock. The pipe's event comes when its first transfer's last frame has passed, or
// at once for transfers leaving early; an event that already runs reschedules when it is done.
void HostController::ReschedulePipe(Pipe* pipe) {
    if (pipe->completing) return;
    LONGLONG due = !pipe->leaving.empty() ? -1 : pipe->queue.empty() ? LLONG_MIN : pipe->queue.front()->End();
    if (pipe->queue.empty() && pipe->leaving.empty())
        KeSetEvent(&pipe->drained, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&pipe->drained);
    if (pipe->event && due != pipe->eventDue && sim::sched::CancelScheduled(pipe->event)) pipe->event = 0;
    if (pipe->event || due == LLONG_MIN) return;
    pipe->eventDue = due;
    LONGLONG at = due < 0 ? sim::sched::Now() : due * sim::sched::kTicksPerMillisecond;
    pipe->event = sim::sched::ScheduleAt(at, [this, pipe] { OnPipeEvent(pipe); });
}

// Moves the packets whose frames lie before `framesBefore` between the buffer and the function.
void HostController::Deliver(Transfer* t, LONGLONG framesBefore) {
    auto& r = t->urb->UrbIsochronousTransfer;
    PUCHAR buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    bool in = USB_ENDPOINT_DIRECTION_IN(t->pipe->endpoint);
    bool whole = t->hasFault && (t->fault.kind == FaultKind::IrpFailure || t->fault.kind == FaultKind::DeviceGone);
    for (; t->delivered < t->packets && t->start + t->delivered < framesBefore; ++t->delivered) {
        ULONG i = t->delivered;
        USBD_ISO_PACKET_DESCRIPTOR& packet = r.IsoPacket[i];
        ULONG end = i + 1 < t->packets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
        ULONG room = end - packet.Offset;
        if (in) packet.Length = 0;
        if (whole) continue;
        if (t->hasFault && t->fault.packet == i) {
            packet.Status = t->fault.kind == FaultKind::NotResponding ? USBD_STATUS_DEV_NOT_RESPONDING
                                                                      : t->fault.packetStatus;
            ++r.ErrorCount;
            continue;
        }
        packet.Status = USBD_STATUS_SUCCESS;
        LONGLONG frame = t->start + i;
        if (!in) {
            function_.IsochronousOut(t->pipe->endpoint, frame, buffer + packet.Offset, room);
            continue;
        }
        ULONG wanted = function_.IsochronousIn(t->pipe->endpoint, frame, buffer + packet.Offset, room);
        packet.Length = std::min(wanted, room);
        if (wanted > room) {
            packet.Status = USBD_STATUS_BUFFER_OVERRUN;
            ++r.ErrorCount;
        }
    }
}

std::unique_ptr<HostController::Transfer> HostController::Unqueue(Transfer* t) {
    auto& queue = t->pipe->queue;
    auto it = std::find_if(queue.begin(), queue.end(), [t](const auto& q) { return q.get() == t; });
    std::unique_ptr<Transfer> owned = std::move(*it);
    queue.erase(it);
    return owned;
}

// One pipe's completions: those leaving early, then the transfers whose frames have passed, in
// order. They complete outside the lock; the pipe takes no other event meanwhile, so that its
// completions never run two at once.
void HostController::OnPipeEvent(Pipe* pipe) {
    std::vector<std::pair<std::unique_ptr<Transfer>, USBD_STATUS>> done;
    {
        Locked locked(lock_);
        pipe->event = 0;
        pipe->completing = true;
        while (!pipe->leaving.empty()) {
            done.push_back(std::move(pipe->leaving.front()));
            pipe->leaving.pop_front();
        }
        LONGLONG now = CurrentFrame();
        while (!pipe->queue.empty() && pipe->queue.front()->End() <= now) {
            // One whose cancel routine runs is left for it, and the ones after it wait.
            if (!IoSetCancelRoutine(pipe->queue.front()->irp, nullptr)) break;
            Deliver(pipe->queue.front().get(), now);
            done.emplace_back(std::move(pipe->queue.front()), USBD_STATUS_SUCCESS);
            pipe->queue.pop_front();
        }
    }
    for (auto& [t, status] : done) Finish(std::move(t), status);
    Locked locked(lock_);
    pipe->completing = false;
    ReschedulePipe(pipe);
}

// Completes a transfer that left its queue, its cancel routine cleared. `forced` (an error)
// overrides what the packets say.
void HostController::Finish(std::unique_ptr<Transfer> t, USBD_STATUS forced) {
    PIRP irp = t->irp;
    PURB urb = t->urb;
    auto& r = urb->UrbIsochronousTransfer;
    if (forced == USBD_STATUS_SUCCESS && t->hasFault && t->fault.kind == FaultKind::DeviceGone)
        forced = USBD_STATUS_DEVICE_GONE;
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    irp->Tail.Overlay.DriverContext[1] = nullptr;
    if (t->hasFault && t->fault.kind == FaultKind::IrpFailure && forced == USBD_STATUS_SUCCESS) {
        r.ErrorCount = r.NumberOfPackets;
        urb->UrbHeader.Status = USBD_STATUS_ISOCH_REQUEST_FAILED;
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    } else if (forced != USBD_STATUS_SUCCESS) {
        urb->UrbHeader.Status = forced;
        irp->IoStatus.Status = NtStatusFromUsbd(forced);
    } else {
        // Packet errors leave the IRP successful; the block says how many packets failed.
        urb->UrbHeader.Status = r.ErrorCount ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    if (USB_ENDPOINT_DIRECTION_IN(t->pipe->endpoint)) {
        ULONG total = 0;
        for (ULONG i = 0; i < r.NumberOfPackets; ++i) total += r.IsoPacket[i].Length;
        r.TransferBufferLength = total;
    }
    irp->IoStatus.Information = 0;
    t.reset();
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// PASSIVE_LEVEL. Every transfer of the pipe completes with the cancel status before this
// returns, from the pipe's event.
void HostController::AbortQueue(Pipe* pipe) {
    {
        Locked locked(lock_);
        TakeQueued(pipe, USBD_STATUS_CANCELED);
    }
    KeWaitForSingleObject(&pipe->drained, Executive, KernelMode, FALSE, nullptr);
}

VOID HostController::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // The transfer stays queued until this takes it: nothing else takes one without first
    // clearing its cancel routine, which IoCancelIrp already did.
    auto* self = static_cast<HostController*>(irp->Tail.Overlay.DriverContext[0]);
    auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[1]);
    Locked locked(self->lock_);
    self->Deliver(t, CurrentFrame());
    Pipe* pipe = t->pipe;
    pipe->leaving.emplace_back(self->Unqueue(t), USBD_STATUS_CANCELED);
    self->ReschedulePipe(pipe);
}

}  // namespace sim::usb
