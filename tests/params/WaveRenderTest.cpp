#include "ParamFixture.h"

#include "dsp/OldSamples.h"
#include "params/PMpx.h"
#include "params/WaveRenderContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// Topmost and lowest row a column reaches at any level; {9999, 0} when none.
std::pair<int, int> columnExtent(const WaveRenderContext& c, int column)
{
    int top = WaveRenderContext::noMinimum;
    int bottom = WaveRenderContext::noMaximum;
    for (int level = 0; level < 4; ++level) {
        top = std::min(top, c.minColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(column)]);
        bottom = std::max(bottom, c.maxColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(column)]);
    }
    return {top, bottom};
}

// True when the row lies within some level's range of the column.
bool covers(const WaveRenderContext& c, int column, int row)
{
    for (int level = 0; level < 4; ++level) {
        if (c.minColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(column)] <= row
            && row <= c.maxColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(column)]) {
            return true;
        }
    }
    return false;
}

struct RenderTest : ::testing::Test {
    std::unique_ptr<WaveRenderContext> context = std::make_unique<WaveRenderContext>();
};

} // namespace

TEST_F(RenderTest, TheLevelTableIsTheQuantisedBilinearSplat)
{
    // Rows sy 0 to 7, entries sx 0 to 7, digits: the pixel, right, below, below right (worked out
    // independently from the weight rule).
    const char* expected[8][8] = {
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3010", "3010", "3110", "2100", "2200", "1200", "1301", "0301"},
        {"3010", "3010", "2010", "2110", "2211", "1201", "0201", "0301"},
        {"2020", "2020", "2020", "2121", "2222", "1212", "0202", "0202"},
        {"1030", "1030", "1020", "1021", "1122", "0112", "0102", "0103"},
        {"1030", "1030", "1031", "0021", "0022", "0012", "0113", "0103"},
        {"0030", "0030", "0031", "0031", "0022", "0013", "0013", "0003"},
    };
    for (int sy = 0; sy < 8; ++sy) {
        for (int sx = 0; sx < 8; ++sx) {
            std::string got;
            for (int p = 0; p < 4; ++p) {
                got += static_cast<char>('0' + context->levelTable[sy][sx][p]);
            }
            EXPECT_EQ(got, expected[sy][sx]) << "sy " << sy << " sx " << sx;
        }
    }
}

TEST_F(RenderTest, APointOnAPixelMarksThatPixelAtLevelThree)
{
    context->plotPoint(10.0F, 20.0F);
    EXPECT_EQ(context->minColumn[3][10], 20);
    EXPECT_EQ(context->maxColumn[3][10], 20);
    EXPECT_EQ(context->minColumn[0][10], 21) << "the pixel below, at level 0";
    EXPECT_EQ(context->minColumn[0][11], 20) << "right and below right, at level 0";
    EXPECT_EQ(context->maxColumn[0][11], 21);
    EXPECT_EQ(context->minColumn[3][11], WaveRenderContext::noMinimum);
    // Points beyond the columns are dropped rather than written out of bounds.
    context->plotPoint(4095.5F, 3.0F);
    context->plotPoint(5000.0F, 3.0F);
    EXPECT_EQ(columnExtent(*context, 4095).first, 3);
}

TEST_F(RenderTest, ScrollAndStartColumnFollowTheFirstNewSample)
{
    std::vector<float> samples(4800, 0.0F);
    PWave::renderTrace(*context, 101, 700, 4800, 0, samples.data());
    EXPECT_EQ(context->scroll, 97);
    EXPECT_EQ(context->startColumn, 0);
    PWave::renderTrace(*context, 101, 700, 4800, 4752, samples.data());
    EXPECT_EQ(context->startColumn, 99); // (100 x 4,752 + 4,799) / 4,800
    EXPECT_EQ(context->scroll, 101 - (99 + 4));
}

TEST_F(RenderTest, FullScaleSpansTheMiddleBandAndBadSamplesDrawAtMidHeight)
{
    struct Case {
        float sample;
        int top; // expected topmost row of column 0
        int bottom; // expected lowest row of column 0
    };
    // H 700: q 100, band 500, centre 349, u 499 / 65,536: +32,768 lands on 99.5. A point
    // covers its row and the one below (at least at level 0).
    const Case cases[] = {
        {32768.0F, 99, 100}, {-32768.0F, 598, 599}, {0.0F, 349, 350},
        {std::numeric_limits<float>::quiet_NaN(), 350, 351}, {1e9F, 350, 351}, // beyond +-400,000 rows: mid-height
        {1e7F, 0, 1}, // far above: the top row
        {-1e7F, 698, 699}, // far below: the last row but one
    };
    for (const Case& c : cases) {
        auto fresh = std::make_unique<WaveRenderContext>();
        const float one = c.sample;
        PWave::renderTrace(*fresh, 2, 700, 1, 0, &one);
        EXPECT_EQ(columnExtent(*fresh, 0), std::make_pair(c.top, c.bottom)) << c.sample;
    }
}

TEST_F(RenderTest, ASteepEdgeIsFilledRowByRow)
{
    // H 359: q 51, band 257, u = 1/256, centre 179; +-32,768 lands on rows 51 and 307.
    std::vector<float> samples(4800, 32768.0F);
    std::fill(samples.begin() + 2400, samples.end(), -32768.0F);
    PWave::renderTrace(*context, 101, 359, 4800, 0, samples.data());
    for (int row = 51; row <= 307; ++row) {
        EXPECT_TRUE(covers(*context, 49, row) || covers(*context, 50, row)) << row;
    }
    // Away from the edge the trace stays on its rows.
    EXPECT_EQ(columnExtent(*context, 20), std::make_pair(51, 52));
    EXPECT_EQ(columnExtent(*context, 80), std::make_pair(307, 308));
}

namespace {

struct SpectrumTest : ::testing::Test {
    Model model;
    std::unique_ptr<OldSamples> history{new OldSamples(192000, false)};
    PMpx mpx{&model, 10174, history.get(), -8192.0F};
    std::unique_ptr<WaveRenderContext> context = std::make_unique<WaveRenderContext>();

    SpectrumTest() { history->ringRate = 192000.0F; }

    // Writes `count` samples of a sine at `bin` of an 8,192-point transform (full scale 1.0,
    // stored x 32,768), then marks viewer 0.
    void writeSine(int bin, int count)
    {
        std::vector<float> block(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            block[static_cast<std::size_t>(i)]
                = static_cast<float>(std::sin(2.0 * std::numbers::pi * bin * (i % 8192) / 8192.0));
        }
        history->write(block.data(), count, 32768.0F);
        history->markViewer(0);
    }
};

// The row a three-bin magnitude sum is drawn at (the drawing rule, computed independently from a
// direct DFT of the windowed samples).
double expectedRow(const std::vector<double>& windowed, int bin, int height)
{
    const auto magnitude = [&](int k) {
        if (k < 0) {
            return 0.0;
        }
        double re = 0;
        double im = 0;
        const std::size_t n = windowed.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double angle
                = -2.0 * std::numbers::pi * static_cast<double>((static_cast<std::size_t>(k) * i) % n) / n;
            re += windowed[i] * std::cos(angle);
            im += windowed[i] * std::sin(angle);
        }
        return std::sqrt(re * re + im * im) * 0.5;
    };
    const double v = (magnitude(bin - 2) + magnitude(bin - 1) + magnitude(bin)) / 110'000'000.0 + 1e-35;
    const double y = std::min(2.0, std::max(0.0, -20.0 * std::log10(v) / 90.0));
    return std::min(y * height, height - 1.1);
}

} // namespace

TEST_F(SpectrumTest, TheBinCountFollowsTheTopFrequency)
{
    writeSine(40, 20000);
    EXPECT_EQ(mpx.windowSampleCount(), 8192);
    // 8,192 x 62,000 / 192,000 = 2,645 bins: more than the canvas, which is drawn whole.
    EXPECT_EQ(mpx.computeSpectrum(*context, 0, 0.0F, 1024, 500), 1024);
    // 100 bins on a wider canvas: one column per bin and one more.
    mpx.topFrequency = 2344;
    EXPECT_EQ(mpx.computeSpectrum(*context, 0, 0.0F, 1024, 500), 101);
    EXPECT_EQ(columnExtent(*context, 200), std::make_pair(9999, 0)) << "columns beyond the bins stay empty";
    mpx.topFrequency = 0;
    EXPECT_EQ(mpx.computeSpectrum(*context, 0, 0.0F, 1024, 500), 1) << "no bin: nothing drawn";
}

TEST_F(SpectrumTest, ASineIsDrawnAtItsLevelAndSilenceAtTheBottom)
{
    const int height = 1000;
    writeSine(40, 20000);
    mpx.topFrequency = 2344; // 100 bins, one column each
    ASSERT_EQ(mpx.computeSpectrum(*context, 0, 0.0F, 1024, height), 101);

    // The window the drawing reads: the 8,192 samples ending 256 before the mark, weighted by
    // the 4-term window from both ends.
    std::vector<double> windowed(8192);
    for (int i = 0; i < 8192; ++i) {
        const int fromEnd = std::min(i, 8191 - i);
        const double x = static_cast<double>(fromEnd) / 4096.0 * 0.5;
        const double w = 0.3635819 - 0.4891775 * std::cos(2 * std::numbers::pi * x)
            + 0.1365995 * std::cos(4 * std::numbers::pi * x) - 0.0106411 * std::cos(6 * std::numbers::pi * x);
        // Sample 20,000 - 256 - 8,192 + i of the sine, scaled as the history holds it.
        const int position = 20000 - 256 - 8192 + i;
        const double sample
            = static_cast<float>(std::sin(2.0 * std::numbers::pi * 40 * (position % 8192) / 8192.0)) * 32768.0;
        windowed[static_cast<std::size_t>(i)] = sample * w;
    }
    for (int bin : {39, 40, 41, 42, 30, 60}) {
        // A point also touches the column to its right, so a column shows the higher of its own
        // bin and the bin before.
        const double row = std::min(expectedRow(windowed, bin, height), expectedRow(windowed, bin - 1, height));
        const int top = columnExtent(*context, bin).first;
        // Single-precision transform against a double DFT: well within one row.
        EXPECT_NEAR(top, std::floor(row), 1.0) << "bin " << bin;
    }
    EXPECT_LT(columnExtent(*context, 40).first, height / 10) << "full scale near the top";

    auto silent = std::unique_ptr<OldSamples>(new OldSamples(192000, false));
    silent->ringRate = 192000.0F;
    silent->markViewer(0);
    PMpx quiet(&model, 10175, silent.get(), -8192.0F);
    quiet.topFrequency = 2344;
    ASSERT_EQ(quiet.computeSpectrum(*context, 0, 0.0F, 1024, height), 101);
    for (int bin = 0; bin < 100; ++bin) {
        EXPECT_EQ(columnExtent(*context, bin).first, height - 2) << bin;
    }
}

TEST_F(SpectrumTest, UnusableLookBacksAndSlotsDrawNothingHarmful)
{
    writeSine(10, 20000);
    for (float seconds :
        {1e9F, -5.0F, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(mpx.computeSpectrum(*context, 0, seconds, 1024, 300), 1024) << seconds;
    }
    EXPECT_EQ(mpx.computeSpectrum(*context, 31, 0.0F, 512, 300), 512) << "no slot 31";
    EXPECT_EQ(columnExtent(*context, 3), std::make_pair(9999, 0)) << "cleared, not drawn";
    PMpx noHistory(&model, 10176, nullptr, -8192.0F);
    EXPECT_EQ(noHistory.computeSpectrum(*context, 0, 0.0F, 512, 300), 512);
}
