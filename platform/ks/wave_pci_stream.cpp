// The WavePci port's stream as the miniport's stream sees it: mappings handed out from the
// queued buffers in order, never across a page boundary (as the runs of a scatter/gather list
// are), each under the miniport's tag; buffers completed in order once every mapping of them
// was released or revoked; state changes stepped one state at a time; revocation at stop.
#include <cstdio>
#include <string>

#include "verifier.h"
#include "wave_pci_pin.h"

namespace sim::ks::internal {
namespace {

std::string TagText(PVOID tag) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", tag);
    return text;
}

}  // namespace

void WavePciPin::Lock(KIRQL* irql) {
    KeAcquireSpinLock(&lock_, irql);
    lockOwner_ = KeGetCurrentThread();
}

void WavePciPin::Unlock(KIRQL irql) {
    lockOwner_ = nullptr;
    KeReleaseSpinLock(&lock_, irql);
}

void WavePciPin::RequireUnlocked(const char* call) const {
    if (lockOwner_ == KeGetCurrentThread())
        VerifierFail("PC_PORT_LOCK_HELD_ACROSS_MINIPORT_CALL",
                     std::string("the port calls the miniport's ") + call + " holding the lock that GetMapping takes");
}

STDMETHODIMP WavePciPin::GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                                    PULONG ByteCount, PULONG Flags) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IPortWavePciStream::GetMapping");
    if (lockOwner_ == KeGetCurrentThread())
        VerifierFail("PC_PORT_LOCK_HELD_ACROSS_MINIPORT_CALL", "GetMapping entered while this thread holds the port stream's lock");
    if (!PhysicalAddress || !VirtualAddress || !ByteCount || !Flags) return STATUS_INVALID_PARAMETER;
    *VirtualAddress = nullptr;
    PhysicalAddress->QuadPart = 0;
    *ByteCount = 0;
    *Flags = 0;
    KIRQL irql;
    Lock(&irql);
    for (ULONG i = 0; i < mappingCount_; ++i)
        if (mappings_[i].tag == Tag) {
            Unlock(irql);
            VerifierFail("PC_MAPPING_TAG_IN_USE", "GetMapping with tag " + TagText(Tag) +
                                                      ", which an outstanding mapping already carries");
        }
    ClientBuffer* buffer = queueHead_;
    while (buffer && (buffer->terminated || buffer->mappedBytes == buffer->bytes)) buffer = buffer->next;
    if (!buffer || mappingCount_ == kMaxOutstandingMappings) {
        refused_ = true;  // the next queued buffer brings MappingAvailable
        Unlock(irql);
        return STATUS_NOT_FOUND;
    }
    PUCHAR start = buffer->data + buffer->mappedBytes;
    ULONG bytes = buffer->bytes - buffer->mappedBytes;
    ULONG toPageEnd = kMappingPage - BYTE_OFFSET(start);
    if (bytes > toPageEnd) bytes = toPageEnd;
    buffer->mappedBytes += bytes;
    ++buffer->outstanding;
    mappings_[mappingCount_++] = {Tag, buffer, bytes};
    *VirtualAddress = start;
    PhysicalAddress->QuadPart = LONGLONG(ULONG_PTR(start));  // the arena is its own physical memory
    *ByteCount = bytes;
    *Flags = buffer->mappedBytes == buffer->bytes ? 1 : 0;  // the last mapping of its packet
    Unlock(irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP WavePciPin::ReleaseMapping(PVOID Tag) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IPortWavePciStream::ReleaseMapping");
    if (lockOwner_ == KeGetCurrentThread())
        VerifierFail("PC_PORT_LOCK_HELD_ACROSS_MINIPORT_CALL", "ReleaseMapping entered while this thread holds the port stream's lock");
    KIRQL irql;
    Lock(&irql);
    ULONG found = mappingCount_;
    for (ULONG i = 0; i < mappingCount_ && found == mappingCount_; ++i)
        if (mappings_[i].tag == Tag) found = i;
    if (found == mappingCount_) {
        Unlock(irql);
        VerifierFail("PC_MAPPING_TAG_NOT_OUTSTANDING",
                     "ReleaseMapping of tag " + TagText(Tag) +
                         ", which no outstanding mapping carries (never handed out, released already, or revoked)");
    }
    Mapping mapping = mappings_[found];
    for (ULONG i = found + 1; i < mappingCount_; ++i) mappings_[i - 1] = mappings_[i];
    --mappingCount_;
    --mapping.buffer->outstanding;
    mapping.buffer->releasedBytes += mapping.bytes;
    CompleteInOrder();
    Unlock(irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP WavePciPin::TerminatePacket() {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IPortWavePciStream::TerminatePacket");
    KIRQL irql;
    Lock(&irql);
    // The packet being mapped: some of it handed out, the rest not yet.
    ClientBuffer* buffer = queueHead_;
    while (buffer && (buffer->terminated || buffer->mappedBytes == 0 || buffer->mappedBytes == buffer->bytes))
        buffer = buffer->next;
    if (buffer) {
        buffer->terminated = TRUE;
        CompleteInOrder();
    }
    Unlock(irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) WavePciPin::RequestService() {
    RequireUnlocked("Service");
    KIRQL irql;
    Lock(&irql);
    const bool serve = stream_ && !serviceClosed_;
    if (serve && servicing_++ == 0) KeClearEvent(&serviceIdle_);
    Unlock(irql);
    if (!serve) return;
    stream_->Service();
    Lock(&irql);
    if (--servicing_ == 0) KeSetEvent(&serviceIdle_, IO_NO_INCREMENT, FALSE);
    Unlock(irql);
}

// Only a buffer that no mapping of the miniport's points into completes.
void WavePciPin::CompleteInOrder() {
    while (ClientBuffer* head = queueHead_) {
        bool finished = head->outstanding == 0 && (head->terminated || head->mappedBytes == head->bytes);
        if (!finished) return;
        queueHead_ = head->next;
        if (!queueHead_) queueTail_ = nullptr;
        Complete(head);
    }
}

void WavePciPin::Complete(ClientBuffer* buffer) {
    buffer->next = nullptr;
    --queued_;
    if (doneTail_) doneTail_->next = buffer;
    else doneHead_ = buffer;
    doneTail_ = buffer;
}

void WavePciPin::Queue(ClientBuffer* buffer) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "pin Queue");
    buffer->next = nullptr;
    buffer->mappedBytes = buffer->releasedBytes = buffer->outstanding = 0;
    buffer->terminated = closed_ ? TRUE : FALSE;
    buffer->status = closed_ ? STATUS_CANCELLED : STATUS_SUCCESS;
    KIRQL irql;
    Lock(&irql);
    if (queueTail_) queueTail_->next = buffer;
    else queueHead_ = buffer;
    queueTail_ = buffer;
    ++queued_;
    writeOffset_ += buffer->bytes;
    bool notify = refused_ && !closed_;
    if (notify) refused_ = false;
    CompleteInOrder();  // an empty buffer, or one queued after close
    Unlock(irql);
    if (notify && stream_) {
        RequireUnlocked("MappingAvailable");
        stream_->MappingAvailable();
    }
}

ClientBuffer* WavePciPin::TakeCompleted() {
    KIRQL irql;
    Lock(&irql);
    ClientBuffer* buffer = doneHead_;
    if (buffer) {
        doneHead_ = buffer->next;
        if (!doneHead_) doneTail_ = nullptr;
        buffer->next = nullptr;
    }
    Unlock(irql);
    return buffer;
}

ULONG WavePciPin::Queued() const {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ULONG queued = queued_;
    KeReleaseSpinLock(&lock_, irql);
    return queued;
}

NTSTATUS WavePciPin::SetState(KSSTATE state) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "pin SetState");
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    if (state < KSSTATE_STOP || state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    while (state_ != state) {
        NTSTATUS status = Step(KSSTATE(state_ < state ? state_ + 1 : state_ - 1));
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WavePciPin::Step(KSSTATE to) {
    RequireUnlocked("SetState");
    NTSTATUS status = stream_->SetState(to);
    // A refused step leaves the pin where it was; stopping happens whatever the answer.
    if (!NT_SUCCESS(status) && to != KSSTATE_STOP) return status;
    state_ = to;
    if (to == KSSTATE_STOP) CancelAll();
    return status;
}

void WavePciPin::CancelAll() {
    KIRQL irql;
    Lock(&irql);
    for (ClientBuffer* buffer = queueHead_; buffer; buffer = buffer->next) buffer->terminated = TRUE;
    Unlock(irql);
    // One revocation per buffer the miniport holds mappings of, from the first to the last
    // mapping of it in the order they were handed out. A shortfall is reported once the books
    // are closed, so that the pin stays usable for the report's reader.
    std::string shortfall;
    for (;;) {
        Lock(&irql);
        ClientBuffer* held = mappingCount_ ? mappings_[0].buffer : nullptr;
        PVOID first = nullptr, last = nullptr;
        for (ULONG i = 0; held && i < mappingCount_; ++i) {
            if (mappings_[i].buffer != held) continue;
            if (!first) first = mappings_[i].tag;
            last = mappings_[i].tag;
        }
        Unlock(irql);
        if (!held) break;
        ULONG revoked = 0;
        RequireUnlocked("RevokeMappings");
        stream_->RevokeMappings(first, last, &revoked);
        Lock(&irql);
        ULONG holds = held->outstanding;  // what the miniport released meanwhile is gone already
        if (revoked < holds && shortfall.empty())
            shortfall = "RevokeMappings revoked " + std::to_string(revoked) + " of the " + std::to_string(holds) +
                        " mapping(s) the miniport holds of a buffer that is being cancelled";
        ULONG kept = 0;
        for (ULONG i = 0; i < mappingCount_; ++i)
            if (mappings_[i].buffer != held) mappings_[kept++] = mappings_[i];
        mappingCount_ = kept;
        held->outstanding = 0;
        Unlock(irql);
    }
    Lock(&irql);
    for (ClientBuffer* buffer = queueHead_; buffer; buffer = buffer->next)
        if (buffer->releasedBytes == 0) buffer->status = STATUS_CANCELLED;
    CompleteInOrder();
    writeOffset_ = 0;
    Unlock(irql);
    if (!shortfall.empty()) VerifierFail("PC_BUFFER_COMPLETED_WITH_MAPPINGS", shortfall);
}

}  // namespace sim::ks::internal
