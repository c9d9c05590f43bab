#pragma once

#include "codec/TrpPacket.h"
#include "foundation/LogRepeatLimiter.h"
#include "reception/PlayoutClock.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// Data packets held back until their block's recovery rows have been checked against each other:
// a packet damaged on the way in a way that still decodes shows there, and is then dropped and
// rebuilt instead of being decoded. A packet waits while the recovery layer says its rows may
// still show it damaged, and never past the moment it must go on to be played at the operator's
// delay (the play-out clock says how long that leaves): at a delay shorter than a block's rows
// need, packets go on unchecked rather than late. It waits at most maxAwaitSeconds in any case,
// and not at all for a while once the rows keep coming later than that. Packets go on in stream
// order: one that comes behind a waiting packet waits behind it.
//
// While packets wait, the play-out clock is told how many samples they hold: they are buffered as
// much as what the output buffer holds, and no shortfall of it.
//
// Fixed pools; nothing is allocated while packets flow. Only the receiver's processing thread
// calls in.
class RowsWait {
public:
    // How long a packet waits for its recovery rows at most: the rows of a recovery block of up
    // to 20 packets of 10.6 ms come within about 0.2 s of its first packet, and the output waits
    // no longer than this for a missing block either.
    static constexpr double maxAwaitSeconds = 0.25;
    static constexpr std::size_t capacity = 256;
    // Packets whose rows had not come when they had waited their longest count up, packets whose
    // rows came count down: at this many (four blocks of four in a row) no packet waits for its
    // rows for offSeconds.
    static constexpr int lateRowsBeforeOff = 16;
    static constexpr double offSeconds = 10.0;

    // What the wait asks of the receiver around it; given at construction.
    class Road {
    public:
        // Whether the recovery rows of the data packet at `timestamp` may still show it damaged.
        virtual bool awaitsRows(std::uint64_t timestamp, std::int32_t port) const noexcept = 0;
        // A packet that waits no longer goes on.
        virtual void release(const TRP::Packet& packet) = 0;

    protected:
        ~Road() = default;
    };

    // All outlive the wait.
    RowsWait(ZozuzoriLogger::Logger& logger, std::atomic<std::uint64_t>& suppressedLogLines, PlayoutClock& clock,
        Road& road);
    RowsWait(const RowsWait&) = delete;
    RowsWait& operator=(const RowsWait&) = delete;

    // Whether `packet`, just accepted, is to wait: its rows are on their way and the delay leaves
    // it time to wait for them, or a packet before it waits.
    struct Verdict {
        bool wait = false;
        bool forRows = false; // its own rows are awaited (else it only waits behind another)
    };
    Verdict judge(const TRP::Packet& packet, std::int64_t nowNs) const noexcept;
    // Keeps the packet (judged to wait) in stream order; false when every place is taken (it
    // goes on at once).
    bool hold(const TRP::Packet& packet, bool forRows, std::int64_t nowNs) noexcept;
    // Hands on, in stream order, the packets whose rows were checked, whose time to go on has
    // come, or that waited their longest (every one with `all`); with `before`, only packets that
    // come before that timestamp (a rebuilt packet about to go on keeps its place in the stream).
    void releaseDue(bool all, std::int64_t nowNs, std::optional<std::uint64_t> before = std::nullopt);
    // The recovery rows showed the packet damaged: it goes without being handed on. False when
    // no such packet waits.
    bool drop(std::uint64_t timestamp, std::int32_t port) noexcept;
    // Everything goes without being handed on (the stream is over or moved); `restart` also
    // forgets that rows came late.
    void clear(bool restart) noexcept;

    std::size_t count() const noexcept { return count_; }
    // How long (clock ns from `nowNs`) until the first waiting packet goes on though nothing more
    // arrives: it has waited its longest, or its time to go on to be played has come (0: now).
    // Negative when no packet waits. The stream's last packets have no datagram after them to
    // let them go: the receiver's processing thread wakes for them at this time.
    std::int64_t dueInNs(std::int64_t nowNs) const noexcept;

private:
    struct Waiting {
        std::uint64_t timestamp;
        std::int64_t since; // clock ns
        std::int32_t port;
        std::uint32_t slot; // in pool_
        bool forRows;
    };
    // A waiting packet goes on, its block's rows checked, or not yet when it waited its longest.
    void noteEnd(bool checked, bool expired, std::int64_t nowNs);
    void removeAt(std::size_t index) noexcept;
    void tellHeld() noexcept;

    ZozuzoriLogger::Logger& logger_;
    std::atomic<std::uint64_t>& suppressedLogLines_;
    ZozuzoriLogger::LogRepeatLimiter repeats_;
    PlayoutClock& clock_;
    Road& road_;
    std::unique_ptr<TRP::Packet[]> pool_;
    std::array<Waiting, capacity> waiting_{}; // stream order
    std::size_t count_ = 0;
    std::array<std::uint32_t, capacity> free_{};
    std::size_t freeCount_ = 0;
    std::uint64_t heldSamples_ = 0;
    bool releasing_ = false; // a hand-over may re-enter through the recovery layer
    int lateRowsScore_ = 0;
    std::int64_t offUntil_ = 0; // clock ns: no packet waits for its rows before this
};
