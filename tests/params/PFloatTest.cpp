/*
 * Checks float rows along the whole path of a value: read from settings text, moved by slider or
 * step commands, and printed as settings, item or field text. End stops put a word in place of the
 * number in the item text, and printed numbers are tidied afterwards. Step sizes depend on the
 * number of slider steps and are recomputed only when that number changes, which lets a test set
 * them by hand. The tilt row adds a unit change, stored in seconds but shown and typed in
 * milliseconds.
 */
#include "ParamFixture.h"

#include "params/PFloat.h"
#include "params/PTilt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

struct FloatFixture : ::testing::Test {
    Model model;
    std::unique_ptr<PFloat> make(float min, float max, float def, int digits, float curve, const char* item)
    {
        return std::make_unique<PFloat>(&model, 3000, 3, min, max, 1.0F, def, digits, curve, ParamKey("K"),
            ParamName("S"), ParamName("Key"), ParamItemList(item), 1.0F);
    }
};

} // namespace

TEST_F(FloatFixture, ValueTextsForTheSettingsFile)
{
    // Numbers are written with up to nine significant digits and no trailing zeros. Nine are
    // enough to give back the same float, which is why 0.1 appears as 0.100000001.
    const std::pair<float, const char*> cases[] = {
        {100.0F, "100"},
        {0.5F, "0.5"},
        {-0.25F, "-0.25"},
        {2.5F, "2.5"},
        {3.0F, "3"},
        {0.1F, "0.100000001"},
    };
    auto p = make(-1000, 1000, 1, 1, 1, "|%.1f");
    for (const auto& [v, text] : cases) {
        p->setValue(v);
        EXPECT_EQ(p->valueText(0), text) << v;
    }
    auto off = make(0, 100, 5, 1, 1, "Threshold|%.1f");
    // At a stop the settings text keeps the number and adds the word in brackets, so it can still
    // be parsed, while the item text shows the word alone.
    off->setLowEnd(0.0F, "off");
    off->setValue(0.0F);
    EXPECT_EQ(off->valueText(0), "0 (off)");
    EXPECT_EQ(off->itemText(0, 0), "Threshold|off");
    auto never = make(0, 24, 5, 0, 1, "Hours|%.0f");
    never->setLowEnd(0.0F, "always");
    never->setHighEnd(24.0F, "never");
    never->setValue(24.0F);
    EXPECT_EQ(never->valueText(0), "24 (never)");
}

TEST_F(FloatFixture, SettingsTextsParseStopsAndRefuseNonFiniteNumbers)
{
    auto p = make(0, 100, 5, 1, 1, "|%.1f");
    p->setLowEnd(0.0F, "off");
    EXPECT_EQ(p->parse("0 (off)", 0), 0.0F);
    // Only the leading number counts; the bracketed word is ignored, even though this row has no
    // high stop.
    EXPECT_EQ(p->parse("24 (never)", 0), 24.0F);
    // Text without a leading number reads as 0 and is not refused.
    EXPECT_EQ(p->parse("abc", 0), 0.0F);
    EXPECT_FALSE(p->parse("nan", 0).has_value());
    EXPECT_FALSE(p->parse("inf", 0).has_value());
    // 1e39 is finite as a double but beyond the largest float, about 3.4e38, so it would be stored
    // as infinity.
    EXPECT_FALSE(p->parse("1e39", 0).has_value());
    EXPECT_FALSE(p->setValueText("nan", 0));
    EXPECT_EQ(p->current(), 5.0F);
    EXPECT_TRUE(p->setValueText("500", 0)) << "settings values are not clamped";
    EXPECT_EQ(p->current(), 500.0F);
    auto plain = make(0, 100, 5, 1, 1, "|%.1f");
    EXPECT_EQ(plain->parse("(none)", 0), 0.0F);
}

TEST_F(FloatFixture, StepSizesByStepCount)
{
    // With no decimals and a minimum of 0 the maximum is also the number of steps. The rows sit on
    // both sides of a change: 63 and 64, 499 and 500, 4999 and 5000, 50000 and 50001.
    const struct {
        float max;
        int normal, drag, fast;
    } cases[] = {
        {63, 1, 1, 1},
        {64, 2, 1, 5},
        {499, 5, 1, 10},
        {500, 5, 5, 10},
        {4999, 10, 10, 100},
        {5000, 10, 50, 100},
        {50000, 50, 100, 500},
        {50001, 50, 500, 500},
    };
    for (const auto& c : cases) {
        auto p = make(0, c.max, 0, 0, 1, "|%.0f");
        // The sizes are computed here, not read from the constructor's arguments, so this call has
        // to come before they are compared.
        p->refreshScale();
        EXPECT_EQ(p->range, c.max);
        EXPECT_EQ(std::tie(p->steps_normal, p->steps_normal_drag, p->steps_fast), std::tie(c.normal, c.drag, c.fast))
            << c.max;
    }
    auto p = make(0, 100, 0, 0, 1, "|%.0f");
    p->refreshScale();
    p->steps_normal = 7;
    // False means that the step count is the same as before.
    EXPECT_FALSE(p->refreshScale());
    EXPECT_EQ(p->steps_normal, 7) << "an unchanged step count recomputes nothing";
}

TEST_F(FloatFixture, SliderLawAndStops)
{
    auto p = make(0, 80000, 0, 0, 4, "|%.0f");
    // The curve is an exponent on the position: 0.5 to the fourth is 0.0625, and 80000 times that
    // is 5000.
    EXPECT_FLOAT_EQ(p->sliderValue(0.5F), 5000.0F);
    p->setLowEnd(10.0F, "off");
    // Once a low end is set, the bottom of the slider gives that value and no longer the minimum
    // of 0.
    EXPECT_EQ(p->sliderValue(0.0F), 10.0F);
    EXPECT_TRUE(p->setValue(10.000005F));
    EXPECT_EQ(p->current(), 10.0F) << "snapped to the low end";
    // A NaN is refused and does not reach the stored value.
    EXPECT_FALSE(p->setValue(std::nanf("")));

    // A slider of 100 steps (range 0..10, one decimal) with the step sizes set by hand.
    const struct {
        float start;
        int normal, drag, fast;
        // A command, a number passed as the bits of a float, and a modifier. Command 1 sets a
        // slider position and command 2 moves up or down by the sign; with modifier 2 the second
        // case moves by the fast size, ten steps of 0.1, from 4.0 to 3.0.
        std::vector<std::int32_t> values;
        // Moves of more than one step land on multiples of the size: from step 41 a size of 5 goes
        // to 45 or 40, not to 46 or 36. Position 0.39 is step 39 and ends at 35, although 40 is
        // nearer. Positions outside 0 to 1 stop at the ends.
        float expected;
    } cases[] = {
        {4.0F, 1, 5, 10, {2, floatBits(-1.0F), 0}, 3.9F},
        {4.0F, 1, 5, 10, {2, floatBits(-1.0F), 2}, 3.0F},
        {4.1F, 5, 5, 10, {2, floatBits(1.0F), 0}, 4.5F},
        {4.1F, 5, 5, 10, {2, floatBits(-1.0F), 0}, 4.0F},
        {4.1F, 5, 5, 5, {1, floatBits(0.39F), 2}, 3.5F},
        {4.0F, 1, 5, 10, {1, floatBits(1.5F), 0}, 10.0F},
        {4.0F, 1, 5, 10, {1, floatBits(-0.5F), 0}, 0.0F},
    };
    for (const auto& c : cases) {
        auto s = make(0, 10, c.start, 1, 1, "|%.1f");
        // The scale has to be settled before the sizes are set by hand. With the step count then
        // unchanged, a later refresh leaves them alone.
        s->refreshScale();
        s->steps_normal = c.normal;
        s->steps_normal_drag = c.drag;
        s->steps_fast = c.fast;
        const Group group(c.values);
        UpdateContext context;
        UpdateRecord record;
        EXPECT_TRUE(s->readWords(context, group.received(), record));
        EXPECT_NEAR(s->current(), c.expected, 1e-5) << c.start << " " << c.values[0];
    }
}

TEST_F(FloatFixture, ItemClean_upsAndFieldText)
{
    auto p = make(-10, 10, 0, 1, 1, "Offset|%+.1f dB");
    // One decimal rounds this to -0.0; the sign becomes a space, so the text keeps its width.
    p->setValue(-0.04F);
    EXPECT_EQ(p->itemText(0, 0), "Offset| 0.0 dB");
    // A $ after the number asks for trailing zeros to be dropped and is itself removed: 1.200
    // becomes 1.2, and 2.000 loses its point as well.
    auto dollar = make(0, 10, 1.2F, 3, 1, "Gain|%.3f$ x");
    EXPECT_EQ(dollar->itemText(0, 0), "Gain|1.2 x");
    auto two = make(0, 10, 2.0F, 3, 1, "Gain|%.3f$");
    EXPECT_EQ(two->itemText(0, 0), "Gain|2");
    auto field = make(0, 10, 3.0F, 1, 1, "Minimum number of dropouts to enable backup|%.1f");
    EXPECT_EQ(field->fieldText(0), "3.0");
    // A text conversion gives no number of decimals, so the field falls back on six.
    auto asText = make(0, 10, 3.0F, 1, 1, "Value|%s");
    EXPECT_EQ(asText->fieldText(0), "3.000000");
    field->widgetHook();
    // The format part "%.1f" (4) less the field text "3.0" (3), plus one digit and 39.
    EXPECT_EQ(field->textWidth, 41);
    EXPECT_TRUE(raised(field->valueChangedFor).empty()) << "the first computation announces nothing";
    static const char* const wide = "an end text of forty-five characters, padded.";
    field->setHighEnd(10.0F, wide);
    // The end text is longer than the 41 computed before, so it sets the width.
    EXPECT_EQ(field->textWidth, 45);
    // The width had already been computed once, so this change is announced to the viewers.
    EXPECT_EQ(raised(field->valueChangedFor), range(0, 30));
}

// The item text's clean-up after the number is printed: a zero loses its sign, a factor of exactly
// one disappears with its number, and nothing else changes.
TEST_F(FloatFixture, ZerosLoseTheirSignAndFactorsOfOneDisappear)
{
    // A factor is an x or a slash with its number. When the printed number is exactly one, the
    // whole factor becomes a single space, so the spaces around it remain: "gain x 1.000 dB" keeps
    // three. The printed digits decide, not the stored value, and 10.000 is not mistaken for one.
    const struct {
        float value;
        const char* item;
        // In the last case both rules work on one text: +0.0 loses its sign, and the literal "x
        // 1.0" goes although it was not printed from the value.
        const char* shown;
    } cases[] = {
        {1.0F, "F|x %.3f", "F| "},
        {1.0F, "F|gain x %.3f dB", "F|gain   dB"},
        {1.0F, "F|/ %.2f", "F| "},
        {1.0F, "F|x %.0f.", "F| "},
        {1.5F, "F|x %.1f dB", "F|x 1.5 dB"}, // a factor other than one stays whole
        {1.001F, "F|x %.3f", "F|x 1.001"},
        {10.0F, "F|x %.3f", "F|x 10.000"},
        {-0.004F, "F|%+.2f dB", "F| 0.00 dB"},
        {0.0F, "F|%+.0f", "F| 0"},
        {-0.01F, "F|%+.2f", "F|-0.01"},
        {0.0F, "F|- %.1f", "F|- 0.0"}, // a sign alone is no number
        {0.0F, "F|%+.1f x 1.0", "F| 0.0  "},
    };
    for (const auto& c : cases) {
        auto p = make(-20, 20, 0, 3, 1, c.item);
        p->setValue(c.value);
        EXPECT_EQ(p->itemText(0, 0), c.shown) << c.item << " with " << c.value;
    }
}

// The tilt's time constant is shown, boxed and typed in milliseconds, the unit of its display,
// whatever its size: the box holds the display's number, and a typed number is read in it.
TEST_F(FloatFixture, TiltPositionsAndTextsInMilliseconds)
{
    PTilt tilt(&model, 3001, 5.0F, ParamKey("Tilt"), ParamName("S"), ParamName("RC"), ParamItemList("RC|%s"));
    const struct {
        // The ends of the slider are the shortest times, -5 ms and +5 ms, and the centre is the
        // longest, 5 s, which stands for no correction.
        float position;
        float value;
        const char* text;
    } cases[] = {
        {0.0F, -0.005F, "RC|-5.000 ms"},
        {0.5F, 5.0F, "RC|no correction (slider centre)"},
        {1.0F, 0.005F, "RC|+5.000 ms"},
    };
    for (const auto& c : cases) {
        tilt.setFromSlider(c.position);
        EXPECT_NEAR(tilt.current(), c.value, 1e-6) << c.position;
        EXPECT_EQ(tilt.itemText(0, 0), c.text);
    }
    const struct {
        // Times of 20 ms and more are shown with one decimal, those of 9.9 ms and less with three.
        // At 4.5 s the number is still shown, while 4.6 s already counts as no correction.
        float value;
        const char* item;
        // The box has the same digits as the item but no unit and no plus sign, and it is empty
        // when there is no correction.
        const char* box;
    } shown[] = {
        {4.5F, "RC|+4500.0 ms", "4500.0"},
        {1.0F, "RC|+1000.0 ms", "1000.0"},
        {0.1242F, "RC|+124.2 ms", "124.2"},
        {-0.02F, "RC|-20.0 ms", "-20.0"},
        {-0.0099F, "RC|-9.900 ms", "-9.900"},
        {-0.001234F, "RC|-1.234 ms", "-1.234"},
        {0.00005F, "RC|+0.050 ms", "0.050"},
        {4.6F, "RC|no correction (slider centre)", ""},
    };
    for (const auto& c : shown) {
        EXPECT_EQ(tilt.formatItem(0, 0, c.value), c.item);
        ASSERT_TRUE(tilt.setValue(c.value));
        EXPECT_EQ(tilt.fieldText(0), c.box) << c.value;
    }
    // The row has a single item text, so index 1 gives nothing.
    EXPECT_FALSE(tilt.formatItem(0, 1, 1.0F).has_value());
    EXPECT_NEAR(tilt.sliderPosition(0.0F), 1.7125F, 1e-6);
    tilt.setValue(1.0F);
    EXPECT_TRUE(tilt.setValue(0.0F));
    EXPECT_EQ(tilt.current(), 5.0F) << "0 means no correction";
    EXPECT_EQ(tilt.fieldText(0), "");

    // Typed: milliseconds, up to the slider's 5 s either way; what the box shows reads back as
    // the value it shows.
    const struct {
        const char* typed;
        bool taken;
        // In seconds, as stored: 50 typed is 0.05. For a refused text this is the 1.0 set before
        // each case.
        float value;
    } typed[] = {
        {"50", true, 0.05F},
        {"-124.2", true, -0.1242F},
        {"0.05", true, 0.00005F},
        {"5000", true, 5.0F},
        {"5001", false, 1.0F},
        {"-9000", false, 1.0F},
        {"", false, 1.0F},
    };
    for (const auto& c : typed) {
        tilt.setValue(1.0F);
        EXPECT_EQ(tilt.setFromText(c.typed, false), c.taken) << c.typed;
        // The tolerance has to stay far below the smallest typed time, 0.00005 s.
        EXPECT_NEAR(tilt.current(), c.value, 1e-7) << c.typed;
    }
    tilt.setValue(0.1242F);
    const std::string box = tilt.fieldText(0);
    // Moving away first makes sure that the box text below comes from the typed number and not
    // from the old value.
    tilt.setValue(5.0F);
    ASSERT_TRUE(tilt.setFromText(box, false));
    EXPECT_EQ(tilt.fieldText(0), box);
    // The typing range is in milliseconds, the unit that setFromText reads.
    EXPECT_EQ(tilt.typedRange(), "-5000 to 5000 ms");
    EXPECT_EQ(tilt.valueRange(), "-5 to 5 s") << "the control API gives the settings-file value, in seconds";

    // Through the update API's words: command 3 with the typed text.
    const Group words({3, 2, '5', '0'});
    // After the command come the length of the text, 2, and its characters, so "50" is read as 50
    // ms just as if typed in the box.
    UpdateContext context;
    UpdateRecord record;
    tilt.setValue(5.0F);
    tilt.widgetHook();
    EXPECT_TRUE(tilt.readWords(context, words.received(), record));
    EXPECT_NEAR(tilt.current(), 0.05F, 1e-7);
}
