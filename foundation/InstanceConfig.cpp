/*
 * Picks the sample rate and packet size by substring search in the configuration text.
 */
#include "foundation/InstanceConfig.h"

#include "foundation/ZozuzoriStatus.h"

namespace {

bool selects176k(std::string_view text)
{
    return text.find("176400") != std::string_view::npos || text.find("176.4") != std::string_view::npos;
}

} // namespace

// sampleRate and packetSamples must stay declared before timingHistory, which is built from them:
// 30 * 192'000 gives 5,760,000.
ZozuzoriInstanceConfig::ZozuzoriInstanceConfig(std::string_view configurationText)
    : sampleRate(selects176k(configurationText) ? 176'400u : 192'000u)
    , packetSamples(selects176k(configurationText) ? 1'911u : 2'040u)
    , timingHistory(static_cast<std::int32_t>(30 * sampleRate), static_cast<std::int32_t>(packetSamples))
{
}
