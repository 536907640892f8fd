// The ring on its own: a period's grant, copy and release across the end of storage, and the
// plain write-then-read of a period, each beside the same bytes through memcpy and through
// JACK's lock-free ring buffer. The ring has the ASIO playback ring's shape: 32768 32-bit
// elements, stereo frames, storage from nonpaged pool.
#include <cstring>
#include <string>

#include <jack/ringbuffer.h>
#include <wdm.h>

#include <common/ring_buffer.h>

#include "copy_baseline.h"
#include "figures.h"
#include "pool_watch.h"

namespace bench {
namespace {

constexpr LONG kSampleBytes = 4;
constexpr LONG kStereo = 2;
constexpr LONG kRingElements = 32768;
constexpr size_t kRingBytes = size_t(kRingElements) * kSampleBytes;
constexpr LONG kFramesPerPeriod[] = {32, 256, 1024};
constexpr ULONG kRingTag = 'rBzK';

LONG ElementsOf(LONG frames) {
    return frames * kStereo;
}
size_t BytesOf(LONG elements) {
    return size_t(elements) * kSampleBytes;
}

// A sample ring over pool storage, as the driver's rings are.
class SampleRing {
public:
    SampleRing()
        : storage_(
              static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingBytes, kRingTag))) {
        if (storage_)
            RingBufferInit(&ring_, kSampleBytes, kRingElements, storage_, kStereo, kSampleBytes);
    }
    ~SampleRing() {
        if (storage_) ExFreePoolWithTag(storage_, kRingTag);
    }
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    bool Ready() const { return storage_ != nullptr; }
    WdmAudioRingBuffer* get() { return &ring_; }

private:
    PUCHAR storage_;
    WdmAudioRingBuffer ring_{};
};

class JackRing {
public:
    JackRing() : ring_(jack_ringbuffer_create(kRingBytes)) {}
    ~JackRing() { jack_ringbuffer_free(ring_); }
    JackRing(const JackRing&) = delete;
    JackRing& operator=(const JackRing&) = delete;

    jack_ringbuffer_t* get() { return ring_; }

private:
    jack_ringbuffer_t* ring_;
};

// The same bytes in and out through one staging buffer.
void PeriodThroughMemcpy(benchmark::State& state, LONG frames) {
    MemcpyBaseline(state, BytesOf(ElementsOf(frames)), 2);
}

// Both indexes sit half a period before the end, so every grant is cut into two spans.
LONG StraddlingIndex(LONG elements) {
    return kRingElements - elements / 2;
}

void SpansAcrossEnd(benchmark::State& state, LONG frames) {
    const LONG n = ElementsOf(frames);
    SampleRing ring;
    Traffic traffic(BytesOf(n));
    if (!ring.Ready()) return state.SkipWithError("no pool for the ring");
    WdmAudioRingBuffer* r = ring.get();
    PVOID first, second;
    LONG firstCount, secondCount;
    r->WriteIndex = r->ReadIndex = StraddlingIndex(n);
    RingBufferWriteSpans(r, n, &first, &firstCount, &second, &secondCount);
    if (firstCount != n / 2 || secondCount != n - n / 2)
        return state.SkipWithError("the grant is not cut at the end of storage");

    PoolWatch watch;
    for (auto _ : state) {
        r->WriteIndex = r->ReadIndex = StraddlingIndex(n);
        RingBufferWriteSpans(r, n, &first, &firstCount, &second, &secondCount);
        std::memcpy(first, traffic.source(), BytesOf(firstCount));
        std::memcpy(second, traffic.source() + firstCount, BytesOf(secondCount));
        RingBufferAdvanceWrite(r, firstCount + secondCount);
        RingBufferReadSpans(r, n, &first, &firstCount, &second, &secondCount);
        std::memcpy(traffic.sink(), first, BytesOf(firstCount));
        std::memcpy(traffic.sink() + firstCount, second, BytesOf(secondCount));
        RingBufferAdvanceRead(r, firstCount + secondCount);
        benchmark::DoNotOptimize(traffic.sink());
        benchmark::ClobberMemory();
    }
    FinishFigure(state, watch, 2 * BytesOf(n));
    if (!traffic.Intact()) state.SkipWithError("the period came out changed");
}

void JackVectorsAcrossEnd(benchmark::State& state, LONG frames) {
    const size_t bytes = BytesOf(ElementsOf(frames));
    JackRing ring;
    Traffic traffic(bytes);
    jack_ringbuffer_t* r = ring.get();
    const size_t straddle = r->size - bytes / 2;
    jack_ringbuffer_data_t parts[2];
    auto* in = reinterpret_cast<const char*>(traffic.source());
    auto* out = reinterpret_cast<char*>(traffic.sink());

    PoolWatch watch;
    for (auto _ : state) {
        r->write_ptr = straddle;
        r->read_ptr = straddle;
        jack_ringbuffer_get_write_vector(r, parts);
        size_t firstBytes = parts[0].len < bytes ? parts[0].len : bytes;
        std::memcpy(parts[0].buf, in, firstBytes);
        std::memcpy(parts[1].buf, in + firstBytes, bytes - firstBytes);
        jack_ringbuffer_write_advance(r, bytes);
        jack_ringbuffer_get_read_vector(r, parts);
        firstBytes = parts[0].len < bytes ? parts[0].len : bytes;
        std::memcpy(out, parts[0].buf, firstBytes);
        std::memcpy(out + firstBytes, parts[1].buf, bytes - firstBytes);
        jack_ringbuffer_read_advance(r, bytes);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    FinishFigure(state, watch, 2 * bytes);
    if (!traffic.Intact()) state.SkipWithError("the period came out changed");
}

void PeriodWriteThenRead(benchmark::State& state, LONG frames) {
    const LONG n = ElementsOf(frames);
    SampleRing ring;
    Traffic traffic(BytesOf(n));
    if (!ring.Ready()) return state.SkipWithError("no pool for the ring");
    WdmAudioRingBuffer* r = ring.get();
    LONG moved = 0;
    PoolWatch watch;
    for (auto _ : state) {
        moved += RingBufferWrite(r, traffic.source(), n);
        moved -= RingBufferRead(r, traffic.sink(), n);
        benchmark::DoNotOptimize(traffic.sink());
        benchmark::ClobberMemory();
    }
    FinishFigure(state, watch, 2 * BytesOf(n));
    if (moved != 0 || !traffic.Intact()) state.SkipWithError("the period came out changed");
}

void JackWriteThenRead(benchmark::State& state, LONG frames) {
    const size_t bytes = BytesOf(ElementsOf(frames));
    JackRing ring;
    Traffic traffic(bytes);
    auto* in = reinterpret_cast<const char*>(traffic.source());
    auto* out = reinterpret_cast<char*>(traffic.sink());
    size_t moved = 0;
    PoolWatch watch;
    for (auto _ : state) {
        moved += jack_ringbuffer_write(ring.get(), in, bytes);
        moved -= jack_ringbuffer_read(ring.get(), out, bytes);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    FinishFigure(state, watch, 2 * bytes);
    if (moved != 0 || !traffic.Intact()) state.SkipWithError("the period came out changed");
}

using Measure = void (*)(benchmark::State&, LONG);

void RegisterFigure(const std::string& figure, LONG frames, Measure ring, Measure jack) {
    benchmark::RegisterBenchmark(Named(figure).c_str(), ring, frames);
    benchmark::RegisterBenchmark(Named(figure, kMemcpySuffix).c_str(), PeriodThroughMemcpy, frames);
    benchmark::RegisterBenchmark(Named(figure, kJackSuffix).c_str(), jack, frames);
}

}  // namespace

void RegisterRingFigures() {
    for (LONG frames : kFramesPerPeriod) {
        const std::string period = std::to_string(frames) + "f";
        RegisterFigure("ring/spans_across_end/" + period, frames, SpansAcrossEnd,
                       JackVectorsAcrossEnd);
        RegisterFigure("ring/write_then_read/" + period, frames, PeriodWriteThenRead,
                       JackWriteThenRead);
    }
}

}  // namespace bench
