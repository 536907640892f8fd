// Shared between the dispatcher's own files: the machine thread record, the thread and
// process bodies, and the scheduler's internal entry points.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wdm.h>

#include "dispatcher/scheduler.h"

namespace sim::sched {
struct Thread;
}
namespace sim::ps {
struct ProcessRecord;
}

// Thread object bodies. The dispatcher header comes first so that a thread can be waited on.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    sim::sched::Thread* Record;  // null once the thread has ended
    HANDLE UniqueThread;
    KPRIORITY Priority;
    NTSTATUS ExitStatus;
};
struct _ETHREAD {
    _KTHREAD Tcb;
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;
};
struct _EPROCESS {
    _KPROCESS Pcb;
    sim::ps::ProcessRecord* Record;
    HANDLE UniqueProcessId;
};

namespace sim::sched {

enum class ThreadState { Ready, Running, Waiting, Terminated };

// What a waiting thread waits on; `active` while it is in the waiter list.
struct WaitState {
    std::vector<DISPATCHER_HEADER*> objects;
    WAIT_TYPE type = WaitAny;
    uint64_t timeoutEvent = 0;
    NTSTATUS result = STATUS_SUCCESS;
    bool active = false;
};

struct Thread {
    std::string name;
    ThreadState state = ThreadState::Ready;  // changed only by SetState
    KIRQL irql = PASSIVE_LEVEL;
    PKTHREAD body = nullptr;
    PEPROCESS homeProcess = nullptr;     // referenced for the thread's life (not for main)
    PEPROCESS currentProcess = nullptr;  // differs from home while attached
    ULONG attachDepth = 0;
    std::vector<PKSPIN_LOCK> heldLocks;
    ULONG ownedMutexes = 0;  // acquisitions of kernel mutexes not yet released
    WaitState wait;
    std::function<void()> start;
    std::condition_variable wake;  // the processor was handed to this thread
    std::thread host;
};

// The calling machine thread; a call from any other host thread is a violation.
Thread* Self();
void SetState(Thread* thread, ThreadState state);
// Gives the processor up: the caller has set itself Waiting or Terminated (or Ready, for a
// yield). Runs due events and DPCs, moves the clock when nothing is ready, and returns when
// the caller runs again (once Terminated: when the next thread has the processor).
void Reschedule(Thread* self);
void MakeReady(Thread* thread);
// Takes a thread that was made ready back out of the ready queue (an abandoned wait).
void Unready(Thread* thread);

// Machine threads: the scheduler owns the records; a record lives until its host thread has
// been joined after the thread ended.
Thread* RegisterThread(std::unique_ptr<Thread> thread);
// Starts the host thread, which runs RunThreadBody once it first gets the processor.
void LaunchThread(Thread* thread);
void RunThreadBody(Thread* thread);
// An ended thread whose host thread is to be joined and whose references are to be dropped.
void RetireThread(Thread* thread);
void ReleaseEndedThread(Thread* thread);

// Timed events on the machine clock, fired in order of (due, rank, scheduling).
enum class EventRank { Callback = 0, WaitTimeout = 1 };
uint64_t AddTimedEvent(LONGLONG due, EventRank rank, std::function<void()> fn);
bool CancelTimedEvent(uint64_t id);
void SetNow(LONGLONG ticks);

// IRQL: the only writer of Thread::irql besides DispatchScope; dropping below DISPATCH_LEVEL
// delivers pending DPCs.
void SetIrql(Thread* self, KIRQL irql);

// Runs a stretch at DISPATCH_LEVEL in DPC context (DPCs, timer expiry, scheduled callbacks)
// and restores the thread's IRQL afterwards, without delivering DPCs on the way down.
class DispatchScope {
public:
    explicit DispatchScope(Thread* thread) : thread_(thread), saved_(thread->irql) {
        thread->irql = DISPATCH_LEVEL;
    }
    ~DispatchScope() { thread_->irql = saved_; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    Thread* thread_;
    KIRQL saved_;
};
// A routine run in DPC context must come back at DISPATCH_LEVEL holding what it held before.
void CheckDpcContextExit(Thread* self, size_t locksBefore, const char* what);
void DrainDpcs(Thread* self);
bool DpcsPending();
void ClearDpcs();
bool DpcQueuedIn(uintptr_t begin, uintptr_t end);

// Dispatcher objects.
bool IsDispatcherObject(const DISPATCHER_HEADER* header);
std::string DescribeObject(const DISPATCHER_HEADER* header);
// An object became signalled: satisfies the waits it can, in the order the waits began.
void WakeWaiters(DISPATCHER_HEADER* header);
std::vector<Thread*> Waiters();
// Takes the calling thread out of a wait that will not complete (a violation unwinds it).
void AbandonWait(Thread* self);
bool WaitedObjectIn(uintptr_t begin, uintptr_t end);
NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                        const char* routine);
LONGLONG DeadlineFromTimeout(LONGLONG timeout);
// System time of boot, in 100 ns units since 1601.
LONGLONG BootSystemTime();

void ClearTimers();
bool TimerSetIn(uintptr_t begin, uintptr_t end);
void ClearLockOrder();
void ForgetLocksIn(uintptr_t begin, uintptr_t end);

// Threads.
Thread* MainThread();
// Main's body until the object manager gives it a thread object.
void CreateBootThreadBody(Thread* main);
// The object manager is up: main gets a thread object; at its stop main gives it back.
void CreateMainThreadObject();
void ReleaseMainThreadObject();
// Joins ended threads and drops their references.
void ReapExitedThreads();
// Fails naming every machine thread other than main still alive; reaps the ended ones.
void RequireOnlyMainThread(const char* when);
// The checks a thread must pass to end.
void CheckThreadMayEnd(Thread* self, const char* routine);
// Ends the calling thread: signals its object and gives the processor away for good.
void ExitThread(Thread* self, NTSTATUS status);

}  // namespace sim::sched
