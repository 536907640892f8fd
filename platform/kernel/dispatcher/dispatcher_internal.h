// Shared between the dispatcher's own files: the machine thread record, the thread and
// process bodies, and the scheduler's internal entry points.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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
    bool deadlocked = false;  // the machine found every thread waiting: the wait reports it
};

struct Processor;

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
    Processor* cpu = nullptr;  // where the thread runs; null while it waits or is ready
    bool idle = false;         // a processor's idle thread, not a machine thread of tests
    ULONG noPreemption = 0;    // stand-in stretches that must not be switched away from
    std::condition_variable wake;  // the host was handed to this thread
    std::thread host;
};

// One processor: what runs there, its DPC queue, the clock events it was given and its place
// in the schedule.
struct Processor {
    ULONG index = 0;
    Thread* current = nullptr;  // a machine thread, or `idle`
    Thread* idle = nullptr;     // runs DPCs and events while no machine thread runs here
    bool idleBusy = false;      // the idle thread is inside a DPC or event (it must go on)
    bool draining = false;      // DPCs of this processor are being run
    std::deque<PKDPC> dpcs;
    std::set<std::tuple<LONGLONG, int, uint64_t>> interrupts;  // due events, in key order
    PKSPIN_LOCK spinningOn = nullptr;  // its context spins on a lock another processor holds
    int priority = 0;                  // higher runs first
    uint64_t switchedInAt = 0;  // the point count when it last became the active processor
};

// The calling machine thread; a call from any other host thread is a violation.
Thread* Self();
Processor* ProcessorOf(Thread* self);
ULONG ProcessorCountInternal();
Processor* ProcessorAt(ULONG index);
void SetState(Thread* thread, ThreadState state);
// Gives the processor up: the caller has set itself Waiting or Terminated (or Ready, for a
// yield). The processor takes the next ready thread or goes idle; returns when the caller
// runs again (once Terminated: at once, without waiting).
void Reschedule(Thread* self);
void MakeReady(Thread* thread);
// Takes a thread that was made ready back out of the ready queue (an abandoned wait).
void Unready(Thread* thread);
// Something became runnable (a ready thread, an event for a processor, a released lock):
// the next preemption point looks at the schedule again.
void NoteWork();
// A preemption point in the stand-in (no-op while the schedule does not switch).
void Point();
// The calling context spins on `lock`, which a context on another processor holds: returns
// once the lock was released (it may be taken again by then; the caller retries).
void SpinOn(Thread* self, PKSPIN_LOCK lock);
bool IsKnownThread(KSPIN_LOCK value);

// Runs the events given to the caller's processor while it is below DISPATCH_LEVEL.
void RunPendingInterrupts(Thread* self);
// The busy wait of KeStallExecutionProcessor: the clock moves on and what falls due runs.
void Stall(Thread* self, LONGLONG ticks);

// Stand-in stretches that keep the processor (internal bookkeeping between two steps).
class NoPreemption {
public:
    explicit NoPreemption(Thread* thread) : thread_(thread) { ++thread->noPreemption; }
    ~NoPreemption() { --thread_->noPreemption; }
    NoPreemption(const NoPreemption&) = delete;
    NoPreemption& operator=(const NoPreemption&) = delete;

private:
    Thread* thread_;
};

// Machine threads: the scheduler owns the records; a record lives until its host thread has
// been joined after the thread ended.
Thread* RegisterThread(std::unique_ptr<Thread> thread);
// Starts the host thread, which runs RunThreadBody once it first gets the processor.
void LaunchThread(Thread* thread);
void RunThreadBody(Thread* thread);
// An ended thread whose host thread is to be joined and whose references are to be dropped.
void RetireThread(Thread* thread);
void ReleaseEndedThread(Thread* thread);
void ForEachIdleThread(const std::function<void(Thread*)>& fn);
// The thread object a processor's idle thread shows (KeGetCurrentThread in its DPCs).
PKTHREAD IdleThreadBody(ULONG processor, Thread* record);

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
// Runs the DPCs queued on the caller's processor (not inside a drain already running there).
void DrainDpcs(Thread* self);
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
// Ends main's wait so that main reports the deadlock the scheduler found (TakeDeadlockDetail).
void EndWaitForDeadlock(Thread* main);
std::string TakeDeadlockDetail();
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
