/*
 * Files packets, recovery packets and played silence into a ring of time buckets. Each writer
 * takes the try-lock, has bucketForLocked find or open the bucket of its stream position, changes
 * that bucket and raises `changed`. A pending restart is applied before any position is looked up,
 * so positions are measured from the new base.
 */
#include "foundation/PacketTimingHistory.h"

#include <algorithm>
#include <cassert>

namespace {

constexpr std::uint64_t low32 = 0xffff'ffffu;

// The smaller margin wins while the flag is set; the first one sets it.
void keepSmallest(std::atomic<bool>& flag, std::atomic<std::int32_t>& margin, std::int32_t value) noexcept
{
    // Load, compare and store are separate steps; the caller's lock keeps two writers from losing
    // the smaller margin.
    if (!flag.load(std::memory_order_relaxed) || value < margin.load(std::memory_order_relaxed))
        margin.store(value, std::memory_order_relaxed);
    flag.store(true, std::memory_order_relaxed);
}

void empty(TimingBucket& bucket) noexcept
{
    // The margins stay; they are invalid while their flags are clear.
    bucket.keyframe.store(false, std::memory_order_relaxed);
    bucket.received.store(false, std::memory_order_relaxed);
    bucket.recovered.store(false, std::memory_order_relaxed);
    bucket.playedSilence.store(false, std::memory_order_relaxed);
    // This count has no flag to invalidate it, so it must be zeroed itself.
    bucket.recoveryPackets.store(0, std::memory_order_relaxed);
}

} // namespace

// Fields are loaded one by one, so a copy taken during a write can mix old and new values.
TimingBucket::Value TimingBucket::load() const noexcept
{
    Value v;
    v.keyframe = keyframe.load(std::memory_order_relaxed);
    v.keyframeMargin = keyframeMargin.load(std::memory_order_relaxed);
    v.received = received.load(std::memory_order_relaxed);
    v.receivedMargin = receivedMargin.load(std::memory_order_relaxed);
    v.recovered = recovered.load(std::memory_order_relaxed);
    v.recoveredMargin = recoveredMargin.load(std::memory_order_relaxed);
    v.playedSilence = playedSilence.load(std::memory_order_relaxed);
    v.recoveryPackets = recoveryPackets.load(std::memory_order_relaxed);
    return v;
}

PacketTimingHistory::PacketTimingHistory(std::int32_t windowSamples, std::int32_t widthSamples) noexcept
    : window(std::max(windowSamples, std::int32_t{0}))
    , width(std::max(widthSamples, std::int32_t{1}))
{
    // The members are clamped already: a width of 0 has become 1, which keeps the divisions by it
    // defined.
    assert(widthSamples >= 1 && windowSamples >= 0);
}

std::int32_t PacketTimingHistory::bucketFor(std::uint64_t position) noexcept
{
    if (!tryLock())
        return -1;
    const std::int32_t index = bucketForLocked(position);
    unlock();
    return index;
}

void PacketTimingHistory::restartAt(std::uint64_t position) noexcept
{
    // Stored before the lock is tried, so the request outlives a failed try. The top bit tells a
    // restart at position 0 from no request.
    restart_.store(restartPending | (position & low32), std::memory_order_release);
    if (tryLock()) {
        applyRestartLocked();
        unlock();
    }
}

void PacketTimingHistory::applyRestartLocked() noexcept
{
    // The exchange takes and clears the request in one step, so it is applied once and a later one
    // stays pending.
    const std::uint64_t request = restart_.exchange(0, std::memory_order_acq_rel);
    if ((request & restartPending) == 0)
        return;
    // base is the last position of the newest bucket.
    base_.store(request & low32, std::memory_order_release);
    changed.store(true, std::memory_order_release);
}

// The caller holds the lock, since base_, current_ and the emptied buckets change in separate
// stores.
std::int32_t PacketTimingHistory::bucketForLocked(std::uint64_t position) noexcept
{
    applyRestartLocked();
    // All arithmetic on the low 32 bits, modulo 2^32.
    const std::uint64_t base = base_.load(std::memory_order_relaxed);
    const auto w = static_cast<std::uint64_t>(width);
    // Distance ahead across the wrap: base 0xfffffffe and position 5 give 7.
    const std::uint64_t d = (position - base) & low32;
    const std::int32_t now = current_.load(std::memory_order_relaxed);

    if (d > low32 - static_cast<std::uint64_t>(window)) {
        // 1 to `window` samples behind base: an older bucket, if the ring still holds it.
        const std::uint64_t k = ((base - position) & low32) / w;
        // With width 240, 1 to 239 samples behind is still the newest bucket (k = 0), and 240
        // behind is k = 1.
        if (k >= bucketCount)
            return -1;
        // Adding bucketCount keeps the dividend positive: now = 2 and k = 5 give 1021.
        return static_cast<std::int32_t>((now - static_cast<std::int32_t>(k) + bucketCount) % bucketCount);
    }

    // At or ahead of base (a position more than `window` behind counts as far ahead): move the
    // ring forward by the whole bucket widths needed to reach it.
    const std::uint64_t n = (d + w - 1) / w;
    // n is rounded up: width 240 and d = 241 move base by 480, while d = 0 moves nothing.
    base_.store((base + n * w) & low32, std::memory_order_release);
    // A jump of 1024 buckets or more empties each bucket once and leaves the newest index where it
    // was.
    const auto m = static_cast<std::int32_t>(std::min<std::uint64_t>(n, bucketCount));
    for (std::int32_t i = 1; i <= m; ++i)
        empty(buckets_[(now + i) % bucketCount]);
    const std::int32_t newest = (now + m) % bucketCount;
    current_.store(newest, std::memory_order_release);
    changed.store(true, std::memory_order_release);
    return newest;
}

void PacketTimingHistory::recordPacket(std::uint64_t timestamp, bool recovered, bool reset) noexcept
{
    if (tryLock()) {
        const std::int32_t k = bucketForLocked(timestamp);
        if (k >= 0) {
            // The cast makes late packets negative: timestamp 100 with reference 340 gives -240.
            const auto margin = static_cast<std::int32_t>(
                static_cast<std::uint32_t>((timestamp - reference.load(std::memory_order_acquire)) & low32));
            TimingBucket& b = buckets_[k];
            if (recovered)
                keepSmallest(b.recovered, b.recoveredMargin, margin);
            else
                keepSmallest(b.received, b.receivedMargin, margin);
            // A reset packet counts here in addition to its received or recovered mark.
            if (reset)
                keepSmallest(b.keyframe, b.keyframeMargin, margin);
            changed.store(true, std::memory_order_release);
        }
        unlock();
    }
    // Outside the lock branch, so the states change even when the mark was skipped.
    streamState.store(1, std::memory_order_release);
    outputState.store(1, std::memory_order_release);
}

void PacketTimingHistory::markSilence(std::uint64_t readPosition) noexcept
{
    if (tryLock()) {
        const std::int32_t k = bucketForLocked(readPosition);
        if (k >= 0 && !buckets_[k].playedSilence.load(std::memory_order_relaxed)) {
            buckets_[k].playedSilence.store(true, std::memory_order_relaxed);
            changed.store(true, std::memory_order_release);
        }
        unlock();
    }
    outputState.store(2, std::memory_order_release);
}

// Leaves both states alone, unlike recordPacket.
void PacketTimingHistory::countRecoveryPacket(std::uint64_t timestamp) noexcept
{
    if (!tryLock())
        return;
    const std::int32_t k = bucketForLocked(timestamp);
    if (k >= 0) {
        buckets_[k].recoveryPackets.fetch_add(1, std::memory_order_relaxed);
        changed.store(true, std::memory_order_release);
    }
    unlock();
}
