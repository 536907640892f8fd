// Dispatcher objects and waits. Waiting threads are kept in one list in the order their waits
// began; an object that becomes signalled satisfies, in that order, every wait it can.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "dispatcher/dispatcher_internal.h"
#include "objects/object_manager.h"
#include "verifier.h"

namespace sim::sched {
namespace {

std::vector<Thread*> g_waiters;

UCHAR SizeInLongs(size_t bytes) { return static_cast<UCHAR>(bytes / sizeof(LONG)); }

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, size_t bytes, LONG signalState) {
    h->Type = type;
    h->Inserted = FALSE;
    h->Size = SizeInLongs(bytes);
    h->Reserved = 0;
    h->SignalState = signalState;
    InitializeListHead(&h->WaitListHead);
}

bool IsSignalled(const DISPATCHER_HEADER* h, const Thread* t) {
    if (h->Type == MutantObject) {
        auto* m = reinterpret_cast<const KMUTANT*>(h);
        return h->SignalState > 0 || m->OwnerThread == t->body;
    }
    return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* h, Thread* t) {
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject: h->SignalState = 0; break;
    case SemaphoreObject: --h->SignalState; break;
    case MutantObject:
        --h->SignalState;
        reinterpret_cast<KMUTANT*>(h)->OwnerThread = t->body;
        ++t->ownedMutexes;
        break;
    default: break;  // notification objects stay signalled
    }
}

bool TrySatisfy(Thread* t, const std::vector<DISPATCHER_HEADER*>& objects, WAIT_TYPE type,
                NTSTATUS* status) {
    if (type == WaitAny) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!IsSignalled(objects[i], t)) continue;
            Consume(objects[i], t);
            *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            return true;
        }
        return false;
    }
    for (DISPATCHER_HEADER* h : objects)
        if (!IsSignalled(h, t)) return false;
    for (DISPATCHER_HEADER* h : objects) Consume(h, t);
    *status = STATUS_WAIT_0;
    return true;
}

void RemoveWaiter(Thread* t) {
    g_waiters.erase(std::find(g_waiters.begin(), g_waiters.end(), t));
    t->wait.active = false;
}

void EndWait(Thread* t, NTSTATUS status) {
    RemoveWaiter(t);
    if (t->wait.timeoutEvent) CancelTimedEvent(t->wait.timeoutEvent);
    t->wait.timeoutEvent = 0;
    t->wait.result = status;
    MakeReady(t);
}

void BeginWait(Thread* self, std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type,
               const LONGLONG* due) {
    self->wait.objects = std::move(objects);
    self->wait.type = type;
    self->wait.result = STATUS_SUCCESS;
    self->wait.active = true;
    self->wait.timeoutEvent = 0;
    g_waiters.push_back(self);
    if (due)
        self->wait.timeoutEvent = AddTimedEvent(*due, EventRank::WaitTimeout, [self] {
            self->wait.timeoutEvent = 0;
            EndWait(self, STATUS_TIMEOUT);
        });
    SetState(self, ThreadState::Waiting);
}

// Gives the processor up until the thread runs again (its wait ended, or its turn came after
// a yield); a violation raised meanwhile on this thread unwinds the wait.
NTSTATUS Block(Thread* self) {
    try {
        Reschedule(self);
    } catch (...) {
        AbandonWait(self);
        throw;
    }
    ReapExitedThreads();
    if (self->wait.deadlocked) {
        self->wait.deadlocked = false;
        VerifierFail("DEADLOCK", TakeDeadlockDetail());
    }
    return self->wait.result;
}

std::string Address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

DISPATCHER_HEADER* CheckedHeader(PVOID object, const char* routine) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (!h || !IsDispatcherObject(h))
        VerifierFail("NOT_A_DISPATCHER_OBJECT",
                     std::string(routine) + " on " + Address(object) +
                         ", which is not an initialized dispatcher object");
    return h;
}

template <typename T>
T* Checked(T* object, UCHAR type1, UCHAR type2, const char* routine) {
    auto* h = reinterpret_cast<DISPATCHER_HEADER*>(object);
    if (h->Type != type1 && h->Type != type2)
        VerifierFail("WRONG_OBJECT_TYPE", std::string(routine) + " on " + Address(object) +
                                              ", which is not an initialized object of that kind");
    return object;
}

}  // namespace

bool IsDispatcherObject(const DISPATCHER_HEADER* h) {
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ProcessObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject: return true;
    default: return false;
    }
}

std::string DescribeObject(const DISPATCHER_HEADER* h) {
    std::string at = "@" + Address(h);
    switch (h->Type) {
    case EventNotificationObject: return "notification event" + at;
    case EventSynchronizationObject: return "synchronization event" + at;
    case SemaphoreObject: return "semaphore" + at;
    case TimerNotificationObject:
    case TimerSynchronizationObject: return "timer" + at;
    case MutantObject: {
        auto* m = reinterpret_cast<const KMUTANT*>(h);
        std::string owner = m->OwnerThread && m->OwnerThread->Record
                                ? " owned by '" + m->OwnerThread->Record->name + "'"
                                : "";
        return "mutex" + at + owner;
    }
    case ThreadObject: {
        auto* t = reinterpret_cast<const _KTHREAD*>(h);
        return "thread '" + (t->Record ? t->Record->name : std::string("?")) + "'";
    }
    case ProcessObject:
        return std::string("process '") +
               ps::ProcessName(reinterpret_cast<PEPROCESS>(const_cast<DISPATCHER_HEADER*>(h))) +
               "'";
    default: return "object" + at;
    }
}

void WakeWaiters(DISPATCHER_HEADER* h) {
    for (size_t i = 0; i < g_waiters.size();) {
        Thread* t = g_waiters[i];
        const auto& objects = t->wait.objects;
        NTSTATUS status;
        if (std::find(objects.begin(), objects.end(), h) != objects.end() &&
            TrySatisfy(t, objects, t->wait.type, &status)) {
            EndWait(t, status);  // removes g_waiters[i]
            continue;
        }
        ++i;
    }
}

std::vector<Thread*> Waiters() { return g_waiters; }

void EndWaitForDeadlock(Thread* main) {
    main->wait.deadlocked = true;
    EndWait(main, STATUS_TIMEOUT);
}

void AbandonWait(Thread* self) {
    if (self->wait.active) RemoveWaiter(self);
    if (self->wait.timeoutEvent) CancelTimedEvent(self->wait.timeoutEvent);
    self->wait.timeoutEvent = 0;
    if (self->state == ThreadState::Ready) Unready(self);
    if (self->state != ThreadState::Running) SetState(self, ThreadState::Running);
}

bool WaitedObjectIn(uintptr_t begin, uintptr_t end) {
    for (Thread* t : g_waiters)
        for (DISPATCHER_HEADER* h : t->wait.objects) {
            auto at = reinterpret_cast<uintptr_t>(h);
            if (at >= begin && at < end) return true;
        }
    return false;
}

LONGLONG BootSystemTime() {
    // 2024-01-01 00:00:00 UTC in 100 ns units since 1601-01-01.
    return 133485408000000000LL;
}

LONGLONG DeadlineFromTimeout(LONGLONG timeout) {
    if (timeout > 0) return timeout - BootSystemTime();
    LONGLONG now = Now();
    if (timeout < -(LLONG_MAX - now)) return LLONG_MAX;
    return now - timeout;
}

NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                        const char* routine) {
    Thread* self = Self();
    Point();
    std::vector<DISPATCHER_HEADER*> headers;
    headers.reserve(count);
    for (ULONG i = 0; i < count; ++i) headers.push_back(CheckedHeader(objects[i], routine));
    bool poll = timeout && timeout->QuadPart == 0;
    if (!poll && !self->heldLocks.empty())
        VerifierFail("WAIT_WHILE_HOLDING_SPIN_LOCK",
                     std::string(routine) + " with a timeout while spin lock " +
                         Address(self->heldLocks.back()) + " is held");
    RequireIrqlAtMost(poll ? DISPATCH_LEVEL : APC_LEVEL, routine);

    NTSTATUS status;
    if (TrySatisfy(self, headers, type, &status)) return status;
    if (poll) return STATUS_TIMEOUT;
    LONGLONG due = 0;
    if (timeout) {
        due = DeadlineFromTimeout(timeout->QuadPart);
        if (due <= Now()) return STATUS_TIMEOUT;
    }
    BeginWait(self, std::move(headers), type, timeout ? &due : nullptr);
    return Block(self);
}

}  // namespace sim::sched

using namespace sim::sched;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Self();
    if (Type != NotificationEvent && Type != SynchronizationEvent)
        sim::VerifierFail("INVALID_EVENT_TYPE",
                          "KeInitializeEvent with type " + std::to_string(static_cast<int>(Type)));
    InitHeader(&Event->Header,
               Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               sizeof(KEVENT), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);  // the caller keeps the processor either way
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    Point();  // the event may go away meanwhile if its owner lets it: a reference must hold it
    Checked(Event, EventNotificationObject, EventSynchronizationObject, "KeSetEvent");
    LONG previous = Event->Header.SignalState;
    if (!previous) {
        Event->Header.SignalState = 1;
        WakeWaiters(&Event->Header);
    }
    Point();
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    Checked(Event, EventNotificationObject, EventSynchronizationObject, "KeResetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    Self();
    Checked(Event, EventNotificationObject, EventSynchronizationObject, "KeClearEvent");
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    Self();
    Checked(Event, EventNotificationObject, EventSynchronizationObject, "KeReadStateEvent");
    return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    UNREFERENCED_PARAMETER(Level);
    Self();
    InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTANT), 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Wait);
    Thread* self = Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    Checked(Mutex, MutantObject, MutantObject, "KeReleaseMutex");
    if (Mutex->Header.SignalState > 0 || Mutex->OwnerThread != self->body)
        sim::VerifierFail("MUTEX_NOT_OWNED",
                          "KeReleaseMutex by '" + self->name + "' of a mutex it does not own");
    LONG previous = Mutex->Header.SignalState++;
    --self->ownedMutexes;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        WakeWaiters(&Mutex->Header);
    }
    Point();
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    Self();
    Checked(Mutex, MutantObject, MutantObject, "KeReadStateMutex");
    return Mutex->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Self();
    if (Count < 0 || Limit <= 0 || Count > Limit)
        sim::VerifierFail("INVALID_SEMAPHORE", "KeInitializeSemaphore with count " +
                                                   std::to_string(Count) + " and limit " +
                                                   std::to_string(Limit));
    InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                        BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    Checked(Semaphore, SemaphoreObject, SemaphoreObject, "KeReleaseSemaphore");
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || Adjustment > Semaphore->Limit - previous)
        sim::VerifierFail("SEMAPHORE_LIMIT_EXCEEDED",
                          "KeReleaseSemaphore by " + std::to_string(Adjustment) + " at count " +
                              std::to_string(previous) + " of limit " +
                              std::to_string(Semaphore->Limit));
    Semaphore->Header.SignalState = previous + Adjustment;
    WakeWaiters(&Semaphore->Header);
    Point();
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    return WaitForObjects(1, &Object, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    Self();
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS ||
        (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray))
        sim::VerifierFail("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                          "KeWaitForMultipleObjects on " + std::to_string(Count) + " objects" +
                              (WaitBlockArray ? "" : " without a wait block array"));
    if (WaitType != WaitAll && WaitType != WaitAny)
        sim::VerifierFail("INVALID_WAIT_TYPE", "KeWaitForMultipleObjects with wait type " +
                                                   std::to_string(static_cast<int>(WaitType)));
    return WaitForObjects(Count, Object, WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    Thread* self = Self();
    if (!Interval)
        sim::VerifierFail("INVALID_PARAMETER", "KeDelayExecutionThread without interval");
    if (Interval->QuadPart == 0) {
        // A zero delay yields to the threads that are ready.
        sim::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
        if (!self->heldLocks.empty())
            sim::VerifierFail("WAIT_WHILE_HOLDING_SPIN_LOCK", "KeDelayExecutionThread");
        Point();
        MakeReady(self);
        Block(self);
        return STATUS_SUCCESS;
    }
    WaitForObjects(0, nullptr, WaitAny, Interval, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}
