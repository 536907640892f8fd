// Fixtures of the wave stream's unit tests: a bus that stands for the USB driver (it keeps what
// the stream registered and checks at every call that what it holds is live memory), a port
// stream of the test's own that hands out mappings of queued buffers split at page boundaries
// and completes buffers in order, and a miniport initialised on them with the test's WavePci
// port.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <portcls.h>

#include <common/bus_context.h>
#include <machine/machine.h>

#include "adapter_object.h"
#include "memory/pool.h"
#include "wave_miniport.h"
#include "wave_stream.h"
#include "wave_test_support.h"

namespace streamtest {

constexpr ULONG kPage = 4096;
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;

// A stream format: KSDATAFORMAT and WAVEFORMATEXTENSIBLE, stereo; 32 bits in the extensible
// layout (plain PCM refuses it), 16 and 24 as plain PCM.
inline std::vector<UCHAR> StreamFormat(ULONG rate, USHORT bits) {
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE), 0);
    KSDATAFORMAT header{};
    header.FormatSize = ULONG(bytes.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = bits == 32 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = 2;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = bits;
    wave.Format.nBlockAlign = USHORT(2 * bits / 8);
    wave.Format.nAvgBytesPerSec = rate * wave.Format.nBlockAlign;
    wave.Format.cbSize = 22;
    wave.Samples.wValidBitsPerSample = bits;
    wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &wave, sizeof(wave));
    return bytes;
}

// The USB driver as the stream sees it.
struct FakeBus {
    AudioBusContext context{};  // first: DispatchContext points here, where the frames are published
    ULONG sampleRate = 48000;
    ULONG bufferFrames = 256;
    std::set<std::pair<LONG, LONG>> busy;  // (client, direction) pairs that answer busy

    struct Call {
        ULONG code;
        BusParams params;
    };
    std::vector<Call> calls;
    // What the USB driver holds per direction.
    WdmAudioRingBuffer* ring[2] = {};
    PVOID scratch[2] = {};
    bool callback[2] = {};
    bool started[2] = {};
    std::vector<std::string> violations;

    static FakeBus* From(PVOID context) { return reinterpret_cast<FakeBus*>(context); }
    BusClient Client() { return {Dispatch, &context, 0}; }
    bool HoldsAnything() const {
        for (ULONG d = 0; d < 2; ++d)
            if (ring[d] || scratch[d] || callback[d] || started[d]) return true;
        return false;
    }
    // The codes sent since `from`, with a mark for the calls that take something back.
    std::vector<std::string> CodesSince(size_t from) const {
        std::vector<std::string> codes;
        for (size_t i = from; i < calls.size(); ++i) {
            const Call& c = calls[i];
            std::string text = std::to_string(c.code);
            if (c.code == BusCode::BusSetPeriodCallback) text += c.params.SetPeriodCallback.CallbackContext ? "+" : "-";
            if (c.code == BusCode::BusSetChannelBuffer) text += c.params.SetChannelBuffer.Buffer ? "+" : "-";
            if (c.code == BusCode::BusRegisterRing) text += c.params.RegisterRing.Ring ? "+" : "-";
            codes.push_back(text);
        }
        return codes;
    }
    void Check(ULONG code) {
        for (ULONG d = 0; d < 2; ++d) {
            sim::pool::Allocation block;
            if (ring[d] && !sim::pool::FindBlock(ring[d]->Buffer, StreamRingCapacity * StreamRingElementBytes, &block))
                violations.push_back("code " + std::to_string(code) + ": a registered ring's storage is freed");
            if (scratch[d] && !sim::pool::FindBlock(scratch[d], 1, &block))
                violations.push_back("code " + std::to_string(code) + ": a registered scratch is freed");
        }
    }
    static VOID NTAPI Dispatch(PVOID context, ULONG code, BusParams* p) {
        FakeBus* self = From(context);
        self->Check(code);
        switch (code) {
        case BusCode::BusSetPeriodCallback:
            self->callback[p->SetPeriodCallback.Direction & 1] = p->SetPeriodCallback.CallbackContext != nullptr;
            break;
        case BusCode::BusSetChannelBuffer: self->scratch[p->SetChannelBuffer.Direction & 1] = p->SetChannelBuffer.Buffer; break;
        case BusCode::BusStartStream: self->started[p->Stream.Direction & 1] = true; break;
        case BusCode::BusStopStream: self->started[p->Stream.Direction & 1] = false; break;
        case BusCode::BusSetFormat:
            self->sampleRate = p->SetFormat.SampleRate;
            p->SetFormat.Status = 0;
            break;
        case BusCode::BusQuerySampleRate: p->QuerySampleRate.CurrentSampleRate = self->sampleRate; break;
        case BusCode::BusGetBufferFrames: p->GetBufferFrames.BufferFrames = self->bufferFrames; break;
        case BusCode::BusRegisterRing: self->ring[p->RegisterRing.Direction & 1] = p->RegisterRing.Ring; break;
        case BusCode::BusQueryBusy:
            p->QueryBusy.Busy = self->busy.count({p->QueryBusy.Client, p->QueryBusy.Direction}) ? 1 : 0;
            break;
        default: break;
        }
        self->calls.push_back({code, *p});
        self->Check(code);
    }
};

// The port's stream: buffers queued by the test, mapped in order in pieces that never cross a
// page boundary, each piece under the tag it was asked with; a buffer completes once all of it
// was mapped and every piece released or revoked, in queue order.
class FakePortStream final : public IPortWavePciStream {
public:
    struct Buffer {
        ULONG id;
        std::vector<UCHAR> storage;  // over-allocated: `data` sits at the asked page offset
        PUCHAR data;
        ULONG bytes;
        ULONG mapped = 0, outstanding = 0;
    };
    struct Mapping {
        PVOID tag;
        ULONG buffer;  // index into buffers
        ULONG bytes;
    };

    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }

    STDMETHODIMP GetMapping(PVOID Tag, PPHYSICAL_ADDRESS Physical, PVOID* Virtual, PULONG Bytes, PULONG Flags) override {
        ++getMappingCalls;
        if (onGetMapping) onGetMapping();
        for (const Mapping& m : outstanding)
            if (m.tag == Tag) violations.push_back("GetMapping with a tag that is outstanding");
        Buffer* buffer = nullptr;
        for (size_t i = 0; i < buffers.size() && !buffer; ++i)
            if (buffers[i].mapped < buffers[i].bytes) buffer = &buffers[i];
        if (!buffer) return STATUS_NOT_FOUND;
        PUCHAR start = buffer->data + buffer->mapped;
        ULONG bytes = std::min<ULONG>(buffer->bytes - buffer->mapped, kPage - ULONG(ULONG_PTR(start) % kPage));
        buffer->mapped += bytes;
        ++buffer->outstanding;
        outstanding.push_back({Tag, ULONG(buffer - buffers.data()), bytes});
        *Virtual = start;
        Physical->QuadPart = LONGLONG(ULONG_PTR(start));
        *Bytes = bytes;
        *Flags = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ReleaseMapping(PVOID Tag) override {
        for (size_t i = 0; i < outstanding.size(); ++i) {
            if (outstanding[i].tag != Tag) continue;
            --buffers[outstanding[i].buffer].outstanding;
            outstanding.erase(outstanding.begin() + LONG(i));
            CompleteInOrder();
            return STATUS_SUCCESS;
        }
        violations.push_back("ReleaseMapping of a tag that is not outstanding");
        return STATUS_SUCCESS;
    }
    STDMETHODIMP TerminatePacket() override { return STATUS_SUCCESS; }

    // Queues `data` so that it starts `pageOffset` bytes into a page; returns its id.
    ULONG Queue(const std::vector<UCHAR>& data, ULONG pageOffset = 0) {
        Buffer b;
        b.id = nextId++;
        b.storage.assign(data.size() + pageOffset + 2 * kPage, 0);
        ULONG_PTR base = ULONG_PTR(b.storage.data());
        b.data = reinterpret_cast<PUCHAR>((base + kPage - 1) / kPage * kPage + pageOffset);
        std::memcpy(b.data, data.data(), data.size());
        b.bytes = ULONG(data.size());
        buffers.push_back(std::move(b));  // the bytes keep their heap block when a Buffer moves
        return buffers.back().id;
    }
    // What the port does at stop: revokes every outstanding mapping and forgets them.
    ULONG RevokeAll(PMINIPORTWAVEPCISTREAM stream) {
        ULONG revoked = 0;
        if (!outstanding.empty()) stream->RevokeMappings(outstanding.front().tag, outstanding.back().tag, &revoked);
        for (const Mapping& m : outstanding) --buffers[m.buffer].outstanding;
        outstanding.clear();
        CompleteInOrder();
        return revoked;
    }
    // Completed buffers' bytes, in completion order, since the last call.
    std::vector<std::vector<UCHAR>> TakeCompleted() { return std::exchange(completed, {}); }
    std::vector<ULONG> CompletedIds() const { return completedIds; }

    LONG refs = 0;
    ULONG nextId = 1;
    ULONG getMappingCalls = 0;
    size_t completeHead = 0;
    std::vector<Buffer> buffers;
    std::vector<Mapping> outstanding;
    std::vector<std::vector<UCHAR>> completed;
    std::vector<ULONG> completedIds;
    std::vector<std::string> violations;
    std::function<void()> onGetMapping;

private:
    void CompleteInOrder() {
        while (completeHead < buffers.size()) {
            Buffer& b = buffers[completeHead];
            if (b.mapped < b.bytes || b.outstanding) return;
            completed.emplace_back(b.data, b.data + b.bytes);
            completedIds.push_back(b.id);
            ++completeHead;
        }
    }
};

inline ULONG ObjectAllocations() { return ULONG(sim::pool::Counts(kObjectPoolTag).allocations); }

// A miniport initialised with the fake bus and the test's port; streams opened on it with the
// fake port stream.
class StreamTest : public ::testing::Test {
protected:
    StreamTest() {
        EXPECT_EQ(CreateMiniportWavePci(&miniport_, CLSID_PortWavePci, nullptr, NonPagedPool), STATUS_SUCCESS);
        EXPECT_EQ(NewAdapterBusClient(&adapter_, bus_.Client()), STATUS_SUCCESS);
        PSERVICEGROUP none = nullptr;
        EXPECT_EQ(Wave()->Init(adapter_, nullptr, &port_, &none), STATUS_SUCCESS);
    }
    ~StreamTest() override {
        Close();
        if (miniport_) miniport_->Release();
        if (adapter_) adapter_->Release();
    }

    PMINIPORTWAVEPCI Wave() { return static_cast<PMINIPORTWAVEPCI>(miniport_); }
    CMiniportWavePci* Miniport() { return wavetest::MiniportOf(miniport_); }
    CMiniportWavePciStream* S() { return static_cast<CMiniportWavePciStream*>(stream_); }

    NTSTATUS Open(bool capture, ULONG rate = 48000, USHORT bits = 16) {
        format_ = StreamFormat(rate, bits);
        return Wave()->NewStream(&stream_, nullptr, NonPagedPool, &portStream_, capture ? kCapturePin : kRenderPin,
                                 capture, reinterpret_cast<PKSDATAFORMAT>(format_.data()), &dma_, &group_);
    }
    void Close() {
        if (stream_) stream_->Release();
        stream_ = nullptr;
        if (group_) group_->Release();
        group_ = nullptr;
        if (dma_) dma_->Release();
        dma_ = nullptr;
    }
    // The port's steps from the current state to `to`, one at a time; the first failure.
    NTSTATUS Step(KSSTATE to) {
        while (state_ != to) {
            KSSTATE next = KSSTATE(state_ < to ? state_ + 1 : state_ - 1);
            NTSTATUS status = stream_->SetState(next);
            if (!NT_SUCCESS(status)) return status;
            state_ = next;
            if (next == KSSTATE_STOP) portStream_.RevokeAll(stream_);
        }
        return STATUS_SUCCESS;
    }
    // Service as the port calls it: from the service group's DPC.
    void Service() {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        stream_->Service();
        KeLowerIrql(irql);
    }
    void MappingAvailable() {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        stream_->MappingAvailable();
        KeLowerIrql(irql);
    }
    void Publish(ULONG direction, ULONG frames) { BusPublishFrames(&bus_.context, direction, frames); }

    sim::Machine machine_;
    FakeBus bus_;
    wavetest::TestPort port_;
    FakePortStream portStream_;
    PUNKNOWN adapter_ = nullptr;
    PUNKNOWN miniport_ = nullptr;
    std::vector<UCHAR> format_;
    PMINIPORTWAVEPCISTREAM stream_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
};

}  // namespace streamtest
