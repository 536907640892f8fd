// Races of the period-callback slots: render and capture callbacks firing on two processors
// while passive code clears or replaces their slots, callbacks that clear their own slot from
// inside their firing, and two firings of one direction that overlap. Each scenario runs under
// many schedule seeds.
#include <unistd.h>

#include <cstdio>
#include <deque>

#include <dispatcher/scheduler.h>
#include <race_runner.h>

#include "race_test_support.h"
#include "streaming_test_support.h"

namespace streaming_test {
namespace {

LONG Load(volatile LONG& word) { return InterlockedCompareExchange(&word, 0, 0); }

// The tick of the next millisecond boundary, where sim::testing::SleepToNextMillisecond wakes.
LONGLONG NextFrameTick() {
    const LONGLONG now = sim::sched::Now();
    return now + sim::sched::kTicksPerMillisecond - now % sim::sched::kTicksPerMillisecond;
}

// A firing that waits for itself spins at DISPATCH_LEVEL for ever and the clock stands still,
// so the run would never end. Armed just before a change made from inside a firing, the guard
// looks on another processor until the change has returned, and ends the run (the runner's
// child process) as failed when it never does.
class ReturnGuard {
public:
    ReturnGuard() {
        KeInitializeEvent(&armed_, SynchronizationEvent, FALSE);
        thread_ = sim::sched::StartThread("return guard", [this] { Watch(); });
    }
    ~ReturnGuard() {
        InterlockedExchange(&stopping_, 1);
        KeSetEvent(&armed_, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
    }
    ReturnGuard(const ReturnGuard&) = delete;
    ReturnGuard& operator=(const ReturnGuard&) = delete;

    // Up to DISPATCH_LEVEL.
    void Arm() {
        InterlockedExchange(&pending_, 1);
        KeSetEvent(&armed_, IO_NO_INCREMENT, FALSE);
    }
    void Disarm() { InterlockedExchange(&pending_, 0); }

private:
    // Far more than a change that waits for another processor's firing takes: a processor
    // gives way after a few thousand points in a row.
    static constexpr ULONG kLooks = 50000;

    void Watch() {
        for (;;) {
            KeWaitForSingleObject(&armed_, Executive, KernelMode, FALSE, nullptr);
            if (Load(stopping_)) return;
            for (ULONG looks = 0; Load(pending_); ++looks) {
                if (looks < kLooks) continue;
                ADD_FAILURE() << "a callback's change of its own slot never returned: its firing "
                                 "waits for itself at DISPATCH_LEVEL";
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(1);
            }
        }
    }

    KEVENT armed_;
    volatile LONG pending_ = 0;
    volatile LONG stopping_ = 0;
    PKTHREAD thread_ = nullptr;
};

// One registration of a slot: the context its callback gets. The test never frees it but
// retires it once the change that took it back returned; a call after that, or a firing still
// inside its callback then, is late.
struct Registration {
    AudioDevice* device = nullptr;
    ULONG direction = 0, pin = 0;
    BusPeriodCallback* callback = nullptr;  // what it was registered with
    ReturnGuard* guard = nullptr;
    volatile LONG retired = 0;
    volatile LONG inside = 0;        // firings inside its callback now
    volatile LONG calls = 0;
    volatile LONG late = 0;          // calls or firings inside after it was retired
    volatile LONG clearOwnSlot = 0;  // the next call clears the slot from inside its firing
    volatile LONG selfCleared = 0;   // such changes that returned
};

volatile LONG g_nullContextCalls = 0;  // a cleared slot's callback called after all
volatile LONG g_mixedCalls = 0;        // a callback with another registration's context or slot

void Serve(Registration* r, BusPeriodCallback* self, ULONG direction, ULONG pin) {
    if (!r) {
        InterlockedIncrement(&g_nullContextCalls);
        return;
    }
    if (r->callback != self || r->direction != direction || r->pin != pin)
        InterlockedIncrement(&g_mixedCalls);
    if (Load(r->retired)) InterlockedIncrement(&r->late);
    InterlockedIncrement(&r->inside);
    InterlockedIncrement(&r->calls);
    if (InterlockedExchange(&r->clearOwnSlot, 0)) {
        r->guard->Arm();
        SetPeriodCallbackSlot(r->device, direction, 0, pin, nullptr, nullptr);
        r->guard->Disarm();
        // Only this firing may still be inside the callback.
        InterlockedExchange(&r->retired, 1);
        if (Load(r->inside) != 1) InterlockedIncrement(&r->late);
        InterlockedIncrement(&r->selfCleared);
    } else if (Load(r->retired)) {
        InterlockedIncrement(&r->late);
    }
    InterlockedDecrement(&r->inside);
}

VOID NTAPI CallbackA(ULONG direction, ULONG pin, PVOID context) {
    Serve(static_cast<Registration*>(context), CallbackA, direction, pin);
}
VOID NTAPI CallbackB(ULONG direction, ULONG pin, PVOID context) {
    Serve(static_cast<Registration*>(context), CallbackB, direction, pin);
}

// A change from passive code has returned: from now on its old registration is dead.
void Retire(Registration* r) {
    InterlockedExchange(&r->retired, 1);
    if (Load(r->inside) != 0) InterlockedIncrement(&r->late);
}

struct SlotAddress {
    ULONG direction, pin;
};
// The four slots that fire: render pins 0 and 6, capture pins 2 and 6 of instance 0.
constexpr SlotAddress kFiredSlots[] = {{RenderDirection, 0}, {RenderDirection, 6},
                                       {CaptureDirection, 2}, {CaptureDirection, 6}};

enum class Change { Clear, ClearKeepingCallback, Replace, FromInside };

class Registrations {
public:
    Registrations(AudioDevice* device, ReturnGuard* guard) : device_(device), guard_(guard) {}

    Registration* Register(SlotAddress slot, BusPeriodCallback* callback) {
        Registration& r = all_.emplace_back();
        r.device = device_;
        r.direction = slot.direction;
        r.pin = slot.pin;
        r.callback = callback;
        r.guard = guard_;
        SetPeriodCallbackSlot(device_, slot.direction, 0, slot.pin, callback, &r);
        return &r;
    }
    // A passive change of the slot that `r` holds; returns the registration that holds it after.
    Registration* ChangeFromPassive(Registration* r, Change change) {
        const SlotAddress slot{r->direction, r->pin};
        Registration* next = nullptr;
        switch (change) {
        case Change::Clear:  // as the WDM driver clears
            SetPeriodCallbackSlot(device_, slot.direction, 0, slot.pin, nullptr, nullptr);
            break;
        case Change::ClearKeepingCallback:
            SetPeriodCallbackSlot(device_, slot.direction, 0, slot.pin, r->callback, nullptr);
            break;
        case Change::Replace: next = Register(slot, CallbackB); break;
        case Change::FromInside: return r;
        }
        Retire(r);
        return next;
    }
    LONG Late() const {
        LONG late = 0;
        for (const Registration& r : all_) late += r.late;
        return late;
    }
    LONG Calls() const {
        LONG calls = 0;
        for (const Registration& r : all_) calls += r.calls;
        return calls;
    }

private:
    AudioDevice* device_;
    ReturnGuard* guard_;
    std::deque<Registration> all_;  // stable addresses: the slots point into it
};

bool SlotEnabled(AudioDevice* device, SlotAddress slot) {
    const ULONG index = PeriodCallbackSlotIndex(slot.direction, 0, slot.pin);
    return device->PeriodCallbackSlots[index].Enabled != 0;
}

constexpr int kRounds = 48;
constexpr ULONG kFrames = 48;  // a capture period each frame at 48000 Hz
constexpr Change kChanges[] = {Change::Clear, Change::ClearKeepingCallback, Change::Replace,
                               Change::FromInside};

// The four fired slots filled again and again while both streams run, and at a frame boundary
// each cleared, cleared keeping its callback, or replaced from passive code, or cleared by its
// own callback from inside its firing, the kind turning from round to round: once a change
// returned, no firing runs or calls the old callback or uses its context, and a callback's own
// change returns while its firing goes on.
void SlotsChangedWhileBothDirectionsFire() {
    sim::Machine machine;
    LiveEngine live;
    UsbAudioEngine* engine = live.engine;
    ASSERT_EQ(live.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(StartTwoBufferStreams(engine, kFrames), STATUS_SUCCESS);
    machine.RunFor(10);

    ReturnGuard guard;
    Registrations registrations(live.device, &guard);
    uint64_t points = 0;
    int selfClears = 0;
    for (int round = 0; round < kRounds; ++round) {
        Registration* held[std::size(kFiredSlots)];
        for (size_t s = 0; s < std::size(kFiredSlots); ++s)
            held[s] = registrations.Register(kFiredSlots[s], CallbackA);
        machine.RunFor(3);
        const auto changeOf = [round](size_t s) {
            return kChanges[(round + s) % std::size(kChanges)];
        };
        {
            sim::sched::ScheduleWindow window;
            for (size_t s = 0; s < std::size(kFiredSlots); ++s)
                if (changeOf(s) == Change::FromInside)
                    InterlockedExchange(&held[s]->clearOwnSlot, 1);
            sim::testing::SleepToNextMillisecond();
            for (size_t s = 0; s < std::size(kFiredSlots); ++s)
                held[s] = registrations.ChangeFromPassive(held[s], changeOf(s));
            points += window.Points();
        }
        machine.RunFor(3);
        for (size_t s = 0; s < std::size(kFiredSlots); ++s) {
            if (changeOf(s) != Change::FromInside) continue;
            EXPECT_EQ(held[s]->selfCleared, 1) << "round " << round << ", slot " << s;
            EXPECT_FALSE(SlotEnabled(live.device, kFiredSlots[s]))
                << "round " << round << ", slot " << s;
            selfClears += held[s]->selfCleared;
        }
    }
    sim::testing::ReportWindowPoints(points / kRounds);
    EXPECT_GE(registrations.Calls(), LONG(kRounds * std::size(kFiredSlots))) << "every slot fired";
    EXPECT_EQ(registrations.Late(), 0)
        << "a firing ran or called a callback after its change returned";
    EXPECT_EQ(g_nullContextCalls, 0) << "a cleared slot's callback was called";
    EXPECT_EQ(g_mixedCalls, 0) << "a callback was called with another registration's context";
    EXPECT_EQ(selfClears, kRounds) << "every callback's change of its own slot returned";
    for (SlotAddress slot : kFiredSlots)
        SetPeriodCallbackSlot(live.device, slot.direction, 0, slot.pin, nullptr, nullptr);
    EngineStopStreaming(engine);
    EXPECT_EQ(live.device->CallbacksFiring[RenderDirection], 0);
    EXPECT_EQ(live.device->CallbacksFiring[CaptureDirection], 0);
}

TEST(PeriodCallbackRaces, SlotsChangedFromPassiveCodeOrFromInsideWhileBothDirectionsFire) {
    sim::testing::ExpectNoFailingSeed("period slots changed", SlotsChangedWhileBothDirectionsFire);
}

// The engine never overlaps two firings of one direction (capture fires under the input lock,
// render from the output pipe, whose completions run one at a time), so this double of the
// firing path does: two render firings at one frame boundary on processors 0 and 1, and passive
// code on a third. The callback of pin 0 clears its own slot in whichever firing calls it
// first, while passive code clears pin 6: the callback's change returns once the other firing
// has left its slot (never waiting for its own), and the passive clear waits for both firings.
void OverlappingRenderFirings() {
    sim::KernelConfig config;
    config.processors = 3;
    sim::Machine machine(config);
    auto* device = static_cast<AudioDevice*>(ZeroedPool(sizeof(AudioDevice), AudioDeviceTag));
    ASSERT_NE(device, nullptr);
    {
        ReturnGuard guard;
        Registrations registrations(device, &guard);
        uint64_t points = 0;
        for (int round = 0; round < kRounds; ++round) {
            Registration* selfClearing = registrations.Register({RenderDirection, 0}, CallbackA);
            Registration* held = registrations.Register({RenderDirection, 6}, CallbackA);
            InterlockedExchange(&selfClearing->clearOwnSlot, 1);
            {
                sim::sched::ScheduleWindow window;
                const LONGLONG at = NextFrameTick();
                for (ULONG cpu = 0; cpu < 2; ++cpu)
                    sim::sched::ScheduleAtOn(cpu, at, [device] { FireRenderCallbacks(device); });
                sim::testing::SleepToNextMillisecond();
                registrations.ChangeFromPassive(held, Change::Clear);
                points += window.Points();
            }
            machine.RunFor(2);
            EXPECT_EQ(selfClearing->selfCleared, 1) << "round " << round;
            EXPECT_FALSE(SlotEnabled(device, {RenderDirection, 0})) << "round " << round;
            EXPECT_EQ(device->CallbacksFiring[RenderDirection], 0) << "round " << round;
        }
        sim::testing::ReportWindowPoints(points / kRounds);
        EXPECT_EQ(registrations.Late(), 0)
            << "a firing ran or called a callback after its change returned";
        EXPECT_EQ(g_nullContextCalls, 0) << "a cleared slot's callback was called";
        EXPECT_EQ(g_mixedCalls, 0) << "a callback was called with another registration's context";
    }
    ExFreePoolWithTag(device, AudioDeviceTag);
}

TEST(PeriodCallbackRaces, OverlappingFiringsOfOneDirectionNeitherWaitForThemselvesNorAreMissed) {
    sim::testing::ExpectNoFailingSeed("overlapping render firings", OverlappingRenderFirings);
}

}  // namespace
}  // namespace streaming_test
