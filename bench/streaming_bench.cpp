// End to end: the engine streams over the simulated interface on the machine clock at 96000 Hz
// with 32-frame periods, every client set up at engine level as the drivers above will: a WDM
// playback stream (a ramp kept topped up by the render callback), a WDM capture stream
// (drained by the capture callback), and an ASIO host on a thread of its own that answers the
// period event by queuing output halves. One iteration is kSimulatedMs of streaming.
//
// The real-time factor is simulated seconds per second of host CPU of the whole process (the
// machine's threads included). Each output and input completion is timed as the host
// controller runs it, resubmission included, against the budget a DPC has.
#include <ctime>
#include <string>

#include <wdm.h>

#include <common/audio_client.h>
#include <common/ring_buffer.h>

#include "audio_device.h"
#include "completion_timing.h"
#include "engine_control.h"
#include "figures.h"
#include "output_mixer.h"
#include "pool_watch.h"
#include "streaming_test_support.h"
#include "usb_streaming.h"

namespace bench {
namespace {

using streaming_test::LiveEngine;
using streaming_test::RampClient;
using streaming_test::TestTag;
using streaming_test::ZeroedPool;

sim::Machine* g_machine = nullptr;

constexpr ULONG kRate = 96000;
constexpr ULONG kPeriodFrames = 32;
constexpr long long kSimulatedMs = 10000;
constexpr long long kSettleMs = 200;  // the streams restarted by the frames change settle
constexpr double kMillisecondsPerSecond = 1000;
constexpr ULONG kChannels = 2;
constexpr ULONG kHalves = 2;
constexpr ULONG kCapturePin = 2;
constexpr ULONG kCallbackInstance = 0;
constexpr LONG kCaptureRingElements = 8192;
constexpr ULONG kMaxHalvesPerWake = 8;
// At most one output completion per millisecond and one input completion per millisecond.
constexpr size_t kSampleCapacity = size_t(kSimulatedMs) * 2;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The WDM capture stream: a stereo ring behind the capture scratch entry, emptied each period.
class CaptureClient {
public:
    explicit CaptureClient(UsbAudioEngine* engine) : engine_(engine) {
        ring_ = static_cast<WdmAudioRingBuffer*>(ZeroedPool(sizeof(WdmAudioRingBuffer), TestTag));
        storage_ = ZeroedPool(SIZE_T(kCaptureRingElements) * 4, TestTag);
        scratch_ = static_cast<PLONG>(ZeroedPool(SIZE_T(kChannels) * kPeriodFrames * 4, TestTag));
        RingBufferInit(ring_, 4, kCaptureRingElements, storage_, LONG(kChannels), 4);
        for (ULONG c = 0; c < kChannels; ++c) {
            EngineSetChannelTableEntry(engine, AudioClient::MME, Direction::Input, c, 0, scratch_ + c,
                                       LONG(kChannels),
                                       reinterpret_cast<PUCHAR>(scratch_ + kChannels * kPeriodFrames));
            SetClientRing(engine, AudioClient::MME, Direction::Input, c, ring_);
        }
        SetPeriodCallbackSlot(engine->Device, CaptureDirection, kCallbackInstance, kCapturePin,
                              &Capture, this);
        for (ULONG c = 0; c < kChannels; ++c)
            EngineSetChannelState(engine, AudioClient::MME, Direction::Input, c, 1);
    }
    ~CaptureClient() {
        SetPeriodCallbackSlot(engine_->Device, CaptureDirection, kCallbackInstance, kCapturePin,
                              nullptr, nullptr);
        for (ULONG c = 0; c < kChannels; ++c) {
            SetClientRing(engine_, AudioClient::MME, Direction::Input, c, nullptr);
            EngineSetChannelTableEntry(engine_, AudioClient::MME, Direction::Input, c, 0, nullptr, 0,
                                       nullptr);
        }
        ExFreePoolWithTag(scratch_, TestTag);
        ExFreePoolWithTag(storage_, TestTag);
        ExFreePoolWithTag(ring_, TestTag);
    }
    CaptureClient(const CaptureClient&) = delete;
    CaptureClient& operator=(const CaptureClient&) = delete;

    ULONG64 Periods() const { return periods_; }

private:
    static VOID NTAPI Capture(ULONG, ULONG, PVOID context) {
        auto* self = static_cast<CaptureClient*>(context);
        RingBufferAdvanceRead(self->ring_, RingBufferUsed(self->ring_));
        ++self->periods_;
    }

    UsbAudioEngine* engine_;
    WdmAudioRingBuffer* ring_ = nullptr;
    PVOID storage_ = nullptr;
    PLONG scratch_ = nullptr;
    ULONG64 periods_ = 0;
};

// The ASIO host: channel buffers for both halves of both directions, and a thread that waits
// for the period event and queues output halves while the playback ring has room for one.
class AsioHost {
public:
    explicit AsioHost(UsbAudioEngine* engine) : engine_(engine) {
        for (ULONG direction : {ULONG(Direction::Output), ULONG(Direction::Input)})
            for (ULONG c = 0; c < kChannels; ++c)
                for (ULONG half = 0; half < kHalves; ++half) {
                    PLONG& buffer = buffers_[direction][c][half];
                    buffer = static_cast<PLONG>(ZeroedPool(SIZE_T(kPeriodFrames) * 4, TestTag));
                    for (ULONG f = 0; f < kPeriodFrames; ++f)
                        buffer[f] = LONG((f + 1) * 0x00A00001u * (c + 1));
                    EngineSetChannelTableEntry(engine, AudioClient::ASIO, direction, c, half, buffer, 1,
                                               reinterpret_cast<PUCHAR>(buffer + kPeriodFrames));
                }
        for (ULONG direction : {ULONG(Direction::Output), ULONG(Direction::Input)})
            for (ULONG c = 0; c < kChannels; ++c)
                EngineSetChannelState(engine, AudioClient::ASIO, direction, c, 1);
        period_ = static_cast<PKEVENT>(ZeroedPool(sizeof(KEVENT), TestTag));
        KeInitializeEvent(period_, SynchronizationEvent, FALSE);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        SetAsioPeriodEvent(engine->Device, period_);
        HANDLE thread = nullptr;
        started_ = NT_SUCCESS(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, &Run, this));
        if (started_) ZwClose(thread);
    }
    // After the streams have stopped.
    ~AsioHost() {
        if (started_) {
            stop_ = true;
            KeSetEvent(period_, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        }
        SetAsioPeriodEvent(engine_->Device, nullptr);
        for (ULONG direction = 0; direction < DirectionCount; ++direction)
            for (ULONG c = 0; c < kChannels; ++c)
                for (ULONG half = 0; half < kHalves; ++half) {
                    EngineSetChannelTableEntry(engine_, AudioClient::ASIO, direction, c, half, nullptr, 0,
                                               nullptr);
                    ExFreePoolWithTag(buffers_[direction][c][half], TestTag);
                }
        ExFreePoolWithTag(period_, TestTag);
    }
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    bool Started() const { return started_; }
    ULONG64 HalvesQueued() const { return halves_; }

private:
    static VOID Run(PVOID context) { static_cast<AsioHost*>(context)->Serve(); }

    void Serve() {
        const LONG periodElements = LONG(kChannels * kPeriodFrames);
        for (;;) {
            KeWaitForSingleObject(period_, Executive, KernelMode, FALSE, nullptr);
            if (stop_) break;
            // The event coalesces the periods of one input completion: queue what the ring
            // can take, from the half the driver filled last.
            ULONG half = ULONG(engine_->StatusBlock->AsioHalf) & 1;
            for (ULONG k = 0; k < kMaxHalvesPerWake &&
                              RingBufferFree(&engine_->AsioPlaybackRing) >= periodElements;
                 ++k, half ^= 1) {
                AsioOutputReady(engine_, half, 1);
                ++halves_;
            }
            engine_->StatusBlock->AsioIdleCount = 0;
        }
        KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    }

    UsbAudioEngine* engine_;
    PLONG buffers_[DirectionCount][kChannels][kHalves]{};
    PKEVENT period_ = nullptr;
    KEVENT done_{};
    bool started_ = false;
    volatile bool stop_ = false;
    ULONG64 halves_ = 0;
};

void ReportCompletions(benchmark::State& state, const char* name, std::vector<ULONG>& samples) {
    constexpr double kMicrosecondsPerNanosecond = 1e-3;
    state.counters[std::string(name) + kMedianSuffix] = Percentile(samples, 0.5) * kMicrosecondsPerNanosecond;
    state.counters[std::string(name) + kTailSuffix] = Percentile(samples, 0.999) * kMicrosecondsPerNanosecond;
}

void EndToEnd(benchmark::State& state) {
    LiveEngine live;
    UsbAudioEngine* engine = live.engine;
    if (!NT_SUCCESS(live.Initialize())) {
        state.SkipWithError("the engine did not initialise");
        return;
    }
    // The rate change streams 16-bit (the width follows the rate only at a later start). The
    // clients join once the period is 32 frames, the size of their buffers.
    if (!NT_SUCCESS(EngineSetSampleRate(engine, kRate, 0)) ||
        !NT_SUCCESS(EngineSetBufferFrames(engine, kPeriodFrames)) || !engine->OutStream ||
        !engine->InStream) {
        state.SkipWithError("the streams did not start at 96000 Hz with 32-frame periods");
        return;
    }
    RampClient playback(engine);
    CaptureClient capture(engine);
    AsioHost asio(engine);
    if (!asio.Started()) {
        state.SkipWithError("the ASIO host's thread did not start");
        EngineStopStreaming(engine);
        return;
    }
    sim::Machine& machine = *g_machine;
    machine.RunFor(kSettleMs);

    // The figure counts only if every client was served through the run.
    const ULONG64 capturedBefore = capture.Periods();
    const ULONG64 queuedBefore = asio.HalvesQueued();
    CompletionTimer timer(engine, kSampleCapacity);
    double cpuSeconds = 0;
    for (auto _ : state) {
        PoolWatch watch;
        timer.Start();
        const double begin = ProcessCpuSeconds();
        machine.RunFor(kSimulatedMs);
        cpuSeconds = ProcessCpuSeconds() - begin;
        timer.Stop();
        state.SetIterationTime(cpuSeconds);
        watch.Check(state);
    }
    const ULONG64 captured = capture.Periods() - capturedBefore;
    const ULONG64 queued = asio.HalvesQueued() - queuedBefore;
    const bool running = engine->OutStream && engine->OutStream->Outstanding == LONG(EngineRequestsPerDirection) &&
                         engine->InStream && engine->InStream->Outstanding == LONG(EngineRequestsPerDirection);
    EngineStopStreaming(engine);

    std::vector<ULONG> out = timer.Samples(CompletionSeries::Output);
    std::vector<ULONG> in = timer.Samples(CompletionSeries::Input);
    const double periods = double(kSimulatedMs) / kMillisecondsPerSecond * kRate / kPeriodFrames;
    state.counters[kRealTimeFactorCounter] =
        cpuSeconds > 0 ? double(kSimulatedMs) / kMillisecondsPerSecond / cpuSeconds : 0;
    ReportCompletions(state, kOutputCompletionCounter, out);
    ReportCompletions(state, kInputCompletionCounter, in);
    const bool served = running && timer.Overflowed() == 0 && !out.empty() && !in.empty() &&
                        double(captured) >= 0.99 * periods && double(queued) >= 0.99 * periods;
    if (!served && !state.error_occurred()) {
        const std::string detail = "the clients were not served through the run: " +
                                   std::to_string(captured) + " capture periods, " +
                                   std::to_string(queued) + " ASIO halves of " +
                                   std::to_string(ULONG64(periods));
        state.SkipWithError(detail.c_str());
    }
}

}  // namespace

void RegisterStreamingFigures(sim::Machine& machine) {
    g_machine = &machine;
    benchmark::RegisterBenchmark(kStreamingFigure, EndToEnd)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
