// A pin instance of a WavePci filter: the port's stream that hands the miniport's stream
// mappings from the client's queued buffers, completes the buffers in order, revokes what the
// miniport holds at stop, and carries the pin's state, format, position and framing requests.
#pragma once

#include <string>

#include <ksmedia.h>

#include "ks_internal.h"

namespace sim::ks::internal {

// One buffer a client queued (an I/O packet on the platform). The client allocates it with
// its data (nonpaged, so that the stream may touch it at DISPATCH_LEVEL) and gets it back
// completed; the pin owns it in between.
struct ClientBuffer {
    ClientBuffer* next;
    ULONG id;
    PUCHAR data;          // where the bytes start (anywhere in a page)
    ULONG bytes;
    ULONG mappedBytes;    // handed out in mappings so far
    ULONG releasedBytes;  // of mappings the miniport released: what it played or filled
    ULONG outstanding;    // mappings handed out and neither released nor revoked
    BOOLEAN terminated;   // no more mappings come from it (TerminatePacket, stop)
    NTSTATUS status;      // on completion: STATUS_SUCCESS, or STATUS_CANCELLED when unused
};

constexpr ULONG kMappingPage = PAGE_SIZE;  // mappings never cross one, as scatter/gather runs
constexpr ULONG kMaxOutstandingMappings = 64;

struct PinPosition {
    ULONGLONG playOffset;   // the miniport stream's position
    ULONGLONG writeOffset;  // bytes queued since the last stop
};

class WavePciPin : public IPortWavePciStream, public IServiceSink, public RefCounted {
public:
    // The port's checks, then the miniport's NewStream: STATUS_OBJECT_NAME_NOT_FOUND for a
    // filter not registered, STATUS_INVALID_DEVICE_REQUEST for a filter of another port or a
    // pin a client cannot connect to, STATUS_INVALID_PARAMETER for a pin the filter lacks or a
    // malformed format, STATUS_INSUFFICIENT_RESOURCES beyond the pin's instance counts,
    // STATUS_NO_MATCH for a format outside the pin's data ranges, else what NewStream answered.
    // PASSIVE_LEVEL.
    static NTSTATUS Create(const std::wstring& filter, ULONG pinId, PKSDATAFORMAT format, WavePciPin** pin);

    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    // IPortWavePciStream, for the miniport's stream (up to DISPATCH_LEVEL).
    STDMETHODIMP GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress, PULONG ByteCount,
                            PULONG Flags) override;
    STDMETHODIMP ReleaseMapping(PVOID Tag) override;
    STDMETHODIMP TerminatePacket() override;
    // IServiceSink: the stream's service group was notified; runs in the group's DPC.
    STDMETHODIMP_(void) RequestService() override;

    // For the client, at PASSIVE_LEVEL. Every state between the current one and `state` in
    // turn; the first failure stops there. Reaching STOP revokes and cancels what is queued.
    NTSTATUS SetState(KSSTATE state);
    KSSTATE State() const { return state_; }
    BOOLEAN Capture() const { return capture_; }
    // The connection's format: checked against the pin's ranges, then the miniport's SetFormat.
    NTSTATUS SetFormat(PKSDATAFORMAT format);
    void Queue(ClientBuffer* buffer);
    // The next completed buffer, in queueing order, or null.
    ClientBuffer* TakeCompleted();
    ULONG Queued() const;
    NTSTATUS GetPosition(PinPosition* position);
    // The position as a time in 100 ns units (the pin's physical clock).
    NTSTATUS GetPhysicalTime(LONGLONG* time);
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing);
    // Stops, checks that the miniport holds no mapping, cancels what is queued and releases
    // the miniport's stream. Completed buffers stay to be taken.
    void Close();

    static bool InRanges(const PCPIN_DESCRIPTOR& pin, PKSDATAFORMAT format);

private:
    struct Mapping {
        PVOID tag;
        ClientBuffer* buffer;
        ULONG bytes;
    };

    WavePciPin(ISubdevice* subdevice, ULONG pinId, BOOLEAN capture);
    ~WavePciPin() override;
    NTSTATUS Init(PMINIPORTWAVEPCI miniport, PKSDATAFORMAT format);

    NTSTATUS Step(KSSTATE to);
    // No more mappings from what is queued; the miniport gives back what it holds; every
    // queued buffer completes (cancelled when nothing of it was used).
    void CancelAll();
    // Moves the finished buffers at the head of the queue to the completed list. Lock held.
    void CompleteInOrder();
    void Complete(ClientBuffer* buffer);
    // Calls into the miniport's stream are made without the lock: the stream takes its own
    // lock and then calls GetMapping, which takes this one.
    void RequireUnlocked(const char* call) const;
    void Lock(KIRQL* irql);
    void Unlock(KIRQL irql);

    ISubdevice* subdevice_;  // one reference: the filter outlives its pins
    const ULONG pinId_;
    const BOOLEAN capture_;
    PMINIPORTWAVEPCISTREAM stream_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    PDMACHANNEL dmaChannel_ = nullptr;
    PKSDATAFORMAT format_ = nullptr;  // owned; the miniport's stream points at it
    KSSTATE state_ = KSSTATE_STOP;
    bool closed_ = false;
    // Service calls into the miniport's stream from the group's DPC, on any processor: the
    // close turns them away and waits for the ones in progress before the stream goes.
    bool serviceClosed_ = false;
    ULONG servicing_ = 0;
    KEVENT serviceIdle_;

    mutable KSPIN_LOCK lock_;
    PKTHREAD lockOwner_ = nullptr;
    ClientBuffer* queueHead_ = nullptr;  // in queueing order; the head completes first
    ClientBuffer* queueTail_ = nullptr;
    ClientBuffer* doneHead_ = nullptr;
    ClientBuffer* doneTail_ = nullptr;
    ULONG queued_ = 0;
    Mapping mappings_[kMaxOutstandingMappings] = {};  // outstanding, in the order handed out
    ULONG mappingCount_ = 0;
    bool refused_ = false;  // a GetMapping found nothing: MappingAvailable follows the next buffer
    ULONGLONG writeOffset_ = 0;
};

}  // namespace sim::ks::internal
