#pragma once

#include <cstdint>

// The window pair of frames of N samples that overlap by O samples (hop N - O). The analysis
// window w is a Hann rise over the first O samples, 1.0 in the middle and the mirrored fall over
// the last O samples. The synthesis window is c / w, where the crossfade c rises over the head
// and falls over the tail with c[n] + c[n + N - O] = 1: frames analysed with w, processed,
// multiplied by the synthesis window and overlap-added reconstruct the input where nothing was
// changed. The crossfade is a Hann edge raised to the power 1.71 and normalised to meet itself at
// the middle of the overlap: steeper than the Hann product near the frame ends, where the edges of
// a processed frame are least trustworthy.
//
// The two inverse tables undo a window product where a frame stands alone (the first frame after
// a restart has no predecessor to overlap with); their 1e-5 floor keeps them finite.
template <std::uint32_t N, std::uint32_t O> struct HannOverlapWindow {
    static_assert(O % 2 == 0 && 2 * O <= N);
    static constexpr std::uint32_t size = N;
    static constexpr std::uint32_t overlap = O;

    HannOverlapWindow() noexcept { init(); }

    // Fills all tables and both sums.
    void init() noexcept;

    float windowSum = 0.0f; // sum of analysisWindow
    float windowSquareSum = 0.0f; // sum of its squares
    alignas(64) float analysisWindow[N];
    alignas(64) float synthesisWindow[N];
    alignas(64) float inverseWindowProduct[N]; // 1 / max(w * synthesis, 1e-5)
    alignas(64) float inverseWindowSquare[N]; // 1 / max(w * w, 1e-5)

    // The normalising constant of the crossfade: the sum of the two raised edge values that meet
    // at the middle of the overlap.
    static float crossfadeNorm() noexcept;
};

extern template struct HannOverlapWindow<1'024, 512>;
extern template struct HannOverlapWindow<8'192, 512>;
extern template struct HannOverlapWindow<4'096, 1'024>;
extern template struct HannOverlapWindow<4'096, 2'048>;
extern template struct HannOverlapWindow<32'768, 2'048>;
