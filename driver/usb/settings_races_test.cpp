// Races of the settings block on two processors: bus code 17 sent from two threads at once, and
// a client's block applied while another reconfiguration writes the live block. Each scenario
// runs under many schedule seeds.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dispatcher/scheduler.h>
#include <memory/pool.h>
#include <race_runner.h>

#include "driver_test_support.h"
#include "settings_block.h"
#include "streaming_test_support.h"

namespace {

using streaming_test::LiveEngine;

// Both calls at the same tick inside a schedule window; the window's points.
uint64_t AtTheSameTick(const std::function<void()>& first, const std::function<void()>& second) {
    sim::sched::ScheduleWindow window;
    {
        sim::testing::AtNextMillisecond a(first);
        sim::testing::AtNextMillisecond b(second);
    }
    return window.Points();
}

// Live objects of the object manager (every object shares its pool tag).
SIZE_T LiveObjects() { return sim::pool::Counts("ObjT").allocations; }

// ---- Bus code 17 ----

// The whole driver on the machine, booted by a scenario rather than by a test fixture.
class DriverScenario final : public driver_test::DriverOnMachine {
public:
    sim::Machine& Machine() { return machine; }
    UsbAudioEngine* Engine() { return Ext()->AudioDevice->Engine; }
    // The call as the WDM driver would make it, through the child's bus interface.
    void Send(ULONG code) {
        BusParams p{};
        const AudioBusInterface& bus = test_drivers::ChildClient().Interface;
        bus.Dispatch(bus.DispatchContext, code, &p);
    }

private:
    void TestBody() override {}
};

constexpr int kSaveRounds = 12;

// Two bus code 17 calls at the same tick, round after round: one save thread runs at a time
// and the engine keeps the only reference to a thread that may still run, so that its
// teardown waits for every thread that was started. Each round's threads end before the next.
void TwoSaveThreadStarts() {
    DriverScenario driver;
    const ParamsFields& fields = EngineParams(driver.Engine())->ParamsState();
    ASSERT_EQ(fields.SaveThread, nullptr);
    driver.Machine().RunFor(5);
    const SIZE_T objects = LiveObjects();
    uint64_t points = 0;
    int unreferenced = 0;
    for (int round = 0; round < kSaveRounds; ++round) {
        const auto start = [&] { driver.Send(BusCode::BusStartSaveThread); };
        points += AtTheSameTick(start, start);
        driver.Machine().RunFor(5);  // the save threads end
        EXPECT_EQ(fields.SaveThreadRunning, 0);
        // The one thread object left is the engine's: no thread it cannot wait for.
        if (LiveObjects() != objects + 1) ++unreferenced;
    }
    sim::testing::ReportWindowPoints(points / kSaveRounds);
    EXPECT_EQ(unreferenced, 0) << "rounds that left a save thread the engine does not reference";
    ParamsWaitForSaveThread(EngineParams(driver.Engine()));
    EXPECT_EQ(LiveObjects(), objects);
}

TEST(SettingsRaces, TwoSaveThreadStartsAtOnceStartOneThreadTheEngineWaitsFor) {
    sim::testing::ExpectNoFailingSeed("two save thread starts", TwoSaveThreadStarts);
}

// ---- The live block against the reconfigurations ----

constexpr ULONG kKeyType = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;

// "MixerKZ512" of the engine's device, zeroed when it cannot be read whole.
DriverParams Stored(PDEVICE_OBJECT pdo) {
    DriverParams block{};
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, kKeyType, KEY_READ, &key))) return block;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"MixerKZ512");
    std::vector<UCHAR> buffer(1024);
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                            ULONG(buffer.size()), &length);
    ZwClose(key);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    if (NT_SUCCESS(status) && info->DataLength == sizeof(block))
        std::memcpy(&block, info->Data, sizeof(block));
    return block;
}

// The live block with other frames and count, as a client sends it.
DriverParams Sent(const DriverParams& live, ULONG frames, ULONG count) {
    DriverParams block = live;
    block.BufferFrames = frames;
    block.BufferCount = count;
    return block;
}

// What runs against an apply of a block with 128 frames and 3 buffers; `before` is the live
// block before both.
struct AgainstApply {
    const char* name;
    std::function<void(UsbAudioEngine*, const DriverParams& before)> run;
};

const AgainstApply kAgainstApply[] = {
    {"another apply",
     [](UsbAudioEngine* e, const DriverParams& before) {
         DriverParams block = Sent(before, 512, 5);
         ParamsApply(EngineParams(e), &block);
     }},
    {"a frames change",
     [](UsbAudioEngine* e, const DriverParams&) { EngineSetBufferFrames(e, 96); }},
};

constexpr int kApplyRounds = 16;

// From idle streams with 256 frames and 2 buffers (the live block stored), an apply and
// `other` at the same tick, round after round. Whatever their order, the live block's count
// is the count in force, and the stored value shows the live block's rate, frames and count:
// each write of the live block belongs to one whole reconfiguration.
void ApplyAgainst(const AgainstApply& other) {
    sim::Machine machine;
    LiveEngine live;
    UsbAudioEngine* engine = live.engine;
    ASSERT_EQ(live.Initialize(), STATUS_SUCCESS);
    ParamsEngine* params = EngineParams(engine);
    const DriverParams& block = engine->Settings.Params;
    uint64_t points = 0;
    int torn = 0;
    std::string seen;
    for (int round = 0; round < kApplyRounds; ++round) {
        EnginePrepareOrStop(engine, 0);
        DriverParams reset = Sent(block, 256, 2);
        ParamsApply(params, &reset);
        machine.RunFor(2);

        const DriverParams before = block;
        const auto apply = [&] {
            DriverParams sent = Sent(before, 128, 3);
            ParamsApply(params, &sent);
        };
        points += AtTheSameTick(apply, [&] { other.run(engine, before); });
        machine.RunFor(5);
        const DriverParams stored = Stored(live.usb->Pdo());
        if (block.BufferCount != engine->CountInForce || stored.SampleRate != block.SampleRate ||
            stored.BufferFrames != block.BufferFrames || stored.BufferCount != block.BufferCount) {
            ++torn;
            seen = "live " + std::to_string(block.BufferFrames) + " frames, " +
                   std::to_string(block.BufferCount) + " buffers; in force " +
                   std::to_string(engine->CountInForce) + " buffers; stored " +
                   std::to_string(stored.BufferFrames) + " frames, " +
                   std::to_string(stored.BufferCount) + " buffers";
        }
    }
    sim::testing::ReportWindowPoints(points / kApplyRounds);
    EXPECT_EQ(torn, 0) << "rounds whose live block no whole order explains, the last: " << seen;
    EngineStopStreaming(engine);
}

TEST(SettingsRaces, AnAppliedBlockAndAReconfigurationWriteTheLiveBlockOneAfterTheOther) {
    for (const AgainstApply& other : kAgainstApply) {
        SCOPED_TRACE(other.name);
        sim::testing::ExpectNoFailingSeed(std::string("apply against ") + other.name,
                                          [&] { ApplyAgainst(other); });
    }
}

}  // namespace
