#include "reception/RowsWait.h"

#include "codec/Timestamp.h"

#include <algorithm>

using ZozuzoriLogger::LOG_WARNING;

RowsWait::RowsWait(
    ZozuzoriLogger::Logger& logger, std::atomic<std::uint64_t>& suppressedLogLines, PlayoutClock& clock, Road& road)
    : logger_(logger)
    , suppressedLogLines_(suppressedLogLines)
    , clock_(clock)
    , road_(road)
    , pool_(std::make_unique<TRP::Packet[]>(capacity))
{
    for (std::size_t i = capacity; i-- > 0;)
        free_[freeCount_++] = static_cast<std::uint32_t>(i);
}

RowsWait::Verdict RowsWait::judge(const TRP::Packet& packet, std::int64_t nowNs) const noexcept
{
    // A packet whose time to go on has come already does not start to wait, whatever its rows.
    const bool forRows = nowNs >= offUntil_ && road_.awaitsRows(packet.timestamp, packet.port)
        && clock_.rowsWaitLeftNs(packet.timestamp) > 0;
    // Behind a waiting packet a packet waits too: handed on ahead of it (a reset packet starts a
    // stream of its own), it would have the output pass the waiting one by.
    const bool behind = count_ > 0 && Timestamp::isLater(packet.timestamp, waiting_[0].timestamp);
    return {forRows || behind, forRows};
}

bool RowsWait::hold(const TRP::Packet& packet, bool forRows, std::int64_t nowNs) noexcept
{
    if (freeCount_ == 0)
        return false;
    const std::uint32_t slot = free_[--freeCount_];
    pool_[slot] = packet;
    // Stream order: after every waiting packet that does not come later.
    std::size_t at = count_;
    while (at > 0 && Timestamp::isLater(waiting_[at - 1].timestamp, packet.timestamp))
        --at;
    std::move_backward(waiting_.begin() + static_cast<std::ptrdiff_t>(at),
        waiting_.begin() + static_cast<std::ptrdiff_t>(count_),
        waiting_.begin() + static_cast<std::ptrdiff_t>(count_) + 1);
    waiting_[at] = Waiting{packet.timestamp, nowNs, packet.port, slot, forRows};
    ++count_;
    heldSamples_ += packet.duration;
    tellHeld();
    return true;
}

void RowsWait::releaseDue(bool all, std::int64_t nowNs, std::optional<std::uint64_t> before)
{
    if (releasing_ || count_ == 0)
        return;
    releasing_ = true;
    const auto limitNs = static_cast<std::int64_t>(maxAwaitSeconds * 1e9);
    // In stream order: the first packet that still waits holds the ones behind it. The oldest also
    // goes when every place is taken (packets far shorter than usual). A hand-over may take
    // waiting packets away (the recovery layer finds one damaged).
    while (count_ > 0) {
        const Waiting w = waiting_[0];
        if (before && !Timestamp::isLater(*before, w.timestamp))
            break;
        const bool checked = !w.forRows || !road_.awaitsRows(w.timestamp, w.port);
        const bool expired = nowNs - w.since >= limitNs;
        // The packets behind it go on no later than it does, so that its time is theirs too.
        const bool due = clock_.rowsWaitLeftNs(w.timestamp) <= 0;
        if (!all && !checked && !expired && !due && freeCount_ != 0)
            break;
        if (w.forRows)
            noteEnd(checked, expired && !checked && !all, nowNs);
        removeAt(0);
        road_.release(pool_[w.slot]);
        free_[freeCount_++] = w.slot;
    }
    tellHeld();
    releasing_ = false;
}

std::int64_t RowsWait::dueInNs(std::int64_t nowNs) const noexcept
{
    if (count_ == 0)
        return -1;
    // The first packet holds the ones behind it, and none of them goes on later than it does.
    const Waiting& w = waiting_[0];
    const auto limitNs = static_cast<std::int64_t>(maxAwaitSeconds * 1e9);
    const std::int64_t due = std::min(w.since + limitNs - nowNs, clock_.rowsWaitLeftNs(w.timestamp));
    return std::max<std::int64_t>(due, 0);
}

bool RowsWait::drop(std::uint64_t timestamp, std::int32_t port) noexcept
{
    for (std::size_t i = 0; i < count_; ++i) {
        if (waiting_[i].timestamp != timestamp || waiting_[i].port != port)
            continue;
        free_[freeCount_++] = waiting_[i].slot;
        removeAt(i);
        tellHeld();
        return true;
    }
    return false;
}

void RowsWait::clear(bool restart) noexcept
{
    for (std::size_t i = 0; i < count_; ++i)
        free_[freeCount_++] = waiting_[i].slot;
    count_ = 0;
    heldSamples_ = 0;
    tellHeld();
    if (restart) {
        lateRowsScore_ = 0;
        offUntil_ = 0;
    }
}

void RowsWait::removeAt(std::size_t index) noexcept
{
    heldSamples_ -= std::min<std::uint64_t>(heldSamples_, pool_[waiting_[index].slot].duration);
    std::move(waiting_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
        waiting_.begin() + static_cast<std::ptrdiff_t>(count_), waiting_.begin() + static_cast<std::ptrdiff_t>(index));
    --count_;
}

void RowsWait::tellHeld() noexcept
{
    clock_.onHeldForRows(heldSamples_);
}

void RowsWait::noteEnd(bool checked, bool expired, std::int64_t nowNs)
{
    if (checked) {
        lateRowsScore_ = std::max(lateRowsScore_ - 1, 0);
        return;
    }
    // A packet that went on because the delay left it no more time says nothing of the sender:
    // only waiting the longest for nothing does.
    if (!expired || ++lateRowsScore_ < lateRowsBeforeOff)
        return;
    // A sender that sends its rows later than a packet may wait (an error correction delay of its
    // own) would hold every packet back that long for nothing: for a while they go on at once.
    lateRowsScore_ = 0;
    offUntil_ = nowNs + static_cast<std::int64_t>(offSeconds * 1e9);
    const std::uint64_t before = repeats_.leftOut();
    repeats_.log(logger_, nowNs, LOG_WARNING,
        "Recovery rows come more than {:.2f} s after the packets of their block: for the next {:.0f} s packets are "
        "decoded without waiting for their rows to check them (the rows still rebuild what is lost)",
        maxAwaitSeconds, offSeconds);
    suppressedLogLines_.fetch_add(repeats_.leftOut() - before, std::memory_order_relaxed);
}
