// Kernel timers. A set timer is an event on the machine clock; when it fires (on the processor
// the schedule gives the clock event) the timer is signalled and its DPC queued there, and a
// periodic timer is set again one period later.
#include <unordered_map>

#include "dispatcher/dispatcher_internal.h"
#include "verifier.h"

namespace sim::sched {
namespace {

std::unordered_map<PKTIMER, uint64_t> g_setTimers;  // timer -> its clock event

void Arm(PKTIMER timer);

void Expire(PKTIMER timer) {
    g_setTimers.erase(timer);
    timer->Header.SignalState = 1;
    WakeWaiters(&timer->Header);
    if (timer->Period > 0) {
        timer->DueTime.QuadPart += static_cast<ULONGLONG>(timer->Period) * kTicksPerMillisecond;
        Arm(timer);
    } else {
        timer->Header.Inserted = FALSE;
    }
    if (timer->Dpc) {
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = BootSystemTime() + Now();
        KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(systemTime.LowPart)),
                         reinterpret_cast<PVOID>(ULONG_PTR(ULONG(systemTime.HighPart))));
    }
}

void Arm(PKTIMER timer) {
    timer->Header.Inserted = TRUE;
    g_setTimers[timer] = AddTimedEvent(static_cast<LONGLONG>(timer->DueTime.QuadPart),
                                       EventRank::Callback, [timer] { Expire(timer); });
}

bool Disarm(PKTIMER timer) {
    auto it = g_setTimers.find(timer);
    if (it == g_setTimers.end()) return false;
    CancelTimedEvent(it->second);
    g_setTimers.erase(it);
    timer->Header.Inserted = FALSE;
    return true;
}

void CheckTimer(PKTIMER timer, const char* routine) {
    UCHAR type = timer->Header.Type;
    if (type != TimerNotificationObject && type != TimerSynchronizationObject)
        VerifierFail("TIMER_NOT_INITIALIZED",
                     std::string(routine) + " on a timer never initialized");
}

}  // namespace

void ClearTimers() {
    for (auto& [timer, id] : g_setTimers) timer->Header.Inserted = FALSE;
    g_setTimers.clear();
}

bool TimerSetIn(uintptr_t begin, uintptr_t end) {
    for (auto& [timer, id] : g_setTimers) {
        auto at = reinterpret_cast<uintptr_t>(timer);
        if (at >= begin && at < end) return true;
    }
    return false;
}

}  // namespace sim::sched

using namespace sim::sched;

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Self();
    if (g_setTimers.count(Timer))
        sim::VerifierFail("TIMER_REINITIALIZED_WHILE_SET",
                          "KeInitializeTimer on a timer that is still set");
    Timer->Header.Type =
        Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Inserted = FALSE;
    Timer->Header.Size = static_cast<UCHAR>(sizeof(KTIMER) / sizeof(LONG));
    Timer->Header.Reserved = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
    Timer->DueTime.QuadPart = 0;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    CheckTimer(Timer, "KeSetTimerEx");
    if (Period < 0)
        sim::VerifierFail("INVALID_TIMER_PERIOD",
                          "KeSetTimerEx with period " + std::to_string(Period));
    bool wasSet = Disarm(Timer);
    LONGLONG due = DueTime.QuadPart == 0 ? Now() : DeadlineFromTimeout(DueTime.QuadPart);
    if (due < Now()) due = Now();  // already due: fires at the next scheduling point
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    Arm(Timer);
    Point();
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Self();
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    CheckTimer(Timer, "KeCancelTimer");
    Point();
    return Disarm(Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    Self();
    CheckTimer(Timer, "KeReadStateTimer");
    return Timer->Header.SignalState != 0;
}
