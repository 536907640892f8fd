// The system's audio engine as a kernel-streaming client of a wave filter: it opens an instance
// of a pin with a format, steps it through its states, queues buffers (to play, or to be filled)
// and takes them back completed, in order, and reads the position. What the machine uses to play
// and to record, and what tests use where an application's audio would come from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <ks.h>
#include <wdm.h>

namespace sim::ks {

class SystemAudioClient {
public:
    // A buffer given back by the pin: a render buffer as it was queued, a capture buffer with the
    // bytes the pin wrote into it (`bytesUsed` of them).
    struct Completed {
        ULONG id;
        std::vector<UCHAR> data;
        ULONG bytesUsed;
        NTSTATUS status;  // STATUS_SUCCESS, or STATUS_CANCELLED for a buffer stopped unused
    };

    // The bytes of a KSDATAFORMAT_WAVEFORMATEX (plain PCM) or, when `extensible`, of the
    // 104-byte extensible form with a PCM sub format and the front left/right mask.
    static std::vector<UCHAR> PcmFormat(ULONG sampleRate, WORD channels, WORD containerBits, WORD validBits,
                                        bool extensible);

    // PASSIVE_LEVEL. Opens an instance of pin `pinId` of the filter registered under `filterName`
    // ("QDR_Wave1") with `format`, the bytes of a KSDATAFORMAT_WAVEFORMATEX (or its extensible
    // form) as the port checks them against the pin's data ranges. On failure `client` stays
    // empty and the status is the one the pin's creation failed with.
    static NTSTATUS Open(const std::wstring& filterName, ULONG pinId, const std::vector<UCHAR>& format,
                         std::unique_ptr<SystemAudioClient>& client);
    // Stops the pin (every intermediate state), then closes it; outstanding buffers are cancelled.
    ~SystemAudioClient();
    SystemAudioClient(const SystemAudioClient&) = delete;
    SystemAudioClient& operator=(const SystemAudioClient&) = delete;

    // Steps through every intermediate state to `state`, as the system does; the first failure.
    NTSTATUS SetState(KSSTATE state);
    KSSTATE State() const;
    // The connection's new format (KSPROPERTY_CONNECTION_DATAFORMAT): the pin's ranges, then the
    // miniport stream's SetFormat.
    NTSTATUS SetFormat(const std::vector<UCHAR>& format);
    // Where in its first page each buffer queued from now on starts (0 to 4095; 0 at open).
    void SetBufferPageOffset(ULONG offset);
    // Queues a render buffer (the bytes to play) / a capture buffer of `bytes` to be filled.
    // Returns the buffer's id, or 0 when no memory for it could be had.
    ULONG Submit(std::vector<UCHAR> data);
    ULONG SubmitCapture(ULONG bytes);
    // The buffers completed since the last call, in the order they were queued.
    std::vector<Completed> TakeCompleted();
    // Buffers queued and not yet completed.
    ULONG Outstanding() const;
    // KSPROPERTY_AUDIO_POSITION of the pin: play and write offsets in bytes.
    NTSTATUS GetPosition(ULONGLONG* playOffset, ULONGLONG* writeOffset);
    // The play offset as a time in 100 ns units (the pin's physical clock).
    NTSTATUS GetPhysicalTime(LONGLONG* time);
    // KSPROPERTY_CONNECTION_ALLOCATORFRAMING of the pin.
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing);

    struct Impl;

private:
    explicit SystemAudioClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::ks
