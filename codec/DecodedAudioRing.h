#pragma once

#include "codec/DecodedBlockRecord.h"
#include "foundation/InstanceConfig.h"
#include "platform/ZeroPages.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

// The decoded audio of the stream at the output rate, between the block decoder (the only
// writer, on the receiver's packet thread) and the receiver's output thread (the only reader):
// five planes of samples, and a store of DecodedBlockRecord that gives the reader the earliest
// block first.
//
// Each plane has two spans, each addressed by stream timestamp modulo its length: a short one for
// the stream as it flows, where the writer stays a fraction of a second ahead of the reader (a
// pass's gathering, a missing block's wait, a recovery block), and a long one of the transport
// range's 15 s for the blocks that lie further ahead of the reader (a stream that jumps forward
// within the range, an output thread held up). The writer places each block in the short span
// when it and every sample there that the reader may still read fit in it, and in the long span
// otherwise; the block's record says which. Only the short span is touched at construction; the
// long span's pages are mapped when a block first needs them and given back once the reader has
// passed every block in it, so a flowing stream keeps 7.7 MB resident instead of 57.6 MB.
//
// The writer knows where the reader may still read from the start of the record it took last
// (published before the copy), or, before it took one since the last clear, from the earliest
// block written since. A block that starts before the reader's last taken record is one the reader
// drops as late: its samples are not stored. Every sample sits at the index of its own 32-bit
// timestamp in its span (indexIn), also in a block that crosses the 2^32 wrap, so that a block's
// neighbours are where its own timestamps say.
//
// The record store is a single-producer single-consumer hand-over, so that neither side ever
// waits: the writer appends to a transit ring, and the reader moves what arrived into a heap of
// its own ordered by Timestamp::isLater before it looks at the top. The two sides count records through two
// packed atomic words (generation : count), so both see the same number of stored records and
// the writer can empty the store (clearRecords) without touching the reader's heap: records of
// an older generation are dropped by the reader when it next looks.
//
// Samples are published with the record that names them: a block's planes are written before
// its record is appended, and the append's release store orders them for the reader.
class DecodedAudioRing {
public:
    static constexpr std::uint32_t planeCount = 5;
    // Samples of each span: 2 s and 15 s at 192 kHz (2.2 s and 16.3 s at 176.4 kHz).
    static constexpr std::uint32_t shortSpan = 384'000;
    static constexpr std::uint32_t longSpan = 2'880'000;
    // Each span is followed by spare samples up to a whole number of 4 KB pages, so that the long
    // span's pages can be given back without touching the short span's.
    static constexpr std::uint32_t longSpanOffset = 385'024; // floats from a plane's start
    static constexpr std::uint32_t planeStride = 3'265'536; // floats from one plane to the next
    static constexpr std::uint32_t recordCapacity = 19'591; // longSpan / 147: blocks of one codec sample at 176.4 kHz
    // How far before a block the join at 176.4 kHz reaches (it blends floor(ratio) <= 16 samples).
    static constexpr std::uint32_t joinReach = 16;

    // Maps the planes (65 MB of address space) and clears the short span (7.7 MB). Without the
    // memory the ring reports through the configuration's logger (when there is one) and stays
    // unusable: usable() is false, nothing is stored and append refuses every record.
    explicit DecodedAudioRing(ZozuzoriInstanceConfig* config = nullptr) noexcept;
    DecodedAudioRing(const DecodedAudioRing&) = delete;
    DecodedAudioRing& operator=(const DecodedAudioRing&) = delete;

    bool usable() const noexcept { return static_cast<bool>(planes_); }
    // The samples of plane p in one span; sample t at indexIn(t, longSpan).
    float* span(std::uint32_t p, bool inLongSpan) noexcept
    {
        return planes_.get() + static_cast<std::size_t>(p) * planeStride + (inLongSpan ? longSpanOffset : 0);
    }
    const float* span(std::uint32_t p, bool inLongSpan) const noexcept
    {
        return planes_.get() + static_cast<std::size_t>(p) * planeStride + (inLongSpan ? longSpanOffset : 0);
    }

    // --- writer side (the block decoder's thread) ---

    // Writes `count` samples of each plane, taken from source + p * sourceStride, sample k at
    // indexIn(timestamp + k) of the span the block is placed in. count is at most longSpan.
    void writePlanes(
        std::uint64_t timestamp, const float* source, std::uint32_t sourceStride, std::uint32_t count) noexcept;

    // The join of a block interpolated to 176.4 kHz with what lies before it: the floor(ratio)
    // samples before the block (at timestamp - i) ramp towards the new block's first sample (one
    // per plane in `first`), with weights i / ratio. Planes 0-2 ramp from the sample just before the
    // block, planes 3-4 from each sample's own value. The samples are those of the block written
    // last when the new block continues it, in that block's span.
    void blendJoin(std::uint64_t timestamp, const float (&first)[planeCount], float ratio) noexcept;

    // Appends a record; false when recordCapacity records are stored (or the ring is unusable).
    // A record of the block written last is marked with the span it was placed in.
    bool append(const DecodedBlockRecord& record) noexcept;

    // Empties the record store: every record appended so far is gone for both sides at once. The
    // planes keep their samples.
    void clearRecords() noexcept;
    // The reader went back to `timestamp` before it took anything since the last clear (a late
    // first reset packet): blocks from there on are read.
    void readerRewound(std::uint64_t timestamp) noexcept;

    // --- either side ---

    std::uint32_t recordCount() const noexcept;
    // Whether any page of the long span is in use (the writer's view).
    bool longSpanInUse() const noexcept { return longSpanTouched_.load(std::memory_order_relaxed); }

    // --- reader side (one thread, the receiver's output thread) ---

    // The stored record with the earliest timestamp (by Timestamp::isLater); false when none is stored.
    bool earliest(DecodedBlockRecord& out) noexcept;
    // As earliest, and removes it from the store. The reader reads nothing before this record's
    // start afterwards (until the next clear).
    bool takeEarliest(DecodedBlockRecord& out) noexcept;
    // Copies `count` samples of plane p of a taken block, sample k from its timestamp + k.
    void copyOut(std::uint32_t p, const DecodedBlockRecord& block, float* dest, std::uint32_t count) const noexcept;

    // Where the sample of a timestamp lies in a span: its 32-bit value modulo the span's length.
    static std::uint32_t indexIn(std::uint64_t timestamp, bool inLongSpan) noexcept
    {
        return static_cast<std::uint32_t>((timestamp & 0xffff'ffffu) % (inLongSpan ? longSpan : shortSpan));
    }

private:
    struct Transit {
        DecodedBlockRecord record;
        std::uint32_t generation = 0;
    };
    static constexpr std::uint32_t transitCapacity = 32'768;

    static std::uint64_t pack(std::uint32_t generation, std::uint32_t count) noexcept
    {
        return (static_cast<std::uint64_t>(generation) << 32) | count;
    }
    static std::uint32_t generationOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
    static std::uint32_t countOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
    static std::uint32_t live(std::uint64_t appended, std::uint64_t taken) noexcept;

    // Calls run(index, offset, n) for the runs of consecutive indexes that the samples
    // timestamp + offset .. + n - 1 occupy in a span: a run ends at the span's end and at the
    // 2^32 wrap.
    template <class Run>
    static void forEachRun(std::uint64_t timestamp, std::uint32_t count, bool inLongSpan, Run&& run) noexcept
    {
        const std::uint32_t length = inLongSpan ? longSpan : shortSpan;
        std::uint32_t offset = 0;
        while (offset < count) {
            const std::uint64_t t = (timestamp + offset) & 0xffff'ffffu;
            const std::uint32_t index = indexIn(t, inLongSpan);
            const std::uint64_t toWrap = (std::uint64_t{1} << 32) - t;
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>({count - offset, std::uint64_t{length - index}, toWrap}));
            run(index, offset, n);
            offset += n;
        }
    }

    void drain() noexcept; // reader: moves arrived records of the current generation into the heap

    // Writer: the earliest position the reader may still read (false when nothing bounds it),
    // and whether it comes from a record the reader took since the last clear.
    bool readerFloor(std::uint64_t& floor, bool& fromReader) const noexcept;
    // Writer: whether [timestamp - joinReach, timestamp + count) and what the reader may still read
    // in the short span fit in it without sharing a position (311,296 samples across the 2^32 wrap).
    bool fitsShortSpan(std::uint64_t timestamp, std::uint32_t count) const noexcept;
    // Writer: gives the long span's pages back once the reader has passed every block in it.
    void releaseLongSpan() noexcept;

    ZozuzoriInstanceConfig* config_;
    platform::ZeroPages<float> planes_;

    // Writer only, since the last clear: the latest end of the blocks placed in each span, the
    // earliest start written, the block written last, and a rewind of the reader.
    struct SpanEnd {
        bool any = false;
        std::uint64_t end = 0;
    };
    SpanEnd newest_[2];
    bool anyStart_ = false;
    std::uint64_t firstStart_ = 0;
    bool haveLast_ = false;
    std::uint64_t lastTimestamp_ = 0;
    std::uint64_t lastEnd_ = 0;
    bool lastLong_ = false;
    bool rewound_ = false;
    std::uint64_t rewindFloor_ = 0;
    std::uint64_t takenAtRewind_ = 0;
    std::atomic<bool> longSpanTouched_{false}; // written by the writer

    // Written by the reader: its generation and the start of the record it took last.
    std::atomic<std::uint64_t> readFrom_{~std::uint64_t{0}};

    // Written by the writer: its generation and the records it appended in it.
    std::atomic<std::uint64_t> appended_{0};
    // Written by the reader: the generation of its last take and the records taken in it.
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> written_{0}; // transit slots filled (writer)
    std::atomic<std::uint64_t> read_{0}; // transit slots emptied (reader)
    std::unique_ptr<Transit[]> transit_;

    // Reader only.
    std::unique_ptr<DecodedBlockRecord[]> heap_;
    std::uint32_t heapSize_ = 0;
    std::uint32_t heapGeneration_ = 0;
};
