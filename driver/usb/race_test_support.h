// Test support for races of the streaming engine on the simulated machine: a lower filter that
// holds the engine's isochronous transfers or passes them on and watches what the engine sends
// while it stops, worker threads, and short-period streams that complete every frame.
#pragma once

#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <wdm.h>
#include <usb.h>
#include <usbioctl.h>

#include <dispatcher/scheduler.h>
#include <io/io_manager.h>

#include "engine_control.h"
#include "usb_streaming.h"

namespace streaming_test {

// A filter below the engine. Control requests go on to the interface's PDO. Isochronous
// transfers are held without a cancel routine, as hardware that already owns a transfer
// cannot give it back, and complete successfully (no data moved) a set time after their
// submission; a cancel of such a transfer changes nothing. After PassOn they go on to the
// interface instead, but for those its rule still holds.
class HoldingLowerDevice {
public:
    // Whether a transfer of this request is held, asked once at its submission.
    using HoldRule = std::function<bool(const UsbRequestContext&)>;

    explicit HoldingLowerDevice(PDEVICE_OBJECT pdo) : pdo_(pdo) {
        driver_ = sim::io::LoadDriver(L"\\Driver\\KzHoldingFilter", &DriverEntry, nullptr);
        EXPECT_NE(driver_, nullptr);
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(HoldingLowerDevice*), nullptr, FILE_DEVICE_UNKNOWN,
                                 0, FALSE, &device_),
                  STATUS_SUCCESS);
        *static_cast<HoldingLowerDevice**>(device_->DeviceExtension) = this;
        device_->StackSize = CCHAR(pdo->StackSize + 1);
    }
    ~HoldingLowerDevice() {
        EXPECT_EQ(held_, 0u) << "transfers still held at the end";
        IoDeleteDevice(device_);
        sim::io::UnloadDriver(driver_);
    }
    HoldingLowerDevice(const HoldingLowerDevice&) = delete;
    HoldingLowerDevice& operator=(const HoldingLowerDevice&) = delete;

    PDEVICE_OBJECT Device() const { return device_; }
    void SetHoldMs(LONGLONG ms) { holdTicks_ = ms * sim::sched::kTicksPerMillisecond; }
    // Every later transfer fails at once (from the schedule), so that no stream outlives a test.
    void RefuseNewTransfers() { refusing_ = true; }
    // Later transfers go on to the interface; those `holds` accepts are held (none without one).
    void PassOn(HoldRule holds = {}) {
        passOn_ = true;
        holds_ = std::move(holds);
    }

    ULONG Held() const { return held_; }
    ULONG Submitted() const { return submitted_; }
    // Transfers of a stream whose stop had begun when they were submitted.
    ULONG SubmittedWhileStopping() const { return submittedWhileStopping_; }
    // Output transfers of a stream whose stop had begun that came back carrying sound. Their
    // buffers are read under the output lock, so never in the middle of a stop's clearing.
    ULONG SoundAfterStop() const { return soundAfterStop_; }
    // Transfers of a direction submitted and not yet back, held or passed on.
    ULONG InFlight(ULONG direction) const { return inFlight_[direction]; }
    LONGLONG LastCompletion() const { return lastCompletion_; }
    // When the last output transfer that went on to the interface came back.
    LONGLONG LastOutputReturn() const { return lastOutputReturn_; }

private:
    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &Dispatch;
        return STATUS_SUCCESS;
    }
    static ULONG DirectionOf(PURB urb) {
        return urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN
                   ? InputStreamDirection
                   : OutputStreamDirection;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        auto* self = *static_cast<HoldingLowerDevice**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
            urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(self->pdo_, irp);
        }
        ++self->submitted_;
        ++self->inFlight_[DirectionOf(urb)];
        // The engine's completion context: the request, and through it the stream's state.
        const auto* request = static_cast<const UsbRequestContext*>(stack->Context);
        if (request && request->Stream->Stopping) ++self->submittedWhileStopping_;
        const bool refuse = self->refusing_;
        if (self->passOn_ && !refuse && !(request && self->holds_ && self->holds_(*request))) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, &PassedBack, self, TRUE, TRUE, TRUE);
            return IoCallDriver(self->pdo_, irp);
        }
        IoMarkIrpPending(irp);
        ++self->held_;
        sim::sched::ScheduleAt(sim::sched::Now() + (refuse ? 0 : self->holdTicks_),
                               [self, irp, urb, request, refuse] { self->Complete(irp, urb, request, refuse); });
        return STATUS_PENDING;
    }
    static NTSTATUS PassedBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<HoldingLowerDevice*>(context);
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (DirectionOf(urb) == OutputStreamDirection) self->lastOutputReturn_ = sim::sched::Now();
        self->Returning(urb, static_cast<const UsbRequestContext*>(stack->Context));
        return STATUS_CONTINUE_COMPLETION;
    }
    void Complete(PIRP irp, PURB urb, const UsbRequestContext* request, bool refuse) {
        auto& iso = urb->UrbIsochronousTransfer;
        iso.ErrorCount = 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            iso.IsoPacket[i].Length = 0;
        }
        if (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) iso.TransferBufferLength = 0;
        urb->UrbHeader.Status = refuse ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = refuse ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        --held_;
        lastCompletion_ = sim::sched::Now();
        Returning(urb, request);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // A transfer on its way back to the engine, whose completion has not run yet.
    void Returning(PURB urb, const UsbRequestContext* request) {
        const ULONG direction = DirectionOf(urb);
        --inFlight_[direction];
        if (!request || direction != OutputStreamDirection || !request->Stream->Stopping) return;
        UsbAudioEngine* engine = request->Stream->Engine;
        const auto& iso = urb->UrbIsochronousTransfer;
        const auto* bytes = static_cast<const UCHAR*>(iso.TransferBuffer);
        KIRQL irql;
        KeAcquireSpinLock(&engine->OutputLock, &irql);
        bool silent = true;
        for (ULONG i = 0; i < iso.TransferBufferLength && silent; ++i) silent = bytes[i] == 0;
        KeReleaseSpinLock(&engine->OutputLock, irql);
        if (!silent) ++soundAfterStop_;
    }

    PDEVICE_OBJECT pdo_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    LONGLONG holdTicks_ = 20 * sim::sched::kTicksPerMillisecond;
    bool refusing_ = false;
    bool passOn_ = false;
    HoldRule holds_;
    ULONG held_ = 0;
    ULONG submitted_ = 0;
    ULONG submittedWhileStopping_ = 0;
    ULONG soundAfterStop_ = 0;
    ULONG inFlight_[EngineDirections] = {};
    LONGLONG lastCompletion_ = 0;
    LONGLONG lastOutputReturn_ = 0;
};

// Longer than a stop of both streams waits for their requests (one bounded wait each).
constexpr LONGLONG kBeyondStopBoundMs = 10000;

// Both streams of an initialised engine at 48000 Hz, two requests a direction of `frames` frames
// each (48: a capture period every 1 ms frame). The first status that is not a success.
inline NTSTATUS StartTwoBufferStreams(UsbAudioEngine* engine, ULONG frames) {
    NTSTATUS status = EngineSetSampleRate(engine, 48000, 0);
    if (status == STATUS_SUCCESS) status = EngineSetBufferCount(engine, 2);
    if (status == STATUS_SUCCESS) status = EngineSetBufferFrames(engine, frames);
    return status;
}

// Runs `fn` on a machine thread at PASSIVE_LEVEL; Join waits for it and says when it ended.
class Worker {
public:
    explicit Worker(std::function<void()> fn)
        : thread_(sim::sched::StartThread("race worker", [this, fn] {
              fn();
              ended_ = sim::sched::Now();
          })) {}
    ~Worker() { Join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Waits at most `ms` of machine time; false if the thread still runs.
    bool JoinWithin(LONGLONG ms) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -ms * sim::sched::kTicksPerMillisecond;
        return !thread_ ||
               KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    LONGLONG Join() {
        if (thread_) {
            KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread_);
            thread_ = nullptr;
        }
        return ended_;
    }

private:
    PKTHREAD thread_;
    LONGLONG ended_ = -1;
};

}  // namespace streaming_test
