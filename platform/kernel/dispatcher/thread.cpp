// Machine threads as drivers see them: system threads, thread objects signalled when their
// thread ends, and the checks a thread must pass to end.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "dispatcher/dispatcher_internal.h"
#include "objects/object_manager.h"
#include "objects/object_internal.h"
#include "verifier.h"

namespace sim::sched {
namespace {

constexpr KPRIORITY kDefaultPriority = 8;

// Unwinds a system thread's stack from PsTerminateSystemThread to its host entry.
struct ThreadExit {
    NTSTATUS status;
};

// Main's thread body until the object manager gives it a thread object.
_KTHREAD g_bootBody;
// What the processors' idle threads show; they are no objects of the object manager.
_KTHREAD g_idleBodies[kMaxProcessors];
ULONG g_failThreadCreations = 0;
ULONG g_systemThreadsMade = 0;

void InitThreadBody(PKTHREAD body) {
    body->Header.Type = ThreadObject;
    body->Header.Size = static_cast<UCHAR>(sizeof(_ETHREAD) / sizeof(LONG));
    body->Header.SignalState = 0;
    InitializeListHead(&body->Header.WaitListHead);
    body->Record = nullptr;
    body->UniqueThread = nullptr;
    body->Priority = kDefaultPriority;
    body->ExitStatus = STATUS_PENDING;
}

PKTHREAD NewThreadObject() {
    if (!*PsThreadType)
        VerifierFail("OBJECT_MANAGER_NOT_STARTED",
                     "a thread was started before the object manager");
    auto* body = static_cast<PKTHREAD>(ob::CreateObject(*PsThreadType, sizeof(_ETHREAD)));
    if (!body) return nullptr;
    InitThreadBody(body);
    body->UniqueThread = ps::NewClientId();
    return body;
}

// The thread owns the object's creation reference and one on its process until it is reaped.
void LaunchOn(PKTHREAD body, const std::string& name, std::function<void()> fn, PEPROCESS process) {
    ObfReferenceObject(process);
    auto record = std::make_unique<Thread>();
    record->name = name;
    record->body = body;
    record->homeProcess = process;
    record->currentProcess = process;
    record->start = std::move(fn);
    body->Record = RegisterThread(std::move(record));
    LaunchThread(body->Record);
}

}  // namespace

void CreateBootThreadBody(Thread* main) {
    InitThreadBody(&g_bootBody);
    g_bootBody.Record = main;
    main->body = &g_bootBody;
    g_failThreadCreations = 0;
    g_systemThreadsMade = 0;
}

PKTHREAD IdleThreadBody(ULONG processor, Thread* record) {
    PKTHREAD body = &g_idleBodies[processor];
    InitThreadBody(body);
    body->Record = record;
    return body;
}

void CreateMainThreadObject() {
    Thread* main = MainThread();
    PKTHREAD body = NewThreadObject();
    if (!body) VerifierFail("OBJECT_MANAGER_START", "no pool for the main thread's object");
    body->Record = main;
    main->body = body;
    main->currentProcess = ps::SystemProcess();
    // A DPC on an idle processor runs in the system process.
    ForEachIdleThread([](Thread* idle) { idle->currentProcess = ps::SystemProcess(); });
}

void ReleaseMainThreadObject() {
    Thread* main = MainThread();
    PKTHREAD body = main->body;
    if (main->attachDepth)
        VerifierFail("THREAD_ENDED_ATTACHED", "the machine stopped while main is attached");
    main->body = &g_bootBody;
    main->currentProcess = nullptr;
    ForEachIdleThread([](Thread* idle) { idle->currentProcess = nullptr; });
    body->Record = nullptr;
    ObfDereferenceObject(body);
}

void CheckThreadMayEnd(Thread* self, const char* routine) {
    std::string who = std::string(routine) + ": thread '" + self->name + "' ends";
    if (!self->heldLocks.empty())
        VerifierFail("THREAD_ENDED_HOLDING_SPIN_LOCK", who + " holding a spin lock");
    if (self->irql != PASSIVE_LEVEL)
        VerifierFail("THREAD_ENDED_ABOVE_PASSIVE_LEVEL",
                     who + " at IRQL " + std::to_string(self->irql));
    if (self->ownedMutexes)
        VerifierFail("THREAD_TERMINATE_HELD_MUTEX", who + " owning a kernel mutex");
    if (self->attachDepth)
        VerifierFail("THREAD_ENDED_ATTACHED", who + " attached to another process");
}

void ExitThread(Thread* self, NTSTATUS status) {
    CheckThreadMayEnd(self, "thread exit");
    self->start = nullptr;  // what the routine captured goes while the thread still runs
    self->body->ExitStatus = status;
    self->body->Header.SignalState = 1;
    WakeWaiters(&self->body->Header);
    SetState(self, ThreadState::Terminated);
    RetireThread(self);
    Reschedule(self);
}

void RunThreadBody(Thread* thread) {
    NTSTATUS status = STATUS_SUCCESS;
    try {
        thread->start();
    } catch (const ThreadExit& exit) {
        status = exit.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "*** machine thread '%s' ended by an exception: %s\n",
                     thread->name.c_str(), e.what());
        std::fflush(stderr);
        std::abort();
    }
    ExitThread(thread, status);
}

void ReleaseEndedThread(Thread* thread) {
    PKTHREAD body = thread->body;
    PEPROCESS process = thread->homeProcess;
    body->Record = nullptr;
    ObfDereferenceObject(body);
    ObfDereferenceObject(process);
}

PKTHREAD StartThread(const std::string& name, std::function<void()> fn, PEPROCESS process) {
    Self();
    PKTHREAD body = NewThreadObject();
    if (!body) return nullptr;
    ObfReferenceObject(body);  // the caller's
    LaunchOn(body, name, std::move(fn), process ? process : ps::SystemProcess());
    return body;
}

void FailNextThreadCreations(ULONG count) {
    Self();
    g_failThreadCreations = count;
}

}  // namespace sim::sched

using namespace sim::sched;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    Self();
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
    if (g_failThreadCreations) {
        --g_failThreadCreations;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PEPROCESS process = sim::ps::SystemProcess();
    if (ProcessHandle) {
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, 0, *PsProcessType, KernelMode,
                                                    &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        process = static_cast<PEPROCESS>(object);
        ObfDereferenceObject(object);  // the thread takes its own reference
    }
    PKTHREAD body = NewThreadObject();
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    bool kernelHandle = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    HANDLE handle = nullptr;
    NTSTATUS status = sim::ob::InsertHandle(body, DesiredAccess, kernelHandle, &handle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(body);
        return status;
    }
    if (ClientId) {
        ClientId->UniqueProcess = PsGetProcessId(process);
        ClientId->UniqueThread = body->UniqueThread;
    }
    std::string name = "system thread " + std::to_string(++g_systemThreadsMade);
    LaunchOn(
        body, name, [StartRoutine, StartContext] { StartRoutine(StartContext); }, process);
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    Thread* self = Self();
    if (self == MainThread())
        sim::VerifierFail("NOT_A_SYSTEM_THREAD", "PsTerminateSystemThread called on main");
    CheckThreadMayEnd(self, "PsTerminateSystemThread");
    throw ThreadExit{ExitStatus};
}

PKTHREAD KeGetCurrentThread(VOID) { return Self()->body; }

PETHREAD PsGetCurrentThread(VOID) { return reinterpret_cast<PETHREAD>(Self()->body); }

HANDLE PsGetCurrentThreadId(VOID) { return Self()->body->UniqueThread; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    if (Priority < 0 || Priority > HIGH_PRIORITY)
        sim::VerifierFail("INVALID_PRIORITY", "KeSetPriorityThread to " + std::to_string(Priority));
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}
