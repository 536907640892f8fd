#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <common/ring_buffer.h>

namespace {

constexpr LONG kSlots = 8;  // IndexMask 15
constexpr LONG kSampleBytes = 4;

// A sample ring of eight 32-bit elements whose indexes a case places by hand.
class RingBufferTest : public testing::Test {
protected:
    void SetUp() override {
        for (LONG s = 0; s < kSlots; ++s) storage[s] = 10 + s;
        ASSERT_EQ(RingBufferInit(&ring, kSampleBytes, kSlots, storage.data(), 2, 4), 0);
    }
    void Place(LONG read, LONG write) {
        ring.ReadIndex = read;
        ring.WriteIndex = write;
    }
    LONG ByteOffsetOf(PVOID p) const { return LONG(static_cast<PUCHAR>(p) - ring.Buffer); }

    std::array<LONG, kSlots> storage{};
    WdmAudioRingBuffer ring{};
};

struct UsedCase {
    LONG read, write, used, free;
};

TEST_F(RingBufferTest, UsedAndFreeRunModuloTwiceTheCapacity) {
    const UsedCase cases[] = {
        {6, 11, 5, 3},  // the plain case
        {0, 8, 8, 0},   // eight ahead: full
        {8, 0, 8, 0},   // full across the index wrap
        {5, 5, 0, 8},   // equal: empty
        {15, 2, 3, 5},  // the write index wrapped past 2N
    };
    for (const UsedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read << " write " << c.write);
        Place(c.read, c.write);
        EXPECT_EQ(RingBufferUsed(&ring), c.used);
        EXPECT_EQ(RingBufferFree(&ring), c.free);
    }
}

enum class SpanOp { Read, ReadAt, Write };

struct SpanCase {
    const char* name;
    LONG read, write;
    SpanOp op;
    LONG n;
    LONG granted;
    LONG firstByte;  // of the first pointer, from Buffer
    LONG firstCount;
    LONG secondCount;  // the second pointer is Buffer when this is nonzero, else null
};

constexpr LONG kChannelOffset = 4;  // channel 1 of a stereo frame

TEST_F(RingBufferTest, SpansCutAtTheEndOfStorage) {
    const SpanCase cases[] = {
        {"read wraps: slots 6-7 then 0-2", 6, 11, SpanOp::Read, 5, 5, 24, 2, 3},
        {"read-at moves the first pointer only", 6, 11, SpanOp::ReadAt, 5, 5, 28, 2, 3},
        {"read-at without a cut", 0, 4, SpanOp::ReadAt, 4, 4, 4, 4, 0},
        {"read ending exactly at the end", 4, 8, SpanOp::Read, 4, 4, 16, 4, 0},
        {"full ring: one span of all", 0, 8, SpanOp::Read, 8, 8, 0, 8, 0},
        {"read indexes past N", 15, 2, SpanOp::Read, 3, 3, 28, 1, 2},
        {"read clamped to Used", 0, 3, SpanOp::Read, 10, 3, 0, 3, 0},
        {"empty ring grants no read", 5, 5, SpanOp::Read, 4, 0, 20, 0, 0},
        {"negative request grants nothing", 0, 3, SpanOp::Read, -1, 0, 0, 0, 0},
        {"write wraps: slots 5-7 then 0-1", 10, 13, SpanOp::Write, 5, 5, 20, 3, 2},
        {"write ending exactly at the end", 2, 4, SpanOp::Write, 4, 4, 16, 4, 0},
        {"write clamped to Free", 6, 11, SpanOp::Write, 5, 3, 12, 3, 0},
        {"full ring grants no write", 0, 8, SpanOp::Write, 1, 0, 0, 0, 0},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        Place(c.read, c.write);
        PVOID first = nullptr;
        PVOID second = ring.End;  // anything the call must overwrite
        LONG firstCount = -1;
        LONG secondCount = -1;
        LONG granted = 0;
        switch (c.op) {
        case SpanOp::Read:
            granted = RingBufferReadSpans(&ring, c.n, &first, &firstCount, &second, &secondCount);
            break;
        case SpanOp::ReadAt:
            granted = RingBufferReadSpansAt(&ring, c.n, &first, &firstCount, &second,
                                            &secondCount, kChannelOffset);
            break;
        case SpanOp::Write:
            granted = RingBufferWriteSpans(&ring, c.n, &first, &firstCount, &second, &secondCount);
            break;
        }
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(ByteOffsetOf(first), c.firstByte);
        EXPECT_EQ(firstCount, c.firstCount);
        EXPECT_EQ(secondCount, c.secondCount);
        EXPECT_EQ(second, c.secondCount ? static_cast<PVOID>(ring.Buffer) : nullptr);
        // A grant moves no index.
        EXPECT_EQ(ring.ReadIndex, c.read);
        EXPECT_EQ(ring.WriteIndex, c.write);
    }
}

TEST_F(RingBufferTest, AdvanceWrapsAtTwiceTheCapacity) {
    const struct {
        LONG from, n, to;
    } cases[] = {{15, 3, 2}, {7, 1, 8}, {3, 16, 3}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " + " << c.n);
        Place(c.from, c.from);
        RingBufferAdvanceWrite(&ring, c.n);
        RingBufferAdvanceRead(&ring, c.n);
        EXPECT_EQ(ring.WriteIndex, c.to);
        EXPECT_EQ(ring.ReadIndex, c.to);
    }
}

struct CopyCase {
    const char* name;
    bool isWrite;
    LONG read, write;
    LONG n;
    std::vector<LONG> slots;  // the slots copied, in order; their count is the grant
    LONG readAfter, writeAfter;
};

TEST_F(RingBufferTest, ReadAndWriteCopyAcrossTheEndAndClamp) {
    const CopyCase cases[] = {
        {"write wraps", true, 10, 13, 5, {5, 6, 7, 0, 1}, 10, 2},
        {"write clamped to Free", true, 0, 2, 10, {2, 3, 4, 5, 6, 7}, 0, 8},
        {"write into a full ring", true, 3, 11, 2, {}, 3, 11},
        {"read wraps", false, 6, 11, 5, {6, 7, 0, 1, 2}, 11, 11},
        {"read clamped to Used", false, 0, 3, 10, {0, 1, 2}, 3, 3},
        {"read of an empty ring", false, 9, 9, 4, {}, 9, 9},
    };
    constexpr LONG kUntouched = -1;
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Place(c.read, c.write);
        std::array<LONG, 2 * kSlots> outside;
        outside.fill(kUntouched);
        const LONG expected = LONG(c.slots.size());
        if (c.isWrite) {
            for (LONG k = 0; k < LONG(outside.size()); ++k) outside[k] = 100 + k;
            EXPECT_EQ(RingBufferWrite(&ring, outside.data(), c.n), expected);
            for (LONG k = 0; k < expected; ++k) EXPECT_EQ(storage[c.slots[k]], 100 + k);
        } else {
            EXPECT_EQ(RingBufferRead(&ring, outside.data(), c.n), expected);
            for (LONG k = 0; k < expected; ++k) EXPECT_EQ(outside[k], 10 + c.slots[k]);
            EXPECT_EQ(outside[expected], kUntouched);
        }
        EXPECT_EQ(ring.ReadIndex, c.readAfter);
        EXPECT_EQ(ring.WriteIndex, c.writeAfter);
    }
}

TEST(RingBufferBytes, AByteQueueCountsBytes) {
    std::array<UCHAR, 16> storage{};
    WdmAudioRingBuffer ring{};
    ASSERT_EQ(RingBufferInit(&ring, 1, 16, storage.data(), 1, 1), 0);
    ring.ReadIndex = ring.WriteIndex = 12;
    const UCHAR message[] = "wrapped!!";  // 10 bytes with the terminator
    EXPECT_EQ(RingBufferWrite(&ring, message, sizeof(message)), LONG(sizeof(message)));
    EXPECT_EQ(ring.WriteIndex, 22);
    EXPECT_EQ(storage[12], 'w');  // "wrap" fills the last four bytes,
    EXPECT_EQ(storage[0], 'p');   // the rest starts over at the beginning
    UCHAR back[sizeof(message)] = {};
    EXPECT_EQ(RingBufferRead(&ring, back, 32), LONG(sizeof(message)));
    EXPECT_EQ(std::memcmp(back, message, sizeof(message)), 0);
    EXPECT_EQ(RingBufferUsed(&ring), 0);
}

TEST(RingBufferInitTest, RefusesACapacityThatIsNotAPowerOfTwoAndLeavesTheRecord) {
    std::array<LONG, 16> storage{};
    for (LONG capacity : {3, 6000, 0, -8}) {
        SCOPED_TRACE(capacity);
        WdmAudioRingBuffer ring;
        std::memset(&ring, 0xA5, sizeof(ring));
        WdmAudioRingBuffer before;
        std::memcpy(&before, &ring, sizeof(ring));
        EXPECT_EQ(RingBufferInit(&ring, 4, capacity, storage.data(), 2, 4), -1);
        EXPECT_EQ(std::memcmp(&ring, &before, sizeof(ring)), 0);
    }
}

TEST(RingBufferInitTest, SetsEveryFieldAndKeepsTheStorage) {
    constexpr LONG kCapacity = 4096;
    std::vector<LONG> storage(kCapacity, 0x77);
    WdmAudioRingBuffer ring;
    std::memset(&ring, 0xA5, sizeof(ring));
    ASSERT_EQ(RingBufferInit(&ring, 4, kCapacity, storage.data(), 2, 3), 0);
    EXPECT_EQ(ring.Capacity, kCapacity);
    EXPECT_EQ(ring.IndexMask, 2 * kCapacity - 1);
    EXPECT_EQ(ring.SlotMask, kCapacity - 1);
    EXPECT_EQ(ring.ElementBytes, 4);
    EXPECT_EQ(ring.Buffer, reinterpret_cast<PUCHAR>(storage.data()));
    EXPECT_EQ(ring.End, ring.Buffer + 4 * kCapacity);
    EXPECT_EQ(ring.ElementsPerFrame, 2);
    EXPECT_EQ(ring.BytesPerSample, 3);
    EXPECT_EQ(ring.WriteIndex, 0);
    EXPECT_EQ(ring.ReadIndex, 0);
    EXPECT_EQ(ring.ReadPending, 0);
    EXPECT_EQ(ring.WriterBusy, 0);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](LONG v) { return v == 0x77; }));
}

TEST_F(RingBufferTest, ResetClearsTheIndexesAndZeroTheStorage) {
    RingBufferReset(nullptr);
    RingBufferZero(nullptr);

    Place(6, 11);
    RingBufferReset(&ring);
    EXPECT_EQ(ring.ReadIndex, 0);
    EXPECT_EQ(ring.WriteIndex, 0);
    EXPECT_EQ(storage[3], 13);

    Place(6, 11);
    RingBufferZero(&ring);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](LONG v) { return v == 0; }));
    EXPECT_EQ(ring.ReadIndex, 6);
    EXPECT_EQ(ring.WriteIndex, 11);
}

// A producer and a consumer on two threads, each alternating between the copying routines and
// the in-place spans, pass a counting sequence through a small ring: every value arrives once,
// in order. Run under the thread sanitizer, it also shows the index handover to be race free.
TEST(RingBufferThreads, ProducerAndConsumerLoseAndRepeatNothing) {
    constexpr LONG kCapacity = 64;
    constexpr LONG kTotal = 300000;
    constexpr LONG kMostPerTurn = 61;
    std::vector<LONG> storage(kCapacity);
    WdmAudioRingBuffer ring{};
    ASSERT_EQ(RingBufferInit(&ring, 4, kCapacity, storage.data(), 1, 4), 0);

    // Request sizes vary deterministically so that grants are cut at every slot.
    auto requestSize = [](ULONG turn, LONG left) {
        return std::min(left, LONG(1 + (turn * 37) % kMostPerTurn));
    };

    std::thread producer([&] {
        LONG next = 0;
        LONG chunk[kMostPerTurn];
        for (ULONG turn = 0; next < kTotal; ++turn) {
            const LONG want = requestSize(turn, kTotal - next);
            LONG put;
            if (turn % 2) {
                PVOID first, second;
                LONG firstCount, secondCount;
                put = RingBufferWriteSpans(&ring, want, &first, &firstCount, &second, &secondCount);
                for (LONG k = 0; k < firstCount; ++k) static_cast<LONG*>(first)[k] = next + k;
                for (LONG k = 0; k < secondCount; ++k)
                    static_cast<LONG*>(second)[k] = next + firstCount + k;
                RingBufferAdvanceWrite(&ring, put);
            } else {
                for (LONG k = 0; k < want; ++k) chunk[k] = next + k;
                put = RingBufferWrite(&ring, chunk, want);
            }
            next += put;
            if (!put) std::this_thread::yield();
        }
    });

    LONG expected = 0;
    LONG wrong = 0;
    LONG chunk[kMostPerTurn];
    for (ULONG turn = 0; expected < kTotal; ++turn) {
        const LONG want = requestSize(turn * 3 + 1, kTotal - expected);
        LONG got;
        if (turn % 2) {
            PVOID first, second;
            LONG firstCount, secondCount;
            got = RingBufferReadSpans(&ring, want, &first, &firstCount, &second, &secondCount);
            for (LONG k = 0; k < firstCount; ++k)
                wrong += static_cast<LONG*>(first)[k] != expected + k;
            for (LONG k = 0; k < secondCount; ++k)
                wrong += static_cast<LONG*>(second)[k] != expected + firstCount + k;
            RingBufferAdvanceRead(&ring, got);
        } else {
            got = RingBufferRead(&ring, chunk, want);
            for (LONG k = 0; k < got; ++k) wrong += chunk[k] != expected + k;
        }
        expected += got;
        if (!got) std::this_thread::yield();
    }
    producer.join();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(RingBufferUsed(&ring), 0);
}

}  // namespace
