// Pin creation on a WavePci filter with the port's checks (the pin exists and takes a
// connection, its instance counts, its data ranges), the miniport's NewStream, and the pin's
// lifetime: its format, the requests the port answers from the miniport's stream, and close.
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <host_mutex.h>
#include "verifier.h"
#include "wave_pci_pin.h"

namespace sim::ks::internal {
namespace {

// Open pins per filter and pin id. Every client connects through the one filter instance
// a port has, so the global and the per-filter counts limit the same number.
sim::HostMutex g_instanceLock;
std::map<std::pair<ISubdevice*, ULONG>, ULONG> g_instances;

bool TakeInstance(ISubdevice* subdevice, ULONG pinId, const PCPIN_DESCRIPTOR& pin) {
    std::lock_guard guard(g_instanceLock);
    ULONG& open = g_instances[{subdevice, pinId}];
    if (open >= pin.MaxGlobalInstanceCount || open >= pin.MaxFilterInstanceCount) {
        if (open == 0) g_instances.erase({subdevice, pinId});
        return false;
    }
    ++open;
    return true;
}

void GiveInstance(ISubdevice* subdevice, ULONG pinId) {
    std::lock_guard guard(g_instanceLock);
    auto it = g_instances.find({subdevice, pinId});
    if (it != g_instances.end() && --it->second == 0) g_instances.erase(it);
}

const PCPIN_DESCRIPTOR& PinAt(const PCFILTER_DESCRIPTOR* d, ULONG pinId) {
    return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Pins) + pinId * d->PinSize);
}

PKSDATAFORMAT CopyFormat(PKSDATAFORMAT format) {
    auto copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, format->FormatSize, kLibraryTag));
    if (copy) std::memcpy(copy, format, format->FormatSize);
    return copy;
}

void FreeFormat(PKSDATAFORMAT format) {
    if (format) ExFreePoolWithTag(format, kLibraryTag);
}

}  // namespace

bool WavePciPin::InRanges(const PCPIN_DESCRIPTOR& pin, PKSDATAFORMAT format) {
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        PKSDATARANGE range = ks.DataRanges[i];
        // A wildcard major format takes anything; a matching major format with a wildcard
        // sub format takes its whole type; otherwise all three must match.
        if (range->MajorFormat == KSDATAFORMAT_TYPE_WILDCARD) return true;
        if (range->MajorFormat != format->MajorFormat) continue;
        if (range->SubFormat == KSDATAFORMAT_SUBTYPE_WILDCARD) return true;
        if (range->SubFormat != format->SubFormat || range->Specifier != format->Specifier) continue;
        if (range->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && range->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
            if (format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) continue;
            auto* audio = reinterpret_cast<PKSDATARANGE_AUDIO>(range);
            WAVEFORMATEX wave;
            std::memcpy(&wave, format + 1, sizeof(wave));
            if (wave.nChannels == 0 || wave.nChannels > audio->MaximumChannels ||
                wave.wBitsPerSample < audio->MinimumBitsPerSample || wave.wBitsPerSample > audio->MaximumBitsPerSample ||
                wave.nSamplesPerSec < audio->MinimumSampleFrequency || wave.nSamplesPerSec > audio->MaximumSampleFrequency)
                continue;
        }
        return true;
    }
    return false;
}

NTSTATUS WavePciPin::Create(const std::wstring& filter, ULONG pinId, PKSDATAFORMAT format, WavePciPin** out) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "pin creation");
    *out = nullptr;
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    ISubdevice* subdevice = FindSubdevice(filter);
    if (!subdevice) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto refuse = [subdevice](NTSTATUS status) {
        subdevice->Release();
        return status;
    };
    PVOID port = nullptr;
    if (!NT_SUCCESS(subdevice->QueryInterface(IID_IPortWavePci, &port))) return refuse(STATUS_INVALID_DEVICE_REQUEST);
    static_cast<PUNKNOWN>(port)->Release();
    const PCFILTER_DESCRIPTOR* d = subdevice->Descriptor();
    if (!d || !subdevice->Miniport()) return refuse(STATUS_INVALID_DEVICE_STATE);
    if (pinId >= d->PinCount) return refuse(STATUS_INVALID_PARAMETER);
    const PCPIN_DESCRIPTOR& pin = PinAt(d, pinId);
    KSPIN_COMMUNICATION communication = pin.KsPinDescriptor.Communication;
    if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH)
        return refuse(STATUS_INVALID_DEVICE_REQUEST);
    if (!InRanges(pin, format)) return refuse(STATUS_NO_MATCH);
    if (!TakeInstance(subdevice, pinId, pin)) return refuse(STATUS_INSUFFICIENT_RESOURCES);
    PVOID miniport = nullptr;
    if (!NT_SUCCESS(subdevice->Miniport()->QueryInterface(IID_IMiniportWavePci, &miniport))) {
        GiveInstance(subdevice, pinId);
        return refuse(STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* self = new WavePciPin(subdevice, pinId, pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT);
    if (!self) {
        static_cast<PMINIPORTWAVEPCI>(miniport)->Release();
        GiveInstance(subdevice, pinId);
        return refuse(STATUS_INSUFFICIENT_RESOURCES);
    }
    NTSTATUS status = self->Init(static_cast<PMINIPORTWAVEPCI>(miniport), format);
    static_cast<PMINIPORTWAVEPCI>(miniport)->Release();
    if (!NT_SUCCESS(status)) {
        self->Release();  // gives the instance back
        return status;
    }
    *out = self;
    return STATUS_SUCCESS;
}

WavePciPin::WavePciPin(ISubdevice* subdevice, ULONG pinId, BOOLEAN capture)
    : subdevice_(subdevice), pinId_(pinId), capture_(capture) {
    KeInitializeSpinLock(&lock_);
    KeInitializeEvent(&serviceIdle_, NotificationEvent, TRUE);
}

WavePciPin::~WavePciPin() {
    if (stream_) Close();  // a pin never closed still takes back what it lent
    if (!closed_) GiveInstance(subdevice_, pinId_);  // creation failed before there was a stream
    FreeFormat(format_);
    subdevice_->Release();
}

NTSTATUS WavePciPin::Init(PMINIPORTWAVEPCI miniport, PKSDATAFORMAT format) {
    format_ = CopyFormat(format);
    if (!format_) return STATUS_INSUFFICIENT_RESOURCES;
    PMINIPORTWAVEPCISTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status = miniport->NewStream(&stream, nullptr, NonPagedPool, this, pinId_, capture_, format_, &dma, &group);
    if (!NT_SUCCESS(status)) return status;  // what the miniport left in the outputs is not ours
    if (!stream) VerifierFail("PC_NEWSTREAM_WITHOUT_STREAM", "NewStream succeeded without returning a stream");
    stream_ = stream;
    dmaChannel_ = dma;
    serviceGroup_ = group;
    if (serviceGroup_) serviceGroup_->AddMember(this);
    return STATUS_SUCCESS;
}

STDMETHODIMP WavePciPin::QueryInterface(REFIID id, PVOID* out) {
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_IPortWavePciStream) *out = static_cast<IPortWavePciStream*>(this);
    else if (id == IID_IServiceSink) *out = static_cast<IServiceSink*>(this);
    else return STATUS_INVALID_PARAMETER;
    AddRefImpl();
    return STATUS_SUCCESS;
}

NTSTATUS WavePciPin::SetFormat(PKSDATAFORMAT format) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "pin SetFormat");
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* d = subdevice_->Descriptor();
    if (!d) return STATUS_INVALID_DEVICE_STATE;
    if (!InRanges(PinAt(d, pinId_), format)) return STATUS_NO_MATCH;
    PKSDATAFORMAT copy = CopyFormat(format);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    RequireUnlocked("SetFormat");
    NTSTATUS status = stream_->SetFormat(copy);
    if (!NT_SUCCESS(status)) {
        FreeFormat(copy);  // the stream keeps the format it had
        return status;
    }
    FreeFormat(format_);
    format_ = copy;
    return STATUS_SUCCESS;
}

NTSTATUS WavePciPin::GetPosition(PinPosition* position) {
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    RequireUnlocked("GetPosition");
    ULONGLONG play = 0;
    NTSTATUS status = stream_->GetPosition(&play);
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    Lock(&irql);
    position->playOffset = play;
    position->writeOffset = writeOffset_;
    Unlock(irql);
    return STATUS_SUCCESS;
}

NTSTATUS WavePciPin::GetPhysicalTime(LONGLONG* time) {
    PinPosition position{};
    NTSTATUS status = GetPosition(&position);
    if (!NT_SUCCESS(status)) return status;
    *time = LONGLONG(position.playOffset);
    return stream_->NormalizePhysicalPosition(time);
}

NTSTATUS WavePciPin::GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) {
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    RequireUnlocked("GetAllocatorFraming");
    return stream_->GetAllocatorFraming(framing);
}

void WavePciPin::Close() {
    RequireIrqlAtMost(PASSIVE_LEVEL, "pin close");
    if (closed_ || !stream_) return;
    // Down to STOP whatever the miniport answers: the client is going away.
    while (state_ != KSSTATE_STOP) {
        KSSTATE next = KSSTATE(state_ - 1);
        if (!NT_SUCCESS(Step(next))) state_ = next;
    }
    // Stopped and revoked, the miniport's stream holds nothing; what it took since is noted,
    // forgotten so that the close completes, and reported at the end.
    KIRQL irql;
    Lock(&irql);
    ULONG strays = mappingCount_;
    for (ULONG i = 0; i < mappingCount_; ++i) --mappings_[i].buffer->outstanding;
    mappingCount_ = 0;
    Unlock(irql);
    CancelAll();
    closed_ = true;
    if (serviceGroup_) serviceGroup_->RemoveMember(this);
    Lock(&irql);
    serviceClosed_ = true;
    Unlock(irql);
    KeWaitForSingleObject(&serviceIdle_, Executive, KernelMode, FALSE, nullptr);
    PMINIPORTWAVEPCISTREAM stream = stream_;
    stream_ = nullptr;
    stream->Release();
    if (serviceGroup_) serviceGroup_->Release();
    serviceGroup_ = nullptr;
    if (dmaChannel_) dmaChannel_->Release();
    dmaChannel_ = nullptr;
    GiveInstance(subdevice_, pinId_);
    if (strays)
        VerifierFail("PC_MAPPINGS_OUTSTANDING_AT_CLOSE",
                     std::to_string(strays) +
                         " mapping(s) held by the miniport's stream at close, after it was stopped and its mappings revoked");
}

}  // namespace sim::ks::internal
