/*
 * Keeps accepted packets in three containers: a heap by arrival for expiry, a heap in stream order
 * for gap accounting, and a sorted array for duplicate lookup. registerPacket feeds all three;
 * updateStatistics drains the heaps from the top, each at its own pace, so a packet may have left
 * one and still be in the other. expected_ carries the stream position reached so far from one
 * drained record to the next.
 */
#include "reception/PacketRegistry.h"

#include "codec/Timestamp.h"

#include <algorithm>
#include <cmath>

bool PacketRegistry::laterTimestamp(const Record& a, const Record& b) noexcept
{
    const double apart = std::fabs(static_cast<double>(a.arrival - b.arrival) / 1e9);
    // Example: 4294967000 and 200 arriving a second apart are neighbours across the wrap, so 200
    // is the later one; arriving 20 s apart they compare as plain numbers and 4294967000 is later.
    if (apart < maxAgeSeconds)
        return Timestamp::isLater(a.timestamp, b.timestamp);
    return a.timestamp > b.timestamp;
}

bool PacketRegistry::registerPacket(
    std::uint64_t timestamp, std::uint64_t duration, std::int64_t arrival, bool reset) noexcept
{
    // Checked before anything is written, so the containers never take a packet partly; it also
    // guarantees the free slot that the shift below needs.
    if (expiryCount_ >= capacity || orderCount_ >= capacity || registeredCount_ >= capacity)
        return false;
    const Record record{timestamp, arrival, Timestamp::advance(timestamp, duration), reset};
    expiryQueue_[expiryCount_++] = record;
    std::push_heap(expiryQueue_.begin(), expiryQueue_.begin() + expiryCount_, earlierArrival);
    orderQueue_[orderCount_++] = record;
    std::push_heap(orderQueue_.begin(), orderQueue_.begin() + orderCount_, laterTimestamp);
    auto* end = registered_.data() + registeredCount_;
    auto* at = std::lower_bound(registered_.data(), end, timestamp);
    // A timestamp already present stays single here, though both heaps have taken another record
    // of it; callers that want no duplicates ask isRegistered first.
    if (at == end || *at != timestamp) {
        std::move_backward(at, end, end + 1);
        *at = timestamp;
        ++registeredCount_;
    }
    return true;
}

bool PacketRegistry::isRegistered(std::uint64_t timestamp) const noexcept
{
    const auto* end = registered_.data() + registeredCount_;
    const auto* at = std::lower_bound(registered_.data(), end, timestamp);
    return at != end && *at == timestamp;
}

void PacketRegistry::eraseRegistered(std::uint64_t timestamp) noexcept
{
    auto* end = registered_.data() + registeredCount_;
    auto* at = std::lower_bound(registered_.data(), end, timestamp);
    if (at != end && *at == timestamp) {
        std::move(at + 1, end, at);
        --registeredCount_;
    }
}

void PacketRegistry::forget(std::uint64_t timestamp) noexcept
{
    // The expiry record stays behind: updateStatistics drops it once it reaches the top, because
    // its timestamp is no longer registered.
    eraseRegistered(timestamp);
    // Out of the stream order too, so that its place is reported as a gap when the output passes
    // it. A damaged packet is rare; rebuilding the heap is cheap beside decoding one.
    Record* begin = orderQueue_.data();
    Record* end = begin + orderCount_;
    Record* at = std::find_if(begin, end, [&](const Record& r) { return r.timestamp == timestamp; });
    if (at == end)
        return;
    *at = *(end - 1);
    --orderCount_;
    std::make_heap(begin, begin + orderCount_, laterTimestamp);
}

bool PacketRegistry::skippedByRestart(const Record& next) const noexcept
{
    // After a reset there is no earlier arrival to measure the pause from, so the gap counts as
    // missed.
    if (!next.reset || !expectedArrivalKnown_)
        return false;
    const double gap_s = static_cast<double>(Timestamp::distance(next.timestamp, expected_)) / sampleRate_hz_;
    const double pause_s = static_cast<double>(next.arrival - expectedArrival_) / 1e9;
    // Example at 192,000 Hz: a gap of 96,000 samples is 0.5 s. Arriving 0.1 s after its
    // predecessor, the reset packet marks a skip (0.1 < 0.25, and 0.4 s are unexplained); arriving
    // 0.3 s after, it marks a loss.
    return pause_s < gap_s / 2 && gap_s - pause_s >= minSkipSeconds;
}

void PacketRegistry::updateStatistics(std::int64_t nowNs, Listener& listener) noexcept
{
    while (expiryCount_ > 0) {
        const Record top = expiryQueue_[0];
        // The top is the oldest arrival, so the first record that is young and still registered
        // ends the loop.
        if (ageSeconds(nowNs, top.arrival) < maxAgeSeconds && isRegistered(top.timestamp))
            break;
        listener.timestampExpired(top.timestamp);
        eraseRegistered(top.timestamp);
        std::pop_heap(expiryQueue_.begin(), expiryQueue_.begin() + expiryCount_, earlierArrival);
        --expiryCount_;
    }
    while (orderCount_ > 0) {
        const Record top = orderQueue_[0];
        const std::uint64_t writePosition = listener.currentWritePosition();
        // A record waits until the output has passed its start, which leaves late or rebuilt
        // packets time to fill the gap before it; the age limit drains it even if the output
        // stands still.
        if (!Timestamp::isLater(writePosition, top.timestamp) && ageSeconds(nowNs, top.arrival) < maxAgeSeconds)
            break;
        if (top.timestamp != expected_) {
            if (top.end == expected_)
                listener.doubleStream(expected_);
            else if (Timestamp::isLater(top.timestamp, expected_) && skippedByRestart(top))
                listener.samplesSkipped(Timestamp::distance(top.timestamp, expected_), expected_, top.timestamp);
            else if (Timestamp::isLater(top.timestamp, expected_))
                listener.samplesMissed(Timestamp::distance(top.timestamp, expected_), expected_, top.timestamp);
            // A record that starts before the expected position overlaps what was counted
            // already: no samples are missing there (its difference would wrap to 2^32 - n).
        }
        // Moves forward only. With 1000 expected, a record 1200 to 1400 reports 200 samples and
        // moves it to 1400; one from 900 to 1100 reports nothing and moves it to 1100; one from
        // 900 to 950 leaves it.
        if (top.timestamp == expected_ || Timestamp::isLater(top.end, expected_)) {
            expected_ = top.end;
            expectedArrival_ = top.arrival;
            expectedArrivalKnown_ = true;
        }
        std::pop_heap(orderQueue_.begin(), orderQueue_.begin() + orderCount_, laterTimestamp);
        --orderCount_;
    }
}

void PacketRegistry::reset(std::uint64_t timestamp) noexcept
{
    // Setting the counts to zero is enough: entries beyond them are never read.
    expected_ = timestamp;
    expectedArrivalKnown_ = false;
    expiryCount_ = 0;
    orderCount_ = 0;
    registeredCount_ = 0;
}
