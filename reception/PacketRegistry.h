#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The data packets a receiver accepted during roughly the last 15 seconds: it finds duplicates,
// counts the samples lost between packets in stream order, and tells the recovery layer when a
// timestamp has expired. Fixed capacity, no allocation; processing thread only.
class PacketRegistry {
public:
    static constexpr std::size_t capacity = 8192;
    static constexpr double maxAgeSeconds = 15.0;

    struct Record {
        std::uint64_t timestamp = 0;
        std::int64_t arrival = 0; // monotonic nanoseconds (restore time for a recovered packet)
        std::uint64_t end = 0; // where the next packet should start, modulo 2^32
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
        // A packet ended where its predecessor ended, with another start.
        virtual void doubleStream(std::uint64_t expected) noexcept = 0;
    };

    PacketRegistry() noexcept { reset(0); }

    // False (and nothing changes) when one of the three containers is full.
    bool registerPacket(std::uint64_t timestamp, std::uint64_t duration, std::int64_t arrival) noexcept;
    bool isRegistered(std::uint64_t timestamp) const noexcept;
    // The packet at `timestamp` turned out damaged: a later copy (rebuilt) is no duplicate.
    void forget(std::uint64_t timestamp) noexcept { eraseRegistered(timestamp); }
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

    std::array<Record, capacity> expiryQueue_{};
    std::size_t expiryCount_ = 0;
    std::array<Record, capacity> orderQueue_{};
    std::size_t orderCount_ = 0;
    std::array<std::uint64_t, capacity> registered_{}; // ascending, each once
    std::size_t registeredCount_ = 0;
    std::uint64_t expected_ = 0;
};
