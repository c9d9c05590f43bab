/*
 * Decides the fate of datagrams from a seeded generator, so equal settings and equal calls repeat
 * the same faults. take() is called once per datagram in sending order, as its own call count
 * places the bursts, and it holds back at most one datagram; flush() releases that one at the end.
 * damage() draws from the same generator, so the order of calls between the two matters as well.
 */
#include "tools/FaultInjector.h"

namespace zoztools {

FaultInjector::FaultInjector(const FaultSettings& settings) noexcept
    : settings_(settings)
    , random_(settings.seed)
{
}

std::vector<FaultInjector::Release> FaultInjector::take(std::uint64_t index, double time_s)
{
    std::vector<Release> out;
    const std::uint64_t position = count_++;
    // Bursts fall at the end of each period: with burstEvery 100 and burstLength 3, positions 97,
    // 98 and 99 are lost.
    const bool inBurst = settings_.burstEvery != 0 && settings_.burstLength != 0
        && position % settings_.burstEvery
            >= settings_.burstEvery - std::min(settings_.burstLength, settings_.burstEvery);
    // A loss here leaves a held datagram waiting for a later one that gets through.
    if (inBurst || chance(settings_.dropProbability)) {
        ++dropped_;
        return out;
    }
    Release r{index, time_s};
    if (chance(settings_.delayProbability)) {
        r.sendTime_s += settings_.delay_ms / 1000.0;
        ++delayed_;
    }
    if (!holding_ && chance(settings_.reorderProbability)) {
        holding_ = true;
        held_ = r;
        ++reordered_;
        return out;
    }
    out.push_back(r);
    if (chance(settings_.duplicateProbability)) {
        out.push_back(r);
        ++duplicated_;
    }
    if (holding_) {
        // Raised to at least the overtaking datagram's planned time, since the caller sends by
        // time.
        held_.sendTime_s = std::max(held_.sendTime_s, time_s);
        out.push_back(held_);
        holding_ = false;
    }
    return out;
}

std::vector<FaultInjector::Release> FaultInjector::flush()
{
    std::vector<Release> out;
    if (holding_)
        out.push_back(held_);
    holding_ = false;
    return out;
}

std::uint8_t FaultInjector::damage(std::vector<std::uint8_t>& bytes)
{
    std::uint8_t done = 0;
    if (bytes.size() > 1 && chance(settings_.mangleProbability)) {
        for (std::size_t i = 1; i <= 10 && i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(random_());
        done |= static_cast<std::uint8_t>(Damage::mangled);
        ++mangled_;
    }
    if (bytes.size() > 1 && chance(settings_.truncateProbability)) {
        // A size of 10 leaves 1 to 9 bytes.
        bytes.resize(1 + static_cast<std::size_t>(random_() % (bytes.size() - 1)));
        done |= static_cast<std::uint8_t>(Damage::truncated);
        ++truncated_;
    }
    if (bytes.size() > 16 && chance(settings_.flipProbability)) {
        // The size is the one after any truncation. With 17 bytes the bit lies in 128 to 135, all
        // of it byte 16.
        const std::size_t bit = 16 * 8 + static_cast<std::size_t>(random_() % ((bytes.size() - 16) * 8));
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        done |= static_cast<std::uint8_t>(Damage::flipped);
        ++flipped_;
    }
    if (!bytes.empty() && chance(settings_.flipAnyProbability)) {
        const std::size_t bit = static_cast<std::size_t>(random_() % (bytes.size() * 8));
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        done |= static_cast<std::uint8_t>(Damage::flippedAnywhere);
        ++flippedAnywhere_;
    }
    return done;
}

} // namespace zoztools
