#pragma once

#include "platform/Clock.h"
#include "platform/ZeroPages.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

class ZozuzoriInstanceConfig;
struct MpxSettings;

// The timestamp-addressed ring between the rebuilt MPX and the sound card. The receiver's output
// thread writes each block of MPX samples and pilot phases at the ring index given by its stream
// position plus a write offset; the sound-card callback reads the ring in index order at its own
// clock and, where entries are empty, keeps the pilot going from the last stored phase.
//
// The writer keeps its data a target distance T (the configured buffer length) ahead of the
// reader. It picks a new write offset on its first block, after a change of T and when the
// receiver moved to a new stream position; a gap in the stream leaves entries empty, which the
// reader fills with generated pilot. After every write that continued the stream the level
// control watches the distance between the two positions and, when it stays out of range for
// longer than the buffer length, asks the reader to move so that exactly T samples are buffered
// again (the reader makes the move a crossfaded step of the delay).
//
// One writer thread and one reader thread share the object without a lock: positions and flags
// are atomics exchanged between them, and a block becomes visible to the reader with the store
// of lastWritePos. The ring storage (92 MB at its largest) is mapped at construction and costs
// memory only where it has been written.
class MpxOutputBuffer {
public:
    using NanosecondClock = std::int64_t (*)() noexcept;

    static constexpr std::uint32_t storageEntries = 5'760'032;
    // T is kept to what the storage holds: 2 T + 16 <= storageEntries.
    static constexpr std::uint32_t maxTarget = (storageEntries - 16) / 2;
    static constexpr std::uint64_t emptyStamp = ~std::uint64_t{0};
    static constexpr std::uint32_t pilotTableSteps = 4'096;

    // One sample of the ring as the reader sees it; an empty entry is {0, 0, emptyStamp}.
    struct Entry {
        float mpx;
        float pilotPhase; // fraction of a pilot cycle, [0, 1)
        std::uint64_t stamp; // low 32 bits of the sample's stream position
    };

    // `config` gives the output rate, the logger and the status sink; `settings` the buffer length
    // and the level control's settings; both outlive the buffer. `clock`: monotonic nanoseconds.
    // Throws std::bad_alloc when the ring cannot be mapped.
    MpxOutputBuffer(ZozuzoriInstanceConfig* config, const MpxSettings* settings,
        NanosecondClock clock = platform::monotonicNanoseconds);
    ~MpxOutputBuffer();
    MpxOutputBuffer(const MpxOutputBuffer&) = delete;
    MpxOutputBuffer& operator=(const MpxOutputBuffer&) = delete;

    // T: the buffer length in samples, 1 to maxTarget.
    std::uint32_t targetLevel() const noexcept;
    // m = 2 T + 16: the ring length in use.
    std::uint32_t ringLength() const noexcept;
    // Entries between the read position and the write position.
    std::uint32_t fillLevel() const noexcept;

    // Stores `count` samples of MPX and pilot phase whose first sample has stream position `ts`,
    // then runs the level control. Writer thread only.
    void write(std::uint64_t ts, const float* mpx, const float* pilotPhase, std::uint32_t count) noexcept;

    // Marks every entry of the storage empty; positions, offset and flags stay. Only while the
    // writer is stopped. Only the part of the storage that the writer has used is cleared: the
    // rest reads as empty already, and writing it would make the whole storage resident. The
    // output stopped: what plays until the stream's next programme is a start-up fill again.
    void clear() noexcept;

    // Reader side: one entry, loaded whole, and marking a played entry empty. An entry's stamp
    // is stored after its samples (release) and loaded before them (acquire), so a reader that
    // sees a stamp also sees the samples that came with it, even for a late block that fills a
    // hole the reader is reading just then.
    // Defined below the class, so that the callback's per-sample loop inlines them.
    Entry entry(std::uint32_t index) const noexcept;
    void markEmpty(std::uint32_t index) noexcept;
    // Reader side: takes the entries from `index` on while they hold data, at most `count` and
    // never past the storage's end: their MPX samples into `mpx` and their pilot phases into
    // `phases` (unless null), each entry marked empty. Returns how many it took; `last` receives
    // the last one taken (unchanged when none).
    std::uint32_t takeRun(std::uint32_t index, std::uint32_t count, float* mpx, float* phases, Entry& last) noexcept;
    // Reader side: replaces the MPX sample of an occupied entry, keeping its phase and stamp (the
    // crossfades of a step of the delay are laid into the entries ahead of the reader).
    void setSample(std::uint32_t index, float mpx) noexcept;

    // Writer thread: how much longer than its blocks usually wait while the stream flows the
    // samples written next waited between their packet's arrival and the write (samples; below 0:
    // shorter). A block placed anew lands that much nearer the reader, so that the fill averages
    // T once the blocks come with their usual wait: the first blocks of a stream go through at
    // once, the later ones in groups whose newest packet waits what is left of the gathering time
    // and which then last a group until the next (ReceiverOutput::deliveryLateness).
    void setDeliveryLateness(std::int32_t samples) noexcept { deliveryLateness_ = samples; }

    // Reader side, at every read of `count` samples: when the sound card reads, so that a block
    // placed anew lands where the level controls' measure of the fill averages T, wherever in the
    // card's period it is placed (see cardPeriodCorrection). Reads closer together than half the
    // previous read's duration are one callback's (an output stage pulls a long period in chunks);
    // the card counts as reading in time once two callbacks in a row began a period after the one
    // before (within a quarter of it): reads that come faster or slower than the samples they take
    // (a simulation, a card catching up) say nothing of where the card stands in its period.
    void noteRead(std::uint32_t count) noexcept;

    std::uint32_t lastWritePosition() const noexcept { return lastWritePos.load(); }
    // The writes so far (low half) and, among them, those whose block did not continue where the
    // previous one ended (high half): a gap of the stream, a block placed anew. Published after
    // the block's lastWritePos. The reader tells by it which dips of the fill a stream gap made.
    std::uint64_t writeRecord() const noexcept { return writeRecord_.load(std::memory_order_acquire); }
    static constexpr std::uint64_t discontinuedWrite = std::uint64_t{1} << 32;
    // Writer thread: the next write follows a gap of the stream that the modulator bridged with
    // silence, so that its positions run on without a break; it counts as not continuing.
    void noteBridgedGap() noexcept { bridgedGap_ = true; }
    std::uint32_t writeOffset() const noexcept { return writeOffset_; }

    // Samples of the stream that the receiver holds back for their recovery rows, still to be
    // written (the receiver's processing thread stores it): they are as much buffered as what the
    // ring holds, so the level controls count them with the fill and take no step for them.
    std::atomic<std::uint32_t> heldForRows{0};
    // The fill the level controls steer by: what the ring holds and what is held for the rows.
    std::uint32_t controlledLevel(std::uint32_t ringFill) const noexcept
    {
        return ringFill + std::min(heldForRows.load(std::memory_order_relaxed), maxTarget);
    }

    // Whether the level control acts (the stream-locked output sets it, the GPS-locked one clears
    // it); the filling statistic runs either way.
    std::atomic<bool> levelControl{true};
    const std::int32_t outputRate; // Hz

    // Maintained by the reader; the writer only reads them.
    std::atomic<std::uint32_t> readPos{0}; // index of the next entry to play
    std::atomic<bool> playingGenerated{false}; // the ring ran dry: the reader generates pilot
    std::atomic<std::uint64_t> generatedSamples{0}; // generated since it ran dry
    std::atomic<std::uint64_t> silenceSamples{0}; // generated since stored samples last played
    std::atomic<std::uint64_t> lastPlayedStamp{0};
    // Set at construction and by clear(), taken by the reader when the stream's first programme
    // after it plays: the pilot before it was the start-up fill (the wait for the stream's first
    // reset packet and one delay), which is no loss of the stream and goes into no silence report.
    std::atomic<bool> startFillPending{true};

    // Requests between the two sides.
    std::atomic<bool> moveWritePos{false}; // set by the receiver on a move to a new stream position
    std::atomic<bool> moveReadPos{false}; // set by the level control; the reader moves and clears it
    std::atomic<std::uint32_t> requestedReadPos{0}; // written before moveReadPos is set
    // Set with a move request (before moveReadPos) when a block ran into the reader's position:
    // the reader trails by the whole ring, its distance to the requested position says nothing,
    // and it goes there whatever that distance (see write()).
    std::atomic<bool> readerOverrun{false};
    std::atomic<bool> offsetChanged{false};
    // Where the writer last placed a block anew: the stamp of its first sample in the high half,
    // its ring index in the low half (stored at the placement, before the block's entries). The
    // reader steers the pilot it generates until then onto that sample's phase.
    std::atomic<std::uint64_t> placedEntry{~std::uint64_t{0}};
    std::atomic<std::uint32_t> placements{0}; // counts the placements, after placedEntry

    // The generated pilot: its amplitude (the stream's pilot gain, written by the receiver), its
    // advance per sample in cycles and its table (sin 2 pi i / 4,096, two guard entries).
    std::atomic<float> pilotGain{0.0f};
    const double pilotStep;
    float pilotTable[pilotTableSteps + 2];

private:
    std::uint32_t fill(std::uint32_t m) const noexcept;
    // A block placed anew lands where the pilot played before it continues into the block's first
    // phase, so that a move (a sender's restart, a gap longer than half the buffer) leaves no step
    // in the pilot: the placement is moved by the shift this returns (samples, later when above 0;
    // within pilotAlignmentSpan). `written`: the write position before the block.
    static constexpr std::uint32_t pilotAlignmentSpan = 256;
    std::int32_t pilotContinuingShift(
        std::uint32_t landing, std::uint32_t written, std::uint32_t m, float firstPhase) const noexcept;
    void placeWritePosition(std::uint64_t ts, std::uint32_t count, std::uint32_t target, std::uint32_t m,
        bool ringChanged, float firstPhase, std::uint32_t& pkt) noexcept;
    // Writer thread: how much nearer the reader than T a block placed now must land for the level
    // controls' measure to average T (samples; below 0: further), from the card's reads.
    std::int64_t cardPeriodCorrection() const noexcept;
    // `continued`: the write continued the stream where the previous one ended.
    void controlLevel(bool continued) noexcept;
    // After a block of `count` samples that ran into the reader (ending at `end`, ring length m,
    // target T), or any block while the reader has not yet gone where that sent it.
    void recoverOverrun(std::uint32_t end, std::uint32_t count, std::uint32_t target, std::uint32_t m) noexcept;

    ZozuzoriInstanceConfig* config_;
    const MpxSettings* settings_;
    NanosecondClock clock_;

    // Two words per entry: the sample pair (mpx in the low half, phase in the high half) and the
    // stamp, stored complemented so that a freshly mapped (all-zero) entry reads as empty. Each
    // word is accessed as one atomic 64-bit value, so the reader never sees half an entry word.
    // The storage (92 MB, for the longest delay) is mapped on first touch: a shorter delay costs
    // only the pages it uses, and a buffer costs next to nothing to make or drop, also under
    // AddressSanitizer, which marks a heap block this large in its shadow memory on both (a tenth
    // of a second per buffer, minutes for the tests that make a buffer per case).
    platform::ZeroPages<std::uint64_t> storage_;
    std::uint64_t* words_;

    std::atomic<std::uint32_t> lastWritePos{0}; // index just after the last entry written
    std::atomic<std::uint64_t> writeRecord_{0}; // writer thread stores, see writeRecord()
    // Entries [0, extent) are all that was ever written: the largest ring the writer used.
    std::uint32_t writtenExtent_ = 0; // writer thread
    std::uint32_t writeOffset_ = 0;
    std::int32_t stillEqualSteps_ = 0;
    std::uint64_t expectedStamp_ = 0;
    std::uint32_t lastRingLength_ = 0;
    std::uint32_t lastTarget_ = 0;
    std::int32_t fullCount_ = 0;
    bool overwriting_ = false; // the last block overwrote unplayed entries
    std::int32_t deliveryLateness_ = 0; // writer thread

    // The card's reads (noteRead), published to the writer under a sequence count (odd while the
    // reader changes them): when the latest callback began (the buffer's clock), how many samples
    // it read so far, how many its last read took, and whether the card reads in time.
    std::atomic<std::uint32_t> readsSequence_{0};
    std::atomic<std::int64_t> callbackStartNs_{0};
    std::atomic<std::uint32_t> callbackSamples_{0};
    std::atomic<std::uint32_t> lastReadSamples_{0};
    std::atomic<bool> readingInTime_{false};
    std::int64_t lastReadNs_ = 0; // reader thread
    std::int32_t callbacksInTime_ = 0; // reader thread: in a row
    bool bridgedGap_ = false; // writer thread

    // Level control.
    bool levelNotOptimal_ = false;
    std::int64_t notOptimalSince_ = 0;
    std::int32_t fillBlocks_ = 0;
    float fillSum_ = 0.0f;
};

inline MpxOutputBuffer::Entry MpxOutputBuffer::entry(std::uint32_t index) const noexcept
{
    index %= storageEntries;
    const std::uint64_t stamp
        = ~std::atomic_ref<const std::uint64_t>(words_[2 * index + 1]).load(std::memory_order_acquire);
    const std::uint64_t samples
        = std::atomic_ref<const std::uint64_t>(words_[2 * index]).load(std::memory_order_relaxed);
    return {std::bit_cast<float>(static_cast<std::uint32_t>(samples)),
        std::bit_cast<float>(static_cast<std::uint32_t>(samples >> 32)), stamp};
}

inline void MpxOutputBuffer::markEmpty(std::uint32_t index) noexcept
{
    index %= storageEntries;
    std::atomic_ref<std::uint64_t>(words_[2 * index]).store(0, std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(words_[2 * index + 1]).store(0, std::memory_order_relaxed); // ~emptyStamp
}

inline std::uint32_t MpxOutputBuffer::takeRun(
    std::uint32_t index, std::uint32_t count, float* mpx, float* phases, Entry& last) noexcept
{
    if (index >= storageEntries)
        return 0;
    if (count > storageEntries - index)
        count = storageEntries - index;
    // The same loads and stores as entry() and markEmpty() per entry, on one pointer. The entries
    // were written a buffer length ago and have left the nearer caches: each is asked for 128
    // entries (2 KB) ahead, which took a fifth off this loop at a one-second buffer.
    constexpr std::size_t prefetchWords = 2 * 128;
    std::uint64_t* word = words_ + 2 * std::size_t{index};
    const std::uint64_t* const prefetchEnd = words_ + (2 * std::size_t{storageEntries} - prefetchWords);
    std::uint64_t stamp = emptyStamp;
    std::uint64_t samples = 0;
    std::uint32_t k = 0;
    for (; k < count; ++k, word += 2) {
        if (word < prefetchEnd)
            __builtin_prefetch(word + prefetchWords, 1);
        const std::uint64_t s = ~std::atomic_ref<std::uint64_t>(word[1]).load(std::memory_order_acquire);
        if (s == emptyStamp)
            break;
        stamp = s;
        samples = std::atomic_ref<std::uint64_t>(word[0]).load(std::memory_order_relaxed);
        std::atomic_ref<std::uint64_t>(word[0]).store(0, std::memory_order_relaxed);
        std::atomic_ref<std::uint64_t>(word[1]).store(0, std::memory_order_relaxed); // ~emptyStamp
        mpx[k] = std::bit_cast<float>(static_cast<std::uint32_t>(samples));
        if (phases != nullptr)
            phases[k] = std::bit_cast<float>(static_cast<std::uint32_t>(samples >> 32));
    }
    if (k > 0)
        last = {std::bit_cast<float>(static_cast<std::uint32_t>(samples)),
            std::bit_cast<float>(static_cast<std::uint32_t>(samples >> 32)), stamp};
    return k;
}
