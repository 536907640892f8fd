// The system audio client over a pin instance of the WavePci port. Its buffers are nonpaged
// blocks, as the platform's locked and mapped client buffers are, so that the miniport's stream
// may touch them at DISPATCH_LEVEL; each buffer's record sits in front of its data.
#include "system_audio_client.h"

#include <cstring>

#include "verifier.h"
#include "wave_pci_pin.h"

namespace sim::ks {
namespace {

using internal::ClientBuffer;
using internal::WavePciPin;

constexpr ULONG kBufferTag = 'fBcP';  // "PcBf"
constexpr ULONG kExtensibleFormatBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104
constexpr ULONG kPlainFormatBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);                // 82

// One block: the record, then up to a page of slack so that the data can start at any offset
// of a page, then the data.
ClientBuffer* NewBuffer(ULONG bytes, ULONG pageOffset) {
    SIZE_T size = sizeof(ClientBuffer) + PAGE_SIZE + pageOffset + bytes;
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag));
    if (!block) return nullptr;
    auto* buffer = new (block) ClientBuffer{};
    buffer->data = static_cast<PUCHAR>(PAGE_ALIGN(block + sizeof(ClientBuffer) + PAGE_SIZE - 1)) + pageOffset;
    buffer->bytes = bytes;
    return buffer;
}

void FreeBuffer(ClientBuffer* buffer) { ExFreePoolWithTag(buffer, kBufferTag); }

}  // namespace

struct SystemAudioClient::Impl {
    WavePciPin* pin = nullptr;
    ULONG nextId = 1;
    ULONG pageOffset = 0;
};

std::vector<UCHAR> SystemAudioClient::PcmFormat(ULONG sampleRate, WORD channels, WORD containerBits, WORD validBits,
                                                bool extensible) {
    std::vector<UCHAR> bytes(extensible ? kExtensibleFormatBytes : kPlainFormatBytes);
    KSDATAFORMAT header{};
    header.FormatSize = ULONG(bytes.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = channels;
    wave.Format.nSamplesPerSec = sampleRate;
    wave.Format.nBlockAlign = WORD(channels * containerBits / 8);
    wave.Format.nAvgBytesPerSec = sampleRate * wave.Format.nBlockAlign;
    wave.Format.wBitsPerSample = containerBits;
    header.SampleSize = wave.Format.nBlockAlign;
    if (extensible) {
        wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave.Samples.wValidBitsPerSample = validBits;
        wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &wave, bytes.size() - sizeof(header));
    return bytes;
}

NTSTATUS SystemAudioClient::Open(const std::wstring& filterName, ULONG pinId, const std::vector<UCHAR>& format,
                                 std::unique_ptr<SystemAudioClient>& client) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "SystemAudioClient::Open");
    client.reset();
    KSDATAFORMAT header{};
    if (format.size() < sizeof(header)) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, format.data(), sizeof(header));
    if (header.FormatSize < sizeof(header) || header.FormatSize > format.size()) return STATUS_INVALID_PARAMETER;
    // The format travels aligned, as the platform's connection request carries it.
    std::vector<KSDATAFORMAT> aligned((format.size() + sizeof(KSDATAFORMAT) - 1) / sizeof(KSDATAFORMAT));
    std::memcpy(aligned.data(), format.data(), format.size());
    WavePciPin* pin = nullptr;
    NTSTATUS status = WavePciPin::Create(filterName, pinId, aligned.data(), &pin);
    if (!NT_SUCCESS(status)) return status;
    auto impl = std::make_unique<Impl>();
    impl->pin = pin;
    client.reset(new SystemAudioClient(std::move(impl)));
    return STATUS_SUCCESS;
}

SystemAudioClient::SystemAudioClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SystemAudioClient::~SystemAudioClient() {
    impl_->pin->Close();
    while (ClientBuffer* buffer = impl_->pin->TakeCompleted()) FreeBuffer(buffer);
    impl_->pin->Release();
}

NTSTATUS SystemAudioClient::SetState(KSSTATE state) { return impl_->pin->SetState(state); }

KSSTATE SystemAudioClient::State() const { return impl_->pin->State(); }

NTSTATUS SystemAudioClient::SetFormat(const std::vector<UCHAR>& format) {
    KSDATAFORMAT header{};
    if (format.size() < sizeof(header)) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, format.data(), sizeof(header));
    if (header.FormatSize < sizeof(header) || header.FormatSize > format.size()) return STATUS_INVALID_PARAMETER;
    std::vector<KSDATAFORMAT> aligned((format.size() + sizeof(KSDATAFORMAT) - 1) / sizeof(KSDATAFORMAT));
    std::memcpy(aligned.data(), format.data(), format.size());
    return impl_->pin->SetFormat(aligned.data());
}

void SystemAudioClient::SetBufferPageOffset(ULONG offset) { impl_->pageOffset = offset % PAGE_SIZE; }

ULONG SystemAudioClient::Submit(std::vector<UCHAR> data) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "SystemAudioClient::Submit");
    ClientBuffer* buffer = NewBuffer(ULONG(data.size()), impl_->pageOffset);
    if (!buffer) return 0;
    if (!data.empty()) std::memcpy(buffer->data, data.data(), data.size());
    buffer->id = impl_->nextId++;
    impl_->pin->Queue(buffer);
    return buffer->id;
}

ULONG SystemAudioClient::SubmitCapture(ULONG bytes) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "SystemAudioClient::SubmitCapture");
    ClientBuffer* buffer = NewBuffer(bytes, impl_->pageOffset);
    if (!buffer) return 0;
    std::memset(buffer->data, 0, bytes);
    buffer->id = impl_->nextId++;
    impl_->pin->Queue(buffer);
    return buffer->id;
}

std::vector<SystemAudioClient::Completed> SystemAudioClient::TakeCompleted() {
    std::vector<Completed> completed;
    while (ClientBuffer* buffer = impl_->pin->TakeCompleted()) {
        // A render buffer comes back whole; of a capture buffer, what the pin filled.
        ULONG keep = impl_->pin->Capture() ? buffer->releasedBytes : buffer->bytes;
        completed.push_back({buffer->id, std::vector<UCHAR>(buffer->data, buffer->data + keep), buffer->releasedBytes,
                             buffer->status});
        FreeBuffer(buffer);
    }
    return completed;
}

ULONG SystemAudioClient::Outstanding() const { return impl_->pin->Queued(); }

NTSTATUS SystemAudioClient::GetPosition(ULONGLONG* playOffset, ULONGLONG* writeOffset) {
    internal::PinPosition position{};
    NTSTATUS status = impl_->pin->GetPosition(&position);
    if (!NT_SUCCESS(status)) return status;
    *playOffset = position.playOffset;
    *writeOffset = position.writeOffset;
    return STATUS_SUCCESS;
}

NTSTATUS SystemAudioClient::GetPhysicalTime(LONGLONG* time) { return impl_->pin->GetPhysicalTime(time); }

NTSTATUS SystemAudioClient::GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) {
    return impl_->pin->GetAllocatorFraming(framing);
}

}  // namespace sim::ks
