/*
 * Builds the window tables in dependency order: analysis edges first, then the crossfade inside
 * the synthesis table's own storage, then one loop that divides it by the analysis window and
 * derives the sums and inverses. The raised edge is evaluated for the outer half of each overlap;
 * the inner halves are complements.
 */
#include "dsp/HannOverlapWindow.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr double pi = 3.141592653589793;
constexpr float crossfadeExponent = 1.71f;
constexpr float crossfadeMinimum = 1e-13f; // keeps the synthesis window finite where w is tiny
constexpr float inverseFloor = 1e-5f;

// The Hann edge value at j of an overlap of o samples, in single precision.
float edge(std::uint32_t j, std::uint32_t o) noexcept
{
    return 0.5f * (1.0f - static_cast<float>(std::cos((2.0 * j + 1.0) * pi / (2.0 * o))));
}

} // namespace

template <std::uint32_t N, std::uint32_t O> float HannOverlapWindow<N, O>::crossfadeNorm() noexcept
{
    constexpr std::uint32_t h = O / 2;
    // Both edges are near 0.5, so the sum is about 2 * 0.5^1.71 = 0.611, and dividing by it puts
    // the crossfade near 0.5 at mid-overlap.
    return std::pow(edge(h - 1, O), crossfadeExponent) + std::pow(edge(h, O), crossfadeExponent);
}

template <std::uint32_t N, std::uint32_t O> void HannOverlapWindow<N, O>::init() noexcept
{
    constexpr std::uint32_t h = O / 2;
    std::fill(std::begin(analysisWindow), std::end(analysisWindow), 1.0f);

    for (std::uint32_t n = 0; n < O; ++n) {
        const float w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * pi * (n + 0.5) / (2.0 * O))));
        analysisWindow[n] = w;
        analysisWindow[N - 1 - n] = w;
    }

    // The crossfade c, built in the synthesis table and divided by w below.
    float* c = synthesisWindow;
    std::fill(c, c + N, 1.0f);
    const float norm = crossfadeNorm();
    const auto g = [norm](std::uint32_t j) {
        return std::max(std::pow(edge(j, O), crossfadeExponent), crossfadeMinimum) / norm;
    };
    for (std::uint32_t j = 0; j < h; ++j) {
        c[j] = g(j);
        // Past O the cosine turns back, giving the falling side: with O = 512, edge(768) equals
        // edge(255).
        c[N - h + j] = g(3 * h + j);
    }
    // Needs the outer halves already stored, since each inner value complements the sample N - O
    // away.
    for (std::uint32_t j = 0; j < h; ++j) {
        c[h + j] = 1.0f - c[N - h + j];
        c[N - O + j] = 1.0f - c[j];
    }

    windowSum = 0.0f;
    windowSquareSum = 0.0f;
    for (std::uint32_t n = 0; n < N; ++n) {
        const float w = analysisWindow[n];
        synthesisWindow[n] = c[n] / w;
        windowSum += w;
        windowSquareSum += w * w;
        // The product is c again; below 1e-5 the floor caps the inverse at 100,000, so the
        // outermost samples are not fully restored.
        inverseWindowProduct[n] = 1.0f / std::max(w * synthesisWindow[n], inverseFloor);
        inverseWindowSquare[n] = 1.0f / std::max(w * w, inverseFloor);
    }
}

// The template bodies live here, so a new size needs a line here and its extern twin in the
// header.
template struct HannOverlapWindow<1'024, 512>;
template struct HannOverlapWindow<8'192, 512>;
template struct HannOverlapWindow<4'096, 1'024>;
template struct HannOverlapWindow<4'096, 2'048>;
template struct HannOverlapWindow<32'768, 2'048>;
