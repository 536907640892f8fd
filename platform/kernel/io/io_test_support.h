// A test driver whose devices answer through handlers the test supplies, stacked one on top
// of the other, and a packet owner that takes its packets back at completion.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <wdm.h>

#include "io/io_manager.h"
#include "kernel.h"

namespace iotest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct TestExtension {
    Handler* handler;
    PDEVICE_OBJECT lower;
};

inline TestExtension* Ext(PDEVICE_OBJECT device) {
    return static_cast<TestExtension*>(device->DeviceExtension);
}
inline PDEVICE_OBJECT Lower(PDEVICE_OBJECT device) { return Ext(device)->lower; }

inline NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) { return (*Ext(device)->handler)(device, irp); }

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& entry : driver->MajorFunction) entry = TestDispatch;
    return STATUS_SUCCESS;
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Passes the packet on without a location of its own.
inline Handler PassDown() {
    return [](PDEVICE_OBJECT device, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(Lower(device), irp);
    };
}

inline Handler CompleteWith(NTSTATUS status) {
    return [status](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, status); };
}

// Holds what reaches it, pending, for the test to complete.
struct PendingQueue {
    std::vector<PIRP> irps;
    Handler Keep() {
        return [this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            irps.push_back(irp);
            return STATUS_PENDING;
        };
    }
    PIRP Take() {
        PIRP irp = irps.front();
        irps.erase(irps.begin());
        return irp;
    }
};

// What the allocator of a packet sees when it comes back.
struct Owner {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = STATUS_PENDING;

    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* owner = static_cast<Owner*>(context);
        owner->calls++;
        owner->device = device;
        owner->pendingReturned = irp->PendingReturned;
        owner->status = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A packet for `top` whose completion comes back here.
    PIRP NewIrp(PDEVICE_OBJECT top, UCHAR major = IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        return irp;
    }
};

constexpr wchar_t kServiceKey[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\IoTest";

// A booted kernel with the test driver loaded; devices are stacked bottom first and removed
// top first at the end.
class IoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = sim::io::LoadDriver(L"\\Driver\\IoTest", TestDriverEntry, kServiceKey);
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override {
        RemoveDevices();
        sim::io::UnloadDriver(driver_);
    }

    // A device on top of the current stack (a new stack when `fresh`).
    PDEVICE_OBJECT AddDevice(Handler handler, bool fresh = false) {
        PDEVICE_OBJECT device;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(TestExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device),
                  STATUS_SUCCESS);
        handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
        Ext(device)->handler = handlers_.back().get();
        if (!fresh && !devices_.empty())
            Ext(device)->lower = IoAttachDeviceToDeviceStack(device, devices_.back());
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices_.push_back(device);
        return device;
    }
    void RemoveDevices() {
        while (!devices_.empty()) {
            PDEVICE_OBJECT device = devices_.back();
            devices_.pop_back();
            if (Lower(device)) IoDetachDevice(Lower(device));
            IoDeleteDevice(device);
        }
    }

    sim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<Handler>> handlers_;
    std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace iotest
