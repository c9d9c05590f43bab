#pragma once

#include <array>
#include <cstdint>
#include <span>

// Recognises a sender that restarted on a new timeline. Its packets fall outside the receiver's
// range or before its write position (a restart moves the timestamps either way, also across
// the 2^32 wrap), or, when it restarted a little behind, its reset packet overlaps the packets
// already taken and the packets after it land among the old timeline's places; acceptance would
// drop the one and cannot decode the others. The receiver offers every such packet here. A reset
// packet starts a candidate timeline; the data packets that continue it confirm it, unless packets
// of the stream being played keep arriving meanwhile (then the reset packet was only late, or
// bogus). A single implausible packet therefore never moves the receiver.
//
// The candidate's packets are kept (bytes, arrival, port) so that the receiver can decode them
// once it followed the new timeline: nothing of the restarted stream is lost to the recognition.
// A confirmed timeline keeps taking its packets until the receiver follows it (it lets what it
// already took of the old timeline play out first), or until its store is full.
// Fixed storage, no allocation; processing thread only.
class RestartWatch {
public:
    // The reset packet and the packets after it: also those that come while the old timeline's
    // last packets wait for their recovery rows and go out (0.25 s at most, and a group of the
    // output's), about 0.3 s of packets of 10.6 ms.
    static constexpr std::size_t heldCapacity = 32;
    static constexpr std::uint32_t confirmingPackets = 3; // data packets after the reset packet
    static constexpr std::uint32_t playedPacketsRefuting = 2; // in-range packets that end a candidate
    static constexpr std::uint32_t maxPacketsSkipped = 8; // a continuation may follow a loss of this many
    static constexpr std::size_t maxBytes = 2'048;

    struct Held {
        std::array<std::uint8_t, maxBytes> bytes;
        std::uint32_t length = 0;
        std::int64_t arrival = 0;
        std::int32_t port = 0;
    };

    // What became of an offered packet.
    enum class Taken {
        no, // neither a reset packet nor the candidate's continuation: the receiver goes on with it
        held, // kept as the candidate's
        confirmed, // kept, and the candidate is confirmed (now or before)
    };

    // A packet the receiver cannot take as the stream's: its bytes, the parsed header's timestamp,
    // duration and reset flag, its arrival and port.
    Taken offer(std::span<const std::uint8_t> bytes, std::uint64_t timestamp, std::uint32_t duration, bool reset,
        std::int64_t arrival, std::int32_t port) noexcept;
    // Whether a data packet at `timestamp` continues the candidate (its next packet, or one after a
    // few lost ones).
    bool continues(std::uint64_t timestamp, std::uint32_t duration) const noexcept;
    // A packet of the stream being played was received.
    void notePlayedPacket() noexcept;
    void clear() noexcept;

    bool active() const noexcept { return heldCount_ > 0; }
    bool confirmed() const noexcept { return heldCount_ > 0 && confirmations_ >= confirmingPackets; }
    bool full() const noexcept { return heldCount_ >= heldCapacity; }
    std::uint64_t start() const noexcept { return start_; }
    std::span<const Held> held() const noexcept { return {held_.data(), heldCount_}; }

private:
    void hold(std::span<const std::uint8_t> bytes, std::int64_t arrival, std::int32_t port) noexcept;

    std::array<Held, heldCapacity> held_{};
    std::size_t heldCount_ = 0;
    std::uint64_t start_ = 0; // the candidate's reset packet
    std::uint64_t next_ = 0; // where its next packet starts
    std::uint32_t confirmations_ = 0;
    std::uint32_t played_ = 0;
};
