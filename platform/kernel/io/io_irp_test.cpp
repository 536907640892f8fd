#include "io/io_test_support.h"
#include "verifier.h"

namespace {

using namespace iotest;

class IrpTest : public IoFixture {};

// A driver in the middle that retries what the bottom refuses as busy: its completion routine
// takes the packet back, resets the next location and sends it again, and in the end
// completes the packet itself.
struct RetryingMiddle {
    PDEVICE_OBJECT device = nullptr;
    int routineCalls = 0;
    std::vector<PDEVICE_OBJECT> routineDevices;

    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* self = static_cast<RetryingMiddle*>(context);
        self->routineCalls++;
        self->routineDevices.push_back(device);
        if (irp->IoStatus.Status == STATUS_DEVICE_BUSY) {
            self->Send(irp);
        } else {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    void Send(PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        IoCallDriver(Lower(device), irp);
    }
    Handler Dispatch() {
        return [this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            Send(irp);
            return STATUS_PENDING;
        };
    }
};

// The top passes pending up from its completion routine, as a driver that returns the lower
// driver's status must.
struct PropagatingTop {
    int calls = 0;
    PDEVICE_OBJECT seenDevice = nullptr;
    BOOLEAN seenPending = FALSE;
    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* self = static_cast<PropagatingTop*>(context);
        self->calls++;
        self->seenDevice = device;
        self->seenPending = irp->PendingReturned;
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    Handler Dispatch() {
        return [this](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
            return IoCallDriver(Lower(device), irp);
        };
    }
};

TEST_F(IrpTest, ThreeDeviceStackResubmitsFromCompletionRoutineUntilDone) {
    for (bool bottomPends : {true, false}) {
        SCOPED_TRACE(bottomPends ? "bottom completes later" : "bottom completes at once");
        // The bottom refuses twice as busy, then succeeds with 7 bytes.
        std::vector<NTSTATUS> answers = {STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, STATUS_SUCCESS};
        std::vector<ULONG> codesSeen;
        PendingQueue queue;
        Handler keep = queue.Keep();
        auto answer = [&](PIRP irp) {
            NTSTATUS status = answers[codesSeen.size() - 1];
            return Complete(irp, status, status == STATUS_SUCCESS ? 7 : 0);
        };
        PDEVICE_OBJECT bottom = AddDevice([&](PDEVICE_OBJECT device, PIRP irp) {
            codesSeen.push_back(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode);
            return bottomPends ? keep(device, irp) : answer(irp);
        }, true);
        RetryingMiddle middle;
        middle.device = AddDevice(middle.Dispatch());
        PropagatingTop top;
        PDEVICE_OBJECT topDevice = AddDevice(top.Dispatch());
        ASSERT_EQ(bottom->StackSize, 1);
        ASSERT_EQ(topDevice->StackSize, 3);

        Owner owner;
        PIRP irp = owner.NewIrp(topDevice);
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = 0x220003;
        EXPECT_EQ(IoCallDriver(topDevice, irp), STATUS_PENDING);
        while (!queue.irps.empty()) answer(queue.Take());

        EXPECT_EQ(codesSeen, std::vector<ULONG>(3, 0x220003));  // every resend carried the request
        EXPECT_EQ(middle.routineCalls, 3);
        EXPECT_EQ(middle.routineDevices, std::vector<PDEVICE_OBJECT>(3, middle.device));
        EXPECT_EQ(top.calls, 1);
        EXPECT_EQ(top.seenDevice, topDevice);
        EXPECT_TRUE(top.seenPending);  // the middle marked its location pending
        EXPECT_EQ(owner.calls, 1);
        EXPECT_EQ(owner.device, nullptr);  // the owner has no location of its own
        EXPECT_TRUE(owner.pendingReturned);
        EXPECT_EQ(owner.status, STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Information, 7u);
        IoFreeIrp(irp);
        RemoveDevices();
    }
}

TEST_F(IrpTest, CompletionRoutineRunsOnlyWhenItsConditionHolds) {
    struct Case {
        NTSTATUS status;
        bool cancel;
        bool onSuccess, onError, onCancel;
        bool invoked;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false, true, false, false, true},
        {STATUS_SUCCESS, false, false, true, true, false},
        {STATUS_MORE_ENTRIES, false, true, false, false, true},  // informational: a success
        {STATUS_UNSUCCESSFUL, false, false, true, false, true},
        {STATUS_UNSUCCESSFUL, false, true, false, true, false},
        {STATUS_BUFFER_OVERFLOW, false, false, true, false, true},  // a warning is no success
        {STATUS_BUFFER_OVERFLOW, false, true, false, false, false},
        {STATUS_SUCCESS, true, false, false, true, true},  // cancelled, yet succeeded
        {STATUS_CANCELLED, true, false, false, true, true},
        {STATUS_CANCELLED, true, true, false, false, false},
    };
    NTSTATUS bottomStatus = STATUS_SUCCESS;
    bool bottomCancels = false;
    PDEVICE_OBJECT bottom = AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        irp->Cancel = bottomCancels;
        return Complete(irp, bottomStatus);
    }, true);
    const Case* current = nullptr;
    int invoked = 0;
    PDEVICE_OBJECT top = AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID count) {
                ++*static_cast<int*>(count);
                return STATUS_CONTINUE_COMPLETION;
            },
            &invoked, current->onSuccess, current->onError, current->onCancel);
        return IoCallDriver(bottom, irp);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "status " << ULONG(c.status) << " cancel " << c.cancel
                                        << " flags " << c.onSuccess << c.onError << c.onCancel);
        current = &c;
        bottomStatus = c.status;
        bottomCancels = c.cancel;
        invoked = 0;
        Owner owner;
        PIRP irp = owner.NewIrp(top);
        EXPECT_EQ(IoCallDriver(top, irp), c.status);
        EXPECT_EQ(invoked, c.invoked ? 1 : 0);
        EXPECT_EQ(owner.calls, 1);  // the walk went on to the owner either way
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, PendingReturnedReachesTheDriverAboveAsEachLocationPassesItUp) {
    enum Middle { Skips, RoutinePropagates, RoutineForgets, CopiesWithoutRoutine };
    struct Case {
        bool bottomPends;
        Middle middle;
        bool topSeesPending;
    };
    const Case cases[] = {
        {false, Skips, false},        {false, RoutinePropagates, false},
        {false, CopiesWithoutRoutine, false},
        {true, Skips, true},          {true, RoutinePropagates, true},
        {true, RoutineForgets, false}, {true, CopiesWithoutRoutine, true},
    };
    PendingQueue queue;
    const Case* current = nullptr;
    BOOLEAN middleSaw = FALSE;
    PDEVICE_OBJECT bottom = AddDevice([&](PDEVICE_OBJECT device, PIRP irp) {
        return current->bottomPends ? queue.Keep()(device, irp) : Complete(irp, STATUS_SUCCESS);
    }, true);
    auto middleRoutine = [](PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<std::pair<BOOLEAN*, bool>*>(context);
        *self->first = irp->PendingReturned;
        if (self->second && irp->PendingReturned) IoMarkIrpPending(irp);
        return STATUS_CONTINUE_COMPLETION;
    };
    std::pair<BOOLEAN*, bool> middleContext{&middleSaw, true};
    AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (current->middle == Skips) {
            IoSkipCurrentIrpStackLocation(irp);
        } else {
            IoCopyCurrentIrpStackLocationToNext(irp);
            middleContext.second = current->middle == RoutinePropagates;
            if (current->middle != CopiesWithoutRoutine)
                IoSetCompletionRoutine(irp, middleRoutine, &middleContext, TRUE, TRUE, TRUE);
        }
        return IoCallDriver(bottom, irp);
    });
    PropagatingTop top;
    PDEVICE_OBJECT topDevice = AddDevice(top.Dispatch());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bottom pends " << c.bottomPends << ", middle " << c.middle);
        current = &c;
        top = PropagatingTop{};
        middleSaw = FALSE;
        Owner owner;
        PIRP irp = owner.NewIrp(topDevice);
        NTSTATUS returned = IoCallDriver(topDevice, irp);
        EXPECT_EQ(returned, c.bottomPends ? STATUS_PENDING : STATUS_SUCCESS);
        if (c.bottomPends) Complete(queue.Take(), STATUS_SUCCESS);
        if (c.middle == RoutinePropagates || c.middle == RoutineForgets) {
            EXPECT_EQ(middleSaw, c.bottomPends);
        }
        EXPECT_EQ(top.calls, 1);
        EXPECT_EQ(top.seenPending, c.topSeesPending);
        EXPECT_EQ(owner.pendingReturned, c.topSeesPending);  // the top always passes it on
        IoFreeIrp(irp);
    }
}

// Queues packets with a cancel routine; the routine completes them with STATUS_CANCELLED.
struct CancelSafeQueue {
    std::vector<PIRP> irps;
    int cancelCalls = 0;
    PDEVICE_OBJECT cancelDevice = nullptr;
    KIRQL cancelIrql = HIGH_LEVEL;
    static CancelSafeQueue* self;

    static VOID Cancel(PDEVICE_OBJECT device, PIRP irp) {
        self->cancelCalls++;
        self->cancelDevice = device;
        self->cancelIrql = irp->CancelIrql;
        IoReleaseCancelSpinLock(irp->CancelIrql);
        std::erase(self->irps, irp);
        Complete(irp, STATUS_CANCELLED);
    }
    Handler Keep(bool withRoutine) {
        return [this, withRoutine](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            irps.push_back(irp);
            if (withRoutine) IoSetCancelRoutine(irp, Cancel);
            return STATUS_PENDING;
        };
    }
};
CancelSafeQueue* CancelSafeQueue::self;

TEST_F(IrpTest, CancelRunsTheCancelRoutineWhichCompletesWithStatusCancelled) {
    CancelSafeQueue queue;
    CancelSafeQueue::self = &queue;
    PDEVICE_OBJECT device = AddDevice(queue.Keep(true));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&done), 0);

    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(queue.cancelCalls, 1);
    EXPECT_EQ(queue.cancelDevice, device);
    EXPECT_EQ(queue.cancelIrql, PASSIVE_LEVEL);
    EXPECT_TRUE(queue.irps.empty());
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
}

TEST_F(IrpTest, CancelWithoutRoutineOnlyMarksThePacket) {
    CancelSafeQueue queue;
    PDEVICE_OBJECT device = AddDevice(queue.Keep(false));
    Owner owner;
    PIRP irp = owner.NewIrp(device);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the cancel spin lock was given back
    Complete(queue.irps.front(), STATUS_CANCELLED);
    EXPECT_EQ(owner.status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ReusedPacketStartsAgainWithTheGivenStatus) {
    PDEVICE_OBJECT device = AddDevice(CompleteWith(STATUS_SUCCESS));
    Owner owner;
    PIRP irp = owner.NewIrp(device);
    IoCallDriver(device, irp);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    IoFreeIrp(irp);
}

// As a bus driver forwards a request to another stack: the new packet has one location more
// than the target needs, the allocator keeps its context there, and frees the packet in its
// completion routine.
TEST_F(IrpTest, AllocatorWithALocationOfItsOwnFreesThePacketInItsCompletionRoutine) {
    PendingQueue queue;
    PDEVICE_OBJECT target = AddDevice(queue.Keep(), true);
    struct Forward {
        int marker = 0;
        PDEVICE_OBJECT device = nullptr;
        PVOID kept = nullptr;
        NTSTATUS status = STATUS_PENDING;
    } forward;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = target;
    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1 = &forward.marker;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT device, PIRP irp, PVOID context) {
            auto* f = static_cast<Forward*>(context);
            f->device = device;
            f->kept = IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
            f->status = irp->IoStatus.Status;
            IoFreeIrp(irp);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &forward, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
    {
        sim::ScopedVerifierTrap trap;
        EXPECT_THROW(IoFreeIrp(irp), sim::VerifierViolation);  // the target still holds it
    }
    Complete(queue.Take(), STATUS_SUCCESS);
    EXPECT_EQ(forward.device, target);
    EXPECT_EQ(forward.kept, &forward.marker);
    EXPECT_EQ(forward.status, STATUS_SUCCESS);
}

// Each case provokes one broken rule and then puts things right.
TEST_F(IrpTest, BrokenRulesAreCaughtByName) {
    sim::ScopedVerifierTrap trap;
    PendingQueue queue;
    NTSTATUS completeWith = STATUS_SUCCESS;
    bool keep = false;
    bool setCancelRoutine = false;
    PDEVICE_OBJECT bottom = AddDevice([&](PDEVICE_OBJECT device, PIRP irp) {
        if (keep) return queue.Keep()(device, irp);
        if (setCancelRoutine) IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
        return Complete(irp, completeWith);
    }, true);
    // Sends on with the location it was given, as if the stack were one location deeper.
    PDEVICE_OBJECT top = AddDevice([](PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(Lower(device), irp); });
    auto expectRule = [](const char* rule, const std::function<void()>& provoke) {
        SCOPED_TRACE(rule);
        try {
            provoke();
            ADD_FAILURE() << "no violation";
        } catch (const sim::VerifierViolation& v) {
            EXPECT_EQ(v.rule, rule);
        }
    };
    Owner owner;

    completeWith = STATUS_PENDING;
    PIRP irp = owner.NewIrp(bottom);
    expectRule("IRP_COMPLETED_WITH_STATUS_PENDING", [&] { IoCallDriver(bottom, irp); });
    Complete(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);

    completeWith = STATUS_SUCCESS;
    setCancelRoutine = true;
    irp = owner.NewIrp(bottom);
    expectRule("IRP_COMPLETED_WITH_CANCEL_ROUTINE", [&] { IoCallDriver(bottom, irp); });
    IoSetCancelRoutine(irp, nullptr);
    Complete(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
    setCancelRoutine = false;

    keep = true;
    irp = owner.NewIrp(bottom);
    IoCallDriver(bottom, irp);
    expectRule("IRP_FREED_WHILE_OWNED_BY_DRIVER", [&] { IoFreeIrp(irp); });
    Complete(queue.Take(), STATUS_SUCCESS);
    IoFreeIrp(irp);
    keep = false;

    irp = IoAllocateIrp(1, FALSE);  // one location short for the two-device stack
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, Owner::Done, &owner, TRUE, TRUE, TRUE);
    expectRule("NO_MORE_IRP_STACK_LOCATIONS", [&] { IoCallDriver(top, irp); });
    Complete(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);

    irp = IoAllocateIrp(1, FALSE);  // nobody takes it back at the top
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    expectRule("DRIVER_IRP_COMPLETED_TO_IO_MANAGER", [&] { IoCallDriver(bottom, irp); });
    expectRule("MULTIPLE_IRP_COMPLETE_REQUESTS", [&] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
    expectRule("IRP_SENT_AFTER_COMPLETION", [&] { IoCallDriver(bottom, irp); });
    IoSetNextIrpStackLocation(irp);  // back with its owner, so that it can be freed
    IoFreeIrp(irp);

    irp = owner.NewIrp(bottom);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    expectRule("IRQL_NOT_LESS_OR_EQUAL", [&] { IoCallDriver(bottom, irp); });
    KeLowerIrql(old);
    IoFreeIrp(irp);

    expectRule("DEVICE_DELETED_WHILE_ATTACHED", [&] { IoDeleteDevice(bottom); });
}

}  // namespace
