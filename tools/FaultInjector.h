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
    std::uint32_t seed = 1;
};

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

    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t duplicated() const noexcept { return duplicated_; }
    std::uint64_t reordered() const noexcept { return reordered_; }
    std::uint64_t delayed() const noexcept { return delayed_; }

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
};

} // namespace zoztools
