#pragma once

#include <cstdint>

namespace StreamPosition {

// Stream positions (the packets' sample timestamps) wrap at 2^32.
inline constexpr std::uint64_t positionMask = 0xffff'ffffu;

} // namespace StreamPosition
