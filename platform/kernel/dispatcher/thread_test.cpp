// System threads: creation, waiting on their objects, termination and its checks.
#include <gtest/gtest.h>

#include <string>

#include "objects/object_manager.h"
#include "dispatcher/sched_test_support.h"

using namespace schedtest;
using sim::sched::kTicksPerMillisecond;
using sim::sched::Now;

namespace {

using Threads = KernelTest;

struct Shared {
    KEVENT go;
    NTSTATUS waitStatus = STATUS_PENDING;
    LONGLONG resumedAt = -1;
    PEPROCESS process = nullptr;
    KIRQL irql = HIGH_LEVEL;
    bool ranPastTerminate = false;
};

VOID WaitForGo(PVOID context) {
    auto* shared = static_cast<Shared*>(context);
    shared->irql = KeGetCurrentIrql();
    shared->process = PsGetCurrentProcess();
    shared->waitStatus = WaitForever(&shared->go);
    shared->resumedAt = Now();
    PsTerminateSystemThread(STATUS_SUCCESS);
    shared->ranPastTerminate = true;
}

// The thread object behind a handle, referenced; the handle is closed.
PVOID ThreadObjectOf(HANDLE handle) {
    PVOID thread = nullptr;
    EXPECT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return thread;
}

TEST_F(Threads, SystemThreadWaitsOnAnEventSetByMainAndItsObjectIsSignalledAtExit) {
    Shared shared;
    KeInitializeEvent(&shared.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    CLIENT_ID client{};
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, &client,
                                   WaitForGo, &shared),
              STATUS_SUCCESS);
    EXPECT_LT(reinterpret_cast<LONG_PTR>(handle), 0) << "a kernel handle";
    EXPECT_EQ(client.UniqueProcess, PsGetProcessId(sim::ps::SystemProcess()));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(client.UniqueThread) % 4, 0u);
    PVOID thread = ThreadObjectOf(handle);

    EXPECT_EQ(WaitTicks(thread, 5 * kTicksPerMillisecond), STATUS_TIMEOUT);  // still waiting
    EXPECT_EQ(shared.irql, PASSIVE_LEVEL);
    EXPECT_EQ(shared.process, sim::ps::SystemProcess());
    KeSetEvent(&shared.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitForever(thread), STATUS_WAIT_0);
    EXPECT_EQ(shared.waitStatus, STATUS_WAIT_0);
    EXPECT_EQ(shared.resumedAt, 5 * kTicksPerMillisecond);
    EXPECT_FALSE(shared.ranPastTerminate);
    EXPECT_EQ(WaitTicks(thread, 0), STATUS_WAIT_0);  // stays signalled
    ObDereferenceObject(thread);
}

TEST_F(Threads, ReturningFromTheStartRoutineEndsTheThread) {
    int runs = 0;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID c) { ++*static_cast<int*>(c); }, &runs),
              STATUS_SUCCESS);
    PVOID thread = ThreadObjectOf(handle);
    EXPECT_EQ(WaitForever(thread), STATUS_WAIT_0);
    EXPECT_EQ(runs, 1);
    ObDereferenceObject(thread);
}

TEST_F(Threads, CreationFailsOnDemand) {
    sim::sched::FailNextThreadCreations(2);
    HANDLE handle = nullptr;
    auto create = [&] {
        return PsCreateSystemThread(
            &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
    };
    EXPECT_EQ(create(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(create(), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(create(), STATUS_SUCCESS);
    PVOID thread = ThreadObjectOf(handle);
    WaitForever(thread);
    ObDereferenceObject(thread);
}

TEST_F(Threads, EndingAbovePassiveOrHoldingASpinLockIsCaught) {
    struct Case {
        const char* what;
        void (*misuse)(PKSPIN_LOCK lock);
        void (*undo)(PKSPIN_LOCK lock);
        const char* rule;
    } cases[] = {
        {"at DISPATCH_LEVEL",
         [](PKSPIN_LOCK) {
             KIRQL o;
             KeRaiseIrql(DISPATCH_LEVEL, &o);
         },
         [](PKSPIN_LOCK) { KeLowerIrql(PASSIVE_LEVEL); }, "THREAD_ENDED_ABOVE_PASSIVE_LEVEL"},
        {"holding a spin lock",
         [](PKSPIN_LOCK l) {
             KIRQL o;
             KeAcquireSpinLock(l, &o);
         },
         [](PKSPIN_LOCK l) { KeReleaseSpinLock(l, PASSIVE_LEVEL); },
         "THREAD_ENDED_HOLDING_SPIN_LOCK"},
    };
    for (const auto& c : cases) {
        std::string rule;
        TestThread thread("misbehaving", [&] {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            c.misuse(&lock);
            rule = RuleBroken([] { PsTerminateSystemThread(STATUS_SUCCESS); });
            c.undo(&lock);
        });
        thread.Join();
        EXPECT_EQ(rule, c.rule) << c.what;
    }
    EXPECT_EQ(RuleBroken([] { PsTerminateSystemThread(STATUS_SUCCESS); }), "NOT_A_SYSTEM_THREAD");
}

TEST_F(Threads, CurrentThreadAndPriority) {
    PKTHREAD seen = nullptr;
    HANDLE seenId = nullptr;
    TestThread thread("worker", [&] {
        seen = KeGetCurrentThread();
        seenId = PsGetCurrentThreadId();
        EXPECT_EQ(sim::sched::CurrentThreadName(), "worker");
    });
    thread.Join();
    EXPECT_NE(seen, KeGetCurrentThread());
    EXPECT_NE(seenId, PsGetCurrentThreadId());
    EXPECT_EQ(reinterpret_cast<PETHREAD>(KeGetCurrentThread()), PsGetCurrentThread());
    EXPECT_EQ(sim::sched::CurrentThreadName(), "main");
    KPRIORITY old = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeSetPriorityThread(KeGetCurrentThread(), old), LOW_REALTIME_PRIORITY);
}

}  // namespace
