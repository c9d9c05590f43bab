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
    const bool inBurst = settings_.burstEvery != 0 && settings_.burstLength != 0
        && position % settings_.burstEvery
            >= settings_.burstEvery - std::min(settings_.burstLength, settings_.burstEvery);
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

} // namespace zoztools
