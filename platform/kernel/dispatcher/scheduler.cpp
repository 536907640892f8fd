// The machine's processors: what runs on each, the ready queue, the clock and the events
// scheduled on it, and the hand-over of the one host thread that executes at a time. The
// scheduler's state is touched only by the active host; handing over goes through g_baton,
// which orders those accesses.
//
// Each processor runs its current context: a machine thread, or its idle thread, which runs
// the DPCs and clock events given to the processor while no machine thread runs there. A DPC
// or event that interrupts a thread runs on that thread's host stack. At a preemption point
// the seeded schedule (schedule_policy) may hand the host to another processor that can run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "dispatcher/dispatcher_internal.h"
#include "dispatcher/schedule_policy.h"
#include "host_mutex.h"
#include "verifier.h"

namespace sim::sched {
namespace {

using EventKey = std::tuple<LONGLONG, int, uint64_t>;  // due, rank, scheduling order

constexpr uint64_t kMachineSeed = 0x4B5A35;  // a machine whose configuration and test name none
constexpr int kQuietRank = 99;

struct EventRecord {
    EventKey key;
    std::function<void()> fn;
    int cpu = -1;    // the processor it was given once due; -1 while it waits for its time
    int fixed = -1;  // the processor it must run on; -1: the schedule chooses
};

struct SchedulerState {
    bool started = false;
    bool wallClock = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point hostBoot;
    std::vector<std::unique_ptr<Thread>> threads;  // main first
    std::unordered_set<const Thread*> known;       // every record alive, idle threads included
    std::vector<std::unique_ptr<Processor>> processors;
    std::vector<std::unique_ptr<Thread>> idles;
    std::deque<Thread*> ready;
    std::vector<Thread*> retired;  // ended, host thread not joined yet
    std::map<EventKey, uint64_t> timeline;  // events not yet due, by key
    std::map<EventKey, uint64_t> quiet;     // RunUntil deadlines: due once nothing else can run
    std::unordered_map<uint64_t, EventRecord> records;
    uint64_t nextEventId = 1;
    std::string deadlockDetail;
    ULONG windowDepth = 0;
    uint64_t nextChange = UINT64_MAX;  // the point at which priorities change next
};

SchedulerState g;
std::atomic<LONGLONG> g_now{0};
std::mutex g_baton;
Thread* g_active = nullptr;  // the host that executes; guarded by g_baton
Processor* g_cpu = nullptr;  // the processor whose context executes
std::atomic<ULONG> g_cpuIndex{0};  // its number, for the watchdog
__attribute__((tls_model("initial-exec"))) thread_local Thread* t_self = nullptr;
// Preemption points passed (read by the watchdog, written by the active host only).
std::atomic<uint64_t> g_points{0};
uint64_t g_nextDecision = UINT64_MAX;
std::atomic<uint64_t> g_handOffs{0};
std::atomic<bool> g_sleepingOnWallClock{false};
uint64_t g_defaultSeed = 0;
bool g_defaultSeedSet = false;

// ---- The watchdog: a context that makes no call into the stand-in is never a silent hang.

struct Watchdog {
    std::thread host;
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
};
Watchdog g_watchdog;

int WatchdogSeconds() {
    const char* text = std::getenv("KZ_WATCHDOG_SECONDS");
    int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 120;
}

void WatchdogMain() {
    const auto limit = std::chrono::seconds(WatchdogSeconds());
    uint64_t lastBeat = ~0ull;
    LONGLONG lastClock = -1;
    auto lastChange = std::chrono::steady_clock::now();
    auto lastClockChange = lastChange;
    std::unique_lock<std::mutex> lock(g_watchdog.mutex);
    while (!g_watchdog.stop.wait_for(lock, std::chrono::milliseconds(250), [] { return g_watchdog.stopping; })) {
        uint64_t beat = g_points.load(std::memory_order_relaxed) + g_handOffs.load(std::memory_order_relaxed);
        LONGLONG clock = g_now.load(std::memory_order_relaxed);
        auto now = std::chrono::steady_clock::now();
        const bool sleeping = g_sleepingOnWallClock.load();
        if (beat != lastBeat || clock != lastClock || sleeping) {
            lastBeat = beat;
            lastChange = now;
        }
        if (clock != lastClock || sleeping) {
            lastClock = clock;
            lastClockChange = now;
        }
        // Nothing called the stand-in at all (a busy loop of its own), or the processors call it
        // without end while the clock never moves (a spin waiting for what never comes).
        const bool busy = now - lastChange >= limit;
        if (!busy && now - lastClockChange < limit) continue;
        std::string who;
        ULONG cpu = 0;
        {
            std::lock_guard<std::mutex> baton(g_baton);
            if (g_active) who = g_active->name;
        }
        cpu = g_cpuIndex.load(std::memory_order_relaxed);
        if (busy)
            std::fprintf(stderr, "*** VERIFIER BUSY_LOOP: '%s' on processor %u made no call into the stand-in for %d s",
                         who.c_str(), unsigned(cpu), WatchdogSeconds());
        else
            std::fprintf(stderr, "*** VERIFIER LIVELOCK: the machine clock has not moved for %d s while '%s' on processor %u ran",
                         WatchdogSeconds(), who.c_str(), unsigned(cpu));
        std::fprintf(stderr, " (schedule seed %llu; replay with KZ_SCHEDULE_SEED=%llu)\n",
                     (unsigned long long)policy::Seed(), (unsigned long long)policy::Seed());
        std::fflush(stderr);
        std::abort();
    }
}

void StartWatchdog() {
    g_watchdog.stopping = false;
    g_watchdog.host = std::thread(WatchdogMain);
}

void StopWatchdog() {
    {
        std::lock_guard<std::mutex> lock(g_watchdog.mutex);
        g_watchdog.stopping = true;
    }
    g_watchdog.stop.notify_all();
    g_watchdog.host.join();
}

// ---- Thread states ----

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

// ---- Which processor runs ----

bool Enabled(const Processor* p) {
    if (p->spinningOn) return *p->spinningOn == 0;
    if (p->current != p->idle) return true;
    return p->idleBusy || !p->interrupts.empty() || !p->dpcs.empty() || !g.ready.empty();
}

Processor* HighestEnabled() {
    Processor* best = nullptr;
    for (auto& p : g.processors)
        if (Enabled(p.get()) && (!best || p->priority > best->priority)) best = p.get();
    return best;
}

bool AnotherEnabled(const Processor* self) {
    for (auto& p : g.processors)
        if (p.get() != self && Enabled(p.get())) return true;
    return false;
}

int LowestPriority() {
    int lowest = 0;
    for (auto& p : g.processors) lowest = std::min(lowest, p->priority);
    // Priorities only ever drop: a long run shifts them back up, keeping their order.
    if (lowest < INT_MIN / 2) {
        for (auto& p : g.processors) p->priority -= lowest;
        lowest = 0;
    }
    return lowest;
}

void ScheduleNextDecision() {
    if (!policy::Switches() || !g_cpu) {
        g_nextDecision = UINT64_MAX;
        return;
    }
    g_nextDecision = std::min(g.nextChange, g_cpu->switchedInAt + policy::kFairnessPoints);
}

// The active processor becomes `p`.
void Activate(Processor* p) {
    if (g_cpu != p) p->switchedInAt = g_points.load(std::memory_order_relaxed);
    g_cpu = p;
    g_cpuIndex.store(p->index, std::memory_order_relaxed);
    ScheduleNextDecision();
}

// Gives the host to `next` and parks the caller until it is handed back (a terminated thread
// leaves at once; its host thread ends).
void HandOff(Thread* self, Thread* next) {
    if (next == self) return;
    g_handOffs.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(g_baton);
    g_active = next;
    next->wake.notify_one();
    if (self->state == ThreadState::Terminated && !self->idle) return;
    self->wake.wait(lock, [self] { return g_active == self; });
}

void SwitchTo(Thread* self, Processor* p) {
    Activate(p);
    HandOff(self, p->current);
}

Thread* PopReady() {
    if (g.ready.empty()) return nullptr;
    Thread* next = g.ready.front();
    g.ready.pop_front();
    return next;
}

void Dispatch(Thread* thread, Processor* p) {
    SetState(thread, ThreadState::Running);
    thread->cpu = p;
    p->current = thread;
}

// ---- The clock and its events ----

void MoveClockTo(LONGLONG due) {
    if (due <= g_now.load()) return;
    if (g.wallClock) {
        g_sleepingOnWallClock.store(true);
        std::this_thread::sleep_until(g.hostBoot + std::chrono::nanoseconds(due * 100));
        g_sleepingOnWallClock.store(false);
    }
    g_now.store(due);
}

void GiveEvent(uint64_t id, ULONG cpu) {
    EventRecord& record = g.records.at(id);
    record.cpu = int(cpu);
    g.processors[cpu]->interrupts.insert(record.key);
    NoteWork();
}

// Every event due by now goes to a processor the schedule chooses.
void AssignDueEvents() {
    while (!g.timeline.empty() && std::get<0>(g.timeline.begin()->first) <= g_now.load()) {
        uint64_t id = g.timeline.begin()->second;
        g.timeline.erase(g.timeline.begin());
        int fixed = g.records.at(id).fixed;
        GiveEvent(id, fixed >= 0 ? ULONG(fixed) : policy::ProcessorForEvent());
    }
}

LONGLONG EarliestDeadline() {
    LONGLONG due = LLONG_MAX;
    if (!g.timeline.empty()) due = std::get<0>(g.timeline.begin()->first);
    if (!g.quiet.empty()) due = std::min(due, std::get<0>(g.quiet.begin()->first));
    return due;
}

uint64_t AddEvent(LONGLONG due, int rank, std::function<void()> fn, int fixed = -1) {
    uint64_t id = g.nextEventId++;
    EventKey key{due, rank, id};
    g.records.emplace(id, EventRecord{key, std::move(fn), -1, fixed});
    (rank == kQuietRank ? g.quiet : g.timeline).emplace(key, id);
    if (rank != kQuietRank) AssignDueEvents();
    return id;
}

// ---- Deadlock ----

std::string DescribeWaiters() {
    std::string detail = "every machine thread waits and nothing is scheduled:";
    for (Thread* t : Waiters()) {
        detail += " '" + t->name + "' waits on";
        for (size_t i = 0; i < t->wait.objects.size(); ++i)
            detail += (i ? ", " : " ") + DescribeObject(t->wait.objects[i]);
        if (t->wait.objects.size() > 1) detail += t->wait.type == WaitAll ? " (all)" : " (any)";
        detail += ";";
    }
    return detail;
}

// Nothing can run and nothing is scheduled. The report goes to main, which tests run on: when
// main is the one giving up its processor it raises it now; otherwise main's wait ends with it.
void Deadlock(Thread* self, Processor* left) {
    std::string detail = DescribeWaiters();
    Thread* main = MainThread();
    if (self == main && self->state == ThreadState::Waiting) {
        AbandonWait(self);
        self->cpu = left;
        left->current = self;
        Activate(left);
        VerifierFail("DEADLOCK", detail);
    }
    if (main && main->state == ThreadState::Waiting && main->wait.active) {
        g.deadlockDetail = detail;
        EndWaitForDeadlock(main);
        return;
    }
    VerifierFail("DEADLOCK", detail);
}

// The processor to run next; moves the clock while nothing can run.
Processor* PickOrAdvance(Thread* self, Processor* left) {
    for (;;) {
        if (Processor* best = HighestEnabled()) return best;
        LONGLONG due = EarliestDeadline();
        if (due == LLONG_MAX) {
            Deadlock(self, left);
            continue;
        }
        MoveClockTo(due);
        AssignDueEvents();
        if (HighestEnabled()) continue;
        // Nothing else falls due now: a RunUntil deadline that has come is served.
        if (!g.quiet.empty() && std::get<0>(g.quiet.begin()->first) <= g_now.load()) {
            uint64_t id = g.quiet.begin()->second;
            g.quiet.erase(g.quiet.begin());
            GiveEvent(id, left ? left->index : 0);
        }
    }
}

// ---- Idle threads ----

void IdleLoop(Processor* p) {
    Thread* idle = p->idle;
    for (;;) {
        if (g.stopping) return;
        if (!p->interrupts.empty() || !p->dpcs.empty()) {
            p->idleBusy = true;
            RunPendingInterrupts(idle);
            DrainDpcs(idle);
            p->idleBusy = false;
            continue;
        }
        if (Thread* next = PopReady()) Dispatch(next, p);
        Processor* best = PickOrAdvance(idle, p);
        Activate(best);
        HandOff(idle, best->current);
    }
}

void IdleHostMain(Processor* p) {
    Thread* idle = p->idle;
    {
        std::unique_lock<std::mutex> lock(g_baton);
        idle->wake.wait(lock, [idle] { return g_active == idle; });
    }
    t_self = idle;
    IdleLoop(p);
    t_self = nullptr;
}

void HostThreadMain(Thread* thread) {
    {
        std::unique_lock<std::mutex> lock(g_baton);
        thread->wake.wait(lock, [thread] { return g_active == thread; });
    }
    t_self = thread;
    RunThreadBody(thread);
    t_self = nullptr;
}

// ---- Preemption points ----

void Decide(Thread* self) {
    Processor* p = self->cpu;
    if (!p || p->current != self || !policy::Switches()) {
        ScheduleNextDecision();
        return;
    }
    if (self->irql < DISPATCH_LEVEL && !p->interrupts.empty()) RunPendingInterrupts(self);
    uint64_t points = g_points.load(std::memory_order_relaxed);
    bool change = points >= g.nextChange;
    if (!change && points - p->switchedInAt >= policy::kFairnessPoints && AnotherEnabled(p))
        change = true;
    if (change) {
        p->priority = LowestPriority() - 1;
        g.nextChange = points + policy::NextChangeDistance(g.windowDepth > 0);
    }
    Processor* best = HighestEnabled();
    if (best && best != p)
        SwitchTo(self, best);
    else
        Activate(p);
}

}  // namespace

// ---- For the rest of the dispatcher ----

Thread* Self() {
    if (!t_self)
        VerifierFail("NOT_A_MACHINE_THREAD",
                     "a kernel routine was called from a host thread that the machine did not "
                     "create");
    return t_self;
}

bool IsMachineThread() { return t_self != nullptr; }

LONGLONG Now() { return g_now.load(); }

void SetNow(LONGLONG ticks) {
    g_now.store(ticks);
    AssignDueEvents();
}

Thread* MainThread() { return g.threads.empty() ? nullptr : g.threads.front().get(); }

Processor* ProcessorOf(Thread* self) { return self->cpu; }

ULONG ProcessorCountInternal() { return ULONG(g.processors.size()); }

Processor* ProcessorAt(ULONG index) { return g.processors.at(index).get(); }

std::string TakeDeadlockDetail() { return std::move(g.deadlockDetail); }

void SetState(Thread* thread, ThreadState state) {
    if (!TransitionAllowed(thread->state, state))
        VerifierFail("THREAD_STATE", "thread '" + thread->name + "' cannot go from " +
                                         StateName(thread->state) + " to " + StateName(state));
    thread->state = state;
}

void MakeReady(Thread* thread) {
    SetState(thread, ThreadState::Ready);
    g.ready.push_back(thread);
    NoteWork();
}

void Unready(Thread* thread) {
    auto it = std::find(g.ready.begin(), g.ready.end(), thread);
    if (it != g.ready.end()) g.ready.erase(it);
}

void NoteWork() {
    if (policy::Switches()) g_nextDecision = g_points.load(std::memory_order_relaxed) + 1;
}

void Point() {
    Thread* self = t_self;
    if (!self) return;
    uint64_t n = g_points.load(std::memory_order_relaxed) + 1;
    g_points.store(n, std::memory_order_relaxed);
    if (n < g_nextDecision || self->noPreemption || HostMutexesHeld()) return;
    Decide(self);
}

void Reschedule(Thread* self) {
    if (HostMutexesHeld())
        VerifierFail("WAIT_HOLDING_HOST_MUTEX",
                     "'" + self->name + "' gives up its processor while it holds a lock of the stand-in");
    Processor* p = self->cpu;
    self->cpu = nullptr;
    Thread* next = p->interrupts.empty() && p->dpcs.empty() ? PopReady() : nullptr;
    if (next)
        Dispatch(next, p);
    else
        p->current = p->idle;
    Processor* best = PickOrAdvance(self, p);
    Activate(best);
    HandOff(self, best->current);
}

void RunPendingInterrupts(Thread* self) {
    Processor* p = self->cpu;
    bool ran = false;
    while (self->irql < DISPATCH_LEVEL && !p->interrupts.empty()) {
        uint64_t id = std::get<2>(*p->interrupts.begin());
        p->interrupts.erase(p->interrupts.begin());
        auto it = g.records.find(id);
        std::function<void()> fn = std::move(it->second.fn);
        g.records.erase(it);
        DispatchScope dpc(self);
        size_t locks = self->heldLocks.size();
        fn();
        CheckDpcContextExit(self, locks, "a scheduled event");
        ran = true;
    }
    if (ran && self->irql < DISPATCH_LEVEL) DrainDpcs(self);
}

void Stall(Thread* self, LONGLONG ticks) {
    const LONGLONG target = g_now.load() + ticks;
    for (;;) {
        LONGLONG next = target;
        if (!g.timeline.empty()) next = std::min(next, std::get<0>(g.timeline.begin()->first));
        MoveClockTo(next);
        AssignDueEvents();
        if (self->irql < DISPATCH_LEVEL) RunPendingInterrupts(self);
        // The other processors go on while this one busy-waits.
        Processor* p = self->cpu;
        if (policy::Switches() && !self->noPreemption && !HostMutexesHeld() && p && p->current == self) {
            p->priority = LowestPriority() - 1;
            Processor* best = HighestEnabled();
            if (best && best != p) SwitchTo(self, best);
        }
        if (g_now.load() >= target) return;
    }
}

void SpinOn(Thread* self, PKSPIN_LOCK lock) {
    if (HostMutexesHeld())
        VerifierFail("SPIN_HOLDING_HOST_MUTEX",
                     "'" + self->name + "' spins on a spin lock while it holds a lock of the stand-in");
    Processor* p = self->cpu;
    const ULONG n = ProcessorCountInternal();
    std::string chain = "'" + self->name + "' on processor " + std::to_string(p->index);
    PKSPIN_LOCK waited = lock;
    for (ULONG hop = 0; hop <= n; ++hop) {
        auto* owner = reinterpret_cast<Thread*>(*waited);
        if (!owner) break;
        char at[32];
        std::snprintf(at, sizeof at, "%p", static_cast<void*>(waited));
        Processor* q = owner->cpu;
        chain += " spins on spin lock " + std::string(at) + ", held by '" + owner->name + "'";
        if (!q)
            VerifierFail("SPIN_LOCK_OWNER_NOT_RUNNING", chain + ", which runs nowhere");
        chain += " on processor " + std::to_string(q->index);
        if (q == p) VerifierFail("SPIN_LOCK_DEADLOCK", chain);
        if (!q->spinningOn) break;
        waited = q->spinningOn;
        chain += ", which";
    }
    p->spinningOn = lock;
    Processor* best = HighestEnabled();
    if (!best) VerifierFail("SPIN_LOCK_DEADLOCK", chain + ", and no processor can run");
    SwitchTo(self, best);
    p->spinningOn = nullptr;
}

KIRQL CurrentIrql() { return Self()->irql; }

bool IsKnownThread(KSPIN_LOCK value) {
    return g.known.count(reinterpret_cast<const Thread*>(value)) != 0;
}

uint64_t AddTimedEvent(LONGLONG due, EventRank rank, std::function<void()> fn) {
    return AddEvent(due, int(rank), std::move(fn));
}

bool CancelTimedEvent(uint64_t id) {
    auto it = g.records.find(id);
    if (it == g.records.end()) return false;
    const EventKey key = it->second.key;
    if (it->second.cpu >= 0)
        g.processors[it->second.cpu]->interrupts.erase(key);
    else
        (std::get<1>(key) == kQuietRank ? g.quiet : g.timeline).erase(key);
    g.records.erase(it);
    return true;
}

Thread* RegisterThread(std::unique_ptr<Thread> thread) {
    g.known.insert(thread.get());
    g.threads.push_back(std::move(thread));
    return g.threads.back().get();
}

void LaunchThread(Thread* thread) {
    thread->host = std::thread(HostThreadMain, thread);
    g.ready.push_back(thread);
    NoteWork();
}

void RetireThread(Thread* thread) { g.retired.push_back(thread); }

void ReapExitedThreads() {
    while (!g.retired.empty()) {
        Thread* thread = g.retired.back();
        g.retired.pop_back();
        thread->host.join();
        ReleaseEndedThread(thread);
        g.known.erase(thread);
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

void ForEachIdleThread(const std::function<void(Thread*)>& fn) {
    for (auto& idle : g.idles) fn(idle.get());
}

// ---- The public interface ----

uint64_t Seed() { return policy::Seed(); }

ULONG ProcessorCount() { return ProcessorCountInternal(); }

uint64_t Points() { return g_points.load(std::memory_order_relaxed); }

std::string ScheduleDescription() {
    unsigned long long seed = policy::Seed();
    std::string text = "schedule seed " + std::to_string(seed) + " (replay with KZ_SCHEDULE_SEED=" +
                       std::to_string(seed) + ")";
    if (t_self) {
        text += ", " + std::to_string(ProcessorCountInternal()) + " processors";
        if (t_self->cpu) text += ", on processor " + std::to_string(t_self->cpu->index);
        text += ", context '" + t_self->name + "'";
    }
    return text;
}

std::optional<uint64_t> SeedFromEnvironment() {
    const char* text = std::getenv("KZ_SCHEDULE_SEED");
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (*end) return std::nullopt;
    return uint64_t(value);
}

void SetDefaultSeed(uint64_t seed) {
    g_defaultSeed = seed;
    g_defaultSeedSet = true;
}

uint64_t DefaultSeed() {
    if (auto seed = SeedFromEnvironment()) return *seed;
    return g_defaultSeedSet ? g_defaultSeed : kMachineSeed;
}

ScheduleWindow::ScheduleWindow() : begin_(sched::Points()) {
    Self();
    ++g.windowDepth;
    if (policy::Switches()) g.nextChange = sched::Points() + policy::NextChangeDistance(true);
    ScheduleNextDecision();
}

ScheduleWindow::~ScheduleWindow() {
    if (--g.windowDepth == 0 && policy::Switches())
        g.nextChange = sched::Points() + policy::NextChangeDistance(false);
    ScheduleNextDecision();
}

uint64_t ScheduleWindow::Points() const { return sched::Points() - begin_; }

uint64_t ScheduleAt(LONGLONG dueTicks, std::function<void()> fn) {
    Self();
    return AddTimedEvent(dueTicks, EventRank::Callback, std::move(fn));
}

bool CancelScheduled(uint64_t id) {
    Self();
    return CancelTimedEvent(id);
}

uint64_t ScheduleAtOn(ULONG processor, LONGLONG dueTicks, std::function<void()> fn) {
    Self();
    if (processor >= ProcessorCountInternal())
        VerifierFail("PROCESSOR_COUNT", "no processor " + std::to_string(processor) + " on this machine");
    return AddEvent(dueTicks, int(EventRank::Callback), std::move(fn), int(processor));
}

void RunUntil(LONGLONG dueTicks) {
    Self();
    RequireIrqlAtMost(PASSIVE_LEVEL, "RunUntil");
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    AddEvent(std::max(dueTicks, Now()), kQuietRank, [&done] { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void PreemptionPoint() { Point(); }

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

void Start(bool wallClock, const ScheduleConfig& schedule) {
    if (g.started || t_self)
        VerifierFail("KERNEL_ALREADY_STARTED", "a machine is already running in this process");
    if (schedule.processors < 1 || schedule.processors > kMaxProcessors)
        VerifierFail("PROCESSOR_COUNT", "a machine has 1 to " + std::to_string(kMaxProcessors) +
                                            " processors, not " + std::to_string(schedule.processors));
    policy::Start(schedule.processors, schedule.seed ? *schedule.seed : DefaultSeed());
    g.started = true;
    g.stopping = false;
    g.wallClock = wallClock;
    g.hostBoot = std::chrono::steady_clock::now();
    g.nextEventId = 1;
    g.windowDepth = 0;
    g.nextChange = policy::NextChangeDistance(false);
    g_now.store(0);
    g_points.store(0);
    g_handOffs.store(0);
    auto main = std::make_unique<Thread>();
    main->name = "main";
    main->state = ThreadState::Running;
    Thread* self = RegisterThread(std::move(main));
    CreateBootThreadBody(self);
    for (ULONG i = 0; i < schedule.processors; ++i) {
        auto p = std::make_unique<Processor>();
        p->index = i;
        p->priority = policy::InitialPriority(i);
        auto idle = std::make_unique<Thread>();
        idle->name = "idle " + std::to_string(i);
        idle->idle = true;
        idle->state = ThreadState::Running;
        idle->body = IdleThreadBody(i, idle.get());
        idle->cpu = p.get();
        p->idle = idle.get();
        p->current = idle.get();
        g.known.insert(idle.get());
        g.processors.push_back(std::move(p));
        g.idles.push_back(std::move(idle));
    }
    Processor* first = g.processors.front().get();
    first->current = self;
    self->cpu = first;
    {
        std::lock_guard<std::mutex> lock(g_baton);
        g_active = self;
    }
    g_cpu = first;
    for (auto& p : g.processors) p->idle->host = std::thread(IdleHostMain, p.get());
    t_self = self;
    ScheduleNextDecision();
    StartWatchdog();
}

void Stop() {
    Thread* self = Self();
    if (self != MainThread())
        VerifierFail("NOT_MAIN_THREAD", "the machine stops on the thread that started it");
    RequireOnlyMainThread("the machine stopped");
    if (std::getenv("KZ_SCHEDULE_STATS"))
        std::fprintf(stderr, "[schedule] seed %llu: %llu points, %llu hand-overs\n",
                     (unsigned long long)policy::Seed(), (unsigned long long)g_points.load(),
                     (unsigned long long)g_handOffs.load());
    StopWatchdog();
    g.timeline.clear();
    g.quiet.clear();
    g.records.clear();
    g.ready.clear();
    ClearDpcs();
    ClearTimers();
    ClearLockOrder();
    g.stopping = true;
    for (auto& p : g.processors) {
        p->interrupts.clear();
        Thread* idle = p->idle;
        {
            std::lock_guard<std::mutex> lock(g_baton);
            g_active = idle;
            idle->wake.notify_one();
        }
        idle->host.join();
    }
    {
        std::lock_guard<std::mutex> lock(g_baton);
        g_active = nullptr;
    }
    g_cpu = nullptr;
    g.processors.clear();
    g.idles.clear();
    g.threads.clear();
    g.known.clear();
    g_nextDecision = UINT64_MAX;
    t_self = nullptr;
    g.started = false;
}

}  // namespace sim::sched

// Called by the inline Interlocked operations of <kernel/ke.h>.
extern "C" void KzInterlockedPoint(void) { sim::sched::Point(); }

// Product code built with call points enters and leaves every function here.
extern "C" void __cyg_profile_func_enter(void*, void*) { sim::sched::Point(); }
extern "C" void __cyg_profile_func_exit(void*, void*) { sim::sched::Point(); }
