#include <atomic>

#include <dispatcher/scheduler.h>

#include "settings_block.h"
#include "streaming_test_support.h"

namespace streaming_test {
namespace {

using sim::device::AudioInterfaceKnobs;

std::vector<sim::device::AudioInterface::ControlRecord> SetCurRecords(const LiveEngine& live) {
    std::vector<sim::device::AudioInterface::ControlRecord> records;
    for (const auto& r : live.usb->ControlLog())
        if (r.setup.bRequest == sim::device::kSetCur && r.setup.wValue == SamplingFrequencyControl)
            records.push_back(r);
    return records;
}

TEST_F(StreamingTest, InitialisationLeavesTheStreamsStoppedAtAlternateSettingZero) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->InStream, nullptr);
    EXPECT_EQ(engine_->Streaming, 0u);
    EXPECT_EQ(live_.usb->AlternateSetting(OutputStreamingInterface), 0);
    EXPECT_EQ(live_.usb->AlternateSetting(InputStreamingInterface), 0);
    const auto records = SetCurRecords(live_);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].setup.wIndex, OutputEndpointAddress);
    EXPECT_EQ(records[1].setup.wIndex, InputEndpointAddress);
    for (const auto& r : records) EXPECT_EQ(r.data, (std::vector<UCHAR>{0x44, 0xAC, 0x00}));
    EXPECT_EQ(live_.Status()->SampleRate, 44100u);
    EXPECT_EQ(live_.Status()->BufferFrames, 256);
    EXPECT_EQ(live_.Status()->BufferCount, 2u);
    EXPECT_EQ(engine_->OutPacketBytes, 264u);

    EngineSetChannelState(engine_, AudioClient::MME, 0, 0, 1);
    EXPECT_TRUE(IsChannelActive(engine_, AudioClient::MME, 0, 0));
    EXPECT_EQ(engine_->OutStream, nullptr) << "a channel start never starts the streams";
}

TEST_F(StreamingTest, SampleWidthsFollowTheRateChanges) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetSampleRate(engine_, 96000, 0), STATUS_SUCCESS);
    ASSERT_NE(engine_->OutStream, nullptr) << "a new rate starts the streams";
    EXPECT_EQ(engine_->OutPacketBytes, 384u);
    EXPECT_EQ(engine_->InPacketBytes, 392u);
    EXPECT_EQ(live_.usb->SinkBitsPerSample(), 16u);
    machine_.RunFor(20);

    ASSERT_EQ(EngineSetSampleRate(engine_, 48000, 0), STATUS_SUCCESS);
    EXPECT_EQ(engine_->OutPacketBytes, 192u);
    EXPECT_EQ(live_.usb->SinkBitsPerSample(), 16u);
    EngineStopAndIdle(engine_);
    EXPECT_EQ(engine_->OutStream, nullptr);
    EXPECT_EQ(live_.usb->AlternateSetting(OutputStreamingInterface), 0);
}

TEST_F(StreamingTest, AStartWithAStored96000HzStreams24Bit) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetSampleRate(engine_, 96000, 0), STATUS_SUCCESS);
    EXPECT_EQ(engine_->OutPacketBytes, 384u);
    live_.Reconstruct();  // the teardown stored 96000
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(engine_->RateInForce, 96000u);
    EXPECT_EQ(engine_->OutPacketBytes, 576u);
    EXPECT_EQ(engine_->InPacketBytes, 588u);
    ASSERT_EQ(EngineResyncClock(engine_), STATUS_SUCCESS);
    EXPECT_EQ(live_.usb->SinkBitsPerSample(), 24u);
}

TEST_F(StreamingTest, TheSameRateDoesNothingAndUnknownRatesAreRefused) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    const size_t controls = live_.usb->ControlLog().size();
    EXPECT_EQ(EngineSetSampleRate(engine_, 44100, 1), STATUS_SUCCESS);
    EXPECT_EQ(engine_->RateNonPcmFlag, 1u);
    EXPECT_EQ(EngineSetSampleRate(engine_, 32000, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(live_.usb->ControlLog().size(), controls);
    EXPECT_EQ(engine_->OutStream, nullptr);
}

TEST(EngineControl, ARefusedRateKeepsThePreviousGeometry) {
    sim::Machine machine;
    AudioInterfaceKnobs knobs;
    knobs.refusedRates = {48000};
    LiveEngine live(knobs);
    ASSERT_EQ(live.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetSampleRate(live.engine, 48000, 0), STATUS_SUCCESS);
    EXPECT_EQ(live.engine->OutPacketBytes, 264u);
    EXPECT_EQ(live.engine->InFramesPerPacketMax, 48u);
    EXPECT_EQ(live.engine->RateInForce, 48000u);
    EXPECT_EQ(live.Status()->SampleRate, 48000u);
    EXPECT_EQ(live.engine->Settings.Params.SampleRate, 48000u);
}

TEST_F(StreamingTest, BufferCountIsOnlyStoredWhileIdle) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetBufferCount(engine_, 4), STATUS_SUCCESS);
    EXPECT_EQ(engine_->CountInForce, 4u);
    EXPECT_EQ(live_.Status()->BufferCount, 4u);
    EXPECT_EQ(engine_->Settings.Params.BufferCount, 4);
    EXPECT_EQ(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->OutPacketsPerUrb, 2u) << "the geometry waits for the next start";
    EXPECT_EQ(EngineSetBufferCount(engine_, 6), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(EngineSetBufferFrames(engine_, 256), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetBufferCount(engine_, 3), STATUS_SUCCESS);
    ASSERT_NE(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->OutStream->Requests[0]->Urb->UrbIsochronousTransfer.NumberOfPackets, 3u);
}

TEST_F(StreamingTest, BufferFramesRestartTheStreamsAndAreStored) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(EngineSetBufferFrames(engine_, 2048), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine_->FramesInForce, 256u);
    ASSERT_EQ(EngineSetBufferFrames(engine_, 512), STATUS_SUCCESS);
    EXPECT_NE(engine_->OutStream, nullptr);
    EXPECT_EQ(live_.Status()->BufferFrames, 512);
    DriverParams stored{};
    ASSERT_EQ(ParamsLoad(EngineParams(engine_), &stored, ParamsBytes), STATUS_SUCCESS);
    EXPECT_EQ(stored.BufferFrames, 512);
    EXPECT_EQ(EngineStartStreaming(engine_), STATUS_INVALID_PARAMETER) << "already running";
}

TEST_F(StreamingTest, AFailedInitialisationStoresNothing) {
    sim::device::AudioInterfaceKnobs knobs;
    knobs.totalLengthOverride = 5;
    LiveEngine bad(knobs, 2);
    EXPECT_EQ(bad.Initialize(), STATUS_DEVICE_DATA_ERROR);
    bad.Destroy();
    DriverParams stored{};
    EXPECT_FALSE(NT_SUCCESS(ParamsLoad(EngineParams(bad.engine), &stored, ParamsBytes)));
}

struct StopRace {
    UsbAudioEngine* engine;
    NTSTATUS status = STATUS_SUCCESS;
    LONGLONG took = -1;
    KEVENT done;
};

VOID SecondStop(PVOID context) {
    auto* race = static_cast<StopRace*>(context);
    const LONGLONG before = sim::sched::Now();
    race->status = EngineStopStreaming(race->engine);
    race->took = sim::sched::Now() - before;
    KeSetEvent(&race->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(StreamingTest, ASecondStopDuringAStopReturnsPendingAtOnce) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(EngineSetBufferFrames(engine_, 256), STATUS_SUCCESS);
    // This thread is inside a stop: it holds the mutex with the stop marked as running.
    EngineLockReconfiguration(engine_, "test");
    engine_->StopInProgress = 1;
    StopRace race{engine_};
    KeInitializeEvent(&race.done, NotificationEvent, FALSE);
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, SecondStop, &race),
              STATUS_SUCCESS);
    ZwClose(thread);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -1000 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&race.done, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS)
        << "the second stop must not wait for the first";
    engine_->StopInProgress = 0;
    EngineUnlockReconfiguration(engine_);
    KeWaitForSingleObject(&race.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(race.status, STATUS_PENDING);
    EXPECT_EQ(race.took, 0);
    EXPECT_NE(engine_->OutStream, nullptr) << "the second stop changed nothing";
    EXPECT_EQ(EngineStopStreaming(engine_), STATUS_SUCCESS);
    EXPECT_EQ(engine_->OutStream, nullptr);
}

TEST_F(StreamingTest, TheLastChannelOffClearsTheOutputPath) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    {
        RampClient ramp(engine_);
        ASSERT_EQ(EngineSetBufferFrames(engine_, 256), STATUS_SUCCESS);
        machine_.RunFor(30);
        EngineSetChannelState(engine_, AudioClient::MME, 0, 0, 0);
        EXPECT_EQ(engine_->MixGateOpen, 1u) << "another channel still plays";
        EngineSetChannelState(engine_, AudioClient::MME, 0, 1, 0);
    }
    EXPECT_EQ(engine_->MixGateOpen, 0u);
    EXPECT_NE(engine_->OutStream, nullptr) << "the streams keep running";
    for (ULONG i = 0; i < EngineRequestsPerDirection; ++i)
        for (ULONG b = 0; b < RequestBufferBytes; ++b)
            ASSERT_EQ(engine_->UrbBuffers[0][i][b], 0) << i << ", " << b;
    EXPECT_EQ(engine_->ExtraFrameCounter, 0u);
}

TEST_F(StreamingTest, AnAsioChannelStartResetsTheAsioRingAndThePriming) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    const LONG frame[2] = {1, 2};
    RingBufferWrite(&engine_->AsioPlaybackRing, frame, 2);
    engine_->PrimingCount = 2;
    live_.Status()->AsioHalf = 1;
    EngineSetChannelState(engine_, AudioClient::ASIO, 0, 0, 1);
    EXPECT_EQ(RingBufferUsed(&engine_->AsioPlaybackRing), 0);
    EXPECT_EQ(engine_->PrimingCount, 0u);
    EXPECT_EQ(live_.Status()->AsioHalf, 0);
    EXPECT_EQ(IsAsioClientActive(engine_), 1u);
    live_.Status()->AsioIdleCount = 10;
    EXPECT_EQ(IsAsioClientActive(engine_), 0u);
}

TEST_F(StreamingTest, MidiQueues) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    MidiPortOpened(engine_, 1);
    EXPECT_EQ(MidiReadByte(engine_, 0), MidiQueueEmpty);
    for (ULONG i = 0; i < MidiOutQueueBytes; ++i) ASSERT_EQ(MidiWriteByte(engine_, 0, UCHAR(i)), 1u) << i;
    EXPECT_EQ(MidiWriteByte(engine_, 0, 0), 0u);
    MidiPortClosed(engine_, 1);
    EXPECT_EQ(engine_->MidiInOpenCount, 0);
}

// A control thread reconfigures while the clock runs on the test's thread.
struct Reconfigurer {
    UsbAudioEngine* engine;
    KEVENT done;
};

VOID Reconfigure(PVOID context) {
    auto* r = static_cast<Reconfigurer*>(context);
    const ULONG rates[] = {48000, 44100, 96000, 44100};
    LARGE_INTEGER delay;
    delay.QuadPart = -7 * 10000;
    for (ULONG i = 0; i < 12; ++i) {
        EngineSetSampleRate(r->engine, rates[i % 4], 0);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EngineSetBufferFrames(r->engine, 64 << (i % 4));
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EngineSetBufferCount(r->engine, 2 + i % 4);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EngineSetChannelState(r->engine, AudioClient::ASIO, i % 2, 0, i % 3 == 0);
    }
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(StreamingTest, AControlThreadReconfiguresWhileTheClockRuns) {
    ASSERT_EQ(live_.Initialize(), STATUS_SUCCESS);
    RampClient ramp(engine_);
    ASSERT_EQ(EngineSetBufferFrames(engine_, 256), STATUS_SUCCESS);
    Reconfigurer r{engine_};
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, Reconfigure, &r),
              STATUS_SUCCESS);
    ZwClose(thread);
    machine_.RunFor(2000);
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_NE(engine_->OutStream, nullptr);
    EXPECT_EQ(engine_->OutStream->Outstanding, 5);
    EXPECT_EQ(engine_->CountInForce, 5u);
}

}  // namespace
}  // namespace streaming_test
