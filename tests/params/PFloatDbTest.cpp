/*
 * Checks a volume row that stores a linear gain from 0.00001 to 1 but shows, slides and accepts it
 * in decibels. The slider runs evenly in the logarithm of the gain, and its bottom stands for a
 * gain of exactly zero, which no logarithm can reach. Typed levels are converted from decibels
 * before they are stored, while the settings file keeps the plain gain.
 */
#include "ParamFixture.h"

#include "params/PFloatDb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

struct GainTest : ::testing::Test {
    Model model;
    // The item text takes two numbers, the level in decibels and the gain in percent.
    std::unique_ptr<PFloatDb> make(int digits, float initial = 1.0F, const char* item = "Volume|%.1f dB (%.0f %%)")
    {
        return std::make_unique<PFloatDb>(&model, 10001, initial, digits, ParamKey("ScDmVol"),
            ParamName("Demodulated output sound card"), ParamName("Volume"), ParamItemList(item, "|%.1f"));
    }
};

} // namespace

TEST_F(GainTest, BoundsAndRangeInDecibels)
{
    auto gain = make(1);
    EXPECT_EQ(gain->kind, 4);
    // 20 log10(0.00001) is -100 dB, which makes the range 100 dB wide.
    EXPECT_FLOAT_EQ(gain->minimum, 0.00001F);
    EXPECT_FLOAT_EQ(gain->maximum, 1.0F);
    EXPECT_NEAR(gain->logMinimum, std::log2(0.00001), 1e-5);
    EXPECT_EQ(gain->logMaximum, 0.0F);
    // 100 dB in tenths of a dB.
    EXPECT_EQ(gain->stepCount(), 1000.0F);
    // Each digit makes the steps ten times finer: 100 dB is 100 whole steps, or 10000 steps of a
    // hundredth.
    EXPECT_EQ(make(0)->stepCount(), 100.0F);
    EXPECT_EQ(make(2)->stepCount(), 10000.0F);
    EXPECT_TRUE(gain->zeroAtBottom);
    EXPECT_TRUE(gain->acceptsKind());
    EXPECT_EQ(gain->widgetType(), WidgetType::SLIDER);
}

TEST_F(GainTest, TheSliderIsLogarithmicWithSilenceAtTheBottom)
{
    auto gain = make(1);
    EXPECT_EQ(gain->sliderValue(0.0F), 0.0F) << "the slider bottom gives silence";
    EXPECT_EQ(gain->sliderPosition(0.0F), 0.0F);
    EXPECT_FLOAT_EQ(gain->sliderValue(1.0F), 1.0F);
    // Halfway in log2 between 1e-5 and 1: -50 dB.
    EXPECT_NEAR(gain->sliderValue(0.5F), std::pow(10.0, -50.0 / 20.0), 1e-6);
    for (float db : {-90.0F, -40.0F, -6.0F, -0.5F}) {
        const auto v = static_cast<float>(std::pow(10.0, db / 20.0));
        // The tolerance grows with the gain, because the gains run from about 0.00003 to 0.94 and
        // a fixed one would test nothing at the low end.
        EXPECT_NEAR(gain->sliderValue(gain->sliderPosition(v)), v, v * 1e-5) << db;
        // The position is linear in decibels: -40 dB lies at 1 - 0.4 = 0.6.
        EXPECT_NEAR(gain->sliderPosition(v), 1.0 + db / 100.0, 1e-5) << db;
    }
    // Below half a step the bottom still means silence; just above it the smallest gain.
    EXPECT_EQ(gain->sliderValue(0.0004F), 0.0F);
    // With 1000 steps, half a step is 0.0005, which lies between the two positions tried.
    EXPECT_GT(gain->sliderValue(0.0006F), 0.0F);
}

TEST_F(GainTest, TextsShowDecibelsAndSilenceAtTheFloor)
{
    auto gain = make(1);
    EXPECT_EQ(gain->formatItem(0, 0, 0.0F), std::optional<std::string>("Volume|-100.0 dB (0 %)"));
    EXPECT_EQ(gain->formatItem(0, 0, 1.0F), std::optional<std::string>("Volume|0.0 dB (100 %)"));
    // 20 log10(0.5) is -6.02, shown with one decimal as -6.0.
    EXPECT_EQ(gain->formatItem(0, 0, 0.5F), std::optional<std::string>("Volume|-6.0 dB (50 %)"));
    // The row was given two item texts, so index 2 has none.
    EXPECT_EQ(gain->formatItem(0, 2, 0.5F), std::nullopt);
    gain->setValue(0.0F);
    EXPECT_EQ(gain->fieldText(0), "-99.0") << "the text field shows silence as -99 dB";
    gain->setValue(0.5F);
    EXPECT_EQ(gain->fieldText(0), "-6.0");
    EXPECT_EQ(gain->valueText(0), "0.5") << "the settings file keeps the gain";
}

TEST_F(GainTest, TypedLevelsAreDecibelsWithinTheLimits)
{
    auto gain = make(1, 0.5F);
    // -20 dB is 10 to the power -1, a gain of 0.1.
    EXPECT_TRUE(gain->setFromText("-20", false));
    EXPECT_NEAR(gain->current(), 0.1F, 1e-6);
    EXPECT_TRUE(model.settingsChanged);
    EXPECT_FALSE(gain->setFromText("3", false)) << "above 0 dB is refused";
    EXPECT_FALSE(gain->setFromText("-120", false)) << "below -100 dB is refused";
    EXPECT_FALSE(gain->setFromText("", false));
    // Refused texts are not clamped to the nearest limit: after all three the gain is still that
    // of -20 dB.
    EXPECT_NEAR(gain->current(), 0.1F, 1e-6);
}

TEST_F(GainTest, StepSizesFollowTheDigits)
{
    struct Case {
        int digits;
        int normal, drag, fast;
    };
    // The sizes count slider steps, so at one digit a normal move of 5 is 0.5 dB.
    for (const Case c : {Case{0, 1, 1, 5}, Case{1, 5, 5, 10}, Case{2, 10, 50, 100}}) {
        int normal = 0, drag = 0, fast = 0;
        make(c.digits)->stepSizes(normal, drag, fast);
        EXPECT_EQ(normal, c.normal) << c.digits;
        EXPECT_EQ(drag, c.drag) << c.digits;
        EXPECT_EQ(fast, c.fast) << c.digits;
    }
    // With a narrower slider the drag step drops: 40 dB in tenths is 400 steps.
    auto narrow = make(1);
    // A gain of 0.01 is -40 dB; the step count follows the new minimum, and the step sizes follow
    // the count.
    narrow->setMinimum(0.01F);
    int normal = 0, drag = 0, fast = 0;
    narrow->stepSizes(normal, drag, fast);
    EXPECT_EQ(narrow->stepCount(), 400.0F);
    EXPECT_EQ(drag, 1);
}
