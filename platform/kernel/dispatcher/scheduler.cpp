// The machine's single processor: which machine thread runs, the ready queue, the clock and
// the events scheduled on it. Scheduler state is touched only by the thread that holds the
// processor; handing the processor over goes through g_baton, which orders those accesses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

namespace sim::sched {
namespace {

struct EventKey {
    LONGLONG due;
    EventRank rank;
    uint64_t id;
    bool operator<(const EventKey& o) const {
        if (due != o.due) return due < o.due;
        if (rank != o.rank) return rank < o.rank;
        return id < o.id;
    }
};

struct SchedulerState {
    bool started = false;
    bool wallClock = false;
    std::chrono::steady_clock::time_point hostBoot;
    std::vector<std::unique_ptr<Thread>> threads;  // main first
    std::deque<Thread*> ready;
    std::vector<Thread*> retired;  // ended, host thread not joined yet
    std::map<EventKey, std::function<void()>> events;
    std::unordered_map<uint64_t, EventKey> eventKeys;
    uint64_t nextEventId = 1;
};

SchedulerState g;
std::atomic<LONGLONG> g_now{0};
std::mutex g_baton;
Thread* g_running = nullptr;  // guarded by g_baton
thread_local Thread* t_self = nullptr;

const char* StateName(ThreadState s) {
    switch (s) {
    case ThreadState::Ready: return "ready";
    case ThreadState::Running: return "running";
    case ThreadState::Waiting: return "waiting";
    case ThreadState::Terminated: return "terminated";
    }
    return "?";
}

bool TransitionAllowed(ThreadState from, ThreadState to) {
    switch (from) {
    case ThreadState::Ready: return to == ThreadState::Running;
    case ThreadState::Running:
        return to == ThreadState::Waiting || to == ThreadState::Ready ||
               to == ThreadState::Terminated;
    case ThreadState::Waiting: return to == ThreadState::Ready || to == ThreadState::Running;
    case ThreadState::Terminated: return false;
    }
    return false;
}

// Fires every event due by now, in key order. Each runs in DPC context.
void FireDueEvents(Thread* self) {
    while (!g.events.empty() && g.events.begin()->first.due <= g_now.load()) {
        auto it = g.events.begin();
        std::function<void()> fn = std::move(it->second);
        g.eventKeys.erase(it->first.id);
        g.events.erase(it);
        DispatchScope dpc(self);
        size_t locks = self->heldLocks.size();
        fn();
        CheckDpcContextExit(self, locks, "a scheduled event");
    }
}

void AdvanceClockTo(LONGLONG due) {
    if (g.wallClock) {
        auto wake = g.hostBoot + std::chrono::nanoseconds(due * 100);
        std::this_thread::sleep_until(wake);
    }
    if (due > g_now.load()) g_now.store(due);
}

[[noreturn]] void Deadlock(Thread* self) {
    std::string detail = "every machine thread waits and nothing is scheduled:";
    for (Thread* t : Waiters()) {
        detail += " '" + t->name + "' waits on";
        for (size_t i = 0; i < t->wait.objects.size(); ++i)
            detail += (i ? ", " : " ") + DescribeObject(t->wait.objects[i]);
        if (t->wait.objects.size() > 1) detail += t->wait.type == WaitAll ? " (all)" : " (any)";
        detail += ";";
    }
    if (self->state == ThreadState::Waiting) AbandonWait(self);
    VerifierFail("DEADLOCK", detail);
}

void HandOff(Thread* self, Thread* next) {
    std::unique_lock<std::mutex> lock(g_baton);
    g_running = next;
    next->wake.notify_one();
    if (self->state == ThreadState::Terminated) return;
    self->wake.wait(lock, [self] { return g_running == self; });
}

void HostThreadMain(Thread* thread) {
    {
        std::unique_lock<std::mutex> lock(g_baton);
        thread->wake.wait(lock, [thread] { return g_running == thread; });
    }
    t_self = thread;
    RunThreadBody(thread);
    t_self = nullptr;
}

}  // namespace

Thread* Self() {
    if (!t_self)
        VerifierFail("NOT_A_MACHINE_THREAD",
                     "a kernel routine was called from a host thread that the machine did not "
                     "create");
    return t_self;
}

bool IsMachineThread() { return t_self != nullptr; }

LONGLONG Now() { return g_now.load(); }

void SetNow(LONGLONG ticks) { g_now.store(ticks); }

Thread* MainThread() { return g.threads.empty() ? nullptr : g.threads.front().get(); }

void SetState(Thread* thread, ThreadState state) {
    if (!TransitionAllowed(thread->state, state))
        VerifierFail("THREAD_STATE", "thread '" + thread->name + "' cannot go from " +
                                         StateName(thread->state) + " to " + StateName(state));
    thread->state = state;
}

void MakeReady(Thread* thread) {
    SetState(thread, ThreadState::Ready);
    g.ready.push_back(thread);
}

void Unready(Thread* thread) {
    auto it = std::find(g.ready.begin(), g.ready.end(), thread);
    if (it != g.ready.end()) g.ready.erase(it);
}

void Reschedule(Thread* self) {
    for (;;) {
        FireDueEvents(self);
        if (DpcsPending()) {
            DrainDpcs(self);
            continue;
        }
        if (!g.ready.empty()) break;
        if (g.events.empty()) Deadlock(self);
        AdvanceClockTo(g.events.begin()->first.due);
    }
    Thread* next = g.ready.front();
    g.ready.pop_front();
    SetState(next, ThreadState::Running);
    if (next != self) HandOff(self, next);
}

uint64_t AddTimedEvent(LONGLONG due, EventRank rank, std::function<void()> fn) {
    EventKey key{due, rank, g.nextEventId++};
    g.events.emplace(key, std::move(fn));
    g.eventKeys.emplace(key.id, key);
    return key.id;
}

bool CancelTimedEvent(uint64_t id) {
    auto it = g.eventKeys.find(id);
    if (it == g.eventKeys.end()) return false;
    g.events.erase(it->second);
    g.eventKeys.erase(it);
    return true;
}

uint64_t ScheduleAt(LONGLONG dueTicks, std::function<void()> fn) {
    Self();
    return AddTimedEvent(dueTicks, EventRank::Callback, std::move(fn));
}

bool CancelScheduled(uint64_t id) {
    Self();
    return CancelTimedEvent(id);
}

Thread* RegisterThread(std::unique_ptr<Thread> thread) {
    g.threads.push_back(std::move(thread));
    return g.threads.back().get();
}

void LaunchThread(Thread* thread) {
    thread->host = std::thread(HostThreadMain, thread);
    g.ready.push_back(thread);
}

void RetireThread(Thread* thread) { g.retired.push_back(thread); }

void ReapExitedThreads() {
    while (!g.retired.empty()) {
        Thread* thread = g.retired.back();
        g.retired.pop_back();
        thread->host.join();
        ReleaseEndedThread(thread);
        auto it = std::find_if(g.threads.begin(), g.threads.end(),
                               [thread](const auto& t) { return t.get() == thread; });
        g.threads.erase(it);
    }
}

void RequireOnlyMainThread(const char* when) {
    ReapExitedThreads();
    std::string alive;
    for (const auto& t : g.threads) {
        if (t.get() == MainThread()) continue;
        alive += (alive.empty() ? "'" : ", '") + t->name + "' (" + StateName(t->state) + ")";
    }
    if (!alive.empty())
        VerifierFail("THREADS_STILL_RUNNING",
                     std::string(when) + " while machine threads are alive: " + alive);
}

PEPROCESS CurrentProcess() { return Self()->currentProcess; }

void SetCurrentProcess(PEPROCESS process) { Self()->currentProcess = process; }

std::string CurrentThreadName() { return Self()->name; }

void OnPoolFree(const void* base, SIZE_T bytes) {
    if (!g.started || !t_self) return;
    auto begin = reinterpret_cast<uintptr_t>(base);
    uintptr_t end = begin + bytes;
    char where[64];
    std::snprintf(where, sizeof(where), "pool block %p (%zu bytes)", base, size_t(bytes));
    if (TimerSetIn(begin, end))
        VerifierFail("POOL_FREE_WITH_TIMER_SET", std::string(where) + " holds a timer still set");
    if (DpcQueuedIn(begin, end))
        VerifierFail("POOL_FREE_WITH_DPC_QUEUED", std::string(where) + " holds a queued DPC");
    if (WaitedObjectIn(begin, end))
        VerifierFail("POOL_FREE_WITH_WAITERS",
                     std::string(where) + " holds an object that a thread waits on");
    ForgetLocksIn(begin, end);
}

void Start(bool wallClock) {
    if (g.started || t_self)
        VerifierFail("KERNEL_ALREADY_STARTED", "a machine is already running in this process");
    g.started = true;
    g.wallClock = wallClock;
    g.hostBoot = std::chrono::steady_clock::now();
    g.nextEventId = 1;
    g_now.store(0);
    auto main = std::make_unique<Thread>();
    main->name = "main";
    main->state = ThreadState::Running;
    Thread* self = RegisterThread(std::move(main));
    CreateBootThreadBody(self);
    {
        std::lock_guard<std::mutex> lock(g_baton);
        g_running = self;
    }
    t_self = self;
}

void Stop() {
    Thread* self = Self();
    if (self != MainThread())
        VerifierFail("NOT_MAIN_THREAD", "the machine stops on the thread that started it");
    RequireOnlyMainThread("the machine stopped");
    g.events.clear();
    g.eventKeys.clear();
    g.ready.clear();
    ClearDpcs();
    ClearTimers();
    ClearLockOrder();
    g.threads.clear();
    {
        std::lock_guard<std::mutex> lock(g_baton);
        g_running = nullptr;
    }
    t_self = nullptr;
    g.started = false;
}

}  // namespace sim::sched
