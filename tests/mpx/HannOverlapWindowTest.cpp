#include "dsp/HannOverlapWindow.h"

#include "tests/mpx/MpxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Frames analysed with w, multiplied by the synthesis window and overlap-added with hop N - O
// reconstruct the input: the crossfade w * s of one frame's head and the previous frame's tail
// add to one. Single-precision rounding of the division bounds the error to a few ulp.
template <std::uint32_t N, std::uint32_t O> void checkWindow(float expectedNorm)
{
    auto w = mpxtest::make<HannOverlapWindow<N, O>>();
    const float norm = HannOverlapWindow<N, O>::crossfadeNorm();
    EXPECT_NEAR(norm, expectedNorm, 1e-7f);
    const double first = 0.5 * (1.0 - std::cos(mpxtest::pi / (2.0 * O)));
    EXPECT_FLOAT_EQ(w->analysisWindow[0], static_cast<float>(first));
    EXPECT_FLOAT_EQ(w->analysisWindow[N - 1], static_cast<float>(first));
    double sum = 0.0;
    for (std::uint32_t n = 0; n < N; ++n) {
        sum += w->analysisWindow[n];
        ASSERT_FLOAT_EQ(w->analysisWindow[n], w->analysisWindow[N - 1 - n]) << n;
    }
    EXPECT_NEAR(w->windowSum, sum, 1e-3 * N / 1024);
    for (std::uint32_t n = 0; n < O; ++n) {
        const float head = w->analysisWindow[n] * w->synthesisWindow[n];
        const float tail = w->analysisWindow[n + N - O] * w->synthesisWindow[n + N - O];
        ASSERT_NEAR(head + tail, 1.0f, 4e-7f) << n;
    }
    for (std::uint32_t n = O; n < N - O; ++n) {
        ASSERT_EQ(w->analysisWindow[n], 1.0f) << n;
        ASSERT_EQ(w->synthesisWindow[n], 1.0f) << n;
    }
    // The inverse product undoes the crossfade wherever it is above its floor.
    for (std::uint32_t n = 0; n < N; ++n) {
        const float product = w->analysisWindow[n] * w->synthesisWindow[n];
        if (product >= 1e-5f)
            ASSERT_NEAR(product * w->inverseWindowProduct[n], 1.0f, 1e-6f) << n;
        else
            ASSERT_FLOAT_EQ(w->inverseWindowProduct[n], 1e5f) << n;
    }
}

TEST(HannOverlapWindow, everyInstanceReconstructsAcrossTheOverlap)
{
    checkWindow<1'024, 512>(0.61132365f);
    checkWindow<8'192, 512>(0.61132365f);
    checkWindow<4'096, 1'024>(0.61132103f);
    checkWindow<4'096, 2'048>(0.61132038f);
    checkWindow<32'768, 2'048>(0.61132038f);
}

TEST(HannOverlapWindow, crossfadeRisesOverTheHeadAndMeetsItselfInTheMiddle)
{
    auto w = mpxtest::make<HannOverlapWindow<1'024, 512>>();
    float previous = 0.0f;
    for (std::uint32_t n = 0; n < 512; ++n) {
        const float c = w->analysisWindow[n] * w->synthesisWindow[n];
        ASSERT_GE(c, previous) << n;
        previous = c;
    }
    const float c255 = w->analysisWindow[255] * w->synthesisWindow[255];
    const float c256 = w->analysisWindow[256] * w->synthesisWindow[256];
    EXPECT_NEAR(c255 + c256, 1.0f, 1e-6f);
    EXPECT_NEAR(w->analysisWindow[511], 1.0f, 1e-5f);
}

} // namespace
