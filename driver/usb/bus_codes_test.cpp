// The bus codes as the WDM driver reaches them: through the AudioBusInterface that the test
// client on the child queried at its start, on the whole driver on the machine.
#include <common/bus_context.h>

#include <cstring>
#include <vector>

#include "audio_device.h"
#include "dispatcher/scheduler.h"
#include "driver_test_support.h"
#include "engine_control.h"
#include "usb_audio_engine.h"
#include "verifier.h"

namespace {

using driver_test::DriverOnMachine;
using test_drivers::ChildClient;

constexpr UCHAR Fill = 0xA5;
constexpr ULONG FillWord = 0xA5A5A5A5;
constexpr ULONG Render = 0;
constexpr ULONG Capture = 1;
constexpr ULONG DefaultRate = 44100;

BusParams Filled() {
    BusParams p;
    std::memset(&p, Fill, sizeof p);
    return p;
}

bool Untouched(const BusParams& p) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(&p);
    for (size_t i = 0; i < sizeof p; ++i)
        if (bytes[i] != Fill) return false;
    return true;
}

// What a period callback saw, one entry per call.
struct Call {
    ULONG direction;
    ULONG pin;
    PVOID context;
    LONG asioHalf;       // the half the input period just finished
    ULONG renderFrames;  // the published frames of the output request built last
};

struct Recorder {
    std::vector<Call> calls;
    const DriverStatusBlock* status = nullptr;
    const AudioBusContext* context = nullptr;
    // Clears its own slot from inside its firing, as a stream stopping from its callback would.
    bool clearOwnSlot = false;
};

VOID NTAPI Notifier(ULONG Direction, ULONG Pin, PVOID CallbackContext);

class BusCodes : public DriverOnMachine {
protected:
    BusCodes() {
        recorder_.status = Device()->Status;
        recorder_.context = Context();
        RingBufferInit(&ring_, 4, RingElements, ringStorage_.data(), 2, 4);
    }
    // Unplugged while the recorder, ring and scratch still exist: a slot or ring a test left
    // registered is never used after them.
    ~BusCodes() override { usb.reset(); }

    static constexpr LONG RingElements = 4096;

    AudioDevice* Device() { return Ext()->AudioDevice; }
    UsbAudioEngine* Engine() { return Device()->Engine; }
    const AudioBusContext* Context() {
        return static_cast<const AudioBusContext*>(ChildClient().Interface.DispatchContext);
    }

    // The call as the WDM driver makes it; the block as the driver left it.
    BusParams Send(ULONG code, BusParams p) {
        ChildClient().Interface.Dispatch(ChildClient().Interface.DispatchContext, code, &p);
        return p;
    }
    BusParams SendAtDispatch(ULONG code, BusParams p) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        p = Send(code, p);
        KeLowerIrql(old);
        return p;
    }
    // Code 0 with a null context (disable) or the recorder.
    VOID SetCallback(ULONG direction, ULONG instance, ULONG pin, PVOID context) {
        BusParams p{};
        p.SetPeriodCallback = {direction, instance, pin, Notifier, context};
        Send(BusCode::BusSetPeriodCallback, p);
    }
    BusParams Stream(ULONG direction, ULONG instance, ULONG pin, ULONG channels) {
        BusParams p{};
        p.Stream = {direction, instance, pin, channels};
        return p;
    }
    BusParams Format(ULONG rate, ULONG bits, ULONG nonPcm) {
        BusParams p = Filled();
        p.SetFormat = {0, rate, 2, bits, nonPcm, FillWord};
        return p;
    }
    ULONG Mask(ULONG client, ULONG direction) {
        return Engine()->ActiveMasks[ActiveMaskIndex(client, direction)];
    }
    const PeriodCallbackSlot& Slot(ULONG direction, ULONG instance, ULONG pin) {
        return Device()->PeriodCallbackSlots[PeriodCallbackSlotIndex(direction, instance, pin)];
    }
    bool Streaming() { return Engine()->OutStream && Engine()->InStream; }
    // A new rate through code 5 restarts the streams at that rate.
    VOID StreamAt(ULONG rate) {
        Send(BusCode::BusSetFormat, Format(rate, 16, 0));
        ASSERT_TRUE(Streaming());
    }
    ULONG OutputRequestsReceived() {
        return ULONG(usb->SinkPacketFrames().size()) / Engine()->CountInForce;
    }
    // The child's user gives the interface back, then the device stops and stays stopped.
    void StopChildAndDevice() {
        ASSERT_EQ(sim::pnp::StopDevice(Child(), false), STATUS_SUCCESS);
        ASSERT_EQ(sim::pnp::StopDevice(usb->Pdo(), false), STATUS_SUCCESS);
        EXPECT_EQ(Ext()->AudioDevice, nullptr);
    }

    Recorder recorder_;
    // A ring and a capture scratch block as a WDM stream registers them.
    std::vector<LONG> ringStorage_ = std::vector<LONG>(RingElements);
    WdmAudioRingBuffer ring_{};
    std::vector<LONG> scratch_ = std::vector<LONG>(2 * 4096);
};

VOID NTAPI Notifier(ULONG Direction, ULONG Pin, PVOID CallbackContext) {
    auto* recorder = static_cast<Recorder*>(CallbackContext);
    recorder->calls.push_back({Direction, Pin, CallbackContext, recorder->status->AsioHalf,
                               BusPublishedFrames(recorder->context, BusRenderDirection)});
    if (!recorder->clearOwnSlot) return;
    BusParams p{};
    p.SetPeriodCallback = {Direction, 0, Pin, Notifier, nullptr};
    ChildClient().Interface.Dispatch(ChildClient().Interface.DispatchContext,
                                     BusCode::BusSetPeriodCallback, &p);
}

// ---- Period callbacks (code 0) ----

// The capture notifier runs with (1, 2, context) once per input period: each call finds the
// next ASIO half (the halves alternate period by period), and the calls over a window match
// the periods its frames make. Null disables it.
TEST_F(BusCodes, TheCaptureNotifierRunsOncePerInputPeriodUntilDisabled) {
    SetCallback(Capture, 0, 2, &recorder_);
    EXPECT_EQ(Slot(Capture, 0, 2).Enabled, 1u);
    StreamAt(48000);
    machine.RunFor(20);
    const size_t before = recorder_.calls.size();
    ASSERT_GT(before, 0u);
    constexpr ULONG windowMs = 256;  // 12288 frames: 48 periods of 256 frames at 48000 Hz
    machine.RunFor(windowMs);
    const size_t periods = recorder_.calls.size() - before;
    EXPECT_GE(periods, 47u);
    EXPECT_LE(periods, 49u);
    for (size_t i = 0; i < recorder_.calls.size(); ++i) {
        const Call& call = recorder_.calls[i];
        EXPECT_EQ(call.direction, Capture);
        EXPECT_EQ(call.pin, 2u);
        EXPECT_EQ(call.context, &recorder_);
        if (i > 0) {
            EXPECT_NE(call.asioHalf, recorder_.calls[i - 1].asioHalf) << "call " << i;
        }
    }

    SetCallback(Capture, 0, 2, nullptr);
    EXPECT_EQ(Slot(Capture, 0, 2).Enabled, 0u);
    const size_t disabledAt = recorder_.calls.size();
    machine.RunFor(50);
    EXPECT_EQ(recorder_.calls.size(), disabledAt);
}

// The render notifier runs with (0, 0, context) once per output request: the requests it
// follows carry 88 frames and every fifth 89 at 44100 Hz with 2 packets, and it runs as often
// as the device receives requests.
TEST_F(BusCodes, TheRenderNotifierRunsOncePerOutputRequest) {
    SetCallback(Render, 0, 0, &recorder_);
    ASSERT_EQ(EngineSetBufferFrames(Engine(), 256), STATUS_SUCCESS);  // starts the streams
    ASSERT_TRUE(Streaming());
    machine.RunFor(20);
    const size_t calls = recorder_.calls.size();
    const ULONG requests = OutputRequestsReceived();
    machine.RunFor(100);
    const LONG newCalls = LONG(recorder_.calls.size() - calls);
    const LONG newRequests = LONG(OutputRequestsReceived() - requests);
    EXPECT_GE(newRequests, 49);
    EXPECT_NEAR(newCalls, newRequests, 1);

    ULONG sinceExtra = 0;
    bool seenExtra = false;
    for (const Call& call : recorder_.calls) {
        EXPECT_EQ(call.direction, Render);
        EXPECT_EQ(call.pin, 0u);
        EXPECT_EQ(call.context, &recorder_);
        ASSERT_TRUE(call.renderFrames == 88 || call.renderFrames == 89) << call.renderFrames;
        if (call.renderFrames == 89) {
            if (seenExtra) {
                EXPECT_EQ(sinceExtra, 4u);
            }
            seenExtra = true;
            sinceExtra = 0;
        } else {
            ++sinceExtra;
        }
    }
    EXPECT_TRUE(seenExtra);
}

// Slots other than render pins 0 and 6 and capture pins 2 and 6 of instance 0 are stored
// and enabled, and never called; out-of-range slots are ignored.
TEST_F(BusCodes, OnlyTheFiredSlotsAreCalledAndOutOfRangeSlotsAreIgnored) {
    struct Case {
        ULONG direction, instance, pin;
    };
    const Case stored[] = {{Capture, 0, 3}, {Render, 0, 2},  {Capture, 0, 0},
                           {Capture, 1, 2}, {Render, 15, 0}, {Render, 0, 15}};
    for (const Case& c : stored) {
        SetCallback(c.direction, c.instance, c.pin, &recorder_);
        const PeriodCallbackSlot& slot = Slot(c.direction, c.instance, c.pin);
        EXPECT_EQ(slot.Enabled, 1u);
        EXPECT_EQ(slot.CallbackContext, &recorder_);
        EXPECT_EQ(slot.Callback, Notifier);
    }
    const Case ignored[] = {{2, 0, 0}, {Capture, 16, 2}, {Render, 0, 16}, {0xFFFFFFFF, 0, 0}};
    for (const Case& c : ignored) SetCallback(c.direction, c.instance, c.pin, &recorder_);
    ULONG enabled = 0;
    for (const PeriodCallbackSlot& slot : Device()->PeriodCallbackSlots) enabled += slot.Enabled;
    EXPECT_EQ(enabled, std::size(stored)) << "only the stored slots are enabled";

    StreamAt(48000);
    machine.RunFor(50);
    EXPECT_TRUE(recorder_.calls.empty());
}

// A callback that clears its own slot from inside its firing (at DISPATCH_LEVEL, inside the
// count of firings in progress) does not wait for itself: it runs once and the slot is off.
TEST_F(BusCodes, ACallbackClearsItsOwnSlotWithoutWaitingForItself) {
    recorder_.clearOwnSlot = true;
    SetCallback(Render, 0, 6, &recorder_);
    SetCallback(Capture, 0, 6, &recorder_);
    StreamAt(48000);
    machine.RunFor(50);
    ASSERT_EQ(recorder_.calls.size(), 2u);
    EXPECT_EQ(Slot(Render, 0, 6).Enabled, 0u);
    EXPECT_EQ(Slot(Capture, 0, 6).Enabled, 0u);
    EXPECT_EQ(Device()->CallbacksFiring[Render], 0);
    EXPECT_EQ(Device()->CallbacksFiring[Capture], 0);
}

// At PASSIVE_LEVEL a disable returns only once no firing runs (here one that another
// processor would be running, counted by hand); at DISPATCH_LEVEL with none running it
// returns at once without sleeping.
TEST_F(BusCodes, ADisableReturnsOnlyWhenTheSlotIsNoLongerInUse) {
    SetCallback(Capture, 0, 2, &recorder_);
    InterlockedIncrement(&Device()->CallbacksFiring[Capture]);
    bool returned = false;
    PKTHREAD disable = sim::sched::StartThread("disable", [&] {
        SetCallback(Capture, 0, 2, nullptr);
        returned = true;
    });
    ASSERT_NE(disable, nullptr);
    machine.RunFor(5);
    EXPECT_FALSE(returned);
    EXPECT_EQ(Slot(Capture, 0, 2).Enabled, 0u) << "no new firing takes the slot meanwhile";
    InterlockedDecrement(&Device()->CallbacksFiring[Capture]);
    KeWaitForSingleObject(disable, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(disable);
    EXPECT_TRUE(returned);

    BusParams p{};
    p.SetPeriodCallback = {Capture, 0, 2, Notifier, &recorder_};
    EXPECT_EQ(sim::RuleBroken([&] { SendAtDispatch(BusCode::BusSetPeriodCallback, p); }), "");
    EXPECT_EQ(Slot(Capture, 0, 2).Enabled, 1u);
    p.SetPeriodCallback.CallbackContext = nullptr;
    EXPECT_EQ(sim::RuleBroken([&] { SendAtDispatch(BusCode::BusSetPeriodCallback, p); }), "");
    EXPECT_EQ(Slot(Capture, 0, 2).Enabled, 0u);
}

// ---- Stream channels (codes 3 and 4) ----

// Code 3 starts the addressed channels of either direction and never the streams: instance 0
// is MME channels 0 and 1, instance 9 DOLBY's, instance 1 (MME 2 and 3) and a huge instance
// none. Code 4 stops them again.
TEST_F(BusCodes, StartAndStopStreamAddressTheirClientsChannels) {
    struct Case {
        ULONG instance, channels, mmeMask, dolbyMask;
    };
    const Case cases[] = {{0, 2, 0b11, 0}, {9, 2, 0, 0b11},       {1, 2, 0, 0},
                          {0, 1, 0b01, 0}, {0x80000000, 2, 0, 0}, {0, 0xFFFFFFFF, 0b11, 0}};
    for (ULONG direction : {Render, Capture}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "direction " << direction << " instance "
                                            << c.instance << " channels " << c.channels);
            Send(BusCode::BusStartStream, Stream(direction, c.instance, 0, c.channels));
            EXPECT_EQ(Mask(AudioClient::MME, direction), c.mmeMask);
            EXPECT_EQ(Mask(AudioClient::DOLBY, direction), c.dolbyMask);
            EXPECT_EQ(Mask(AudioClient::MME, 1 - direction), 0u);
            EXPECT_EQ(Engine()->OutStream, nullptr) << "a channel start never starts the streams";
            Send(BusCode::BusStopStream, Stream(direction, c.instance, 0, c.channels));
            EXPECT_EQ(Mask(AudioClient::MME, direction), 0u);
            EXPECT_EQ(Mask(AudioClient::DOLBY, direction), 0u);
        }
    }
}

// Code 4 of a stream clears the peak bytes with its channels; with Direction 4 it stops the
// engine and nothing else: the channel bits stay.
TEST_F(BusCodes, StopStreamWithDirectionFourStopsTheEngineAndKeepsTheChannels) {
    StreamAt(48000);
    Send(BusCode::BusStartStream, Stream(Render, 0, 0, 2));
    Send(BusCode::BusStartStream, Stream(Capture, 0, 2, 2));
    machine.RunFor(20);
    Send(BusCode::BusStopStream, Stream(BusStopEngineDirection, 0, 0, 2));
    EXPECT_EQ(Engine()->OutStream, nullptr);
    EXPECT_EQ(Engine()->InStream, nullptr);
    EXPECT_EQ(Mask(AudioClient::MME, Render), 0b11u);
    EXPECT_EQ(Mask(AudioClient::MME, Capture), 0b11u);

    std::memset(Device()->Status->Peaks, 0x55, sizeof Device()->Status->Peaks);
    Send(BusCode::BusStopStream, Stream(Render, 0, 0, 2));
    EXPECT_EQ(Mask(AudioClient::MME, Render), 0u);
    EXPECT_EQ(Mask(AudioClient::MME, Capture), 0b11u);
    for (UCHAR peak : Device()->Status->Peaks) EXPECT_EQ(peak, 0);
}

// ---- Format and rate (codes 5, 6, 12) ----

// Code 5 at the rate in force changes only the format flag and the WDM format bits; a new
// rate restarts the streams; a rate the device does not run keeps the rate. Status is 0.
TEST_F(BusCodes, SetFormatChangesTheRateOnlyWhenItDiffersAndAlwaysAnswersZero) {
    BusParams p = Send(BusCode::BusSetFormat, Format(32000, 24, 1));
    EXPECT_EQ(p.SetFormat.Status, 0u);
    EXPECT_EQ(Engine()->RateInForce, DefaultRate);
    EXPECT_EQ(Device()->Status->SampleRate, DefaultRate);
    EXPECT_EQ(Engine()->OutStream, nullptr);

    StreamAt(48000);
    const UsbStream* running = Engine()->OutStream;
    p = Send(BusCode::BusSetFormat, Format(48000, 24, 1));
    EXPECT_EQ(p.SetFormat.Status, 0u);
    EXPECT_EQ(Engine()->OutStream, running) << "the same rate does not restart the streams";
    EXPECT_EQ(Engine()->RateInForce, 48000u);
    EXPECT_EQ(Engine()->NonPcmFlag, 1u);
    EXPECT_EQ(Device()->Status->WdmFormatBits, 24u);
    EXPECT_EQ(p.SetFormat.SampleRate, 48000u) << "the other fields come back as sent";
    EXPECT_EQ(p.SetFormat.Bits, 24u);
}

TEST_F(BusCodes, QueriesAnswerTheDevicesValuesNotTheOnesAsked) {
    BusParams p = Filled();
    p.QuerySampleRate.SampleRate = 96000;
    p = Send(BusCode::BusQuerySampleRate, p);
    EXPECT_EQ(p.QuerySampleRate.CurrentSampleRate, DefaultRate);
    EXPECT_EQ(p.QuerySampleRate.SampleRate, 96000u);

    p = Send(BusCode::BusGetBufferFrames, Filled());
    EXPECT_EQ(p.GetBufferFrames.BufferFrames, 256u);
    ASSERT_EQ(EngineSetBufferFrames(Engine(), 128), STATUS_SUCCESS);
    p = Send(BusCode::BusGetBufferFrames, Filled());
    EXPECT_EQ(p.GetBufferFrames.BufferFrames, 128u);
}

// ---- Replies that do not depend on the device, and codes that do nothing ----

TEST_F(BusCodes, FixedRepliesWriteOnlyTheirFields) {
    struct Case {
        ULONG code;
        std::vector<std::pair<size_t, ULONG>> words;  // (offset, value) written
    };
    const Case cases[] = {
        {BusCode::BusMidiResetAndQuery, {{0, 0}}},
        {BusCode::BusReserved18, {{8, 0}}},
        {BusCode::BusGetChannelCounts, {{0, 2}, {4, 2}}},
        {BusCode::BusGetSampleWidths, {{0, 32}, {4, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        BusParams expected = Filled();
        for (auto [offset, value] : c.words)
            std::memcpy(reinterpret_cast<UCHAR*>(&expected) + offset, &value, sizeof value);
        const BusParams p = Send(c.code, Filled());
        EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);
    }
}

TEST_F(BusCodes, CodesWithoutRepliesAndUnknownCodesLeaveTheBlockUntouched) {
    const ULONG codes[] = {BusCode::BusStorePointers, BusCode::BusMidiReset, 13, 14, 15, 16, 21,
                           24, 25, 0x7FFFFFFF, 0xFFFFFFFF};  // every code that writes nothing
    for (ULONG code : codes) EXPECT_TRUE(Untouched(Send(code, Filled()))) << code;
}

// ---- Channel buffers and rings (codes 2 and 22) ----

TEST_F(BusCodes, ChannelBuffersAndRingsAreStoredPerChannelAndClearedWithNull) {
    LONG* scratch = scratch_.data();
    WdmAudioRingBuffer* ring = &ring_;
    struct Case {
        ULONG direction, instance, channels, client;
        ULONG served;  // channels stored
    };
    const Case cases[] = {
        {Capture, 0, 2, AudioClient::MME, 2},          {Render, 9, 2, AudioClient::DOLBY, 2},
        {Capture, 0, 1, AudioClient::MME, 1},          {Capture, 1, 2, AudioClient::MME, 0},
        {Capture, 0x80000000, 2, AudioClient::MME, 0}, {2, 0, 2, AudioClient::MME, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "direction " << c.direction << " instance " << c.instance);
        BusParams buffer{};
        buffer.SetChannelBuffer = {c.direction, c.instance, 2, c.channels, scratch, 512, 2};
        BusParams rings{};
        rings.RegisterRing = {c.direction, c.instance, 2, c.channels, ring, 2};
        Send(BusCode::BusSetChannelBuffer, buffer);
        Send(BusCode::BusRegisterRing, rings);
        const ULONG d = c.direction & 1;
        for (ULONG ch = 0; ch < 2; ++ch) {
            const ChannelTableEntry& entry =
                Engine()->ChannelTable[ChannelTableIndex(c.client, d, ch, 0)];
            const bool stored = ch < c.served;
            EXPECT_EQ(entry.Samples, stored ? scratch + ch : nullptr) << "channel " << ch;
            if (stored) {
                EXPECT_EQ(entry.Stride, 2);
            }
            EXPECT_EQ(Engine()->ChannelTable[ChannelTableIndex(c.client, d, ch, 1)].Samples,
                      nullptr);
            EXPECT_EQ(Engine()->ClientRings[ClientRingIndex(c.client, d, ch)],
                      stored ? ring : nullptr);
        }
        buffer.SetChannelBuffer.Buffer = nullptr;
        rings.RegisterRing.Ring = nullptr;
        Send(BusCode::BusSetChannelBuffer, buffer);
        Send(BusCode::BusRegisterRing, rings);
        for (ULONG ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(Engine()->ChannelTable[ChannelTableIndex(c.client, d, ch, 0)].Samples,
                      nullptr);
            EXPECT_EQ(Engine()->ClientRings[ClientRingIndex(c.client, d, ch)], nullptr);
        }
    }
}

// ---- Busy query (code 23) ----

TEST_F(BusCodes, QueryBusyAnswersForOneClientAndDirectionOrTheFirstBusyClient) {
    struct Case {
        LONG client, direction;
        ULONG busy;
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            BusParams p = Filled();
            p.QueryBusy.Client = c.client;
            p.QueryBusy.Direction = c.direction;
            EXPECT_EQ(Send(BusCode::BusQueryBusy, p).QueryBusy.Busy, c.busy)
                << "(" << c.client << ", " << c.direction << ")";
        }
    };
    check({{-1, 0, 0}, {-1, -1, 0}, {2, 1, 0}});
    EngineSetChannelState(Engine(), AudioClient::ASIO, Direction::Input, 0, 1);
    check({{2, 1, 1},
           {2, 0, 0},
           {0, 1, 0},
           {-1, 0, 3},
           {-1, -1, 3},
           {0, -1, 3},
           {7, 1, 0},
           {2, 5, 0}});
    Send(BusCode::BusStartStream, Stream(Render, 0, 0, 2));
    check({{-1, 0, 1}, {0, 0, 1}, {2, 1, 1}});
}

// ---- MIDI (codes 9 to 11) ----

TEST_F(BusCodes, MidiBytesQueueUntilFullAndReadsFindTheInputEmpty) {
    BusParams write = Filled();
    write.MidiWrite.Port = 0;
    write.MidiWrite.Data = 0x90;
    for (ULONG i = 0; i < MidiOutQueueBytes; ++i)
        ASSERT_EQ(Send(BusCode::BusMidiWrite, write).MidiWrite.Accepted, 1u) << i;
    EXPECT_EQ(Send(BusCode::BusMidiWrite, write).MidiWrite.Accepted, 0u);

    BusParams read = Filled();
    read.MidiRead.Port = 0;
    EXPECT_EQ(Send(BusCode::BusMidiRead, read).MidiRead.Value, 0xFFFFu);

    struct Case {
        ULONG open, input;
        LONG inCount, outCount;
    };
    const Case steps[] = {{1, 1, 1, 0}, {1, 5, 2, 0}, {1, 0, 2, 1}, {2, 1, 2, 1},
                          {0, 1, 1, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 0}};
    for (const Case& s : steps) {
        BusParams p = Filled();
        p.MidiSetPortState = {0, s.open, s.input};
        Send(BusCode::BusMidiSetPortState, p);
        EXPECT_EQ(Engine()->MidiInOpenCount, s.inCount)
            << "open " << s.open << " input " << s.input;
        EXPECT_EQ(Engine()->MidiOutOpenCount, s.outCount);
    }
}

// ---- IRQL ----

// Codes 4 with Direction 4, 5 and 17 need PASSIVE_LEVEL: at DISPATCH_LEVEL the entry's
// assertion stops the call before it holds anything, so the device keeps serving.
TEST_F(BusCodes, ThePassiveOnlyCodesAssertTheirLevelBeforeTakingAnything) {
    const std::pair<ULONG, BusParams> passiveOnly[] = {
        {BusCode::BusStopStream, Stream(BusStopEngineDirection, 0, 0, 2)},
        {BusCode::BusSetFormat, Format(48000, 16, 0)},
        {BusCode::BusStartSaveThread, BusParams{}},
    };
    for (const auto& [code, params] : passiveOnly) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        std::string rule;
        {
            sim::ScopedVerifierTrap trap;
            try {
                Send(code, params);
            } catch (const sim::VerifierViolation& violation) {
                rule = violation.rule;
            }
        }
        KeLowerIrql(old);
        EXPECT_EQ(rule, "KeBugCheckEx") << code;
    }
    EXPECT_EQ(Engine()->RateInForce, DefaultRate) << "nothing ran";
    BusParams p = Filled();
    p.QuerySampleRate.SampleRate = 0;
    EXPECT_EQ(Send(BusCode::BusQuerySampleRate, p).QuerySampleRate.CurrentSampleRate, DefaultRate);
    // The device's release finds no holder left behind.
    StopChildAndDevice();
}

// Codes 0, 2, 3, 4 of a stream, 6, 12, 22 and 23 may come at DISPATCH_LEVEL, also while the
// streams run: no rule is broken and they do their work.
TEST_F(BusCodes, TheDispatchLevelCodesBreakNoRuleAtDispatchLevel) {
    StreamAt(48000);
    LONG* scratch = scratch_.data();
    BusParams callback{};
    callback.SetPeriodCallback = {Capture, 0, 2, Notifier, &recorder_};
    BusParams buffer{};
    buffer.SetChannelBuffer = {Capture, 0, 2, 2, scratch, 512, 2};
    BusParams rings{};
    rings.RegisterRing = {Render, 0, 0, 2, &ring_, 2};
    BusParams busy = Filled();
    busy.QueryBusy.Client = -1;
    busy.QueryBusy.Direction = -1;
    const std::pair<ULONG, BusParams> calls[] = {
        {BusCode::BusSetPeriodCallback, callback},
        {BusCode::BusSetChannelBuffer, buffer},
        {BusCode::BusRegisterRing, rings},
        {BusCode::BusStartStream, Stream(Render, 0, 0, 2)},
        {BusCode::BusQuerySampleRate, Filled()},
        {BusCode::BusGetBufferFrames, Filled()},
        {BusCode::BusQueryBusy, busy},
        {BusCode::BusStopStream, Stream(Render, 0, 0, 2)},
    };
    for (const auto& [code, params] : calls) {
        machine.RunFor(3);
        BusParams p = params;
        EXPECT_EQ(sim::RuleBroken([&] { p = SendAtDispatch(code, p); }), "") << code;
        if (code == BusCode::BusQueryBusy) {
            EXPECT_EQ(p.QueryBusy.Busy, 1u);  // MME output
        }
        if (code == BusCode::BusQuerySampleRate) {
            EXPECT_EQ(p.QuerySampleRate.CurrentSampleRate, 48000u);
        }
    }
    EXPECT_EQ(Engine()->ChannelTable[ChannelTableIndex(AudioClient::MME, Capture, 1, 0)].Samples,
              scratch + 1);
    EXPECT_EQ(Engine()->ClientRings[ClientRingIndex(AudioClient::MME, Render, 1)], &ring_);
    EXPECT_EQ(Mask(AudioClient::MME, Render), 0u);
    machine.RunFor(20);
    EXPECT_FALSE(recorder_.calls.empty());
    // Taken back as a stream's stop does.
    callback.SetPeriodCallback.CallbackContext = nullptr;
    buffer.SetChannelBuffer.Buffer = nullptr;
    rings.RegisterRing.Ring = nullptr;
    Send(BusCode::BusSetPeriodCallback, callback);
    Send(BusCode::BusSetChannelBuffer, buffer);
    Send(BusCode::BusRegisterRing, rings);
}

// ---- The published frame counts ----

// Read directly through the bus context: the capture count is valid from the device's start
// (48 frames at 44100 Hz), the render count from the first output request of a streaming
// start; while not valid the WDM driver takes 4 frames. A stop of the device withdraws both.
TEST_F(BusCodes, ThePublishedCountsFollowTheEngineAndAreWithdrawnWithTheDevice) {
    EXPECT_EQ(BusPublishedFrames(Context(), BusCaptureDirection), 48u);
    EXPECT_EQ(BusPublishedFrames(Context(), BusRenderDirection), BusFramesNotValid);
    EXPECT_EQ(BusNotificationFrames(Context(), BusRenderDirection), BusDefaultNotificationFrames);
    EXPECT_EQ(BusNotificationFrames(nullptr, BusCaptureDirection), BusDefaultNotificationFrames);

    StreamAt(48000);
    EXPECT_EQ(BusPublishedFrames(Context(), BusCaptureDirection), 50u);
    EXPECT_EQ(BusPublishedFrames(Context(), BusRenderDirection), 96u);  // 48 x 2 packets
    machine.RunFor(20);
    EXPECT_EQ(BusNotificationFrames(Context(), BusRenderDirection), 96u);
    ASSERT_EQ(EngineSetBufferCount(Engine(), 3), STATUS_SUCCESS);  // restarts the streams
    EXPECT_EQ(BusPublishedFrames(Context(), BusRenderDirection), 144u);

    const AudioBusContext* context = Context();
    StopChildAndDevice();
    EXPECT_EQ(BusPublishedFrames(context, BusCaptureDirection), BusFramesNotValid);
    EXPECT_EQ(BusPublishedFrames(context, BusRenderDirection), BusFramesNotValid);
    EXPECT_EQ(BusNotificationFrames(context, BusCaptureDirection), BusDefaultNotificationFrames);
}

// ---- After a surprise removal ----

// Between the surprise removal and the removal the WDM driver may still call: every code is a
// harmless no-op that leaves its block as sent, and both counts read "not valid".
TEST_F(BusCodes, AfterASurpriseRemovalEveryCodeIsANoOpAndTheCountsAreNotValid) {
    SetCallback(Capture, 0, 2, &recorder_);
    StreamAt(48000);
    machine.RunFor(10);
    const size_t calls = recorder_.calls.size();
    bool checked = false;
    onLowerPnp = [&](UCHAR minor) {
        if (minor != IRP_MN_SURPRISE_REMOVAL) return;
        checked = true;
        for (ULONG code = 0; code <= BusCode::BusCodeLast + 2; ++code) {
            BusParams p = Filled();
            if (code == BusCode::BusSetPeriodCallback)
                p.SetPeriodCallback = {1, 0, 2, Notifier, &recorder_};
            const BusParams sent = p;
            p = Send(code, p);
            EXPECT_EQ(std::memcmp(&p, &sent, sizeof p), 0) << code;
        }
        EXPECT_EQ(BusPublishedFrames(Context(), BusCaptureDirection), BusFramesNotValid);
        EXPECT_EQ(BusPublishedFrames(Context(), BusRenderDirection), BusFramesNotValid);
        EXPECT_EQ(BusNotificationFrames(Context(), BusRenderDirection),
                  BusDefaultNotificationFrames);
    };
    Unplug();
    onLowerPnp = nullptr;
    EXPECT_TRUE(checked);
    EXPECT_EQ(recorder_.calls.size(), calls) << "no callback after the device went";
}

}  // namespace
