// Times the engine's isochronous completion routines as the host controller runs them. No hook
// exists for this, so the timer takes the place of the engine's routine in the stack location
// the host controller will complete: it calls the engine's routine, records the CPU time of
// the host thread that ran it (what another processor ran meanwhile is not counted), and takes
// the place again once the routine has resubmitted the request. Nothing of the
// engine changes; a request the routine drops is no longer timed.
//
// One timer at a time (the machine is one per process). Samples go to storage reserved
// beforehand, so a timed completion allocates nothing.
#pragma once

#include <cstddef>
#include <vector>

#include <wdm.h>

#include "usb_audio_engine.h"

namespace bench {

enum class CompletionSeries { Output, Input };

class CompletionTimer {
public:
    // Reserves room for `capacity` samples per series and takes the place of the routine of
    // every request in flight on the engine's streams.
    CompletionTimer(UsbAudioEngine* engine, size_t capacity);
    ~CompletionTimer();
    CompletionTimer(const CompletionTimer&) = delete;
    CompletionTimer& operator=(const CompletionTimer&) = delete;

    // Only completions between Start and Stop are recorded; Start clears earlier samples.
    void Start();
    void Stop();

    // Nanoseconds per completion of the series, in completion order.
    const std::vector<ULONG>& Samples(CompletionSeries series) const;
    // Completions that found the storage full (not recorded).
    size_t Overflowed() const { return overflowed_; }

private:
    template <PIO_COMPLETION_ROUTINE Routine, CompletionSeries Series>
    static NTSTATUS Timed(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    void Record(CompletionSeries series, ULONG nanoseconds);

    static CompletionTimer* current_;
    UsbAudioEngine* engine_ = nullptr;
    std::vector<ULONG> samples_[2];
    size_t overflowed_ = 0;
    bool recording_ = false;
};

// The value below which the fraction `q` (0..1) of the samples lie; 0 for none. Sorts `samples`.
double Percentile(std::vector<ULONG>& samples, double q);

}  // namespace bench
