#pragma once

// Where a recording of the decoder's JACK port shows that the machine did not keep time.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace zoztest {

// The breaks of a recorded feed, and the longest stretch [from, from + length) that played on
// without one. On a loaded machine the sound server drops what its clients played: a late cycle as
// silence, or a whole period without a quiet sample when the recording's client misses the period
// the decoder played. Both show in the pilot, which never pauses: silence takes it away, and a
// missing period moves its phase. A server's period is a power of two of at least 64 samples,
// which at 192 kHz ends a whole number of thirds of a pilot cycle past whole cycles (1,024
// samples: 101 1/3); a loss of whole cycles leaves every tone and both sidebands moved alike, so
// their levels keep their ratios. A step of the decoder's own delay keeps the pilot's phase: a
// move by anything else than thirds of a cycle is the decoder's, and is listed in `foreign`
// (where in the recording, in samples). The pilot's phase is taken over blocks of 256 samples; a block
// that holds 32 quiet samples in a row, or whose phase does not run on from the block before at
// the pace the recording keeps otherwise, ends a stretch.
struct FeedBreaks {
    static constexpr std::size_t block = 256;
    std::size_t from = 0;
    std::size_t length = 0;
    std::vector<std::size_t> foreign;
    std::vector<bool> broken; // per block: a stretch ends there

    // Whether x[from, to) played on without a break (a break in the block just before or after
    // may lie in it).
    bool playedThrough(std::size_t first, std::size_t end) const
    {
        const std::size_t last = std::min(broken.size(), end / block + 1);
        for (std::size_t b = first / block; b < last; ++b)
            if (broken[b])
                return false;
        return true;
    }
    // The stretches within x[first, end) that played on without a break, as [from, to) pairs.
    std::vector<std::pair<std::size_t, std::size_t>> stretches(std::size_t first, std::size_t end) const
    {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        std::size_t start = first;
        for (std::size_t b = first / block; b * block < end; ++b) {
            const bool last = (b + 1) * block >= end || b >= broken.size();
            if (b < broken.size() && broken[b]) {
                // The break may lie in the block before too.
                const std::size_t stop = (b > 0 ? b - 1 : 0) * block;
                if (stop > start)
                    found.emplace_back(start, stop);
                start = (b + 1) * block;
            } else if (last) {
                found.emplace_back(start, end);
            }
            if (last)
                break;
        }
        return found;
    }
};

inline FeedBreaks feedBreaks(const std::vector<float>& x, double rate_hz)
{
    constexpr std::size_t block = FeedBreaks::block;
    const std::size_t blocks = x.size() / block;
    std::vector<double> phase(blocks);
    std::vector<bool> quiet(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        double c = 0.0;
        double s = 0.0;
        std::size_t run = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t n = b * block + i;
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (static_cast<double>(i) + 0.5) / block);
            const double at = 2.0 * M_PI * 19'000.0 * static_cast<double>(n) / rate_hz;
            c += w * x[n] * std::cos(at);
            s -= w * x[n] * std::sin(at);
            run = std::abs(x[n]) < 1e-4f ? run + 1 : 0;
            if (run >= 32)
                quiet[b] = true;
        }
        phase[b] = std::atan2(s, c);
    }
    FeedBreaks found;
    found.broken.assign(blocks, false);
    if (blocks < 2)
        return found;
    std::vector<double> steps; // steps[b - 1]: from block b - 1 to block b
    for (std::size_t b = 1; b < blocks; ++b)
        steps.push_back(std::remainder(phase[b] - phase[b - 1], 2.0 * M_PI));
    std::vector<double> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double pace = sorted[sorted.size() / 2];
    const double third = 2.0 * M_PI / 3.0;

    std::size_t start = 0; // first block of the stretch under way
    for (std::size_t b = 0; b <= blocks; ++b) {
        const bool moved
            = b > start && b < blocks && !quiet[b] && std::abs(std::remainder(steps[b - 1] - pace, 2.0 * M_PI)) > 0.5;
        if (moved && b >= 2 && b + 1 < blocks && !quiet[b - 2] && !quiet[b - 1] && !quiet[b + 1]) {
            // The whole move, also when it falls inside block b - 1 or b and splits over two steps.
            const double move = std::remainder(phase[b + 1] - phase[b - 2] - 3.0 * pace, 2.0 * M_PI);
            if (std::abs(move - third * std::round(move / third)) > 0.3)
                found.foreign.push_back(b * block);
        }
        if (b < blocks)
            found.broken[b] = quiet[b] || moved;
        if (!(b == blocks || (b < blocks && quiet[b]) || moved))
            continue;
        if ((b - start) * block > found.length) {
            found.from = start * block;
            found.length = (b - start) * block;
        }
        start = b < blocks && quiet[b] ? b + 1 : b;
    }
    return found;
}

} // namespace zoztest
