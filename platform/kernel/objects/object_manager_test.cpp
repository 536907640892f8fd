// Objects, handles and processes: reference counts, handle checks, close and delete order,
// the end of a process, and attaching to one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/object_manager.h"
#include "dispatcher/sched_test_support.h"

using namespace schedtest;

namespace {

class ObjectManager : public ::testing::Test {
protected:
    sim::Kernel kernel;
};

std::vector<std::string>* g_log = nullptr;

struct Widget {
    int id;
};

void WidgetClose(PVOID body, PEPROCESS process, ULONG handlesLeft) {
    g_log->push_back("close " + std::to_string(static_cast<Widget*>(body)->id) + " in " +
                     sim::ps::ProcessName(process) + " left " + std::to_string(handlesLeft) +
                     " current " + sim::ps::ProcessName(PsGetCurrentProcess()));
}

void WidgetDelete(PVOID body) {
    g_log->push_back("delete " + std::to_string(static_cast<Widget*>(body)->id));
}

constexpr ACCESS_MASK kWidgetRead = 0x1;
constexpr ACCESS_MASK kWidgetWrite = 0x2;

class Objects : public ObjectManager {
protected:
    void SetUp() override { g_log = &log; }
    void TearDown() override { g_log = nullptr; }
    Widget* NewWidget(int id) {
        auto* w = static_cast<Widget*>(sim::ob::CreateObject(type, sizeof(Widget)));
        w->id = id;
        return w;
    }
    std::vector<std::string> log;
    POBJECT_TYPE type =
        sim::ob::CreateType({"Widget", kWidgetRead | kWidgetWrite, WidgetDelete, WidgetClose});
};

TEST_F(Objects, ReferenceByHandleChecksTypeAccessAndMode) {
    Widget* widget = NewWidget(1);
    PEPROCESS user = sim::ps::CreateProcess("user");
    KAPC_STATE apc;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(user), &apc);
    HANDLE userHandle, kernelHandle;
    ASSERT_EQ(sim::ob::InsertHandle(widget, kWidgetRead, false, &userHandle), STATUS_SUCCESS);
    ASSERT_EQ(sim::ob::InsertHandle(widget, kWidgetRead, true, &kernelHandle), STATUS_SUCCESS);
    EXPECT_GT(reinterpret_cast<LONG_PTR>(userHandle), 0);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(userHandle) % 4, 0u);
    EXPECT_LT(reinterpret_cast<LONG_PTR>(kernelHandle), 0);

    struct Case {
        const char* what;
        HANDLE handle;
        ACCESS_MASK desired;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    } cases[] = {
        {"user handle, granted access", userHandle, kWidgetRead, type, UserMode, STATUS_SUCCESS},
        {"user handle, access not granted", userHandle, kWidgetWrite, type, UserMode,
         STATUS_ACCESS_DENIED},
        {"kernel mode skips the access check", userHandle, kWidgetWrite, type, KernelMode,
         STATUS_SUCCESS},
        {"wrong type", userHandle, kWidgetRead, *ExEventObjectType, KernelMode,
         STATUS_OBJECT_TYPE_MISMATCH},
        {"any type", userHandle, kWidgetRead, nullptr, UserMode, STATUS_SUCCESS},
        {"kernel handle from user mode", kernelHandle, kWidgetRead, type, UserMode,
         STATUS_INVALID_HANDLE},
        {"kernel handle from kernel mode", kernelHandle, kWidgetWrite, type, KernelMode,
         STATUS_SUCCESS},
        {"never issued", reinterpret_cast<HANDLE>(ULONG_PTR(0x400)), 0, type, KernelMode,
         STATUS_INVALID_HANDLE},
        {"not a multiple of four", reinterpret_cast<HANDLE>(ULONG_PTR(6)), 0, type, KernelMode,
         STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, c.desired, c.type, c.mode, &object, nullptr),
                  c.expected)
            << c.what;
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(object, widget) << c.what;
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr) << c.what;
        }
    }
    KeUnstackDetachProcess(&apc);
    // Back in the system process, the user process's handle means nothing.
    PVOID object;
    EXPECT_EQ(ObReferenceObjectByHandle(userHandle, 0, type, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_INVALID_HANDLE);
    sim::ps::EndProcess(user);
    ObDereferenceObject(user);
    ObDereferenceObject(widget);
}

TEST_F(Objects, CloseProcedureRunsAtEachCloseAndDeleteProcedureAtTheLastReference) {
    Widget* widget = NewWidget(7);
    HANDLE first, second;
    sim::ob::InsertHandle(widget, kWidgetRead, true, &first);
    sim::ob::InsertHandle(widget, kWidgetRead, true, &second);
    EXPECT_EQ(sim::ob::HandleCount(widget), 2u);
    EXPECT_EQ(sim::ob::PointerCount(widget), 3);
    ObDereferenceObject(widget);  // the creator's reference; the handles keep it
    ZwClose(first);
    log.push_back("between");
    ZwClose(second);
    EXPECT_EQ(log,
              (std::vector<std::string>{"close 7 in System left 1 current System", "between",
                                        "close 7 in System left 0 current System", "delete 7"}));
    EXPECT_EQ(RuleBroken([&] { ObDereferenceObject(widget); }), "REFERENCE_BY_POINTER");
}

TEST_F(Objects, DroppingAReferenceThatAHandleHoldsIsCaught) {
    Widget* widget = NewWidget(3);
    HANDLE handle;
    sim::ob::InsertHandle(widget, kWidgetRead, true, &handle);
    ObDereferenceObject(widget);
    EXPECT_EQ(RuleBroken([&] { ObDereferenceObject(widget); }), "REFERENCE_BY_POINTER");
    ZwClose(handle);
}

TEST_F(Objects, EndProcessClosesItsHandlesInInsertionOrderAttachedToIt) {
    Widget* a = NewWidget(1);
    Widget* b = NewWidget(2);
    PEPROCESS user = sim::ps::CreateProcess("player");
    KAPC_STATE apc;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(user), &apc);
    HANDLE h1, h2, h3;
    sim::ob::InsertHandle(b, kWidgetRead, false, &h1);
    sim::ob::InsertHandle(a, kWidgetRead, false, &h2);
    ZwClose(h1);
    sim::ob::InsertHandle(b, kWidgetRead, false, &h3);  // reuses the first slot
    EXPECT_EQ(h3, h1);
    KeUnstackDetachProcess(&apc);
    ObDereferenceObject(a);
    ObDereferenceObject(b);
    log.clear();

    EXPECT_EQ(sim::ps::ProcessHandleCount(user), 2u);
    EXPECT_EQ(WaitTicks(user, 0), STATUS_TIMEOUT);
    sim::ps::EndProcess(user);
    EXPECT_EQ(log,
              (std::vector<std::string>{"close 1 in player left 0 current player", "delete 1",
                                        "close 2 in player left 0 current player", "delete 2"}));
    EXPECT_EQ(sim::ps::ProcessHandleCount(user), 0u);
    EXPECT_EQ(WaitTicks(user, 0), STATUS_WAIT_0);  // the process object is signalled
    EXPECT_EQ(PsGetCurrentProcess(), sim::ps::SystemProcess());
    HANDLE late;
    Widget* c = NewWidget(3);
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(user), &apc);
    EXPECT_EQ(sim::ob::InsertHandle(c, kWidgetRead, false, &late), STATUS_PROCESS_IS_TERMINATING);
    KeUnstackDetachProcess(&apc);
    ObDereferenceObject(c);
    ObDereferenceObject(user);
    log.clear();
}

PEPROCESS g_hookSaw = nullptr;
PEPROCESS g_hookCurrent = nullptr;
void RecordEnd(PEPROCESS process) {
    g_hookSaw = process;
    g_hookCurrent = PsGetCurrentProcess();
}

TEST_F(ObjectManager, ProcessEndHooksRunOnceAttachedToTheEndingProcess) {
    sim::ps::AddProcessEndHook(RecordEnd);
    sim::ps::AddProcessEndHook(RecordEnd);  // registered once
    PEPROCESS user = sim::ps::CreateProcess("ending");
    sim::ps::EndProcess(user);
    EXPECT_EQ(g_hookSaw, user);
    EXPECT_EQ(g_hookCurrent, user);
    ObDereferenceObject(user);
}

TEST_F(ObjectManager, AttachAndDetachChangeTheCurrentProcessAndNest) {
    PEPROCESS system = sim::ps::SystemProcess();
    PEPROCESS one = sim::ps::CreateProcess("one");
    PEPROCESS two = sim::ps::CreateProcess("two");
    EXPECT_EQ(PsGetCurrentProcess(), system);
    EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(ULONG_PTR(4)));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(PsGetProcessId(one)) % 4, 0u);
    EXPECT_NE(PsGetProcessId(one), PsGetProcessId(two));

    KAPC_STATE outer, inner;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(one), &outer);
    EXPECT_EQ(PsGetCurrentProcess(), one);
    EXPECT_EQ(IoGetCurrentProcess(), one);
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(two), &inner);
    EXPECT_EQ(PsGetCurrentProcess(), two);
    EXPECT_EQ(RuleBroken([&] { KeUnstackDetachProcess(&outer); }),
              "INVALID_PROCESS_DETACH_ATTEMPT");
    KeUnstackDetachProcess(&inner);
    EXPECT_EQ(PsGetCurrentProcess(), one);
    KeUnstackDetachProcess(&outer);
    EXPECT_EQ(PsGetCurrentProcess(), system);
    EXPECT_EQ(RuleBroken([&] { KeUnstackDetachProcess(&outer); }),
              "INVALID_PROCESS_DETACH_ATTEMPT");

    for (PEPROCESS p : {one, two}) {
        sim::ps::EndProcess(p);
        ObDereferenceObject(p);
    }
}

TEST_F(ObjectManager, ThreadStartedInAUserProcessRunsThere) {
    PEPROCESS user = sim::ps::CreateProcess("program");
    PEPROCESS seen = nullptr;
    PKTHREAD thread = sim::sched::StartThread(
        "program main", [&] { seen = PsGetCurrentProcess(); }, user);
    WaitForever(thread);
    ObDereferenceObject(thread);
    EXPECT_EQ(seen, user);
    sim::ps::EndProcess(user);
    ObDereferenceObject(user);
}

}  // namespace
