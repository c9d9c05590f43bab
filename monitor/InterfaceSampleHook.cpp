#include "monitor/InterfaceSampleHook.h"

#include "dsp/OldSamples.h"

#include <algorithm>
#include <cstdint>

void InterfaceSampleHook::process(const float* samples, std::uint32_t count) noexcept
{
    if (history_ == nullptr)
        return;
    // The history counts in 32-bit positions; a block is far shorter than that.
    const auto n = static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
    history_->write(samples, n, scale);
}
