/*
 * Tracks one candidate timeline by the point where its next packet should start. A reset packet
 * sets that point, each continuation moves it on, and the third confirms the candidate. A nonzero
 * held count marks a candidate as live, so every path starts or ends one through it.
 */
#include "reception/RestartWatch.h"

#include "codec/Timestamp.h"

#include <algorithm>

void RestartWatch::hold(std::span<const std::uint8_t> bytes, std::int64_t arrival, std::int32_t port) noexcept
{
    if (heldCount_ >= heldCapacity)
        return; // the receiver follows a full store before it offers more
    Held& h = held_[heldCount_++];
    h.length = static_cast<std::uint32_t>(std::min(bytes.size(), maxBytes));
    std::copy_n(bytes.begin(), h.length, h.bytes.begin());
    h.arrival = arrival;
    h.port = port;
}

bool RestartWatch::continues(std::uint64_t timestamp, std::uint32_t duration) const noexcept
{
    if (heldCount_ == 0 || duration == 0)
        return false;
    // With duration 480, 960 ahead means two lost packets and passes; 500 is off the packet grid
    // and fails.
    const std::uint64_t ahead = Timestamp::distance(timestamp, next_);
    return ahead <= std::uint64_t{maxPacketsSkipped} * duration && ahead % duration == 0;
}

RestartWatch::Taken RestartWatch::offer(std::span<const std::uint8_t> bytes, std::uint64_t timestamp,
    std::uint32_t duration, bool reset, std::int64_t arrival, std::int32_t port) noexcept
{
    if (reset) {
        // Any reset packet replaces the candidate, even a confirmed one; emptying first guarantees
        // room for it.
        heldCount_ = 0;
        start_ = Timestamp::low(timestamp);
        next_ = Timestamp::advance(timestamp, duration);
        confirmations_ = 0;
        played_ = 0;
        hold(bytes, arrival, port);
        return Taken::held;
    }
    if (!continues(timestamp, duration))
        return Taken::no;
    hold(bytes, arrival, port);
    next_ = Timestamp::advance(timestamp, duration);
    ++confirmations_;
    return confirmed() ? Taken::confirmed : Taken::held;
}

void RestartWatch::notePlayedPacket() noexcept
{
    // Counts in total, not in a row: continuations in between don't reset it.
    if (heldCount_ > 0 && ++played_ >= playedPacketsRefuting)
        clear();
}

void RestartWatch::clear() noexcept
{
    // start_ and next_ keep old values, which continues() ignores while nothing is held.
    heldCount_ = 0;
    confirmations_ = 0;
    played_ = 0;
}
