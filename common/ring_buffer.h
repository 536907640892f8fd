// The single-producer, single-consumer ring that carries samples and bytes inside the USB driver
// and between the two drivers. Built from this one source into both; a pointer to the record
// crosses between them. The ring never allocates: its owner supplies record and storage.
//
// Both indexes run modulo 2N, so a full ring and an empty one differ without a spare slot.
// Counts are elements; the pointers handed out are byte addresses inside the storage. Each side
// writes only its own index, after its data is copied (release), and reads the other's index
// with acquire. RingBufferReset and RingBufferZero write both sides' state: call them only while
// neither side runs on the ring. No routine blocks, allocates or locks: all run at any IRQL up
// to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include <ntdef.h>

#include <common/record_layout.h>

struct WdmAudioRingBuffer {
    LONG Capacity;      // N elements, a power of two
    LONG WriteIndex;    // 0..2N-1, the producer's
    LONG ReadIndex;     // 0..2N-1, the consumer's
    LONG IndexMask;     // 2N-1
    LONG SlotMask;      // N-1
    LONG ElementBytes;  // 4 for sample rings, 1 for byte rings
    PUCHAR Buffer;      // N x ElementBytes bytes
    LONG ElementsPerFrame;
    UCHAR ReadPending;  // the mixer's mark on a ring whose period it holds
    UCHAR Padding[3];
    LONG WriterBusy;      // set by the writing side around its writes and resets; nobody tests it
    LONG BytesPerSample;  // one sample as the ring's users see it
    PUCHAR End;           // Buffer + ElementBytes x N
};

static_assert(sizeof(WdmAudioRingBuffer) == ByPointerWidth(56, 48));
static_assert(offsetof(WdmAudioRingBuffer, Capacity) == 0x00);
static_assert(offsetof(WdmAudioRingBuffer, WriteIndex) == 0x04);
static_assert(offsetof(WdmAudioRingBuffer, ReadIndex) == 0x08);
static_assert(offsetof(WdmAudioRingBuffer, IndexMask) == 0x0C);
static_assert(offsetof(WdmAudioRingBuffer, SlotMask) == 0x10);
static_assert(offsetof(WdmAudioRingBuffer, ElementBytes) == 0x14);
static_assert(offsetof(WdmAudioRingBuffer, Buffer) == 0x18);
static_assert(offsetof(WdmAudioRingBuffer, ElementsPerFrame) == ByPointerWidth(0x20, 0x1C));
static_assert(offsetof(WdmAudioRingBuffer, ReadPending) == ByPointerWidth(0x24, 0x20));
static_assert(offsetof(WdmAudioRingBuffer, WriterBusy) == ByPointerWidth(0x28, 0x24));
static_assert(offsetof(WdmAudioRingBuffer, BytesPerSample) == ByPointerWidth(0x2C, 0x28));
static_assert(offsetof(WdmAudioRingBuffer, End) == ByPointerWidth(0x30, 0x2C));

// -1 without touching the record when Capacity is not a power of two; else 0. The storage is
// not cleared.
LONG RingBufferInit(WdmAudioRingBuffer* ring, LONG ElementBytes, LONG Capacity, PVOID Buffer,
                    LONG ElementsPerFrame, LONG BytesPerSample);

LONG RingBufferUsed(const WdmAudioRingBuffer* ring);
LONG RingBufferFree(const WdmAudioRingBuffer* ring);

// Grant min(n, Used) elements from the read slot in place, without moving an index. A grant that
// passes the end of storage is cut there: the second span starts at Buffer with the rest.
// Otherwise the second pointer is null and its count 0. A negative n grants nothing.
LONG RingBufferReadSpans(WdmAudioRingBuffer* ring, LONG n, PVOID* first, LONG* firstCount,
                         PVOID* second, LONG* secondCount);
// As RingBufferReadSpans, with the first pointer moved by byteOffset (one channel inside an
// interleaved frame). The second pointer is not moved: it stays at Buffer (or null).
LONG RingBufferReadSpansAt(WdmAudioRingBuffer* ring, LONG n, PVOID* first, LONG* firstCount,
                           PVOID* second, LONG* secondCount, LONG byteOffset);
// The same for min(n, Free) elements from the write slot.
LONG RingBufferWriteSpans(WdmAudioRingBuffer* ring, LONG n, PVOID* first, LONG* firstCount,
                          PVOID* second, LONG* secondCount);

// Release or publish n elements. Unchecked: the caller took them from a grant.
VOID RingBufferAdvanceRead(WdmAudioRingBuffer* ring, LONG n);
VOID RingBufferAdvanceWrite(WdmAudioRingBuffer* ring, LONG n);

// Copy min(n, Used) elements out, or min(n, Free) elements in, and move the index; return the
// count.
LONG RingBufferRead(WdmAudioRingBuffer* ring, PVOID destination, LONG n);
LONG RingBufferWrite(WdmAudioRingBuffer* ring, const VOID* source, LONG n);

// Both ignore a null ring.
VOID RingBufferReset(WdmAudioRingBuffer* ring);  // both indexes 0
VOID RingBufferZero(WdmAudioRingBuffer* ring);   // storage cleared, indexes kept
