#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zoztools {

// What a bad network does to a stream, applied to datagrams in sending order.
struct FaultSettings {
    double dropProbability = 0.0; // each datagram on its own
    std::uint32_t burstEvery = 0; // datagrams from one burst loss to the next; 0: none
    std::uint32_t burstLength = 0; // datagrams lost per burst
    double reorderProbability = 0.0; // a datagram is held back behind the next one
    double duplicateProbability = 0.0; // a datagram is sent twice
    double delayProbability = 0.0; // a datagram is sent late
    double delay_ms = 0.0; // how late
    // Damage to a datagram that is sent (each decided on its own, in this order):
    double mangleProbability = 0.0; // bytes 1 to 10 overwritten with random values
    double truncateProbability = 0.0; // cut at a random length (at least 1 byte, at least 1 byte short)
    double flipProbability = 0.0; // one random bit after the first 16 bytes inverted
    double flipAnyProbability = 0.0; // one random bit anywhere in the datagram inverted, headers included
    std::uint32_t seed = 1;
};

// What damage() did to a datagram.
enum class Damage : std::uint8_t { none = 0, mangled = 1, truncated = 2, flipped = 4, flippedAnywhere = 8 };

// Decides per datagram whether it is lost, sent twice, swapped with the next or delayed. The
// caller hands datagrams in with their planned sending time and sends what comes out, in order
// of the returned times.
class FaultInjector {
public:
    struct Release {
        std::uint64_t index; // of the datagram handed in
        double sendTime_s; // planned time plus any delay
    };

    explicit FaultInjector(const FaultSettings& settings) noexcept;

    // Datagram number `index` planned for `time_s`: what to send now (none, it, it twice, or the
    // one held back before).
    std::vector<Release> take(std::uint64_t index, double time_s);
    // Whatever is still held back at the end of the stream.
    std::vector<Release> flush();
    // Damages one datagram that is about to be sent, as the settings say; returns a combination
    // of Damage bits.
    std::uint8_t damage(std::vector<std::uint8_t>& bytes);

    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t duplicated() const noexcept { return duplicated_; }
    std::uint64_t reordered() const noexcept { return reordered_; }
    std::uint64_t delayed() const noexcept { return delayed_; }
    std::uint64_t mangled() const noexcept { return mangled_; }
    std::uint64_t truncated() const noexcept { return truncated_; }
    std::uint64_t flipped() const noexcept { return flipped_; }
    std::uint64_t flippedAnywhere() const noexcept { return flippedAnywhere_; }

private:
    bool chance(double p) noexcept { return p > 0.0 && uniform_(random_) < p; }

    FaultSettings settings_;
    std::mt19937_64 random_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    bool holding_ = false;
    Release held_{0, 0.0};
    std::uint64_t count_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t duplicated_ = 0;
    std::uint64_t reordered_ = 0;
    std::uint64_t delayed_ = 0;
    std::uint64_t mangled_ = 0;
    std::uint64_t truncated_ = 0;
    std::uint64_t flipped_ = 0;
    std::uint64_t flippedAnywhere_ = 0;
};

} // namespace zoztools
