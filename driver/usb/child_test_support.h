// A parent FDO built by hand over a test lower device, with its child made by CreateChildPdo,
// so that the child's routines are tested without the rest of the driver. The parent's own
// routines are stood in for by passing everything down; the child's requests go to the
// routines under test. Requests are sent as the Plug and Play manager builds them.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <wdm.h>

#include <machine/machine.h>

#include "device_extension.h"
#include "memory/pool.h"
#include "objects/object_manager.h"

namespace child_test {

// The lower device under the parent answers with this; by default it completes with the
// status and information the packet came with, as a driver that does not know the request.
using LowerAnswer = std::function<NTSTATUS(PIRP)>;
inline LowerAnswer g_lowerAnswer;
inline ULONG g_lowerCalls;

inline NTSTATUS CompleteAs(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    g_lowerCalls++;
    if (g_lowerAnswer) return g_lowerAnswer(irp);
    return CompleteAs(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

inline NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& entry : driver->MajorFunction) entry = LowerDispatch;
    return STATUS_SUCCESS;
}

inline NTSTATUS PassToLower(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(FdoExtensionOf(fdo)->LowerDevice, irp);
}

inline NTSTATUS BusDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    return IsChildDevice(device) ? PdoDispatchPnp(device, irp) : PassToLower(device, irp);
}

inline NTSTATUS BusDispatchOther(PDEVICE_OBJECT device, PIRP irp) {
    return IsChildDevice(device) ? PdoDispatchOther(device, irp) : PassToLower(device, irp);
}

inline NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& entry : driver->MajorFunction) entry = BusDispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
    return STATUS_SUCCESS;
}

struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

inline NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Request {
    UCHAR major = IRP_MJ_PNP;
    UCHAR minor = 0;
    std::function<void(PIO_STACK_LOCATION)> fill;
    NTSTATUS status = STATUS_NOT_SUPPORTED;  // as the manager builds its requests
    ULONG_PTR information = 0;
    std::function<void()> beforeCall;  // runs just before the packet is sent
};

// Sends the packet to `device` and waits for it to come back, pending or not.
inline Answer Send(PDEVICE_OBJECT device, const Request& request) {
    ObReferenceObject(device);  // a device that deletes itself stays readable until we are done
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    irp->IoStatus.Status = request.status;
    irp->IoStatus.Information = request.information;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request.major;
    next->MinorFunction = request.minor;
    if (request.fill) request.fill(next);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (request.beforeCall) request.beforeCall();
    IoCallDriver(device, irp);
    if (!KeReadStateEvent(&done)) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Answer answer{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    ObDereferenceObject(device);
    return answer;
}

inline Answer SendPnp(PDEVICE_OBJECT device, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> fill = {}) {
    return Send(device, {.minor = minor, .fill = std::move(fill)});
}

inline bool DriverHasDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
        if (d == device) return true;
    return false;
}

class ChildFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_lowerAnswer = nullptr;
        g_lowerCalls = 0;
        bus_ = sim::io::LoadDriver(L"\\Driver\\ChildBusTest", BusEntry, kBusKey);
        lowerDriver_ = sim::io::LoadDriver(L"\\Driver\\ChildLowerTest", LowerEntry, kLowerKey);
        ASSERT_NE(bus_, nullptr);
        ASSERT_NE(lowerDriver_, nullptr);
        ASSERT_EQ(
            IoCreateDevice(lowerDriver_, sizeof(ULONG), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_),
            STATUS_SUCCESS);
        lower_->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(IoCreateDevice(bus_, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        parent_ = FdoExtensionOf(fdo_);
        parent_->Self = fdo_;
        parent_->DriverObject = bus_;
        parent_->LowerDevice = IoAttachDeviceToDeviceStack(fdo_, lower_);
        fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(CreateChildPdo(parent_, ChildInstance, &parent_->ChildPdos[0]), STATUS_SUCCESS);
        child_ = parent_->ChildPdos[0];
    }

    void TearDown() override {
        sim::pool::ResetFaults();
        g_lowerAnswer = nullptr;
        // What the parent's removal does: every listed child goes with it.
        for (ULONG i = 0; i < parent_->ChildCount; ++i) IoDeleteDevice(parent_->ChildPdos[i]);
        IoDetachDevice(lower_);
        IoDeleteDevice(fdo_);
        IoDeleteDevice(lower_);
        sim::io::UnloadDriver(bus_);
        sim::io::UnloadDriver(lowerDriver_);
    }

    LONG Users() const { return parent_->BusInterfaceUsers; }

    static constexpr wchar_t kBusKey[] =
        L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ChildBusTest";
    static constexpr wchar_t kLowerKey[] =
        L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ChildLowerTest";

    sim::Machine machine_;
    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    FdoExtension* parent_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
};

}  // namespace child_test
