/*
 * Reinterprets the bits of a received integer as a float: 1065353216 (0x3F800000) gives 1.0, and a
 * position not received gives 0.0.
 */
#include "params/ReceivedValues.h"

#include <bit>

float ReceivedValues::floatAt(int position) const noexcept
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(at(position)));
}
