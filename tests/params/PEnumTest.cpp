/*
 * Checks a row whose value is one entry of an option table, from settings text to stored value to
 * the 16-bit words exchanged with a viewer. Names are matched when text is parsed or the table is
 * replaced, and labels are what the item text shows. A strict row refuses values outside its
 * table, while a loose one keeps them and marks them unknown. Flags per viewer record who still
 * needs the option list, and the tests clear them first so that only the call under test shows.
 */
#include "ParamFixture.h"

#include "params/PEnum.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Each entry holds the value, the name matched in settings texts and the label shown. The bytes C2
// B5 are the UTF-8 micro sign; the escape ends before the s because s is no hex digit.
const std::array<OptionEntry, 3> deemphasis{{
    {0, "None", "None"},
    {1, "50", "50 \xC2\xB5s"},
    {2, "75", "75 \xC2\xB5s"},
}};

// The same names in reverse order under new values, so that keeping the choice by name gives
// another result than keeping it by value or position: "75" moves from 2 to 5.
const std::array<OptionEntry, 3> renamed{{
    {5, "75", "seventy-five"},
    {6, "50", "fifty"},
    {7, "None", "none"},
}};

struct EnumFixture : ::testing::Test {
    Model model;
    PEnum make(bool allowUnknown, std::int32_t def = 1, OptionTable table = deemphasis)
    {
        return PEnum(&model, 6672, table, allowUnknown, 4, def, ParamKey(), ParamName(), ParamName(),
            ParamItemList("De-emphasis time|%s"));
    }
};

} // namespace

TEST_F(EnumFixture, FormatParseAndValueText)
{
    PEnum p = make(false);
    EXPECT_EQ(p.formatItem(0, 0, 1), "De-emphasis time|50 \xC2\xB5s");
    EXPECT_FALSE(p.formatItem(0, 1, 1).has_value());
    // Trailing spaces do not prevent the match, but parse also remembers the text as typed: the
    // label below has the two typed spaces and then " (not detected)".
    EXPECT_EQ(p.parse("75  ", 0), 2);
    EXPECT_EQ(p.choiceLabel(), "75   (not detected)");
    // The table has no value 7, so the item falls back on the label remembered by the last parse.
    EXPECT_EQ(p.formatItem(0, 0, 7), "De-emphasis time|75   (not detected)");
    // Text is matched against names only; a number that names no option is not taken as a value.
    EXPECT_EQ(p.parse("7", 0), PEnum::noChoice);
    EXPECT_TRUE(p.setValue(2));
    EXPECT_EQ(p.valueText(0), "75");
    // The scale is 4, so value 2 lies at 0.5. On the way back 0.95 gives 3.8, which is cut to 3,
    // and -0.5 gives -2 because nothing is clamped to the table.
    EXPECT_FLOAT_EQ(p.normalizedValue(0), 0.5F);
    EXPECT_EQ(p.fromNormalized(0.5F, 0), 2);
    EXPECT_EQ(p.fromNormalized(0.95F, 0), 3);
    EXPECT_EQ(p.fromNormalized(-0.5F, 0), -2);

    const std::array<OptionEntry, 2> twins{{{3, "x", "first"}, {4, "x", "second"}}};
    PEnum dup = make(false, 3, twins);
    EXPECT_EQ(dup.parse("x", 0), 4) << "the later entry wins";
}

TEST_F(EnumFixture, SetValueFallsBackOrKeepsUnknownValues)
{
    PEnum strict = make(false);
    strict.setValue(2);
    EXPECT_FALSE(strict.setValue(7)) << "a strict row refuses a value its table does not list";
    EXPECT_FALSE(strict.isInRange(7));
    EXPECT_TRUE(strict.isInRange(0));
    EXPECT_EQ(strict.value(kindLive), 2) << "the choice stays";
    EXPECT_EQ(strict.choiceName(), "75");
    // Unlike setValue, which left the choice at 2, an unmatched settings text moves the row to its
    // default 1, named "50".
    strict.setValueText("7", 0);
    EXPECT_EQ(strict.value(kindLive), 1) << "a settings text naming no option restores the default";
    EXPECT_EQ(strict.choiceName(), "50");
    EXPECT_TRUE(strict.setValue(2));

    PEnum loose = make(true);
    loose.optionsChangedFor.setAll(false);
    EXPECT_TRUE(loose.setValue(5));
    EXPECT_TRUE(loose.unknownActive);
    EXPECT_EQ(loose.displayText(), "---");
    EXPECT_EQ(raised(loose.optionsChangedFor), range(0, 29)) << "option lists go out again";
    EXPECT_TRUE(loose.setValue(1));
    EXPECT_FALSE(loose.unknownActive);

    PEnum empty = make(false, 1, OptionTable());
    // With no entries a strict row has nothing it could accept, and it is not saved either.
    EXPECT_FALSE(empty.setValue(2));
    EXPECT_FALSE(empty.isSavedAtLevel(-1));
}

TEST_F(EnumFixture, OptionFlagsFollowThePairRule)
{
    PEnum p = make(false);
    p.optionsChangedFor.setAll(false);
    // An odd viewer is paired with the even one after it, so 5 raises 5 and 6, and 4 raises 3 and
    // 4. The pair of 1 and 2 also takes in viewer 0. A viewer of 30 raises nothing, and -1 raises
    // the whole range.
    const std::pair<int, std::set<int>> cases[] = {
        {5, {5, 6}},
        {4, {3, 4}},
        {1, {0, 1, 2}},
        {30, {}},
        {-1, range(0, 29)},
    };
    for (const auto& [viewer, expected] : cases) {
        p.optionsChangedFor.setAll(false);
        p.refreshHook(viewer);
        EXPECT_EQ(raised(p.optionsChangedFor), expected) << viewer;
    }
    p.optionsChangedFor.setAll(false);
    p.refreshHook(5);
    // Asking for the state uses up the viewer's flag: the first call reports the change and the
    // second finds none.
    EXPECT_EQ(p.itemState(5), 1);
    EXPECT_EQ(p.itemState(5), 0);
}

TEST_F(EnumFixture, ReplacingTheTableKeepsTheChoiceByName)
{
    PEnum p = make(false);
    p.setValue(2); // "75"
    p.setOptions(renamed);
    EXPECT_EQ(p.value(kindLive), 5);
    EXPECT_EQ(p.choiceLabel(), "seventy-five");
}

TEST_F(EnumFixture, WordRecordsAndReader)
{
    PEnum p = make(true);
    UpdateContext context;
    context.viewer = 3;
    UpdateRecord record;
    record.viewer = 3;
    p.optionsChangedFor.setAll(false);
    p.valueChangedFor.setAll(false);
    // With both sets of flags cleared there is nothing to send, and the record shrinks to a single
    // 0.
    Words quiet;
    WordWriter quietWriter(quiet.buffer, quiet.cursor);
    p.writeWords(context, record, quietWriter);
    EXPECT_EQ(quiet.written(), (std::vector<std::uint16_t>{0}));

    // A value arrives as low and high 16-bit halves, here 5 + 0 * 65536. The table does not list
    // 5, but this row accepts unknown values.
    const Group choose({5, 0});
    EXPECT_TRUE(p.readWords(context, choose.received(), record));
    EXPECT_TRUE(p.unknownActive);
    Words w;
    WordWriter writer(w.buffer, w.cursor);
    p.writeWords(context, record, writer);
    const auto words = w.written();
    ASSERT_GE(words.size(), 4U);
    EXPECT_EQ(std::vector<std::uint16_t>(words.begin(), words.begin() + 4), (std::vector<std::uint16_t>{1, 5, 0, 4}));
    // The extra entry closes the record: -9999, 65535, 1, then the choice label.
    const std::vector<std::uint16_t> tail{0xD8F1, 0xFFFF, 0xFFFF, 1};
    // The entry is searched for rather than indexed, since the labels before it vary in length.
    // Its value -9999 is D8F1 in the low half and FFFF in the high half.
    const auto extra = std::search(words.begin(), words.end(), tail.begin(), tail.end());
    EXPECT_NE(extra, words.end());

    const Group half({2});
    EXPECT_FALSE(p.readWords(context, half.received(), record)) << "the high half was not received";
    // A negative sum is the signed value of its low 32 bits: low -1, high 0 is -1, not a value
    // shifted by a stray constant.
    const Group negative({-1, 0});
    p.readWords(context, negative.received(), record);
    EXPECT_EQ(p.value(kindLive), -1);
}
