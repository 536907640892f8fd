// A small adapter driver whose WavePci miniport has streams, for the port's stream and the
// system audio client: a render pin (0), its bridge (1) and a capture pin (2), each host pin
// with one instance; and a topology filter beside it. The test stream holds the mappings it
// takes in order, releases the oldest at each Service (a capture stream fills it first) and
// takes more up to a target; a periodic timer stands for the USB driver's period callback and
// notifies the stream's service group from its DPC.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <portcls.h>

#include "io/io_manager.h"
#include "ks_sim.h"
#include "machine/machine.h"
#include "memory/pool.h"
#include "pnp/pnp_manager.h"
#include "verifier.h"

namespace kstream {

constexpr ULONG kRenderPin = 0, kBridgePin = 1, kCapturePin = 2;
constexpr ULONG kTagSlots = 64;

class TestStream;

struct World {
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    NTSTATUS runStatus = STATUS_SUCCESS;  // what SetState(RUN) answers
    NTSTATUS formatStatus = STATUS_SUCCESS;
    ULONG holdTarget = 1;        // mappings the stream keeps while running
    bool revokeHonestly = true;  // false: RevokeMappings reports none and keeps them
    bool fetchWhileStopped = false;
    std::vector<std::string> log;
    TestStream* lastStream = nullptr;
    ULONG lastPin = ~0u;
    BOOLEAN lastCapture = FALSE;
    std::vector<BYTE> lastFormat;
    ULONG servicesInsidePeriod = 0;  // Service calls made while a period callback ran
    ULONG servicesBelowDispatch = 0;
    LONG liveStreams = 0;
};
inline World* g_world;

inline KSDATARANGE_AUDIO g_pcmRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    2, 16, 32, 44100, 96000};
inline KSDATARANGE g_bridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                     KSDATAFORMAT_SPECIFIER_NONE}};
inline PKSDATARANGE g_pcmRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_pcmRange)};
inline PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

inline const PCPIN_DESCRIPTOR g_pins[] = {
    {1, 1, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, {}}},
    {0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {}}},
    {1, 1, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, {}}},
};
inline PCFILTER_DESCRIPTOR g_filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, g_pins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
                                       0, nullptr, 0, nullptr};
inline const PCPIN_DESCRIPTOR g_topologyPins[] = {
    {1, 1, 0, nullptr, {0, nullptr, 0, nullptr, 1, g_pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, {}}},
};
inline PCFILTER_DESCRIPTOR g_topologyFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 1, g_topologyPins, 0, 0, nullptr,
                                               0, nullptr, 0, nullptr};

struct Held {
    PVOID tag;
    PUCHAR address;
    ULONG bytes;
    ULONG flags;
};

class TestStream final : public IMiniportWavePciStream {
public:
    TestStream(PPORTWAVEPCI port, PPORTWAVEPCISTREAM portStream, BOOLEAN capture, ULONG bytesPerSecond)
        : port_(port), portStream_(portStream), capture_(capture), bytesPerSecond_(bytesPerSecond) {
        port_->AddRef();
        portStream_->AddRef();
        ++g_world->liveStreams;
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, PeriodDpc, this);
    }
    NTSTATUS MakeGroup(PSERVICEGROUP* out) {
        NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
        if (!NT_SUCCESS(status)) return status;
        group_->AddRef();
        *out = group_;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IMiniportWavePciStream) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IMiniportWavePciStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return ULONG(left);
    }

    STDMETHODIMP SetFormat(PKSDATAFORMAT) override {
        g_world->log.push_back("format");
        return g_world->formatStatus;
    }
    STDMETHODIMP SetState(KSSTATE state) override {
        g_world->log.push_back("state " + std::to_string(state));
        if (state == KSSTATE_RUN && !NT_SUCCESS(g_world->runStatus)) return g_world->runStatus;
        if (state == KSSTATE_RUN) {
            LARGE_INTEGER due;
            due.QuadPart = -10000;  // every millisecond, as the device's periods come
            KeSetTimerEx(&timer_, due, 1, &dpc_);
            FetchToTarget();
        } else if (state_ == KSSTATE_RUN) {
            KeCancelTimer(&timer_);
        }
        state_ = state;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetPosition(PULONGLONG position) override {
        *position = position_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NormalizePhysicalPosition(PLONGLONG position) override {
        *position = *position / bytesPerSecond_ * 10000000 + *position % bytesPerSecond_ * 10000000 / bytesPerSecond_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetAllocatorFraming(PKSALLOCATOR_FRAMING framing) override {
        *framing = {};
        framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
        framing->Frames = 1;
        framing->FrameSize = 1234;
        return STATUS_SUCCESS;
    }
    // The mappings in the range, in the order they were taken, go; a dishonest stream keeps
    // them and reports none.
    STDMETHODIMP RevokeMappings(PVOID first, PVOID last, PULONG revoked) override {
        g_world->log.push_back("revoke");
        *revoked = 0;
        if (!g_world->revokeHonestly) return STATUS_SUCCESS;
        auto begin = held.begin();
        while (begin != held.end() && begin->tag != first) ++begin;
        auto end = begin;
        while (end != held.end() && end->tag != last) ++end;
        if (end != held.end()) ++end;
        *revoked = ULONG(end - begin);
        held.erase(begin, end);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) MappingAvailable() override {
        g_world->log.push_back("available");
        if (state_ == KSSTATE_RUN || g_world->fetchWhileStopped) FetchToTarget();
    }
    STDMETHODIMP_(void) Service() override {
        ++services;
        if (inPeriod_) ++g_world->servicesInsidePeriod;
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) ++g_world->servicesBelowDispatch;
        if (state_ != KSSTATE_RUN) return;
        if (!held.empty()) {
            Held oldest = held.front();
            if (capture_) std::memset(oldest.address, int(0x40 + services % 64), oldest.bytes);
            ReleaseOldest();
        }
        FetchToTarget();
    }

    // Driven by tests as well.
    NTSTATUS Fetch() {
        PHYSICAL_ADDRESS physical;
        PVOID address = nullptr;
        ULONG bytes = 0, flags = 0;
        PVOID tag = &tagSlots_[nextTag_ % kTagSlots];
        NTSTATUS status = portStream_->GetMapping(tag, &physical, &address, &bytes, &flags);
        if (!NT_SUCCESS(status)) return status;
        ++nextTag_;
        held.push_back({tag, static_cast<PUCHAR>(address), bytes, flags});
        return status;
    }
    void FetchToTarget() {
        while (held.size() < g_world->holdTarget && NT_SUCCESS(Fetch())) {
        }
    }
    void ReleaseOldest() { ReleaseAt(0); }
    void ReleaseAt(size_t index) {
        Held mapping = held[index];
        held.erase(held.begin() + LONG(index));
        position_ += mapping.bytes;
        portStream_->ReleaseMapping(mapping.tag);
    }

    std::deque<Held> held;
    ULONG services = 0;
    PPORTWAVEPCISTREAM PortStream() const { return portStream_; }

private:
    ~TestStream() {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        if (group_) group_->Release();
        portStream_->Release();
        port_->Release();
        --g_world->liveStreams;
        if (g_world->lastStream == this) g_world->lastStream = nullptr;
    }
    // What the USB driver's period callback does through the miniport: notify the group.
    static VOID PeriodDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<TestStream*>(context);
        self->inPeriod_ = true;
        self->port_->Notify(self->group_);
        self->inPeriod_ = false;
    }

    LONG refs_ = 1;
    PPORTWAVEPCI port_;
    PPORTWAVEPCISTREAM portStream_;
    PSERVICEGROUP group_ = nullptr;
    BOOLEAN capture_;
    ULONG bytesPerSecond_;
    KSSTATE state_ = KSSTATE_STOP;
    KTIMER timer_;
    KDPC dpc_;
    bool inPeriod_ = false;
    ULONGLONG position_ = 0;
    UCHAR tagSlots_[kTagSlots] = {};
    ULONG nextTag_ = 0;
};

class StreamMiniport final : public IMiniportWavePci {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IMiniport && id != IID_IMiniportWavePci) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IMiniportWavePci*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return ULONG(left);
    }
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &g_filter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI port, PSERVICEGROUP* group) override {
        *group = nullptr;
        port_ = port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM portStream, ULONG pin,
                           BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma, PSERVICEGROUP* group) override {
        g_world->lastPin = pin;
        g_world->lastCapture = capture;
        g_world->lastFormat.assign(reinterpret_cast<PBYTE>(format), reinterpret_cast<PBYTE>(format) + format->FormatSize);
        *stream = nullptr;
        *dma = nullptr;
        *group = nullptr;
        if (!NT_SUCCESS(g_world->newStreamStatus)) return g_world->newStreamStatus;
        auto* wave = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(format);
        auto* made = new TestStream(port_, portStream, capture, wave->WaveFormatEx.nAvgBytesPerSec);
        NTSTATUS status = made->MakeGroup(group);
        if (!NT_SUCCESS(status)) {
            made->Release();
            return status;
        }
        g_world->lastStream = made;
        *stream = made;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Service() override {}

private:
    ~StreamMiniport() {
        if (port_) port_->Release();
    }
    LONG refs_ = 1;
    PPORTWAVEPCI port_ = nullptr;
};

class TopologyMiniport final : public IMiniportTopology {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IMiniport && id != IID_IMiniportTopology) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return ULONG(left);
    }
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &g_topologyFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }

private:
    ~TopologyMiniport() = default;
    LONG refs_ = 1;
};

inline NTSTATUS Install(PDEVICE_OBJECT device, PIRP irp, PWSTR name, REFCLSID portClass, PUNKNOWN miniport,
                        PRESOURCELIST resources) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, nullptr, resources);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
    miniport->Release();
    if (port) port->Release();
    return status;
}

inline NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    static WCHAR wave[] = L"Test_Stream1";
    static WCHAR topology[] = L"Test_Topology1";
    NTSTATUS status = Install(device, irp, wave, CLSID_PortWavePci, static_cast<IMiniportWavePci*>(new StreamMiniport), resources);
    if (NT_SUCCESS(status)) status = Install(device, irp, topology, CLSID_PortTopology, new TopologyMiniport, nullptr);
    return status;
}
inline NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
inline NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddDevice);
}

inline std::vector<UCHAR> Format(ULONG rate = 48000, WORD channels = 2, WORD bits = 16) {
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT header{};
    header.FormatSize = ULONG(bytes.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX wave{WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, WORD(channels * bits / 8), bits, 0};
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &wave, sizeof(wave));
    return bytes;
}

// A machine with the stream adapter plugged and started.
struct Fixture : ::testing::Test {
    Fixture() {
        g_world = &world;
        sim::ks::ResetFaults();
        sim::pnp::RegisterDriver(L"TEST\\KSSTREAM", L"KsStreamTest", DriverEntry);
        sim::io::DeviceNodeInfo info;
        info.instancePath = L"TEST\\KSSTREAM\\1";
        info.hardwareIds = {L"TEST\\KSSTREAM"};
        device = machine->Plug(info);
    }
    ~Fixture() override {
        machine.reset();
        g_world = nullptr;
    }
    World world;
    std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>();
    sim::PluggedDevice device;
};

}  // namespace kstream
