#include "host_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine/machine.h"
#include "usb_test_support.h"
#include "verifier.h"

namespace {

using sim::usb::Fault;
using sim::usb::FaultKind;
using sim::usb::HostController;
using usbtest::IsoUrb;
using usbtest::Request;
using usbtest::SendNow;

constexpr UCHAR kOut = 0x01, kIn = 0x81;
constexpr USHORT kMaxPacket = 64;
constexpr LONGLONG kMs = sim::sched::kTicksPerMillisecond;

// A function with interface 0 (alternate 1: isochronous OUT 0x01 and IN 0x81 of 64 bytes) that
// keeps what it receives and answers IN packets with 8 bytes of the frame number.
class LoopFunction : public sim::usb::UsbFunction {
public:
    std::vector<UCHAR> config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                 9, 4, 0, 0, 0, 0xFF, 0, 0, 0,
                                 9, 4, 0, 1, 2, 0xFF, 0, 0, 0,
                                 7, 5, kOut, 1, kMaxPacket, 0, 1,
                                 7, 5, kIn, 1, kMaxPacket, 0, 1};
    std::vector<std::pair<LONGLONG, ULONG>> outPackets;  // frame, bytes
    LoopFunction() { config[2] = UCHAR(config.size()); }

    sim::usb::ControlResult ControlTransfer(const sim::usb::SetupPacket& s, PUCHAR data) override {
        if (s.bRequest == USB_REQUEST_GET_DESCRIPTOR && (s.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            ULONG n = std::min<ULONG>(s.wLength, ULONG(config.size()));
            std::memcpy(data, config.data(), n);
            return {USBD_STATUS_SUCCESS, n};
        }
        if (s.bRequest == USB_REQUEST_SET_CONFIGURATION || s.bRequest == USB_REQUEST_SET_INTERFACE)
            return {USBD_STATUS_SUCCESS, 0};
        return {USBD_STATUS_STALL_PID, 0};
    }
    void IsochronousOut(UCHAR, LONGLONG frame, const UCHAR*, ULONG bytes) override { outPackets.emplace_back(frame, bytes); }
    ULONG IsochronousIn(UCHAR, LONGLONG frame, PUCHAR data, ULONG room) override {
        std::memcpy(data, &frame, std::min<ULONG>(room, 8));
        return 8;
    }
};

class HostControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::io::DeviceNodeInfo node;
        node.instancePath = L"USB\\VID_0001&PID_0001\\1";
        node.hardwareIds = {L"USB\\VID_0001&PID_0001"};
        bus_ = std::make_unique<HostController>(function_, node);
        ASSERT_NE(Pdo(), nullptr);
        PUSB_CONFIGURATION_DESCRIPTOR cfg = Config();
        USBD_INTERFACE_LIST_ENTRY list[2] = {
            {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 1, -1, -1, -1), nullptr}, {nullptr, nullptr}};
        PURB select = USBD_CreateConfigurationRequestEx(cfg, list);
        ASSERT_EQ(SendNow(Pdo(), select), STATUS_SUCCESS);
        configHandle_ = select->UrbSelectConfiguration.ConfigurationHandle;
        outPipe_ = list[0].Interface->Pipes[0].PipeHandle;
        inPipe_ = list[0].Interface->Pipes[1].PipeHandle;
        ExFreePool(select);
    }
    void TearDown() override {
        machine_.RunFor(50);  // let whatever a test left queued complete
        bus_.reset();
    }
    PDEVICE_OBJECT Pdo() { return bus_->Pdo(); }
    PUSB_CONFIGURATION_DESCRIPTOR Config() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(function_.config.data());
    }
    // Moves the clock to the start of a frame, so frame arithmetic reads plainly.
    LONGLONG AlignToFrame() {
        LONGLONG now = sim::sched::Now();
        machine_.RunForTicks(kMs - now % kMs);
        return HostController::CurrentFrame();
    }

    sim::Machine machine_;
    LoopFunction function_;
    std::unique_ptr<HostController> bus_;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    USBD_PIPE_HANDLE outPipe_ = nullptr, inPipe_ = nullptr;
    UCHAR buffer_[8 * kMaxPacket] = {};
};

TEST_F(HostControllerTest, IsochronousOutCompletesAfterItsLastFrameAtDispatchLevelOutsideTheCall) {
    LONGLONG frame = AlignToFrame();
    IsoUrb first(outPipe_, 3, 48, buffer_, false), second(outPipe_, 2, 48, buffer_, false);
    Request a(Pdo()), b(Pdo());
    EXPECT_EQ(a.Send(Pdo(), first.urb), STATUS_PENDING);
    EXPECT_EQ(b.Send(Pdo(), second.urb), STATUS_PENDING);
    EXPECT_EQ(first.Iso().StartFrame, ULONG(frame + 1));
    EXPECT_EQ(second.Iso().StartFrame, ULONG(frame + 4)) << "ASAP follows the pipe's last queued frame";
    EXPECT_EQ(bus_->QueuedTransfers(kOut), 2u);
    machine_.RunFor(10);
    EXPECT_EQ(a.completions, 1);
    EXPECT_FALSE(a.completedInsideCall);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    EXPECT_EQ(a.completedAt, (frame + 4) * kMs);
    EXPECT_EQ(b.completedAt, (frame + 6) * kMs);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(first.urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(function_.outPackets.size(), 5u);
    for (LONGLONG i = 0; i < 5; ++i) EXPECT_EQ(function_.outPackets[i], std::make_pair(frame + 1 + i, 48u));
}

// Each completion busy-waits a little, so that the other processor runs meanwhile.
struct PipeProbe {
    int inside = 0;      // completions of this pipe running now
    int reentered = 0;   // a second completion of the pipe while one ran
    int overlapped = 0;  // the other pipe's completion ran meanwhile
    std::vector<int> order;
    PipeProbe* other = nullptr;
};
struct ProbedRequest {
    PipeProbe* probe;
    int index;
    PIRP irp;
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* self = static_cast<ProbedRequest*>(context);
        PipeProbe* probe = self->probe;
        probe->reentered += probe->inside;
        ++probe->inside;
        probe->order.push_back(self->index);
        for (int i = 0; i < 5; ++i) {
            KeStallExecutionProcessor(20);
            probe->overlapped += probe->other->inside;
        }
        --probe->inside;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(HostControllerTest, OnePipesCompletionsComeInOrderOneAtATimeWhileTwoPipesOverlap) {
    constexpr int kTransfers = 16;
    PipeProbe out, in;
    out.other = &in;
    in.other = &out;
    std::vector<std::unique_ptr<IsoUrb>> urbs;
    std::vector<ProbedRequest> requests;
    requests.reserve(2 * kTransfers);
    UCHAR inBuffer[kMaxPacket] = {};
    for (int i = 0; i < kTransfers; ++i)
        for (bool isIn : {false, true}) {
            urbs.push_back(std::make_unique<IsoUrb>(isIn ? inPipe_ : outPipe_, 1, 48, isIn ? inBuffer : buffer_, isIn));
            requests.push_back({isIn ? &in : &out, i, IoAllocateIrp(Pdo()->StackSize, FALSE)});
            ProbedRequest& r = requests.back();
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = urbs.back()->urb;
            IoSetCompletionRoutine(r.irp, ProbedRequest::Done, &r, TRUE, TRUE, TRUE);
            EXPECT_EQ(IoCallDriver(Pdo(), r.irp), STATUS_PENDING);
        }
    machine_.RunFor(kTransfers + 5);
    for (PipeProbe* probe : {&out, &in}) {
        EXPECT_EQ(probe->reentered, 0);
        ASSERT_EQ(probe->order.size(), size_t(kTransfers));
        for (int i = 0; i < kTransfers; ++i) EXPECT_EQ(probe->order[i], i);
    }
    EXPECT_GT(out.overlapped + in.overlapped, 0) << "the two pipes completed on two processors at once";
    for (ProbedRequest& r : requests) IoFreeIrp(r.irp);
}

TEST_F(HostControllerTest, IsochronousInReportsEachPacketsLength) {
    IsoUrb in(inPipe_, 2, kMaxPacket, buffer_, true);
    Request r(Pdo());
    r.Send(Pdo(), in.urb);
    machine_.RunFor(5);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(in.Iso().IsoPacket[1].Length, 8u);
    EXPECT_EQ(in.Iso().TransferBufferLength, 16u);
    LONGLONG frame;
    std::memcpy(&frame, buffer_ + kMaxPacket, 8);
    EXPECT_EQ(frame, LONGLONG(in.Iso().StartFrame) + 1);
}

struct Invalid {
    const char* rule;
    void (*spoil)(IsoUrb&, USBD_PIPE_HANDLE in);
    USBD_STATUS usbd;
};

TEST_F(HostControllerTest, InvalidIsochronousRequestsFailAtOnce) {
    const Invalid cases[] = {
        {"no packets", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().NumberOfPackets = 0; }, USBD_STATUS_INVALID_PARAMETER},
        {"256 packets", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().NumberOfPackets = 256; }, USBD_STATUS_INVALID_PARAMETER},
        {"block shorter than its packets",
         [](IsoUrb& u, USBD_PIPE_HANDLE) { u.urb->UrbHeader.Length = GET_ISO_URB_SIZE(3); }, USBD_STATUS_INVALID_PARAMETER},
        {"offsets descending", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().IsoPacket[2].Offset = 10; },
         USBD_STATUS_INVALID_PARAMETER},
        {"offset past the buffer", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().IsoPacket[3].Offset = 4 * 48; },
         USBD_STATUS_INVALID_PARAMETER},
        {"packet above the maximum", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().TransferBufferLength = 3 * 48 + 65; },
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().TransferBuffer = nullptr; }, USBD_STATUS_INVALID_PARAMETER},
        {"unknown pipe", [](IsoUrb& u, USBD_PIPE_HANDLE) { u.Iso().PipeHandle = &u; }, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"start frame in the past",
         [](IsoUrb& u, USBD_PIPE_HANDLE) {
             u.Iso().TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
             u.Iso().StartFrame = ULONG(HostController::CurrentFrame());
         },
         USBD_STATUS_BAD_START_FRAME},
    };
    for (const Invalid& c : cases) {
        SCOPED_TRACE(c.rule);
        IsoUrb urb(outPipe_, 4, 48, buffer_, false);
        c.spoil(urb, inPipe_);
        Request r(Pdo());
        NTSTATUS returned = r.Send(Pdo(), urb.urb);
        EXPECT_EQ(r.completions, 1);
        EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb.urb->UrbHeader.Status, c.usbd);
    }
    EXPECT_EQ(bus_->QueuedTransfers(kOut), 0u);
}

TEST_F(HostControllerTest, PipeHandlesOfADeselectedAlternateAreRefused) {
    URB select{};
    UsbBuildSelectInterfaceRequest(&select, GET_SELECT_INTERFACE_REQUEST_SIZE(1), configHandle_, 0, 0);
    ASSERT_EQ(SendNow(Pdo(), &select), STATUS_SUCCESS);
    EXPECT_EQ(select.UrbSelectInterface.Interface.NumberOfPipes, 0u);
    IsoUrb urb(outPipe_, 1, 48, buffer_, false);
    EXPECT_EQ(SendNow(Pdo(), urb.urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.urb->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(HostControllerTest, CancelCompletesWithStatusCancelledFromTheSchedule) {
    IsoUrb urb(outPipe_, 8, 48, buffer_, false);
    Request r(Pdo());
    r.Send(Pdo(), urb.urb);
    machine_.RunFor(3);
    r.insideCall = true;
    EXPECT_TRUE(IoCancelIrp(r.irp));
    r.insideCall = false;
    EXPECT_FALSE(r.completedInsideCall) << "not inside IoCancelIrp";
    machine_.RunForTicks(1);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    EXPECT_EQ(urb.urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(function_.outPackets.size(), 2u) << "the frames that passed were sent";
}

TEST_F(HostControllerTest, AbortPipeCancelsEverythingQueuedAtOnce) {
    IsoUrb one(outPipe_, 2, 48, buffer_, false), two(outPipe_, 2, 48, buffer_, false);
    Request a(Pdo()), b(Pdo());
    a.Send(Pdo(), one.urb);
    b.Send(Pdo(), two.urb);
    URB reset{};
    reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = outPipe_;
    EXPECT_EQ(SendNow(Pdo(), &reset), STATUS_DEVICE_BUSY) << "a pipe with transfers queued";
    URB abort = reset;
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    EXPECT_EQ(SendNow(Pdo(), &abort), STATUS_SUCCESS);
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_EQ(b.status, STATUS_CANCELLED);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    EXPECT_EQ(SendNow(Pdo(), &reset), STATUS_SUCCESS);
}

struct FaultCase {
    const char* name;
    Fault fault;
    NTSTATUS irp;
    USBD_STATUS urb;
    ULONG errorCount;
    USBD_STATUS packet1;
    size_t packetsSent;
};

TEST_F(HostControllerTest, InjectedFaults) {
    const FaultCase cases[] = {
        {"IRP failure", {kOut, FaultKind::IrpFailure}, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED, 3,
         USBD_STATUS_NOT_ACCESSED, 0},
        {"device gone", {kOut, FaultKind::DeviceGone}, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0,
         USBD_STATUS_NOT_ACCESSED, 0},
        {"not responding", {kOut, FaultKind::NotResponding, 0, 1, 1}, STATUS_SUCCESS, USBD_STATUS_ISOCH_REQUEST_FAILED,
         1, USBD_STATUS_DEV_NOT_RESPONDING, 2},
        {"packet error", {Fault::kAnyEndpoint, FaultKind::PacketError, 0, 1, 1, USBD_STATUS_CRC}, STATUS_SUCCESS,
         USBD_STATUS_ISOCH_REQUEST_FAILED, 1, USBD_STATUS_CRC, 2},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        function_.outPackets.clear();
        Fault fault = c.fault;
        fault.skip = 1;  // the first request passes
        bus_->InjectFault(fault);
        IsoUrb clean(outPipe_, 3, 48, buffer_, false), faulty(outPipe_, 3, 48, buffer_, false);
        Request a(Pdo()), b(Pdo());
        a.Send(Pdo(), clean.urb);
        b.Send(Pdo(), faulty.urb);
        machine_.RunFor(10);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(b.status, c.irp);
        EXPECT_EQ(faulty.urb->UrbHeader.Status, c.urb);
        EXPECT_EQ(faulty.Iso().ErrorCount, c.errorCount);
        EXPECT_EQ(faulty.Iso().IsoPacket[1].Status, c.packet1);
        EXPECT_EQ(function_.outPackets.size(), 3 + c.packetsSent);
    }
}

TEST_F(HostControllerTest, SurpriseRemovalFailsEverythingQueuedAndEveryLaterRequest) {
    IsoUrb out(outPipe_, 4, 48, buffer_, false), in(inPipe_, 4, 48, buffer_, true);
    Request a(Pdo()), b(Pdo());
    a.Send(Pdo(), out.urb);
    b.Send(Pdo(), in.urb);
    a.insideCall = b.insideCall = true;
    bus_->SurpriseRemove();
    a.insideCall = b.insideCall = false;
    EXPECT_FALSE(a.completedInsideCall);
    EXPECT_FALSE(b.completedInsideCall);
    machine_.RunForTicks(1);
    EXPECT_EQ(a.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(b.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(in.urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    IsoUrb later(outPipe_, 1, 48, buffer_, false);
    EXPECT_EQ(SendNow(Pdo(), later.urb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(function_.outPackets.empty());
}

// A driver that cancels what it had queued when the device left: the completion already due
// comes once, with the device gone.
TEST_F(HostControllerTest, CancelAfterSurpriseRemovalFindsNothingToTake) {
    IsoUrb out(outPipe_, 4, 48, buffer_, false);
    Request r(Pdo());
    r.Send(Pdo(), out.urb);
    bus_->SurpriseRemove();
    EXPECT_FALSE(IoCancelIrp(r.irp));
    machine_.RunForTicks(1);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(HostControllerTest, UnknownFunctionIsRefused) {
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
    urb.UrbHeader.Function = 0x7777;
    EXPECT_EQ(SendNow(Pdo(), &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
}

}  // namespace
