/*
 * Decides by plain comparison which geometry a block keeps. For a new row judgeRow asks same
 * first, and goes to oneAgainstOne only when a single row stands for the present geometry and no
 * rival is held; refuted tests a geometry with fits and followedBy. No state is kept between
 * calls.
 */
#include "reception/RowMembership.h"

bool RowMembership::same(const Geometry& a, const Geometry& b) noexcept
{
    return a.k == b.k && a.m == b.m && a.length == b.length && a.duration == b.duration;
}

bool RowMembership::fits(std::uint64_t start, const Geometry& g, std::uint64_t timestamp, std::uint64_t duration,
    std::uint32_t length, bool withinRange) noexcept
{
    // A zero duration has to leave here, before the modulo and division below.
    if (duration != g.duration || length > g.length || g.duration == 0)
        return false;
    // Taken modulo 2^32, so a 32-bit wrap between start and packet still gives a small offset.
    // With duration 480 and k 4, offset 1440 is row 3; 1920 fits only without withinRange.
    const std::uint64_t offset = (timestamp - start) & 0xffff'ffffu;
    return offset % g.duration == 0 && (!withinRange || offset / g.duration < g.k);
}

bool RowMembership::followedBy(const Geometry& g, std::uint64_t nextFrom) noexcept
{
    return nextFrom == 0 || nextFrom == static_cast<std::uint64_t>(g.k) * g.duration;
}

RowMembership::Verdict RowMembership::oneAgainstOne(
    const Geometry& current, const Geometry& g, bool presentRefuted, bool newRefuted) noexcept
{
    // The data packets and the neighbouring blocks may tell which is damaged; else a shorter row
    // of the same shape lost its tail (damage cuts, it does not add).
    const bool sameShape = current.k == g.k && current.m == g.m && current.duration == g.duration;
    // Both refuted counts as neither: length then decides, 1200 replacing 1000.
    if ((presentRefuted && !newRefuted) || (presentRefuted == newRefuted && sameShape && g.length > current.length))
        return Verdict::replace;
    if ((newRefuted && !presentRefuted) || sameShape)
        return Verdict::refuse;
    return Verdict::rival;
}

RowMembership::Settlement RowMembership::settle(bool presentRefuted, bool rivalRefuted) noexcept
{
    if (presentRefuted && !rivalRefuted)
        return Settlement::takeRival;
    if (rivalRefuted && !presentRefuted)
        return Settlement::dropRival;
    return Settlement::none;
}
