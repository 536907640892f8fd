#include "output_mixer.h"

#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "sample_convert.h"

namespace {

using engine_test::EngineTest;
using Samples = std::vector<LONG>;

constexpr ULONG kFrames = 4;
constexpr ULONG kOut = Direction::Output;

class Mixer : public EngineTest {
protected:
    static void Fill(WdmAudioRingBuffer* ring, const Samples& samples) {
        const LONG n = LONG(samples.size());
        ASSERT_EQ(RingBufferWrite(ring, samples.data(), n), n);
    }
    // Moves both indexes of an empty ring to `index`.
    static void Park(WdmAudioRingBuffer* ring, LONG index) {
        RingBufferAdvanceWrite(ring, index);
        RingBufferAdvanceRead(ring, index);
    }
    Samples Channel(ULONG channel, ULONG frames = kFrames) const {
        Samples out;
        for (ULONG f = 0; f < frames; ++f) out.push_back(EngineMixBuffer(engine_)[2 * f + channel]);
        return out;
    }
    static Samples Interleave(const Samples& left, const Samples& right) {
        Samples out;
        for (size_t f = 0; f < left.size(); ++f) out.insert(out.end(), {left[f], right[f]});
        return out;
    }
    static Samples Contents(WdmAudioRingBuffer* ring) {
        Samples out(size_t(RingBufferUsed(ring)));
        PVOID first;
        PVOID second;
        LONG n1;
        LONG n2;
        RingBufferReadSpans(ring, LONG(out.size()), &first, &n1, &second, &n2);
        std::memcpy(out.data(), first, size_t(n1) * 4);
        if (n2) std::memcpy(out.data() + n1, second, size_t(n2) * 4);
        return out;
    }
    WdmAudioRingBuffer* StereoMme(LONG capacity = 64) {
        test_.StartChannel(AudioClient::MME, kOut, 0);
        test_.StartChannel(AudioClient::MME, kOut, 1);
        return test_.ClientRing(AudioClient::MME, kOut, 0, 2, capacity, 2);
    }
    // The ASIO client started on both output channels with its ring already primed.
    WdmAudioRingBuffer* PrimedAsio() {
        test_.StartChannel(AudioClient::ASIO, kOut, 0);
        test_.StartChannel(AudioClient::ASIO, kOut, 1);
        engine_->PrimingCount = engine_->PrimingTarget + 1;
        return &engine_->AsioPlaybackRing;
    }
    DriverStatusBlock& Status() { return *engine_->StatusBlock; }
};

TEST_F(Mixer, TheFirstCompletionAfterAStartSendsTheClearedBufferWithoutMixing) {
    WdmAudioRingBuffer* ring = StereoMme();
    Fill(ring, Samples(4 * kFrames, 7));
    engine_->MixGateOpen = 0;
    MixGate(engine_, kFrames);
    EXPECT_EQ(Channel(0), Samples(kFrames, 0));
    EXPECT_EQ(RingBufferUsed(ring), LONG(4 * kFrames)) << "nothing was taken";
    EXPECT_EQ(engine_->MixGateOpen, 1u);
    MixGate(engine_, kFrames);
    EXPECT_EQ(Channel(0), Samples(kFrames, 7));
    EXPECT_EQ(RingBufferUsed(ring), LONG(2 * kFrames));
}

TEST_F(Mixer, AWdmRingIsCopiedAndTheAsioRingAddedWithSaturation) {
    Fill(StereoMme(), Interleave({SampleMax, 1, SampleMin, -5}, {SampleMin, 2, SampleMax, 0}));
    WdmAudioRingBuffer* asio = PrimedAsio();
    Fill(asio, Interleave({SampleMax, 10, SampleMin, 3}, {SampleMin, 20, SampleMax, 0}));
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Channel(0), (Samples{SampleMax, 11, SampleMin, -2}));
    EXPECT_EQ(Channel(1), (Samples{SampleMin, 22, SampleMax, 0}));
    EXPECT_EQ(RingBufferUsed(asio), 0);
    EXPECT_EQ(asio->ReadPending, 0);
}

TEST_F(Mixer, AClientWithoutStartedOutputChannelsIsSkippedEvenWithMonitorForce) {
    WdmAudioRingBuffer* ring = test_.ClientRing(AudioClient::MME, kOut, 0, 2, 64, 2);
    Fill(ring, Samples(2 * kFrames, 9));
    test_.StartChannel(AudioClient::MME, Direction::Input, 0);  // an input bit does not count
    engine_->Settings.Params.MonitorForce = 1;
    test_.Routing(AudioClient::MME, 0).Enable = 1;
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Channel(0), Samples(kFrames, 0));
    EXPECT_EQ(RingBufferUsed(ring), LONG(2 * kFrames));
}

TEST_F(Mixer, AChannelIsServedByItsMaskBitItsEnableOrMonitorForce) {
    struct Case {
        ULONG mask;
        LONG enable0, enable1;
        ULONG monitor;
        bool left, right;
    } const cases[] = {
        {0b01, 0, 0, 0, true, false}, {0b10, 0, 0, 0, false, true}, {0b01, 0, 1, 0, true, true},
        {0b10, 1, 0, 0, true, true},  {0b01, 0, 0, 1, true, true},  {0b11, 0, 0, 0, true, true},
    };
    // One mono ring per channel, so that each channel's data is there whatever is served.
    WdmAudioRingBuffer* rings[] = {test_.ClientRing(AudioClient::DOLBY, kOut, 0, 1, 64, 1),
                                   test_.ClientRing(AudioClient::DOLBY, kOut, 1, 1, 64, 1)};
    for (const Case& c : cases) {
        for (WdmAudioRingBuffer* ring : rings) {
            RingBufferReset(ring);
            Fill(ring, Samples(kFrames, 3));
        }
        engine_->ActiveMasks[ActiveMaskIndex(AudioClient::DOLBY, kOut)] = c.mask;
        test_.Routing(AudioClient::DOLBY, 0).Enable = c.enable0;
        test_.Routing(AudioClient::DOLBY, 1).Enable = c.enable1;
        engine_->Settings.Params.MonitorForce = c.monitor;
        MixPeriod(engine_, kFrames);
        EXPECT_EQ(Channel(0), Samples(kFrames, c.left ? 3 : 0)) << "mask " << c.mask;
        EXPECT_EQ(Channel(1), Samples(kFrames, c.right ? 3 : 0)) << "mask " << c.mask;
        FinishOutputPeriodLocked(engine_);
    }
}

TEST_F(Mixer, MuteOfTheEvenEntryWithTheChannelsEnableZeroesWhatEarlierClientsWrote) {
    test_.MarkStreamsExisting();
    Fill(StereoMme(), Interleave(Samples(kFrames, 0x40000000), Samples(kFrames, 0x40000000)));
    Fill(PrimedAsio(), Interleave(Samples(kFrames, 5), Samples(kFrames, 6)));
    test_.Routing(AudioClient::ASIO, 0).Mute = 1;    // the client's even entry
    test_.Routing(AudioClient::ASIO, 1).Enable = 1;  // only channel 1 is enabled
    Status().PeakOutR = 0x55;
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Channel(0), Samples(kFrames, 0x40000005)) << "channel 0 has no Enable: added";
    EXPECT_EQ(Channel(1), Samples(kFrames, 0));
    EXPECT_EQ(Status().PeakOutL, 64);
    EXPECT_EQ(Status().PeakOutR, 0);
}

TEST_F(Mixer, AShortWdmRingGivesSilenceAndKeepsItsReadIndexUntilAPeriodIsThere) {
    WdmAudioRingBuffer* ring = StereoMme();
    Fill(ring, {1, 2, 3, 4, 5, 6, 7});
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Channel(0), Samples(kFrames, 0));
    EXPECT_EQ(ring->ReadIndex, 0);
    FinishOutputPeriodLocked(engine_);
    Fill(ring, {8});
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Channel(0), (Samples{1, 3, 5, 7}));
    EXPECT_EQ(Channel(1), (Samples{2, 4, 6, 8}));
    EXPECT_EQ(RingBufferUsed(ring), 0);
}

TEST_F(Mixer, AFrameCutAtTheRingsEndGivesEachChannelItsSamplesAndPeaksFollowRunOne) {
    // Capacity 16: a period parked at `start` is cut after 16 - start elements.
    struct Case {
        LONG start;
        UCHAR peakL, peakR;  // over run 1 of each channel only
    } const cases[] = {{15, 64, 0}, {14, 64, 64}, {13, 127, 64}};
    test_.MarkStreamsExisting();
    for (const Case& c : cases) {
        WdmAudioRingBuffer* ring = StereoMme(16);
        Park(ring, c.start);
        const Samples left{0x40000000, 0x7F000000, 11, 12};
        const Samples right{0x40000000, 0x7F000000, 21, 22};
        Fill(ring, Interleave(left, right));
        MixPeriod(engine_, kFrames);
        EXPECT_EQ(Channel(0), left) << "start " << c.start;
        EXPECT_EQ(Channel(1), right) << "start " << c.start;
        EXPECT_EQ(Status().PeakOutL, c.peakL) << "start " << c.start;
        EXPECT_EQ(Status().PeakOutR, c.peakR) << "start " << c.start;
        EXPECT_EQ(RingBufferUsed(ring), 0);
        FinishOutputPeriodLocked(engine_);
    }
}

TEST_F(Mixer, PeaksAreZeroWithoutAStream) {
    Fill(StereoMme(), Samples(2 * kFrames, SampleMin));
    Status().PeakOutL = Status().PeakOutR = 0x55;
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Status().PeakOutL, 0);
    EXPECT_EQ(Status().PeakOutR, 0);
    FinishOutputPeriodLocked(engine_);
    test_.MarkStreamsExisting();
    engine_->OutStream = nullptr;  // the input stream alone is enough
    Fill(engine_->ClientRings[0], Samples(2 * kFrames, SampleMin));
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Status().PeakOutL, 127);
    EXPECT_EQ(Status().PeakOutR, 127);
}

TEST_F(Mixer, RoutedSourcesAreCopiedByTheFirstAndAddedByTheOthersAndPublishedOnce) {
    struct Case {
        LONG enable0, enable1;
        Samples routed;
    } const cases[] = {
        {1, 0, {SampleMax, 1, -3, 0}},
        {0, 1, {SampleMax, 2, -4, 0}},
        {1, 1, {SampleMax, 3, -7, 0}},
    };
    WdmAudioRingBuffer* slot = engine_->RoutingRings[RoutingSlot(AudioClient::ASIO, 0)];
    for (const Case& c : cases) {
        WdmAudioRingBuffer* ring = StereoMme();
        Fill(ring, Interleave({SampleMax, 1, -3, 0}, {SampleMax, 2, -4, 0}));
        std::memset(slot->Buffer, 0x11, RoutingRingElements * 4);  // stale storage
        RingBufferReset(slot);
        WriteRoutingPeriods(engine_, RoutingSlot(AudioClient::ASIO, 0), 0);
        for (ULONG ch = 0; ch < 2; ++ch) {
            RoutingEntry& e = test_.Routing(AudioClient::MME, ch);
            e.Enable = ch == 0 ? c.enable0 : c.enable1;
            e.DestClient = AudioClient::ASIO;
            e.DestChannel = 0;
        }
        MixPeriod(engine_, kFrames);
        EXPECT_EQ(Contents(slot), c.routed) << c.enable0 << c.enable1;
        EXPECT_EQ(ReadRoutingPeriods(engine_, RoutingSlot(AudioClient::ASIO, 0)), 1u);
        EXPECT_EQ(engine_->RouteUsers[RoutingSlot(AudioClient::ASIO, 0)], c.enable0 + c.enable1);
        EXPECT_EQ(engine_->RouteWritten[RoutingSlot(AudioClient::ASIO, 0)], 0) << "published";
        FinishOutputPeriodLocked(engine_);
    }
}

TEST_F(Mixer, ARoutedSourceCutAtItsRingsEndFillsARoutingRingCutAtItsEnd) {
    WdmAudioRingBuffer* ring = StereoMme(16);
    Park(ring, 13);
    Fill(ring, Interleave({1, 2, 3, 4}, {5, 6, 7, 8}));
    WdmAudioRingBuffer* slot = engine_->RoutingRings[0];
    Park(slot, RoutingRingElements - 1);
    test_.Routing(AudioClient::MME, 1).Enable = 1;  // into MME channel 0
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(Contents(slot), (Samples{5, 6, 7, 8}));
}

TEST_F(Mixer, ARoutingRingWithoutRoomForAPeriodGetsNothing) {
    Fill(StereoMme(), Samples(2 * kFrames, 4));
    WdmAudioRingBuffer* slot = engine_->RoutingRings[0];
    RingBufferAdvanceWrite(slot, RoutingRingElements - kFrames + 1);
    const LONG writeIndex = slot->WriteIndex;
    test_.Routing(AudioClient::MME, 0).Enable = 1;
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(slot->WriteIndex, writeIndex);
    EXPECT_EQ(ReadRoutingPeriods(engine_, 0), 0u);
    EXPECT_EQ(Channel(0), Samples(kFrames, 4)) << "the mix itself goes on";
}

TEST_F(Mixer, AWdmRingIsJudgedOnceAtItsFirstFetchOfThePeriod) {
    // Short at the first fetch: the producer's later data neither reaches channel 1 nor lets
    // the release skip a period that was never played.
    WdmAudioRingBuffer* ring = StereoMme();
    Fill(ring, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(FetchChannelSource(engine_, 0, AudioClient::MME, kFrames).Run1.Samples,
              reinterpret_cast<const LONG*>(engine_->SilenceBuffer));
    Fill(ring, {8, 9, 10});
    EXPECT_EQ(FetchChannelSource(engine_, 1, AudioClient::MME, kFrames).Run1.Samples,
              reinterpret_cast<const LONG*>(engine_->SilenceBuffer));
    ReleaseClientSources(engine_, AudioClient::MME, kFrames);
    EXPECT_EQ(ring->ReadIndex, 0);
    EXPECT_EQ(ring->ReadPending, RingNotFetched);

    // Held at the first fetch: exactly that period is released.
    const ChannelSource source = FetchChannelSource(engine_, 0, AudioClient::MME, kFrames);
    EXPECT_EQ(source.Run1.Count, LONG(kFrames));
    EXPECT_EQ(*source.Run1.Samples, 1);
    Fill(ring, Samples(8, 0));
    EXPECT_EQ(*FetchChannelSource(engine_, 1, AudioClient::MME, kFrames).Run1.Samples, 2);
    ReleaseClientSources(engine_, AudioClient::MME, kFrames);
    EXPECT_EQ(ring->ReadIndex, LONG(2 * kFrames));
    EXPECT_EQ(ring->ReadPending, RingNotFetched);
}

TEST_F(Mixer, AStereoRingIsReleasedOnlyByItsStartedLastChannel) {
    WdmAudioRingBuffer* ring = test_.ClientRing(AudioClient::MME, kOut, 0, 2, 64, 2);
    Fill(ring, Samples(4 * kFrames, 1));
    test_.StartChannel(AudioClient::MME, kOut, 0);
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(RingBufferUsed(ring), LONG(4 * kFrames));
    EXPECT_EQ(ring->ReadPending, RingNotFetched) << "no mark outlives the period";
    test_.StartChannel(AudioClient::MME, kOut, 1);
    MixPeriod(engine_, kFrames);
    EXPECT_EQ(RingBufferUsed(ring), LONG(2 * kFrames));
}

VOID NTAPI CountRender(ULONG, ULONG, PVOID context) { ++*static_cast<int*>(context); }

TEST_F(Mixer, TheMixBufferIsClearedUnderTheLockAndTheCallbacksRunAfterIt) {
    int renders = 0;
    SetPeriodCallbackSlot(test_.device, 0, 0, 0, CountRender, &renders);
    WdmAudioRingBuffer* ring = StereoMme();
    Fill(ring, Samples(4 * kFrames, 5));
    engine_->MixGateOpen = 1;
    // Completion A: mix, convert, clear, release the lock.
    MixGate(engine_, kFrames);
    ConvertOutputToDevice(engine_, &test_.outRequests[0], kFrames);
    FinishOutputPeriodLocked(engine_);
    EXPECT_EQ(Channel(0, MixBufferFrames), Samples(MixBufferFrames, 0));
    // Completion B mixes before A has run its callbacks: A's finish must leave B's period.
    MixGate(engine_, kFrames);
    FinishOutputPeriod(engine_);
    EXPECT_EQ(Channel(0), Samples(kFrames, 5));
    EXPECT_EQ(renders, 1);
}

TEST_F(Mixer, OutputPeriodFramesRoundUp) {
    engine_->OutBytesPerSample = 3;
    EXPECT_EQ(OutputPeriodFrames(engine_, 576), 96u);
    EXPECT_EQ(OutputPeriodFrames(engine_, 577), 97u);
    engine_->OutBytesPerSample = 2;
    EXPECT_EQ(OutputPeriodFrames(engine_, 2 * 384 + 4), 193u);
}

TEST(ChannelTable, AnAccessIsMadeOnlyWhenItStaysInsideTheEntrysBound) {
    struct Case {
        ULONG count;
        LONG stride;
        bool bounded, granted;
    } const cases[] = {
        {8, 1, true, true},   {9, 1, true, false},   {4, 2, true, true},   {5, 2, true, false},
        {8, 0, true, true},   {2, -1, true, false},  {1000, 1, false, true}, {0, 9, true, true},
    };
    static UsbAudioEngine engine;  // large: not on the stack
    LONG block[8] = {};
    for (const Case& c : cases) {
        SetChannelTableEntry(&engine, AudioClient::ASIO, kOut, 0, 0, block, c.stride,
                             c.bounded ? reinterpret_cast<PUCHAR>(block + 8) : nullptr);
        const ChannelBuffer buffer = ChannelTableAccess(&engine, 16, c.count);
        EXPECT_EQ(buffer.Samples, c.granted ? block : nullptr) << c.count << " x " << c.stride;
    }
}

class AsioOutput : public Mixer {
protected:
    // Both ASIO output channels started; each half's buffers hold a value of their own.
    void SetUpHalves(ULONG frames) {
        test_.StartChannel(AudioClient::ASIO, kOut, 0);
        test_.StartChannel(AudioClient::ASIO, kOut, 1);
        for (ULONG half = 0; half < 2; ++half)
            for (ULONG c = 0; c < 2; ++c) {
                PLONG buffer =
                    test_.ChannelBuffer(AudioClient::ASIO, kOut, c, half, frames, 1, true);
                for (ULONG f = 0; f < frames; ++f) buffer[f] = HalfValue(half, c);
            }
    }
    static LONG HalfValue(ULONG half, ULONG channel) { return LONG(100 * (half + 1) + channel); }
    WdmAudioRingBuffer* ring_ = &engine_->AsioPlaybackRing;
};

TEST_F(AsioOutput, ThePlaybackRingIsSilentUntilPrimingTargetPlusOneHalvesAreQueued) {
    struct Case {
        ULONG rate, frames, silentCalls;
    } const cases[] = {{44100, 256, 0}, {48000, 256, 1}, {96000, 256, 2}, {96000, 32, 3},
                       {48000, 32, 2}};
    for (const Case& c : cases) {
        test_.Configure(c.rate, c.frames, 2, 3);
        SetUpHalves(c.frames);
        for (ULONG call = 0; call <= c.silentCalls; ++call) {
            EXPECT_EQ(AsioOutputReady(engine_, call % 2, 1), STATUS_SUCCESS);
            MixPeriod(engine_, c.frames);
            const bool plays = call == c.silentCalls;
            EXPECT_EQ(Channel(0, c.frames)[c.frames - 1], plays ? HalfValue(0, 0) : 0)
                << c.rate << " Hz, " << c.frames << " frames, call " << call + 1;
            EXPECT_EQ(Channel(1, c.frames)[0], plays ? HalfValue(0, 1) : 0);
            FinishOutputPeriodLocked(engine_);
        }
        EXPECT_EQ(engine_->PrimingCount, engine_->PrimingTarget + 1);
    }
}

TEST_F(AsioOutput, ACallWithoutValidDataCountsTowardsPrimingButQueuesNothing) {
    SetUpHalves(256);  // 48000 Hz, 256 frames: PrimingTarget 1
    AsioOutputReady(engine_, 0, 0);
    EXPECT_EQ(engine_->PrimingCount, 1u);
    EXPECT_EQ(RingBufferUsed(ring_), 0);
    AsioOutputReady(engine_, 1, 1);
    MixPeriod(engine_, 256);
    EXPECT_EQ(Channel(0, 256)[0], HalfValue(1, 0));
}

TEST_F(AsioOutput, BothChannelsOfAHalfArePublishedTogetherAtTheirStride) {
    test_.StartChannel(AudioClient::ASIO, kOut, 0);
    test_.StartChannel(AudioClient::ASIO, kOut, 1);
    test_.Configure(48000, kFrames, 2, 3);
    // One interleaved block: channel 1 starts one sample in, stride 2.
    PLONG block = test_.ChannelBuffer(AudioClient::ASIO, kOut, 0, 1, 2 * kFrames, 2, true);
    SetChannelTableEntry(engine_, AudioClient::ASIO, kOut, 1, 1, block + 1, 2,
                         reinterpret_cast<PUCHAR>(block + 2 * kFrames));
    for (ULONG i = 0; i < 2 * kFrames; ++i) block[i] = LONG(i + 1);
    AsioOutputReady(engine_, 1, 1);
    EXPECT_EQ(Contents(ring_), (Samples{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ring_->WriterBusy, 0);
}

TEST_F(AsioOutput, AChannelNotServedOrOutsideItsBlockIsSilentInThePublishedHalf) {
    test_.Configure(48000, kFrames, 2, 3);
    SetUpHalves(kFrames);
    engine_->ActiveMasks[ActiveMaskIndex(AudioClient::ASIO, kOut)] = 0b01;
    AsioOutputReady(engine_, 0, 1);
    EXPECT_EQ(Contents(ring_), Interleave(Samples(kFrames, HalfValue(0, 0)), Samples(kFrames, 0)));

    // Channel 1 served again, but its entry's block ends one sample before the period does.
    RingBufferReset(ring_);
    test_.StartChannel(AudioClient::ASIO, kOut, 1);
    PLONG block = static_cast<PLONG>(test_.Block(2 * kFrames * 4));
    for (ULONG i = 0; i < 2 * kFrames; ++i) block[i] = 77;
    SetChannelTableEntry(engine_, AudioClient::ASIO, kOut, 1, 0, block, 1,
                         reinterpret_cast<PUCHAR>(block + kFrames - 1));
    AsioOutputReady(engine_, 0, 1);
    EXPECT_EQ(Contents(ring_), Interleave(Samples(kFrames, HalfValue(0, 0)), Samples(kFrames, 0)));
}

TEST_F(AsioOutput, AHalfIsQueuedOnlyWhenTheRingHasRoomForIt) {
    SetUpHalves(256);
    RingBufferAdvanceWrite(ring_, LONG(AsioPlaybackRingElements - 2 * 256 + 2));
    AsioOutputReady(engine_, 0, 1);
    EXPECT_EQ(RingBufferUsed(ring_), LONG(AsioPlaybackRingElements - 2 * 256 + 2));
    EXPECT_EQ(engine_->PrimingCount, 1u) << "the call still counts";
}

TEST_F(AsioOutput, AHalfOtherThanZeroOrOneChangesNothing) {
    SetUpHalves(256);
    EXPECT_EQ(AsioOutputReady(engine_, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(engine_->PrimingCount, 0u);
    EXPECT_EQ(RingBufferUsed(ring_), 0);
}

TEST_F(AsioOutput, NothingCountsWhileNoAsioOutputChannelIsStarted) {
    test_.StartChannel(AudioClient::ASIO, Direction::Input, 0);
    AsioOutputReady(engine_, 0, 1);
    EXPECT_EQ(engine_->PrimingCount, 0u);
    EXPECT_EQ(RingBufferUsed(ring_), 0);
}

}  // namespace
