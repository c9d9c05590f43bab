#pragma once

// A TRPReceiver whose packet sink and play-out clock are a recorder: the positions are set by the
// test, accepted packets are kept, range moves are recorded. Safe to read from the test thread
// while the receiver's threads run.

#include "codec/Timestamp.h"
#include "reception/TRPReceiver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace zoztest {

struct AcceptedPacket {
    std::uint64_t timestamp;
    std::uint32_t duration;
    std::int32_t port;
    std::int32_t payloadBytes;
    bool recovered;
    bool reset;
};

// The recording side; a base of StubReceiver so that it exists before the receiver's threads.
class StubPlayout : public PacketSink, public PlayoutClock {
public:
    std::vector<AcceptedPacket> accepted()
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::uint64_t> moves()
    {
        std::lock_guard lock(mutex_);
        return moves_;
    }
    // Waits (bounded) until `count` packets were accepted.
    bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return accepted_.size() >= count; });
    }

    std::atomic<std::uint64_t> write{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<bool> buffered{false};
    // When set, every accepted packet moves the write position to its end, as decoding would.
    std::atomic<bool> followStream{false};
    std::atomic<bool> allowRewind{false};
    // The hand-over window the socket end is given (nanoseconds).
    std::atomic<std::int64_t> window{0};
    // When set, packets with this timestamp cannot be decoded (as a damaged packet's data).
    std::atomic<std::uint64_t> damagedTimestamp{~std::uint64_t{0}};
    // How long a packet held for its recovery rows may still wait (nanoseconds).
    std::atomic<std::int64_t> rowsWaitLeft{std::numeric_limits<std::int64_t>::max()};

    bool onPacket(const TRP::Packet& p) override
    {
        if (p.timestamp == damagedTimestamp)
            return false;
        if (followStream)
            write = Timestamp::advance(p.timestamp, p.duration);
        std::lock_guard lock(mutex_);
        accepted_.push_back({p.timestamp, p.duration, p.port, p.payloadBytes, p.recovered, p.reset});
        changed_.notify_all();
        return true;
    }
    std::uint64_t writePosition() const noexcept override { return write; }
    std::uint64_t readPosition() const noexcept override { return read; }
    bool hasBufferedOutput() const noexcept override { return buffered; }
    std::int64_t handOverWindowNs() const noexcept override { return window; }
    std::int64_t rowsWaitLeftNs(std::uint64_t) const noexcept override { return rowsWaitLeft; }
    void moveToTimestamp(std::uint64_t t) override
    {
        write = t;
        std::lock_guard lock(mutex_);
        moves_.push_back(t);
    }
    // Recorded; agrees (and moves the write position back) only while allowRewind is set.
    bool rewindStart(std::uint64_t t) override
    {
        {
            std::lock_guard lock(mutex_);
            rewinds_.push_back(t);
        }
        if (!allowRewind)
            return false;
        write = t;
        return true;
    }
    std::vector<std::uint64_t> rewinds()
    {
        std::lock_guard lock(mutex_);
        return rewinds_;
    }
    // Each time the processing thread said it had handled everything handed over: how many
    // packets were accepted by then.
    void onHandedOverDone() noexcept override
    {
        std::lock_guard lock(mutex_);
        groupEnds_.push_back(accepted_.size());
        changed_.notify_all();
    }
    // Waits (bounded) until `count` group ends were said, and returns those said.
    std::vector<std::size_t> groupEnds(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return groupEnds_.size() >= count; });
        return groupEnds_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AcceptedPacket> accepted_;
    std::vector<std::uint64_t> moves_;
    std::vector<std::uint64_t> rewinds_;
    std::vector<std::size_t> groupEnds_;
};

class StubReceiver : public StubPlayout, public TRPReceiver {
public:
    // Without recovery rows unless a layer is given.
    StubReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionSettings settings = {},
        RecoveryLayer* recovery = nullptr)
        : TRPReceiver(config, keyTexts, *this, *this, std::move(settings), recovery)
    {
    }
    ~StubReceiver() override { stop(); }
};

} // namespace zoztest
