#include "dsp/Resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

// One resampler with its tables, on the heap (a few MB).
struct Fixture {
    explicit Fixture(std::int32_t halfWidth = 6) { resample->configure(192'000.0f, 192'000.0f, halfWidth); }
    std::unique_ptr<ResampleKernel> kernel = std::make_unique<ResampleKernel>();
    std::unique_ptr<Resample<2>> resample = std::make_unique<Resample<2>>(*kernel);
};

// The output the resampler should give for read position p over the input x (unwrapped, index =
// stream frame): the normalised windowed-sinc sum, with the exact sinc rather than the table.
double reference(const std::vector<float>& x, double p, int n, double cutoff)
{
    const auto i = static_cast<long>(std::floor(p));
    const double frac = p - static_cast<double>(i);
    double weights = 0.0;
    double sum = 0.0;
    for (int t = 0; t <= 2 * n; ++t) {
        const double u = (t - n - frac) * cutoff;
        const double sinc = u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        const double window = 0.5 - 0.5 * std::cos(std::numbers::pi * (1.0 - std::abs(t - n) / (n + 1.0)));
        const double w = sinc * window;
        weights += w;
        sum += w * x[static_cast<std::size_t>(i - n + t)];
    }
    return sum / weights;
}

TEST(ResampleTest, ConfigureAndRatioSetTheKernelAndStep)
{
    Fixture f;
    EXPECT_EQ(f.resample->halfWidth(), 6);
    EXPECT_EQ(f.resample->cutoff, 1.0f);
    EXPECT_EQ(f.resample->step, 1.0f);
    f.resample->configure(192'000.0f, 192'000.0f, 600);
    EXPECT_EQ(f.resample->halfWidth(), 511); // 1,023 taps fill the window table

    struct Case {
        float ratio;
        float cutoff;
        float step;
    };
    const Case cases[] = {
        {3.0f, 0.5f, 2.0f}, // kept to 2
        {2.5f, 0.5f, 2.0f}, {0.25f, 1.0f, 0.5f}, // kept to 0.5
        {1.0001f, 1.0f / 1.0001f, 1.0001f}, {0.9999f, 1.0f, 0.9999f},
        {std::nanf(""), 1.0f, 1.0f}, // not a number plays 1:1
    };
    for (const Case& c : cases) {
        f.resample->setRatio(c.ratio);
        EXPECT_FLOAT_EQ(f.resample->cutoff, c.cutoff) << "ratio " << c.ratio;
        EXPECT_FLOAT_EQ(f.resample->step, c.step) << "ratio " << c.ratio;
    }
}

TEST(ResampleTest, FramesNeededCoverTheKernelAndTheStep)
{
    Fixture f;
    // Nothing appended: the kernel's n frames before slot 0 are there (the ring wraps), the n
    // after the last output frame and one more must be appended.
    EXPECT_EQ(f.resample->framesNeeded(4'096), 4'096 + 6 + 1);
    std::vector<float> frames(2 * 5'000, 0.0f);
    f.resample->append(frames.data(), 4'103);
    EXPECT_EQ(f.resample->render(frames.data(), 4'096), 4'096u);
    // After a step exactly as asked, the request settles at the output count.
    EXPECT_EQ(f.resample->framesNeeded(1'024), 1'024);
    f.resample->setRatio(1.0001f);
    // trunc(1,024 x 1.0001 - ahead + 1.5) with ahead = 4,103 - 4,096 - 6 = 1.
    EXPECT_EQ(f.resample->framesNeeded(1'024), 1'024);
    f.resample->setRatio(2.0f);
    EXPECT_EQ(f.resample->framesNeeded(1'024), 2'048);
}

TEST(ResampleTest, RenderShortOfInputStopsWithoutMoving)
{
    Fixture f;
    std::vector<float> frames(2 * 16, 0.5f);
    f.resample->append(frames.data(), 6); // the kernel needs more than n = 6 ahead
    EXPECT_EQ(f.resample->renderMono(frames.data(), 4), 0u);
    EXPECT_EQ(f.resample->readPosition(), 0.0);
    f.resample->append(frames.data(), 2);
    EXPECT_EQ(f.resample->renderMono(frames.data(), 4), 2u);
    EXPECT_EQ(f.resample->readPosition(), 2.0);
}

// Streams a random signal through the resampler at several ratios, in odd step sizes and long
// enough to wrap the ring twice, and compares every output frame with the reference at the read
// position that advances by the step.
// The usual 13 taps and a wider kernel (37 taps: five groups of eight lanes, the last padded).
TEST(ResampleTest, MatchesTheWindowedSincReferenceThroughTheRingWrap)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    const std::uint32_t stepSizes[] = {1'024, 333, 4'096, 1};
    struct Case {
        std::int32_t halfWidth;
        float ratio;
    };
    const Case cases[] = {{6, 1.0f}, {6, 1.00031f}, {6, 0.99947f}, {6, 1.37f}, {6, 0.61f}, {18, 1.0f}, {18, 1.00031f},
        {18, 1.37f}, {18, 0.61f}};
    for (const auto [halfWidth, ratio] : cases) {
        Fixture f(halfWidth);
        f.resample->setRatio(ratio);
        const double step = f.resample->step;
        const double cutoff = f.resample->cutoff;
        const int n = f.resample->halfWidth();
        // Stream frame s sits at ring slot s; the n frames before frame 0 are the ring's zeros.
        std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
        std::vector<float> in;
        std::vector<float> out(2 * 4'096);
        double position = 0.0;
        double worst = 0.0;
        std::uint32_t produced = 0;
        for (int k = 0; produced < 80'000; ++k) {
            const std::uint32_t count = stepSizes[k % 4];
            const std::int32_t need = f.resample->framesNeeded(count);
            ASSERT_GE(need, 0);
            in.resize(2 * static_cast<std::size_t>(need));
            for (std::int32_t m = 0; m < need; ++m) {
                in[2 * m] = sample(random);
                in[2 * m + 1] = -in[2 * m]; // channel 1 carries its own signal
                x.push_back(in[2 * m]);
            }
            f.resample->append(in.data(), static_cast<std::uint32_t>(need));
            ASSERT_EQ(f.resample->render(out.data(), count), count) << "ratio " << ratio << ", n " << halfWidth;
            for (std::uint32_t j = 0; j < count; ++j) {
                const double expected = reference(x, position + n, n, cutoff);
                worst = std::max(worst, std::fabs(out[2 * j] - expected));
                ASSERT_EQ(out[2 * j + 1], -out[2 * j]);
                position += step;
            }
            produced += count;
        }
        // Per tap: the sinc table is sampled every 1/256 and interpolated linearly (error at most
        // (1/256)^2 / 8 x max|sinc''| = 6.3e-6), the weights are tabled at 256 phases a frame and
        // interpolated linearly again (another 6.3e-6), and a table kept while the cut-off moves
        // by up to 1e-5 shifts a sinc argument by 6e-5 (sinc slope below 1.1: 6.6e-5). Thirteen
        // taps of inputs up to 1: below 1e-3 of full scale. The wider kernel's outer taps weigh
        // little, so the same budget holds.
        EXPECT_LT(worst, 1e-3) << "ratio " << ratio << ", n " << halfWidth;
    }
}

// A ratio that rate control moves a little at every block (consuming faster than 1, so that the
// cut-off follows it) still gives the windowed sinc of the cut-off in force: the weight table
// follows the cut-off.
TEST(ResampleTest, FollowsACutOffThatMovesEveryBlock)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    Fixture f;
    const int n = f.resample->halfWidth();
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    std::vector<float> in;
    std::vector<float> out(2 * 64);
    double position = 0.0;
    double worst = 0.0;
    for (int k = 0; k < 2'000; ++k) {
        // 1.0 up to 1.2 and back, in steps of 2e-4 (more than the table's tolerance) and 3e-6
        // (less) in turn.
        const float ratio = 1.0f + 0.2f * static_cast<float>(std::sin(k * 0.003)) + (k % 2 ? 3e-6f : 0.0f);
        f.resample->setRatio(std::fabs(ratio));
        const std::int32_t need = f.resample->framesNeeded(64);
        ASSERT_GE(need, 0);
        in.resize(2 * static_cast<std::size_t>(need));
        for (std::int32_t m = 0; m < need; ++m) {
            in[2 * m] = sample(random);
            in[2 * m + 1] = in[2 * m];
            x.push_back(in[2 * m]);
        }
        f.resample->append(in.data(), static_cast<std::uint32_t>(need));
        ASSERT_EQ(f.resample->render(out.data(), 64), 64u);
        for (std::uint32_t j = 0; j < 64; ++j) {
            worst = std::max(worst, std::fabs(out[2 * j] - reference(x, position + n, n, f.resample->cutoff)));
            position += f.resample->step;
        }
    }
    EXPECT_LT(worst, 1e-3); // the budget of MatchesTheWindowedSincReferenceThroughTheRingWrap
}

TEST(ResampleTest, ConstantInAndIntegerPositionsPassUnchanged)
{
    Fixture f;
    std::vector<float> in(2 * 3'000);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = i % 2 == 0 ? 0.7f : static_cast<float>(i / 2) * 0.001f;
    f.resample->append(in.data(), 3'000);
    std::vector<float> out(2 * 2'000);
    // Step 1, cut-off 1: the sinc is 1 at the centre tap and 0 at the others.
    ASSERT_EQ(f.resample->render(out.data(), 100), 100u);
    for (std::uint32_t j = 6; j < 100; ++j) {
        EXPECT_NEAR(out[2 * j], 0.7f, 1e-6) << j;
        EXPECT_NEAR(out[2 * j + 1], in[2 * j + 1], 1e-6) << j;
    }
    // Any fractional position: a constant stays that constant (the weights are normalised).
    f.resample->setRatio(1.37f);
    ASSERT_EQ(f.resample->render(out.data(), 1'000), 1'000u);
    for (std::uint32_t j = 0; j < 1'000; ++j)
        ASSERT_NEAR(out[2 * j], 0.7f, 1e-6) << j;
}

// A step longer than the kernel (rates far apart) must still stop where the input ends: every
// frame rendered reads written input only, none of the ring's space beyond it.
TEST(ResampleTest, AStepLongerThanTheKernelStopsWhereTheInputEnds)
{
    for (const bool mono : {true, false}) {
        Fixture f;
        const std::int32_t n = f.resample->halfWidth();
        // Beyond the write index the ring holds zeros: a frame that read them would fall below the
        // input's level.
        std::vector<float> level(2 * 1'000, 0.5f);
        f.resample->append(level.data(), 1'000);
        f.resample->setRates(192'000.0f, 4'000.0f); // 48 input frames per output frame
        ASSERT_GT(f.resample->step, static_cast<float>(2 * n + 1));
        std::vector<float> out(2 * 1'000, -1.0f);
        const std::uint32_t produced
            = mono ? f.resample->renderMono(out.data(), 1'000) : f.resample->render(out.data(), 1'000);
        EXPECT_GT(produced, 0u);
        // Frame j reads up to position j x step + n, which must lie below the 1,000 written.
        EXPECT_LE((produced - 1) * 48 + n, 999u) << (mono ? "mono" : "stereo");
        // From frame 1 on (frame 0's kernel reaches before the first input).
        const std::uint32_t channels = mono ? 1 : 2;
        for (std::uint32_t j = channels; j < produced * channels; ++j)
            ASSERT_NEAR(out[j], 0.5f, 1e-3f) << (mono ? "mono" : "stereo") << " at " << j;
    }
}

// Frames are rendered eight at a time where they can be, one at a time otherwise (the rest of a
// call, or short of input): a frame's value must not depend on which, bit for bit, nor on how the
// output was cut into calls. One long call against calls of 1 to 9 frames, mono and stereo.
TEST(ResampleTest, AFrameDoesNotDependOnHowTheOutputIsCutIntoCalls)
{
    for (const bool mono : {true, false}) {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        std::vector<float> in(2 * 6'000);
        for (float& v : in)
            v = sample(random);
        Fixture whole;
        Fixture pieces;
        for (Fixture* f : {&whole, &pieces}) {
            f->resample->setRatio(1.013f);
            f->resample->append(in.data(), 6'000);
        }
        const std::uint32_t channels = mono ? 1 : 2;
        std::vector<float> one(2 * 5'000);
        const std::uint32_t produced
            = mono ? whole.resample->renderMono(one.data(), 5'000) : whole.resample->render(one.data(), 5'000);
        ASSERT_EQ(produced, 5'000u);
        std::vector<float> cut(2 * 5'000);
        for (std::uint32_t done = 0, k = 0; done < 5'000; ++k) {
            const std::uint32_t count = std::min<std::uint32_t>(1 + k % 9, 5'000 - done);
            float* at = cut.data() + static_cast<std::size_t>(done) * channels;
            ASSERT_EQ(mono ? pieces.resample->renderMono(at, count) : pieces.resample->render(at, count), count);
            done += count;
        }
        EXPECT_EQ(whole.resample->readPosition(), pieces.resample->readPosition());
        for (std::size_t j = 0; j < 5'000 * channels; ++j)
            ASSERT_EQ(std::memcmp(&one[j], &cut[j], sizeof(float)), 0) << (mono ? "mono" : "stereo") << " at " << j;
    }
}

// The rendering loop comes in two instruction-set builds, chosen at start-up: a stream through
// each, at ratios that move every block, gives the same frames bit for bit, mono and stereo.
TEST(ResampleTest, BothInstructionSetsRenderTheSameBits)
{
    if (!ResampleRender::selectWide(true))
        GTEST_SKIP() << "this processor has no x86-64-v3: only the baseline build can run";
    auto renderAll = [](bool wide, bool mono, std::int32_t halfWidth) {
        EXPECT_TRUE(ResampleRender::selectWide(wide));
        std::mt19937 random(9);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        Fixture f(halfWidth);
        std::vector<float> in;
        std::vector<float> out(2 * 333);
        std::vector<float> all;
        for (int k = 0; k < 400; ++k) {
            f.resample->setRatio(1.0f + 0.3f * static_cast<float>(std::sin(k * 0.05)));
            const std::int32_t need = f.resample->framesNeeded(333);
            in.resize(2 * static_cast<std::size_t>(std::max(need, 0)));
            for (float& v : in)
                v = sample(random);
            f.resample->append(in.data(), static_cast<std::uint32_t>(std::max(need, 0)));
            const std::uint32_t got
                = mono ? f.resample->renderMono(out.data(), 333) : f.resample->render(out.data(), 333);
            all.insert(all.end(), out.begin(), out.begin() + (mono ? 1 : 2) * got);
        }
        return all;
    };
    // The usual 13 taps, and 37 (a tap count the loop reads from the table's stride).
    for (const std::int32_t halfWidth : {6, 18}) {
        for (const bool mono : {true, false}) {
            const std::vector<float> wide = renderAll(true, mono, halfWidth);
            const std::vector<float> baseline = renderAll(false, mono, halfWidth);
            ASSERT_EQ(wide.size(), baseline.size());
            EXPECT_GT(wide.size(), 100'000u);
            std::size_t differing = 0;
            for (std::size_t j = 0; j < wide.size(); ++j)
                differing += std::memcmp(&wide[j], &baseline[j], sizeof(float)) != 0 ? 1 : 0;
            EXPECT_EQ(differing, 0u) << (mono ? "mono" : "stereo") << ", n " << halfWidth;
        }
    }
    ResampleRender::selectWide(true);
}

} // namespace
