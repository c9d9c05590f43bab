/*
 * Orders and windows stream positions on the circle of 2^32 samples by their forward distance.
 */
#include "codec/Timestamp.h"

bool Timestamp::isLater(std::uint64_t a, std::uint64_t b) noexcept
{
    const std::uint64_t d = distance(a, b);
    if (d > wrapWindow && d < modulus - wrapWindow)
        return a > b;
    // With a = 100 and b = 2^32 - 100 the distance is 200, and a counts as later although it is
    // the smaller number.
    if (a <= wrapWindow && b >= modulus - wrapWindow)
        return true;
    if (a >= modulus - wrapWindow && b <= wrapWindow)
        return false;
    return a > b;
}

Timestamp::Window Timestamp::place(std::uint64_t t, std::uint64_t centre, std::uint64_t span) noexcept
{
    const std::uint64_t d = distance(t, centre);
    if (d <= span)
        return Window::atOrAfter;
    if (d >= modulus - span)
        return Window::before;
    return Window::outside;
}
