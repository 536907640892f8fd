#include "host_controller.h"

#include <algorithm>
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

// Raised to DISPATCH_LEVEL for completions that run inside a caller's request (aborts).
class AtDispatch {
public:
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~AtDispatch() { KeLowerIrql(old_); }
private:
    KIRQL old_;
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

struct HostController::Pipe {
    UCHAR endpoint;
    UCHAR interfaceNumber;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    bool open = true;
    LONGLONG nextFrame = 0;  // first frame after the last queued packet
    std::deque<std::unique_ptr<Transfer>> queue;
};

struct HostController::Transfer {
    HostController* owner;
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
    for (auto& pipe : pipes_)
        if (!pipe->queue.empty())
            sim::VerifierFail("USB_TRANSFERS_PENDING_AT_UNPLUG",
                              "endpoint " + std::to_string(pipe->endpoint) + " still has " +
                                  std::to_string(pipe->queue.size()) + " transfers queued");
    if (!deferred_.empty())
        sim::VerifierFail("USB_TRANSFERS_PENDING_AT_UNPLUG", "completions still due at unplug");
    if (frameEvent_) sim::sched::CancelScheduled(frameEvent_);
    if (pdo_) sim::io::DeleteDeviceNode(pdo_);
}

LONGLONG HostController::CurrentFrame() { return sim::sched::Now() / sim::sched::kTicksPerMillisecond; }

void HostController::InjectFault(const Fault& fault) { faults_.push_back(fault); }
void HostController::ClearFaults() { faults_.clear(); }

ULONG HostController::QueuedTransfers(UCHAR endpoint) const {
    Pipe* pipe = PipeOfEndpoint(endpoint);
    return pipe ? ULONG(pipe->queue.size()) : 0;
}

void HostController::SurpriseRemove() {
    removed_ = true;
    for (auto& pipe : pipes_)
        while (!pipe->queue.empty()) {
            std::unique_ptr<Transfer> t = std::move(pipe->queue.front());
            pipe->queue.pop_front();
            // Out of the queue, its completion due: a cancel has nothing left to take.
            IoSetCancelRoutine(t->irp, nullptr);
            FinishLater(std::move(t), USBD_STATUS_DEVICE_GONE);
        }
    Reschedule();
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
        for (auto& pipe : pipes_) AbortQueue(pipe.get());
    }
    return sim::io::DefaultPdoDispatch(pdo, irp);
}

NTSTATUS HostController::SubmitUrb(PIRP irp, PURB urb) {
    if (!urb) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    if (removed_) return CompleteNow(irp, urb, USBD_STATUS_DEVICE_GONE);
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
        PUSBD_PIPE_INFORMATION p = &info->Pipes[i];
        p->MaximumPacketSize = pipe->maxPacket;
        p->EndpointAddress = pipe->endpoint;
        p->Interval = ep->bInterval;
        p->PipeType = pipe->type;
        p->PipeHandle = pipe.get();
        p->PipeFlags = 0;
        pipes_.push_back(std::move(pipe));
    }
    return USBD_STATUS_SUCCESS;
}

void HostController::ClosePipes(LONG interfaceNumber) {
    for (auto& pipe : pipes_) {
        if (!pipe->open || (interfaceNumber >= 0 && pipe->interfaceNumber != interfaceNumber)) continue;
        pipe->open = false;  // a completion that resubmits now finds no pipe
        AbortQueue(pipe.get());
    }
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
    Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        AbortQueue(pipe);
        return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
    }
    if (!pipe->queue.empty()) return CompleteNow(irp, urb, USBD_STATUS_ERROR_BUSY);
    pipe->nextFrame = 0;  // the next transfer starts afresh
    return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
}

// ---- Isochronous transfers: validated now, run on the frame schedule. ----

NTSTATUS HostController::SubmitIsochronous(PIRP irp, PURB urb) {
    auto& r = urb->UrbIsochronousTransfer;
    if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) ||
        r.NumberOfPackets == 0 || r.NumberOfPackets > USBD_ISO_MAXIMUM_PACKETS ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(r.NumberOfPackets))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    Pipe* pipe = FindPipe(r.PipeHandle);
    if (!pipe || pipe->type != UsbdPipeTypeIsochronous)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    if (!BufferOf(r.TransferBuffer, r.TransferBufferMDL) || r.TransferBufferLength == 0)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
        ULONG offset = r.IsoPacket[i].Offset;
        ULONG end = i + 1 < r.NumberOfPackets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
        if (offset >= r.TransferBufferLength || end < offset || end > r.TransferBufferLength ||
            end - offset > pipe->maxPacket)
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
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
            return CompleteNow(irp, urb, USBD_STATUS_BAD_START_FRAME);
    }

    auto t = std::make_unique<Transfer>();
    t->owner = this;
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

    irp->Tail.Overlay.DriverContext[0] = t.get();
    IoMarkIrpPending(irp);
    Transfer* raw = t.get();
    pipe->queue.push_back(std::move(t));
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) FinishLater(Unqueue(raw), USBD_STATUS_CANCELED);
    Reschedule();
    return STATUS_PENDING;
}

void HostController::Reschedule() {
    LONGLONG due = -1;
    for (auto& pipe : pipes_)
        if (!pipe->queue.empty()) {
            LONGLONG end = pipe->queue.front()->End();
            if (due < 0 || end < due) due = end;
        }
    if (frameEvent_ && (due < 0 || due != frameEventDue_)) {
        sim::sched::CancelScheduled(frameEvent_);
        frameEvent_ = 0;
    }
    if (due >= 0 && !frameEvent_) {
        frameEventDue_ = due;
        frameEvent_ = sim::sched::ScheduleAt(due * sim::sched::kTicksPerMillisecond, [this] { OnFrameEvent(); });
    }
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

void HostController::OnFrameEvent() {
    frameEvent_ = 0;
    LONGLONG now = CurrentFrame();
    std::vector<std::unique_ptr<Transfer>> done;
    for (auto& pipe : pipes_)
        while (!pipe->queue.empty() && pipe->queue.front()->End() <= now) {
            Deliver(pipe->queue.front().get(), now);
            done.push_back(std::move(pipe->queue.front()));
            pipe->queue.pop_front();
        }
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) {
        return a->End() != b->End() ? a->End() < b->End() : a->seq < b->seq;
    });
    for (auto& t : done) Finish(std::move(t), USBD_STATUS_SUCCESS);
    Reschedule();
}

// Completes a transfer that left its queue. `forced` (an error) overrides what the packets say.
void HostController::Finish(std::unique_ptr<Transfer> t, USBD_STATUS forced) {
    PIRP irp = t->irp;
    PURB urb = t->urb;
    auto& r = urb->UrbIsochronousTransfer;
    if (forced == USBD_STATUS_SUCCESS && t->hasFault && t->fault.kind == FaultKind::DeviceGone)
        forced = USBD_STATUS_DEVICE_GONE;
    IoSetCancelRoutine(irp, nullptr);
    irp->Tail.Overlay.DriverContext[0] = nullptr;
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

// Completion from the schedule at the current tick, at DISPATCH_LEVEL, outside the caller.
void HostController::FinishLater(std::unique_ptr<Transfer> t, USBD_STATUS status) {
    deferred_.emplace_back(std::move(t), status);
    if (!deferredEvent_)
        deferredEvent_ = sim::sched::ScheduleAt(sim::sched::Now(), [this] { OnDeferredEvent(); });
}

void HostController::OnDeferredEvent() {
    deferredEvent_ = 0;
    while (!deferred_.empty()) {
        auto [t, status] = std::move(deferred_.front());
        deferred_.pop_front();
        Finish(std::move(t), status);
    }
}

void HostController::AbortQueue(Pipe* pipe) {
    if (pipe->queue.empty()) return;
    LONGLONG now = CurrentFrame();
    std::deque<std::unique_ptr<Transfer>> aborted;
    aborted.swap(pipe->queue);
    pipe->nextFrame = 0;
    Reschedule();
    AtDispatch raised;
    for (auto& t : aborted) {
        Deliver(t.get(), now);
        Finish(std::move(t), USBD_STATUS_CANCELED);
    }
}

VOID HostController::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
    HostController* self = t->owner;
    self->Deliver(t, CurrentFrame());
    self->FinishLater(self->Unqueue(t), USBD_STATUS_CANCELED);
    self->Reschedule();
}

}  // namespace sim::usb
