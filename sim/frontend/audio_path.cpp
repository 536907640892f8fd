#include "audio_path.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "system_audio_client.h"

namespace sim::frontend {

namespace {

constexpr ULONG kRangeAudioFieldsBytes = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);
constexpr USHORT kExtensibleTail = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
constexpr DWORD kStereoMask = KSAUDIO_SPEAKER_STEREO;
constexpr UCHAR kPeakChannels = 4;

std::string Bits(ULONG bits) { return std::to_string(bits) + "-bit"; }

}  // namespace

std::vector<UCHAR> PinFormatBytes(const WavFormat& format) {
    const bool extensible = format.bitsPerSample > 24;
    const size_t bytes = extensible ? sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    std::vector<UCHAR> out(bytes, 0);
    KSDATAFORMAT header{};
    header.FormatSize = ULONG(bytes);
    header.SampleSize = format.BlockAlign();
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(out.data(), &header, sizeof header);

    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = format.channels;
    wave.Format.nSamplesPerSec = format.sampleRate;
    wave.Format.nAvgBytesPerSec = format.sampleRate * format.BlockAlign();
    wave.Format.nBlockAlign = USHORT(format.BlockAlign());
    wave.Format.wBitsPerSample = format.bitsPerSample;
    wave.Format.cbSize = extensible ? kExtensibleTail : 0;
    wave.Samples.wValidBitsPerSample = format.validBits ? format.validBits : format.bitsPerSample;
    wave.dwChannelMask = format.channels == 2 ? kStereoMask : 0;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(out.data() + sizeof(KSDATAFORMAT), &wave, extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    return out;
}

std::string ExplainRefusal(const WavFormat& format, const sim::ks::PinView& pin) {
    std::vector<std::string> reasons;
    bool anyAudioRange = false;
    for (const std::vector<BYTE>& bytes : pin.dataRanges) {
        if (bytes.size() < kRangeAudioFieldsBytes) continue;
        KSDATARANGE_AUDIO range{};
        std::memcpy(&range, bytes.data(), std::min(bytes.size(), sizeof range));
        if (range.DataRange.MajorFormat != KSDATAFORMAT_TYPE_AUDIO) continue;
        anyAudioRange = true;
        std::vector<std::string> why;
        if (format.channels > range.MaximumChannels)
            why.push_back("it takes at most " + std::to_string(range.MaximumChannels) + " channels, the file has " +
                          std::to_string(format.channels));
        if (format.bitsPerSample < range.MinimumBitsPerSample || format.bitsPerSample > range.MaximumBitsPerSample)
            why.push_back("it takes " + Bits(range.MinimumBitsPerSample) + " to " + Bits(range.MaximumBitsPerSample) +
                          " samples, the file has " + Bits(format.bitsPerSample) + " ones");
        if (format.sampleRate < range.MinimumSampleFrequency || format.sampleRate > range.MaximumSampleFrequency)
            why.push_back("it runs at " + std::to_string(range.MinimumSampleFrequency) + " to " +
                          std::to_string(range.MaximumSampleFrequency) + " Hz, the file at " +
                          std::to_string(format.sampleRate) + " Hz");
        if (why.empty()) return {};  // this range admits the format
        for (std::string& w : why) reasons.push_back(std::move(w));
    }
    if (!anyAudioRange) return "the pin offers no audio format";
    std::string text;
    for (size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
    return text;
}

void Peaks::Keep(const volatile DriverStatusBlock* status) {
    if (!status) return;
    for (UCHAR i = 0; i < kPeakChannels; ++i) values[i] = std::max<UCHAR>(values[i], UCHAR(status->Peaks[i]));
}

namespace {

constexpr ULONG kRenderPinFlow = KSPIN_DATAFLOW_IN;   // the host writes into the filter
constexpr ULONG kCapturePinFlow = KSPIN_DATAFLOW_OUT;
constexpr ULONG kBuffersPerSecond = 100;              // 10 ms buffers
constexpr ULONG kBuffersQueued = 8;
constexpr LONGLONG kStepMilliseconds = 5;
constexpr LONGLONG kProgressEveryMilliseconds = 100;
constexpr LONGLONG kStallMilliseconds = 2000;         // no completion for this long: the pin is stuck
// The driver's ring holds 16384 samples; silence behind the file pushes all of it out, and a
// tenth of a second more covers the output requests in flight.
constexpr uint64_t kRingSamples = 16384;
constexpr uint64_t kDrainExtraPerSecond = 10;
constexpr LONGLONG kTailMilliseconds = 50;           // the last output requests reach the device

struct PinChoice {
    bool found = false;
    ULONG id = 0;
    sim::ks::PinView view;
};

PinChoice FindPin(ULONG flow) {
    for (const sim::ks::FilterView& filter : sim::ks::Filters()) {
        if (filter.name != kWaveFilter) continue;
        for (ULONG id = 0; id < filter.pins.size(); ++id)
            if (ULONG(filter.pins[id].dataFlow) == flow && filter.pins[id].communication == KSPIN_COMMUNICATION_SINK)
                return {true, id, filter.pins[id]};
    }
    return {};
}

std::string StatusText(NTSTATUS status) {
    struct Name {
        NTSTATUS status;
        const char* name;
    };
    static const Name names[] = {{STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
                                 {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
                                 {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
                                 {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
                                 {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
                                 {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"}};
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", unsigned(status));
    for (const Name& n : names)
        if (n.status == status) return std::string(n.name) + " (" + hex + ")";
    return hex;
}

std::string Describe(const WavFormat& f) {
    return std::to_string(f.sampleRate) + " Hz " + Bits(f.bitsPerSample) + " " +
           (f.channels == 1 ? std::string("mono") : f.channels == 2 ? std::string("stereo")
                                                                     : std::to_string(f.channels) + " channels");
}

bool OpenPin(ULONG flow, const WavFormat& format, const char* what,
             std::unique_ptr<sim::ks::SystemAudioClient>& client, TransferResult& result) {
    PinChoice pin = FindPin(flow);
    if (!pin.found) {
        result.error = std::string("the wave filter has no ") + what + " pin";
        return false;
    }
    NTSTATUS status = sim::ks::SystemAudioClient::Open(kWaveFilter, pin.id, PinFormatBytes(format), client);
    if (NT_SUCCESS(status) && client) return true;
    std::string reason = ExplainRefusal(format, pin.view);
    if (reason.empty()) reason = "the pin's ranges admit it, the driver's own checks did not";
    result.outcome = TransferOutcome::Refused;
    result.error = std::string("the driver refused to ") + what + " " + Describe(format) + ": " + reason + " [" +
                   StatusText(status) + "]";
    return false;
}

// Render: the file in 10 ms buffers, then silence until the ring has drained.
struct RenderSide {
    std::unique_ptr<sim::ks::SystemAudioClient> client;
    const WavAudio* audio = nullptr;
    size_t bufferBytes = 0;
    size_t nextByte = 0;          // of the file
    uint64_t paddingLeft = 0;     // frames of silence still to queue
    uint64_t completedBytes = 0;

    void Refill(TransferResult& result) {
        const ULONG block = audio->format.BlockAlign();
        while (client->Outstanding() < kBuffersQueued) {
            if (nextByte < audio->data.size()) {
                size_t bytes = std::min(bufferBytes, audio->data.size() - nextByte);
                std::vector<UCHAR> data(audio->data.begin() + nextByte, audio->data.begin() + nextByte + bytes);
                nextByte += bytes;
                client->Submit(std::move(data));
            } else if (paddingLeft) {
                uint64_t frames = std::min<uint64_t>(bufferBytes / block, paddingLeft);
                paddingLeft -= frames;
                result.paddingFrames += frames;
                client->Submit(std::vector<UCHAR>(size_t(frames * block), 0));
            } else {
                return;
            }
        }
    }
    bool Completed(LONGLONG& quietSince, LONGLONG now) {
        for (const auto& done : client->TakeCompleted()) {
            completedBytes += done.data.size();
            quietSince = now;
        }
        return nextByte >= audio->data.size() && paddingLeft == 0 && client->Outstanding() == 0;
    }
    // Buffers complete in order, the file's before the silence.
    uint64_t FileFramesDone() const {
        return std::min<uint64_t>(completedBytes, audio->data.size()) / audio->format.BlockAlign();
    }
};

// Capture: 10 ms buffers queued until the recording is long enough.
struct CaptureSide {
    std::unique_ptr<sim::ks::SystemAudioClient> client;
    WavAudio* recorded = nullptr;
    size_t bufferBytes = 0;
    size_t wantBytes = 0;
    size_t queuedBytes = 0;

    void Refill() {
        while (client->Outstanding() < kBuffersQueued && queuedBytes < wantBytes) {
            size_t bytes = std::min(bufferBytes, wantBytes - queuedBytes);
            queuedBytes += bytes;
            client->SubmitCapture(ULONG(bytes));
        }
    }
    bool Completed(LONGLONG& quietSince, LONGLONG now) {
        for (const auto& done : client->TakeCompleted()) {
            size_t used = std::min<size_t>(done.bytesUsed, done.data.size());
            used = std::min(used, wantBytes - recorded->data.size());
            recorded->data.insert(recorded->data.end(), done.data.begin(), done.data.begin() + used);
            quietSince = now;
        }
        return recorded->data.size() >= wantBytes;
    }
};

void StopPin(std::unique_ptr<sim::ks::SystemAudioClient>& client, const char* what, TransferResult& result) {
    NTSTATUS status = client->SetState(KSSTATE_STOP);
    if (!NT_SUCCESS(status) && result.error.empty())
        result.error = std::string("the ") + what + " pin did not stop: " + StatusText(status);
    client.reset();
}

}  // namespace

TransferResult Transfer(MachineSession& session, const TransferRequest& request) {
    TransferResult result;
    sim::device::AudioInterface& usb = session.Interface();
    RenderSide render;
    CaptureSide capture;

    if (request.play) {
        if (!OpenPin(kRenderPinFlow, request.play->format, "play", render.client, result)) return result;
        render.audio = request.play;
        const ULONG block = request.play->format.BlockAlign();
        render.bufferBytes = std::max<size_t>(1, request.play->format.sampleRate / kBuffersPerSecond) * block;
        render.paddingLeft = kRingSamples / request.play->format.channels +
                             request.play->format.sampleRate / kDrainExtraPerSecond;
    }
    if (request.record) {
        if (!OpenPin(kCapturePinFlow, request.recordFormat, "record", capture.client, result)) return result;
        result.recorded.format = request.recordFormat;
        capture.recorded = &result.recorded;
        const ULONG block = request.recordFormat.BlockAlign();
        capture.bufferBytes = std::max<size_t>(1, request.recordFormat.sampleRate / kBuffersPerSecond) * block;
        capture.wantBytes = size_t(request.recordFrames * block);
    }

    // The sink's log from here on: the lead-in of this start, then the file.
    usb.ClearSink();
    if (render.client) {
        render.Refill(result);
        NTSTATUS status = render.client->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status)) {
            result.error = "the play pin did not run: " + StatusText(status);
            return result;
        }
    }
    if (capture.client) {
        capture.Refill();
        NTSTATUS status = capture.client->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status)) {
            result.error = "the record pin did not run: " + StatusText(status);
            return result;
        }
    }

    LONGLONG now = 0, quietSince = 0, lastProgress = -kProgressEveryMilliseconds;
    Progress progress;
    if (request.play) progress.playSeconds = request.play->Seconds();
    if (request.record) progress.recordSeconds = double(request.recordFrames) / request.recordFormat.sampleRate;
    for (;;) {
        session.Machine().RunFor(kStepMilliseconds);
        now += kStepMilliseconds;
        result.peaks.Keep(session.Status());
        bool renderDone = true, captureDone = true;
        if (render.client) {
            renderDone = render.Completed(quietSince, now);
            if (!renderDone) render.Refill(result);
        }
        if (capture.client) {
            captureDone = capture.Completed(quietSince, now);
            if (!captureDone) capture.Refill();
            else StopPin(capture.client, "record", result);
        }
        if (request.progress && now - lastProgress >= kProgressEveryMilliseconds) {
            lastProgress = now;
            if (request.play)
                progress.playedSeconds = double(render.FileFramesDone()) / request.play->format.sampleRate;
            if (request.record)
                progress.recordedSeconds = double(result.recorded.Frames()) / request.recordFormat.sampleRate;
            for (UCHAR i = 0; i < kPeakChannels; ++i) progress.now.values[i] = session.Status() ? session.Status()->Peaks[i] : 0;
            request.progress(progress);
        }
        if (renderDone && render.client) {
            session.Machine().RunFor(kTailMilliseconds);
            StopPin(render.client, "play", result);
        }
        if (renderDone && captureDone) break;
        if (now - quietSince >= kStallMilliseconds) {
            result.error = "the driver took no buffer for " + std::to_string(kStallMilliseconds) + " ms";
            return result;
        }
    }
    if (request.play) {
        result.framesSent = render.FileFramesDone();
        const std::vector<INT32>& samples = usb.SinkSamples();
        result.received.format = WriteLayout(USHORT(sim::device::kChannels), usb.SampleRate(sim::device::kOutputEndpoint),
                                             USHORT(usb.SinkBitsPerSample()));
        result.received.data.reserve(samples.size() * result.received.format.BytesPerSample());
        for (INT32 sample : samples) result.received.Append(sample);
        result.underruns = usb.SinkUnderruns();
    }
    if (result.error.empty()) result.outcome = TransferOutcome::Ok;
    return result;
}

}  // namespace sim::frontend
