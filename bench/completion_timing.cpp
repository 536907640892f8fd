#include "completion_timing.h"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <limits>

#include "usb_streaming.h"

namespace bench {
namespace {

size_t SeriesIndex(CompletionSeries series) { return series == CompletionSeries::Output ? 0 : 1; }

// The routine the host controller will call for an IRP in flight lies in the IRP's current
// location. An IRP the engine did not resubmit has no location of the host controller's.
void Interpose(PIRP irp, PIO_COMPLETION_ROUTINE engineRoutine, PIO_COMPLETION_ROUTINE timed) {
    if (irp->CurrentLocation > irp->StackCount) return;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->CompletionRoutine == engineRoutine) location->CompletionRoutine = timed;
}

void Restore(PIRP irp, PIO_COMPLETION_ROUTINE timed, PIO_COMPLETION_ROUTINE engineRoutine) {
    Interpose(irp, timed, engineRoutine);
}

// The CPU time of the host thread that runs the completion: while the schedule has handed the
// host to the other processor, this thread waits and its time does not run, so what another
// processor does meanwhile is not counted (the hand-overs themselves are).
long long ThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

CompletionTimer* CompletionTimer::current_ = nullptr;

template <PIO_COMPLETION_ROUTINE Routine, CompletionSeries Series>
NTSTATUS CompletionTimer::Timed(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    const long long begin = ThreadCpuNanoseconds();
    const NTSTATUS status = Routine(device, irp, context);
    const long long elapsed = ThreadCpuNanoseconds() - begin;
    if (current_) {
        const long long ns = elapsed;
        current_->Record(Series, ULONG(std::min<long long>(ns, std::numeric_limits<ULONG>::max())));
        Interpose(irp, Routine, &Timed<Routine, Series>);
    }
    return status;
}

CompletionTimer::CompletionTimer(UsbAudioEngine* engine, size_t capacity) : engine_(engine) {
    for (std::vector<ULONG>& s : samples_) s.reserve(capacity);
    current_ = this;
    for (UsbStream* stream : {engine->OutStream, engine->InStream}) {
        if (!stream) continue;
        for (UsbRequestContext* request : stream->Requests) {
            if (!request || !request->InFlight) continue;
            if (stream->Direction == OutputStreamDirection)
                Interpose(request->Irp, AsyncOutComplete, &Timed<AsyncOutComplete, CompletionSeries::Output>);
            else
                Interpose(request->Irp, AsyncInComplete, &Timed<AsyncInComplete, CompletionSeries::Input>);
        }
    }
}

CompletionTimer::~CompletionTimer() {
    // Requests still in flight get the engine's own routine back.
    for (UsbStream* stream : {engine_->OutStream, engine_->InStream}) {
        if (!stream) continue;
        for (UsbRequestContext* request : stream->Requests) {
            if (!request || !request->InFlight) continue;
            Restore(request->Irp, &Timed<AsyncOutComplete, CompletionSeries::Output>, AsyncOutComplete);
            Restore(request->Irp, &Timed<AsyncInComplete, CompletionSeries::Input>, AsyncInComplete);
        }
    }
    current_ = nullptr;
}

void CompletionTimer::Start() {
    for (std::vector<ULONG>& s : samples_) s.clear();
    overflowed_ = 0;
    recording_ = true;
}

void CompletionTimer::Stop() { recording_ = false; }

const std::vector<ULONG>& CompletionTimer::Samples(CompletionSeries series) const {
    return samples_[SeriesIndex(series)];
}

void CompletionTimer::Record(CompletionSeries series, ULONG nanoseconds) {
    if (!recording_) return;
    std::vector<ULONG>& s = samples_[SeriesIndex(series)];
    if (s.size() == s.capacity()) {
        ++overflowed_;
        return;
    }
    s.push_back(nanoseconds);
}

double Percentile(std::vector<ULONG>& samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t rank = size_t(std::ceil(q * double(samples.size())));
    return samples[rank == 0 ? 0 : rank - 1];
}

}  // namespace bench
