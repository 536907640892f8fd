// Simulated processes: the system process, user processes with their handle tables, the end
// of a process, and attaching a thread to another process.
#include <algorithm>
#include <mutex>

#include "host_mutex.h"
#include "dispatcher/dispatcher_internal.h"
#include "objects/object_internal.h"
#include "verifier.h"

namespace sim::ps {
namespace {

constexpr ULONG kClientIdStep = 4;
// Marks a KAPC_STATE filled by KeStackAttachProcess and not yet used to detach.
constexpr ULONG_PTR kApcStateMagic = 0x41706353;  // "ApcS"

enum ApcStateSlot { kPrevious, kAttached, kThread, kDepth, kMagic };

ULONG g_nextClientId = kClientIdStep;
PEPROCESS g_system = nullptr;

sim::HostMutex g_hooksMutex;
std::vector<void (*)(PEPROCESS)> g_endHooks;

PEPROCESS NewProcessObject(const char* name) {
    auto* process = static_cast<PEPROCESS>(ob::CreateObject(*PsProcessType, sizeof(_EPROCESS)));
    if (!process) return nullptr;
    DISPATCHER_HEADER& h = process->Pcb.Header;
    h.Type = ProcessObject;
    h.Size = static_cast<UCHAR>(sizeof(_EPROCESS) / sizeof(LONG));
    h.SignalState = 0;
    InitializeListHead(&h.WaitListHead);
    process->Record = new ProcessRecord{name, {}, false};
    process->UniqueProcessId = NewClientId();
    return process;
}

PEPROCESS CheckedProcess(PVOID process, const char* rule, const char* routine) {
    if (!process || ob::TypeOf(process) != *PsProcessType)
        VerifierFail(rule, std::string(routine) + " on something that is not a process");
    return static_cast<PEPROCESS>(process);
}

}  // namespace

HANDLE NewClientId() {
    ULONG id = g_nextClientId;
    g_nextClientId += kClientIdStep;
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
}

void StartProcesses() {
    g_nextClientId = kClientIdStep;
    g_system = NewProcessObject("System");
    if (!g_system) VerifierFail("OBJECT_MANAGER_START", "no pool for the system process");
}

void StopProcesses() {
    PEPROCESS system = g_system;
    g_system = nullptr;
    ObfDereferenceObject(system);
}

PEPROCESS SystemProcess() { return g_system; }

// The process's own reference, dropped when it ends, and the caller's.
PEPROCESS CreateProcess(const char* name) {
    sched::Self();
    RequireIrqlAtMost(PASSIVE_LEVEL, "CreateProcess");
    PEPROCESS process = NewProcessObject(name);
    if (process) ObfReferenceObject(process);
    return process;
}

void EndProcess(PEPROCESS process) {
    sched::Self();
    RequireIrqlAtMost(PASSIVE_LEVEL, "EndProcess");
    CheckedProcess(process, "INVALID_PROCESS", "EndProcess");
    if (process == g_system)
        VerifierFail("SYSTEM_PROCESS_ENDED", "EndProcess on the system process");
    if (process->Record->ended)
        VerifierFail("PROCESS_ALREADY_ENDED",
                     "EndProcess on '" + process->Record->name + "' twice");
    process->Record->ended = true;  // no new handles from here on

    KAPC_STATE apc;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &apc);
    for (ULONG slot : process->Record->handles.SlotsInInsertionOrder())
        if (process->Record->handles.Find(slot)) ob::CloseHandleSlot(process, slot);
    std::vector<void (*)(PEPROCESS)> hooks;
    {
        std::lock_guard<sim::HostMutex> lock(g_hooksMutex);
        hooks = g_endHooks;
    }
    for (auto hook : hooks) hook(process);
    KeUnstackDetachProcess(&apc);

    process->Pcb.Header.SignalState = 1;
    sched::WakeWaiters(&process->Pcb.Header);
    ObfDereferenceObject(process);
}

const char* ProcessName(PEPROCESS process) {
    return process && process->Record ? process->Record->name.c_str() : "?";
}

ULONG ProcessHandleCount(PEPROCESS process) {
    CheckedProcess(process, "INVALID_PROCESS", "ProcessHandleCount");
    return process->Record->handles.Count();
}

void AddProcessEndHook(void (*hook)(PEPROCESS process)) {
    std::lock_guard<sim::HostMutex> lock(g_hooksMutex);
    if (std::find(g_endHooks.begin(), g_endHooks.end(), hook) == g_endHooks.end())
        g_endHooks.push_back(hook);
}

}  // namespace sim::ps

using namespace sim::ps;
using sim::sched::Self;
using sim::sched::Thread;

PEPROCESS PsGetCurrentProcess(VOID) { return Self()->currentProcess; }

PEPROCESS IoGetCurrentProcess(VOID) { return Self()->currentProcess; }

HANDLE PsGetProcessId(PEPROCESS Process) {
    Self();
    return Process->UniqueProcessId;
}

HANDLE PsGetCurrentProcessId(VOID) { return PsGetProcessId(PsGetCurrentProcess()); }

VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    Thread* self = Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeStackAttachProcess");
    PEPROCESS process =
        CheckedProcess(Process, "INVALID_PROCESS_ATTACH_ATTEMPT", "KeStackAttachProcess");
    PVOID* slots = ApcState->Reserved;
    slots[kPrevious] = self->currentProcess;
    slots[kAttached] = process;
    slots[kThread] = self;
    slots[kDepth] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(++self->attachDepth));
    slots[kMagic] = reinterpret_cast<PVOID>(kApcStateMagic);
    self->currentProcess = process;
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    Thread* self = Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeUnstackDetachProcess");
    PVOID* slots = ApcState->Reserved;
    bool matches =
        slots[kMagic] == reinterpret_cast<PVOID>(kApcStateMagic) && slots[kThread] == self &&
        slots[kAttached] == self->currentProcess &&
        slots[kDepth] == reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(self->attachDepth));
    if (!matches)
        sim::VerifierFail("INVALID_PROCESS_DETACH_ATTEMPT",
                          "KeUnstackDetachProcess on '" + self->name +
                              "' with a state that is not its latest attach");
    self->currentProcess = static_cast<PEPROCESS>(slots[kPrevious]);
    --self->attachDepth;
    slots[kMagic] = nullptr;
}
