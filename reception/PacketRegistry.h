#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The data packets a receiver accepted during roughly the last 15 seconds: it finds duplicates,
// counts the samples lost between packets in stream order, and tells the recovery layer when a
// timestamp has expired. Fixed capacity, no allocation; processing thread only.
//
// A gap is lost stream time unless a restarted sender skipped it: the packet after the gap is a
// reset packet (a sender starts with one) and arrived well before the gap's stream time could
// have passed. Lost packets arrive at the stream's pace, so a real loss leaves a pause in the
// arrivals as long as itself; a sender that restarts on a later timeline leaves none.
class PacketRegistry {
public:
    static constexpr std::size_t capacity = 8192;
    static constexpr double maxAgeSeconds = 15.0;

    struct Record {
        std::uint64_t timestamp = 0;
        std::int64_t arrival = 0; // monotonic nanoseconds (restore time for a recovered packet)
        std::uint64_t end = 0; // where the next packet should start, modulo 2^32
        bool reset = false; // a reset packet, with which a sender starts
    };

    // What the registry reports while it housekeeps.
    class Listener {
    public:
        virtual ~Listener() = default;
        // The receiver's write position, asked anew for every record.
        virtual std::uint64_t currentWritePosition() noexcept = 0;
        // A timestamp expired: held normal packets of it can go.
        virtual void timestampExpired(std::uint64_t timestamp) noexcept = 0;
        // `missed` samples are missing between `expected` and the record at `received`.
        virtual void samplesMissed(std::uint64_t missed, std::uint64_t expected, std::uint64_t received) noexcept = 0;
        // `skipped` samples between `expected` and the reset packet at `received` were never sent:
        // the sender restarted on a later timeline.
        virtual void samplesSkipped(std::uint64_t skipped, std::uint64_t expected, std::uint64_t received) noexcept = 0;
        // A packet ended where its predecessor ended, with another start.
        virtual void doubleStream(std::uint64_t expected) noexcept = 0;
    };

    // A skipped gap exceeds the pause in the arrivals by at least this much: more than the jitter
    // of a network, less than any restart of a sender.
    static constexpr double minSkipSeconds = 0.1;

    // `sampleRate_hz`: the stream's samples per second (positive), which relates stream time to
    // arrival time.
    explicit PacketRegistry(std::uint32_t sampleRate_hz = 192'000) noexcept
        : sampleRate_hz_(static_cast<double>(sampleRate_hz))
    {
        reset(0);
    }

    // False (and nothing changes) when one of the three containers is full. `reset`: a reset packet.
    bool registerPacket(
        std::uint64_t timestamp, std::uint64_t duration, std::int64_t arrival, bool reset = false) noexcept;
    bool isRegistered(std::uint64_t timestamp) const noexcept;
    // The packet at `timestamp` turned out damaged: its place counts as missing unless a rebuilt
    // copy comes, and that copy is no duplicate.
    void forget(std::uint64_t timestamp) noexcept;
    // Expires old records and reports gaps of the records the write position has passed.
    void updateStatistics(std::int64_t nowNs, Listener& listener) noexcept;
    // Empties the registry; the next packet in order is expected at `timestamp`.
    void reset(std::uint64_t timestamp) noexcept;

    std::uint64_t expectedTimestamp() const noexcept { return expected_; }
    std::size_t expirySize() const noexcept { return expiryCount_; }
    std::size_t orderSize() const noexcept { return orderCount_; }
    std::size_t registeredSize() const noexcept { return registeredCount_; }

    // The order of the statistics heap: wrap-aware between records that arrived within 15 s
    // of each other, plain otherwise. True when `a` belongs below `b` (later timestamp).
    static bool laterTimestamp(const Record& a, const Record& b) noexcept;
    // The order of the expiry heap: the record that arrived first on top.
    static bool earlierArrival(const Record& a, const Record& b) noexcept { return a.arrival > b.arrival; }

private:
    static double ageSeconds(std::int64_t nowNs, std::int64_t arrival) noexcept
    {
        return static_cast<double>(nowNs - arrival) / 1e9;
    }
    void eraseRegistered(std::uint64_t timestamp) noexcept;
    // Whether the gap before `next` is stream time the sender skipped rather than lost.
    bool skippedByRestart(const Record& next) const noexcept;

    double sampleRate_hz_;

    std::array<Record, capacity> expiryQueue_{};
    std::size_t expiryCount_ = 0;
    std::array<Record, capacity> orderQueue_{};
    std::size_t orderCount_ = 0;
    std::array<std::uint64_t, capacity> registered_{}; // ascending, each once
    std::size_t registeredCount_ = 0;
    std::uint64_t expected_ = 0;
    // When the packet that ended at expected_ arrived; unknown (false) after a reset.
    std::int64_t expectedArrival_ = 0;
    bool expectedArrivalKnown_ = false;
};
