#include "codec/DecodedAudioRing.h"

#include "codec/Timestamp.h"

#include <algorithm>
#include <new>

using ZozuzoriLogger::LOG_CRITICAL;

namespace {

// Heap order: the record that is later sits lower, so the earliest one is on top.
bool laterFirst(const DecodedBlockRecord& a, const DecodedBlockRecord& b) noexcept
{
    return Timestamp::isLater(a.timestamp, b.timestamp);
}

} // namespace

DecodedAudioRing::DecodedAudioRing(ZozuzoriInstanceConfig* config) noexcept
    : config_(config)
    , planes_(static_cast<std::size_t>(planeCount) * planeStride)
    , transit_(new (std::nothrow) Transit[transitCapacity])
    , heap_(new (std::nothrow) DecodedBlockRecord[recordCapacity])
{
    if (!planes_ || !transit_ || !heap_) {
        planes_.reset();
        if (config_ != nullptr)
            config_->logger.log(LOG_CRITICAL, "DecodedAudioRing: no memory for the decoded audio");
        return;
    }
    // The short span is in use from the first block on: its pages are mapped here rather than
    // one by one in the packet thread, where first-touch faults held up the output on a virtual
    // machine.
    for (std::uint32_t p = 0; p < planeCount; ++p)
        std::fill_n(span(p, false), longSpanOffset, 0.0f);
}

bool DecodedAudioRing::readerFloor(std::uint64_t& floor, bool& fromReader) const noexcept
{
    fromReader = false;
    const std::uint32_t generation = generationOf(appended_.load(std::memory_order_relaxed)); // ours
    // The take count is loaded before the position: a take that is counted has its position out.
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    const std::uint64_t from = readFrom_.load(std::memory_order_acquire);
    if (rewound_ && taken == takenAtRewind_) {
        floor = rewindFloor_;
        return true;
    }
    if (generationOf(from) == generation) {
        floor = countOf(from);
        fromReader = true;
        return true;
    }
    floor = firstStart_;
    return anyStart_;
}

bool DecodedAudioRing::fitsShortSpan(std::uint64_t timestamp, std::uint32_t count) const noexcept
{
    constexpr std::uint64_t mask = 0xffff'ffffu;
    std::uint64_t low = (timestamp - joinReach) & mask;
    std::uint64_t high = (timestamp + count) & mask;
    std::uint64_t floor = 0;
    bool fromReader = false;
    const bool bounded = readerFloor(floor, fromReader);
    if (bounded && Timestamp::isLater(low, floor))
        low = floor;
    // Blocks in the short span that end after the floor may still be read.
    const SpanEnd& placed = newest_[0];
    if (placed.any && Timestamp::isLater(placed.end, high) && (!bounded || Timestamp::isLater(placed.end, floor)))
        high = placed.end;
    // Across the 2^32 wrap the positions repeat sooner: 2^32 is no multiple of the span, and
    // samples before and after the wrap that lie 2^32 mod shortSpan apart share a position.
    constexpr auto acrossWrap = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % shortSpan);
    return ((high - low) & mask) <= (high < low ? std::min(shortSpan, acrossWrap) : shortSpan);
}

void DecodedAudioRing::releaseLongSpan() noexcept
{
    if (!longSpanTouched_.load(std::memory_order_relaxed))
        return;
    std::uint64_t floor = 0;
    bool fromReader = false;
    // Only once the reader took a record since the last clear: it may be copying one of an older
    // generation until then.
    if (!readerFloor(floor, fromReader) || !fromReader)
        return;
    const SpanEnd& placed = newest_[1];
    if (placed.any && Timestamp::isLater(placed.end, floor))
        return;
    for (std::uint32_t p = 0; p < planeCount; ++p)
        platform::releaseZeroPages(span(p, true), std::size_t{planeStride - longSpanOffset} * sizeof(float));
    newest_[1].any = false;
    longSpanTouched_.store(false, std::memory_order_relaxed);
}

void DecodedAudioRing::writePlanes(
    std::uint64_t timestamp, const float* source, std::uint32_t sourceStride, std::uint32_t count) noexcept
{
    if (!usable())
        return;
    count = std::min(count, longSpan);
    timestamp &= 0xffff'ffffu;
    const std::uint64_t end = (timestamp + count) & 0xffff'ffffu;
    std::uint64_t floor = 0;
    bool fromReader = false;
    if (readerFloor(floor, fromReader) && fromReader && Timestamp::isLater(floor, timestamp)) {
        // The reader has taken a later block: it drops this one as late, and its samples would
        // only overwrite what it still reads.
        haveLast_ = false;
        return;
    }
    const bool inLong = !fitsShortSpan(timestamp, count);
    forEachRun(timestamp, count, inLong, [&](std::uint32_t index, std::uint32_t offset, std::uint32_t n) {
        for (std::uint32_t p = 0; p < planeCount; ++p)
            std::copy_n(source + static_cast<std::size_t>(p) * sourceStride + offset, n, span(p, inLong) + index);
    });
    SpanEnd& placed = newest_[inLong ? 1 : 0];
    if (!placed.any || Timestamp::isLater(end, placed.end))
        placed = {true, end};
    if (!anyStart_ || Timestamp::isLater(firstStart_, timestamp)) {
        anyStart_ = true;
        firstStart_ = timestamp;
    }
    haveLast_ = true;
    lastTimestamp_ = timestamp;
    lastEnd_ = end;
    lastLong_ = inLong;
    if (inLong)
        longSpanTouched_.store(true, std::memory_order_relaxed);
    else
        releaseLongSpan();
}

void DecodedAudioRing::blendJoin(std::uint64_t timestamp, const float (&first)[planeCount], float ratio) noexcept
{
    if (!usable() || !(ratio >= 1.0f) || ratio > 16.0f)
        return;
    timestamp &= 0xffff'ffffu;
    std::uint64_t floor = 0;
    bool fromReader = false;
    if (readerFloor(floor, fromReader) && fromReader && Timestamp::isLater(floor, timestamp))
        return; // a block the reader drops as late (see writePlanes)
    // The block written last, when the new one continues it, is where the samples before it are;
    // otherwise they are whatever its span holds there.
    const bool inLong = haveLast_ && lastEnd_ == timestamp ? lastLong_ : !fitsShortSpan(timestamp, 0);
    if (inLong)
        longSpanTouched_.store(true, std::memory_order_relaxed);
    const auto steps = static_cast<std::uint32_t>(ratio);
    // The samples before the block by their own timestamps: across the 2^32 wrap they lie at the
    // end of the previous block, not at the span's end.
    const std::uint32_t previous = indexIn(timestamp - 1, inLong);
    // From the farthest sample to the one just before the block, so that the sample before the
    // block, which the sample planes ramp from, is rewritten last.
    for (std::uint32_t i = steps; i >= 1; --i) {
        const std::uint32_t index = indexIn(timestamp - i, inLong);
        const float w = static_cast<float>(i) / ratio;
        for (std::uint32_t p = 0; p < 3; ++p) {
            float* samples = span(p, inLong);
            samples[index] = samples[previous] * w + first[p] * (1.0f - w);
        }
        for (std::uint32_t p = 3; p < planeCount; ++p) {
            float* widths = span(p, inLong);
            widths[index] = widths[index] * w + first[p] * (1.0f - w);
        }
    }
}

std::uint32_t DecodedAudioRing::live(std::uint64_t appended, std::uint64_t taken) noexcept
{
    const std::uint32_t out = generationOf(taken) == generationOf(appended) ? countOf(taken) : 0;
    return countOf(appended) > out ? countOf(appended) - out : 0;
}

bool DecodedAudioRing::append(const DecodedBlockRecord& record) noexcept
{
    if (!usable())
        return false;
    const std::uint64_t appended = appended_.load(std::memory_order_relaxed); // ours
    if (live(appended, taken_.load(std::memory_order_acquire)) >= recordCapacity)
        return false;
    // Records of cleared generations that the reader has not looked at yet still hold transit
    // slots; with the reader stopped they can fill the ring.
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= transitCapacity)
        return false;
    Transit& slot = transit_[w % transitCapacity];
    slot.record = record;
    slot.record.inLongSpan = haveLast_ && lastTimestamp_ == (record.timestamp & 0xffff'ffffu) && lastLong_;
    slot.generation = generationOf(appended);
    written_.store(w + 1, std::memory_order_release);
    appended_.store(appended + 1, std::memory_order_release);
    return true;
}

void DecodedAudioRing::clearRecords() noexcept
{
    const std::uint64_t appended = appended_.load(std::memory_order_relaxed);
    appended_.store(pack(generationOf(appended) + 1, 0), std::memory_order_release);
    // What the writer knew of the blocks in the spans is of no use to the next stream position;
    // the long span's pages stay until the reader has taken a record of the new generation.
    newest_[0].any = false;
    newest_[1].any = false;
    anyStart_ = false;
    haveLast_ = false;
    rewound_ = false;
}

void DecodedAudioRing::readerRewound(std::uint64_t timestamp) noexcept
{
    rewound_ = true;
    rewindFloor_ = timestamp & 0xffff'ffffu;
    takenAtRewind_ = taken_.load(std::memory_order_acquire);
}

std::uint32_t DecodedAudioRing::recordCount() const noexcept
{
    const std::uint64_t appended = appended_.load(std::memory_order_acquire);
    return live(appended, taken_.load(std::memory_order_acquire));
}

void DecodedAudioRing::drain() noexcept
{
    // The generation is read after the slot count: a clear that came before a record was
    // written is then seen, so no record is newer than the generation in hand.
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::uint32_t generation = generationOf(appended_.load(std::memory_order_acquire));
    if (generation != heapGeneration_) {
        heapSize_ = 0;
        heapGeneration_ = generation;
    }
    for (std::uint64_t r = read_.load(std::memory_order_relaxed); r < w; ++r) {
        const Transit& slot = transit_[r % transitCapacity];
        if (slot.generation != generation || heapSize_ >= recordCapacity)
            continue; // cleared (the writer's count bounds the heap, so never full)
        heap_[heapSize_++] = slot.record;
        std::push_heap(heap_.get(), heap_.get() + heapSize_, laterFirst);
    }
    read_.store(w, std::memory_order_release);
}

bool DecodedAudioRing::earliest(DecodedBlockRecord& out) noexcept
{
    if (!usable())
        return false;
    drain();
    if (heapSize_ == 0)
        return false;
    out = heap_[0];
    return true;
}

bool DecodedAudioRing::takeEarliest(DecodedBlockRecord& out) noexcept
{
    if (!earliest(out))
        return false;
    std::pop_heap(heap_.get(), heap_.get() + heapSize_, laterFirst);
    --heapSize_;
    // Before the count: the writer that sees the take sees where the reader reads from.
    readFrom_.store(pack(heapGeneration_, static_cast<std::uint32_t>(out.timestamp)), std::memory_order_release);
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed); // ours
    taken_.store(
        generationOf(taken) == heapGeneration_ ? taken + 1 : pack(heapGeneration_, 1), std::memory_order_release);
    return true;
}

void DecodedAudioRing::copyOut(
    std::uint32_t p, const DecodedBlockRecord& block, float* dest, std::uint32_t count) const noexcept
{
    if (!usable() || p >= planeCount)
        return;
    count = std::min(count, longSpan);
    const float* from = span(p, block.inLongSpan);
    forEachRun(
        block.timestamp, count, block.inLongSpan, [&](std::uint32_t index, std::uint32_t offset, std::uint32_t n) {
            std::copy_n(from + index, n, dest + offset);
        });
}
