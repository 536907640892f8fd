#include "ring_buffer.h"

#include <atomic>

#include <wdm.h>

namespace {

// The indexes are the only words both sides touch while the ring runs. Whole 32-bit accesses
// with acquire and release order keep "copy first, publish the index last" visible to the other
// side; the record's layout stays plain LONGs.
LONG LoadIndex(const LONG& index) {
    return std::atomic_ref<LONG>(const_cast<LONG&>(index)).load(std::memory_order_acquire);
}

void StoreIndex(LONG& index, LONG value) {
    std::atomic_ref<LONG>(index).store(value, std::memory_order_release);
}

// Unsigned arithmetic: an unchecked advance must not overflow a signed word.
LONG IndexPlus(const WdmAudioRingBuffer* ring, LONG index, LONG n) {
    return LONG((ULONG(index) + ULONG(n)) & ULONG(ring->IndexMask));
}

LONG UsedBetween(const WdmAudioRingBuffer* ring, LONG write, LONG read) {
    return LONG((ULONG(write) - ULONG(read)) & ULONG(ring->IndexMask));
}

LONG Grant(LONG n, LONG available) {
    if (n <= 0) return 0;
    return n < available ? n : available;
}

SIZE_T BytesOf(const WdmAudioRingBuffer* ring, LONG elements) {
    return SIZE_T(elements) * SIZE_T(ring->ElementBytes);
}

struct Spans {
    PUCHAR First;
    LONG FirstCount;
    PUCHAR Second;
    LONG SecondCount;
};

// m elements from the slot of index, cut at the end of storage.
Spans CutAtEnd(const WdmAudioRingBuffer* ring, LONG index, LONG m) {
    const LONG slot = index & ring->SlotMask;
    const LONG toEnd = ring->Capacity - slot;
    Spans spans{ring->Buffer + BytesOf(ring, slot), m, nullptr, 0};
    if (m > toEnd) {
        spans.FirstCount = toEnd;
        spans.Second = ring->Buffer;
        spans.SecondCount = m - toEnd;
    }
    return spans;
}

void Hand(const Spans& spans, PVOID* first, LONG* firstCount, PVOID* second, LONG* secondCount) {
    *first = spans.First;
    *firstCount = spans.FirstCount;
    *second = spans.Second;
    *secondCount = spans.SecondCount;
}

}  // namespace

LONG RingBufferInit(WdmAudioRingBuffer* ring, LONG ElementBytes, LONG Capacity, PVOID Buffer,
                    LONG ElementsPerFrame, LONG BytesPerSample) {
    const bool powerOfTwo = Capacity > 0 && (Capacity & (Capacity - 1)) == 0;
    if (!powerOfTwo) return -1;
    ring->Capacity = Capacity;
    ring->IndexMask = LONG(2 * ULONG(Capacity) - 1);
    ring->SlotMask = Capacity - 1;
    ring->ElementBytes = ElementBytes;
    ring->Buffer = static_cast<PUCHAR>(Buffer);
    ring->ElementsPerFrame = ElementsPerFrame;
    ring->BytesPerSample = BytesPerSample;
    ring->End = ring->Buffer + BytesOf(ring, Capacity);
    ring->WriteIndex = 0;
    ring->ReadIndex = 0;
    ring->ReadPending = 0;
    ring->WriterBusy = 0;
    return 0;
}

LONG RingBufferUsed(const WdmAudioRingBuffer* ring) {
    const LONG write = LoadIndex(ring->WriteIndex);
    const LONG read = LoadIndex(ring->ReadIndex);
    return UsedBetween(ring, write, read);
}

LONG RingBufferFree(const WdmAudioRingBuffer* ring) {
    return ring->Capacity - RingBufferUsed(ring);
}

LONG RingBufferReadSpans(WdmAudioRingBuffer* ring, LONG n, PVOID* first, LONG* firstCount,
                         PVOID* second, LONG* secondCount) {
    const LONG write = LoadIndex(ring->WriteIndex);
    const LONG read = LoadIndex(ring->ReadIndex);
    const LONG m = Grant(n, UsedBetween(ring, write, read));
    Hand(CutAtEnd(ring, read, m), first, firstCount, second, secondCount);
    return m;
}

LONG RingBufferReadSpansAt(WdmAudioRingBuffer* ring, LONG n, PVOID* first, LONG* firstCount,
                           PVOID* second, LONG* secondCount, LONG byteOffset) {
    const LONG m = RingBufferReadSpans(ring, n, first, firstCount, second, secondCount);
    *first = static_cast<PUCHAR>(*first) + byteOffset;
    return m;
}

LONG RingBufferWriteSpans(WdmAudioRingBuffer* ring, LONG n, PVOID* first, LONG* firstCount,
                          PVOID* second, LONG* secondCount) {
    const LONG write = LoadIndex(ring->WriteIndex);
    const LONG read = LoadIndex(ring->ReadIndex);
    const LONG m = Grant(n, ring->Capacity - UsedBetween(ring, write, read));
    Hand(CutAtEnd(ring, write, m), first, firstCount, second, secondCount);
    return m;
}

VOID RingBufferAdvanceRead(WdmAudioRingBuffer* ring, LONG n) {
    StoreIndex(ring->ReadIndex, IndexPlus(ring, LoadIndex(ring->ReadIndex), n));
}

VOID RingBufferAdvanceWrite(WdmAudioRingBuffer* ring, LONG n) {
    StoreIndex(ring->WriteIndex, IndexPlus(ring, LoadIndex(ring->WriteIndex), n));
}

LONG RingBufferRead(WdmAudioRingBuffer* ring, PVOID destination, LONG n) {
    const LONG write = LoadIndex(ring->WriteIndex);
    const LONG read = LoadIndex(ring->ReadIndex);
    const LONG m = Grant(n, UsedBetween(ring, write, read));
    if (m == 0) return 0;
    const Spans spans = CutAtEnd(ring, read, m);
    auto* to = static_cast<PUCHAR>(destination);
    const SIZE_T firstBytes = BytesOf(ring, spans.FirstCount);
    RtlCopyMemory(to, spans.First, firstBytes);
    if (spans.SecondCount)
        RtlCopyMemory(to + firstBytes, spans.Second, BytesOf(ring, spans.SecondCount));
    StoreIndex(ring->ReadIndex, IndexPlus(ring, read, m));
    return m;
}

LONG RingBufferWrite(WdmAudioRingBuffer* ring, const VOID* source, LONG n) {
    const LONG write = LoadIndex(ring->WriteIndex);
    const LONG read = LoadIndex(ring->ReadIndex);
    const LONG m = Grant(n, ring->Capacity - UsedBetween(ring, write, read));
    if (m == 0) return 0;
    const Spans spans = CutAtEnd(ring, write, m);
    const auto* from = static_cast<const UCHAR*>(source);
    const SIZE_T firstBytes = BytesOf(ring, spans.FirstCount);
    RtlCopyMemory(spans.First, from, firstBytes);
    if (spans.SecondCount)
        RtlCopyMemory(spans.Second, from + firstBytes, BytesOf(ring, spans.SecondCount));
    StoreIndex(ring->WriteIndex, IndexPlus(ring, write, m));
    return m;
}

VOID RingBufferReset(WdmAudioRingBuffer* ring) {
    if (!ring) return;
    StoreIndex(ring->WriteIndex, 0);
    StoreIndex(ring->ReadIndex, 0);
}

VOID RingBufferZero(WdmAudioRingBuffer* ring) {
    if (!ring || !ring->Buffer) return;
    RtlZeroMemory(ring->Buffer, BytesOf(ring, ring->Capacity));
}
