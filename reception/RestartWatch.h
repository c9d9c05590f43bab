#pragma once

#include <array>
#include <cstdint>
#include <span>

// Recognises a sender that restarted on a new timeline. Its packets fall outside the receiver's
// range or before its write position (a restart moves the timestamps either way, also across
// the 2^32 wrap), so acceptance would drop them for as long as the old position stands. The
// receiver offers every such packet here. A reset packet starts a candidate timeline; the data
// packets that continue it confirm it, unless packets of the stream being played keep arriving
// meanwhile (then the reset packet was only late, or bogus). A single implausible packet
// therefore never moves the receiver.
//
// The candidate's packets are kept (bytes, arrival, port) so that the receiver can decode them
// once it followed the new timeline: nothing of the restarted stream is lost to the recognition.
// Fixed storage, no allocation; processing thread only.
class RestartWatch {
public:
    static constexpr std::size_t heldCapacity = 8; // the reset packet and the packets after it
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

    // A packet outside the range or before the write position: its bytes, the parsed header's
    // timestamp, duration and reset flag, its arrival and port. True when the candidate timeline
    // is confirmed now: the receiver follows it and replays held().
    bool offer(std::span<const std::uint8_t> bytes, std::uint64_t timestamp, std::uint32_t duration, bool reset,
        std::int64_t arrival, std::int32_t port) noexcept;
    // A packet of the stream being played was accepted.
    void notePlayedPacket() noexcept;
    void clear() noexcept;

    bool active() const noexcept { return heldCount_ > 0; }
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
