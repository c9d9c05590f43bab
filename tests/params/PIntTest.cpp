/*
 * Checks how whole-number parameters, with their hex and decimal variants, take values and report
 * them. A value comes in by a direct set, typed text, settings text, a selector or received words,
 * and goes out as text, as a normalised float or as 16-bit words. Typed input that does not fit is
 * refused, while settings text is pulled into range. An accepted set raises flags per viewer, and
 * writing words for a viewer takes that viewer's flag down.
 */
#include "ParamFixture.h"

#include "params/PDec.h"
#include "params/PHex.h"
#include "params/PInt.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

// The parameter is given the model's address, so the model must outlive it; tests hold parameters
// as locals, which go before the fixture does.
struct IntFixture : ::testing::Test {
    Model model;
    std::unique_ptr<PInt> make(std::int64_t min, std::int64_t max, std::int64_t def, const char* item = "Port|%d")
    {
        return std::make_unique<PInt>(&model, 525, 8, min, max, static_cast<std::uint64_t>(max), def,
            ParamKey("WebPort"), ParamName("Web interface"), ParamName("Port"), ParamItemList(item));
    }
};

} // namespace

TEST_F(IntFixture, SetValueMarksQueuesAndRefusesTheSameValue)
{
    // A new parameter starts at its default, so setting 10 is no change and raises no flag.
    auto p = make(0, 100, 10);
    EXPECT_FALSE(p->setValue(10));
    EXPECT_TRUE(raised(p->valueChangedFor).empty());
    EXPECT_TRUE(p->setValue(20));
    EXPECT_EQ(raised(p->valueChangedFor), range(0, 30));
    EXPECT_EQ(p->lastSource, 5);
    p->acceptsValues = false;
    EXPECT_FALSE(p->setValue(30));
    EXPECT_EQ(p->current(), 20);
}

TEST_F(IntFixture, SetValueTextToTheLiveValueUpdatesTheStoredCopyForViewersOnly)
{
    auto p = make(0, 100, 10);
    p->setValue(40); // live 40, stored copy still 10
    p->valueChangedFor.setAll(false);
    // The result speaks of the live value, which is already 40. False therefore does not mean that
    // nothing changed: the stored copy moves from 10 to 40.
    EXPECT_FALSE(p->setValueText("40", 0));
    EXPECT_EQ(p->value(2), 40);
    EXPECT_EQ(raised(p->valueChangedFor), range(0, 29)) << "entry 30 keeps its state";
    EXPECT_EQ(p->lastSource, 2);
}

TEST_F(IntFixture, SetFromUserSelectsStoredCopies)
{
    auto p = make(0, 100, 10);
    p->setValueText("40", 0); // live and stored 40
    // Selector 1 puts the default 10 into the live value and leaves the stored 40, which selector
    // 2 brings back. isAtDefault is false in between, so it does not go by the live value alone.
    EXPECT_TRUE(p->setFromUser(1, false));
    EXPECT_EQ(p->current(), 10);
    EXPECT_EQ(p->value(2), 40) << "selector 1 keeps the stored copy";
    EXPECT_FALSE(p->isAtDefault());
    EXPECT_TRUE(p->setFromUser(2, false));
    EXPECT_EQ(p->current(), 40);

    EXPECT_FALSE(p->setFromUser(4, false)) << "preset equals default";
    EXPECT_EQ(p->lastSource, 4);
    EXPECT_TRUE(p->setFromUser(0, true));
    EXPECT_EQ(p->value(2), 10);
    EXPECT_TRUE(p->isAtDefault());
    EXPECT_TRUE(model.settingsChanged) << "a notified restore is a user change";

    p->setMode(0);
    // A marker that the call must not replace: in mode 0 the refusal leaves lastSource alone,
    // whereas the refused selector 4 above was still recorded.
    p->lastSource = 7;
    EXPECT_FALSE(p->setFromUser(2, true));
    EXPECT_EQ(p->lastSource, 7);
}

TEST_F(IntFixture, PersistenceListingAndEditRights)
{
    auto p = make(0, 100, 10);
    std::array<std::int32_t, 31> view{};
    std::array<std::int32_t, 31> edit{};
    view.fill(4);
    // One zero in each table takes away one right: view[3] ends saving at level 3, edit[6] ends
    // editing at level 6.
    view[3] = 0;
    edit.fill(4);
    edit[6] = 0;
    p->applyAccessLevels(0, 0, 4, view, edit);
    EXPECT_TRUE(p->isSavedAtLevel(-1));
    EXPECT_FALSE(p->isSavedAtLevel(3));
    EXPECT_FALSE(p->isEnabledAtLevel(6));
    EXPECT_TRUE(p->isEnabledAtLevel(5));
    EXPECT_EQ(raised(p->dirtyFor), (std::set<int>{5, 6, 30}));
    p->setPersistent(false);
    EXPECT_FALSE(p->isSkippable());
    EXPECT_EQ(p->sectionText(), "Web interface");
    EXPECT_EQ(p->keyText(0), "Port");
    EXPECT_EQ(p->shortKey(), "WebPort");

    // The key is cut to eight characters. Each name has one usable text, so a null and an empty
    // text both give way to the other.
    PInt named(&model, 1, 8, 0, 1, 1, 0, ParamKey("ABCDEFGHIJ"), ParamName(nullptr, "B"), ParamName("A", ""),
        ParamItemList("|%d"));
    EXPECT_EQ(named.shortKey(), "ABCDEFGH");
    EXPECT_EQ(named.sectionText(), "B");
    EXPECT_EQ(named.keyText(0), "A");
}

TEST_F(IntFixture, TypedTextIsRefusedOutsideTheRangeWhileSettingsTextsAreClamped)
{
    auto p = make(0, 100, 10);
    EXPECT_FALSE(p->setFromText("150", false));
    EXPECT_FALSE(p->setFromText("", false));
    // This is 2^32. Cut to 32 bits it would become 0, which lies inside 0..100 and would be
    // accepted.
    EXPECT_FALSE(p->setFromText("4294967296", false)) << "overflow is refused, not wrapped";
    EXPECT_FALSE(p->setFromText(" 42abc", false)) << "a number with more behind it is refused, not read in part";
    EXPECT_FALSE(p->setFromText("42,5", false));
    EXPECT_FALSE(p->setFromText("42.5", false)) << "a whole-number row takes whole numbers";
    EXPECT_EQ(p->current(), 10);
    EXPECT_TRUE(p->setFromText(" 42 ", false));
    EXPECT_EQ(p->current(), 42);
    EXPECT_TRUE(model.updatePending);

    const std::pair<const char*, std::int64_t> settings[] = {
        {"150", 100},
        {"-5", 0},
        {"12.9", 12},
        {"", 0},
        {"1e30", 100},
        {"77", 77},
    };
    for (const auto& [text, expected] : settings) {
        EXPECT_EQ(p->parse(text, 0), expected) << text;
    }
    // Even 1e30 can be pulled to the nearer end, but nan has no nearer end, so it gives no value.
    EXPECT_FALSE(p->parse("nan", 0).has_value());
}

TEST_F(IntFixture, HexAndDecTypedForms)
{
    PHex hex(&model, 1, 4, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("PI|%04X"));
    const std::pair<const char*, std::optional<std::int64_t>> hexCases[] = {
        {"ff", 255},
        {"FF", 255},
        {"0x1A", 0x1A},
        {" c201 ", 0xC201},
        {"  zz1b", std::nullopt},
        {"C2O1", std::nullopt},
        {"1Ah", std::nullopt},
        {"0x", std::nullopt},
        {"12345", std::nullopt},
        {"", std::nullopt},
        {"zz", std::nullopt},
        {"123456789abcdef01", std::nullopt},
    };
    for (const auto& [text, expected] : hexCases) {
        // No row holds 0x7777, so an accepted row is always a change and returns true.
        hex.setValue(0x7777);
        const bool set = hex.setFromText(text, false);
        EXPECT_EQ(set, expected.has_value() && *expected != 0x7777) << text;
        if (expected) {
            EXPECT_EQ(hex.current(), *expected) << text;
        }
    }
    // The empty text refused in the table now stores blankValue, and that value shows as an empty
    // field in return.
    hex.blankEnabled = true;
    hex.blankValue = 5;
    EXPECT_TRUE(hex.setFromText("", false));
    EXPECT_EQ(hex.current(), 5);
    EXPECT_EQ(hex.fieldText(0), "") << "blank in the field";
    hex.setValue(0xABC);
    EXPECT_EQ(hex.fieldText(0), "ABC");
    EXPECT_EQ(hex.displayText(), "abc");

    PHex wide(&model, 2, 16, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("|%llx"));
    // This is 2^64 - 1, whose bits read as a signed 64-bit number are -1. Sixteen digits use all
    // the bits, so a plain signed range check would turn away values from 2^63 up.
    EXPECT_EQ(wide.parse("18446744073709551615", 0), -1);
    wide.setValue(-1);
    EXPECT_EQ(wide.parse(wide.valueText(0), 0), -1) << "values of 2^63 and up survive the settings round trip";
    EXPECT_TRUE(wide.isInRange(-1));
    EXPECT_EQ(wide.fromNormalized(1.0F, 0), -1) << "16 digits: not clamped";

    PDec dec(&model, 3, 0, ParamKey(), ParamName(), ParamName(), ParamItemList("Port|%d"));
    // 4294975376 is 2^32 + 8080 and would pass as 8080 if cut to 32 bits.
    const std::pair<const char*, std::optional<std::int64_t>> decCases[] = {
        {" 8080", 8080},
        {"8080 ", 8080},
        {"8080x", std::nullopt},
        {"80,80", std::nullopt},
        {"x8080", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"4294975376", std::nullopt},
        {"100000", std::nullopt},
    };
    for (const auto& [text, expected] : decCases) {
        dec.setValue(1);
        EXPECT_EQ(dec.setFromText(text, false), expected.has_value()) << text;
        EXPECT_EQ(dec.current(), expected.value_or(1)) << text;
    }
    // Through the update API's words (command 3 with the typed text): a number longer than the
    // field is refused whole, never cut to the field's width ("655350" is not 65535, "8084,5" not
    // "8084,").
    UpdateContext context;
    UpdateRecord record;
    dec.widgetHook();
    for (const std::string typed : {"655350", "8084,5", "12345 "}) {
        dec.setValue(7);
        // One character code per value follows the length. "12345 " is as long as "655350" yet is
        // taken, so the outer space does not count towards the width.
        std::vector<std::int32_t> words = {3, static_cast<std::int32_t>(typed.size())};
        words.insert(words.end(), typed.begin(), typed.end());
        const bool taken = dec.readWords(context, Group(words).received(), record);
        EXPECT_EQ(taken, typed == "12345 ") << typed;
        EXPECT_EQ(dec.current(), typed == "12345 " ? 12345 : 7) << typed;
    }
    dec.setValue(0);
    EXPECT_EQ(dec.fieldText(0), "") << "blank in the field";
    EXPECT_EQ(dec.itemText(0, 0), "Port|0");
}

TEST_F(IntFixture, TextsEndsAndNormalisedValues)
{
    auto p = make(0, 10, 0);
    EXPECT_EQ(p->fromNormalized(1.0F, 0), 10);
    // 0.95 * 10 + 0.125 = 9.625, cut to 9; at 1.0 the sum 10.125 still gives 10.
    EXPECT_EQ(p->fromNormalized(0.95F, 0), 9) << "bias 0.125, truncated";
    p->setValue(5);
    EXPECT_FLOAT_EQ(p->normalizedValue(0), 0.5F);

    auto big = make(0, 100000000, 12345678);
    EXPECT_EQ(big->displayText(), "1234567");
    EXPECT_EQ(big->valueText(0), "12345678");

    // A state shown in words where its table names the value; its field and value stay the number
    // that the control APIs report.
    const std::array<OptionEntry, 2> names{{{0, "0", "Waiting"}, {1, "1", "Receiving"}}};
    auto state = make(0, 2, 1, "Stream state|%d");
    state->valueNames = names;
    EXPECT_EQ(state->itemText(0, 0), "Stream state|Receiving");
    EXPECT_EQ(state->fieldText(0), "1");
    EXPECT_EQ(state->valueText(0), "1");
    state->setValue(2);
    EXPECT_EQ(state->itemText(0, 0), "Stream state|2") << "a value the table does not name shows its number";

    auto ends = make(0, 100, 50, "Delay|%d ms");
    ends->lowEndText = "off";
    ends->lowEndValue = 0;
    // The offset changes the shown number, not the stored one. The low end and the blank value are
    // matched before it is added: a stored 0 shows "off" instead of 1 ms, and a stored 7 shows
    // nothing, not even the unit.
    ends->displayOffset = 1;
    EXPECT_EQ(ends->itemText(0, 0), "Delay|51 ms");
    EXPECT_EQ(ends->fieldText(0), "51");
    ends->setValue(-3);
    EXPECT_EQ(ends->current(), 0) << "snapped to the low end";
    EXPECT_EQ(ends->itemText(0, 0), "Delay|off");
    ends->blankEnabled = true;
    ends->blankValue = 7;
    ends->setValue(7);
    EXPECT_EQ(ends->itemText(0, 0), "Delay|");
}

TEST_F(IntFixture, WidgetWordsAndSliderRecord)
{
    auto p = make(0, 200, 100);
    p->widgetHook();
    Words w;
    WordWriter writer(w.buffer, w.cursor);
    p->writeWidgetWords(writer);
    EXPECT_EQ(w.written(),
        (std::vector<std::uint16_t>{1, 1, 10, static_cast<std::uint16_t>(p->textWidth), 0, 0, 0, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(p->textWidth, 20);

    UpdateContext context;
    UpdateRecord record;
    record.viewer = 3;
    Words none;
    WordWriter noneWriter(none.buffer, none.cursor);
    p->writeWords(context, record, noneWriter);
    EXPECT_EQ(none.cursor, 0) << "nothing changed and nothing forced";

    p->valueChangedFor.set(3, true);
    Words rec;
    WordWriter recWriter(rec.buffer, rec.cursor);
    p->writeWords(context, record, recWriter);
    // Three 32-bit numbers, low half first, then two texts. Each "100" is its length 3, then
    // 0x3130 for "10" and 0x3000 for the last "0" and a zero byte.
    EXPECT_EQ(
        rec.written(), (std::vector<std::uint16_t>{200, 0, 100, 0, 100, 0, 3, 0x3130, 0x3000, 3, 0x3130, 0x3000}));
    EXPECT_FALSE(p->valueChangedFor.test(3)) << "the writer takes the viewer's flag";
}

TEST_F(IntFixture, SliderCommandsSnapToStepMultiples)
{
    // 0..100 at 37 with steps 1/1/10: fast steps land on multiples of 10.
    const struct {
        std::int64_t start;
        // Command 2 moves by a step: the float gives the direction, and a third value of 2 picks
        // step 10, 0 picks step 1. From 37 that ends on 40 or 30, not on 47 or 27. Command 1 sets
        // a share of the range, so 0.5 gives 50, and 2.0 and -1.0 are held at the ends. A float
        // that is not finite, a missing third value or an unknown command leaves 37.
        std::vector<std::int32_t> values;
        std::int64_t expected;
    } cases[] = {
        {37, {2, floatBits(1.0F), 2}, 40},
        {37, {2, floatBits(-1.0F), 2}, 30},
        {37, {2, floatBits(-1.0F), 0}, 36},
        {37, {1, floatBits(2.0F), 0}, 100},
        {37, {1, floatBits(-1.0F), 0}, 0},
        {37, {1, floatBits(0.5F), 3}, 50},
        {37, {2, floatBits(std::numeric_limits<float>::quiet_NaN()), 0}, 37},
        {37, {2, floatBits(std::numeric_limits<float>::infinity()), 0}, 37},
        {37, {2, floatBits(1.0F)}, 37},
        {37, {9, floatBits(1.0F), 0}, 37},
    };
    for (const auto& c : cases) {
        auto p = make(0, 100, c.start);
        const Group group(c.values);
        UpdateContext context;
        UpdateRecord record;
        p->readWords(context, group.received(), record);
        EXPECT_EQ(p->current(), c.expected) << "values " << c.values.size() << " first " << c.values[0];
    }
}

TEST_F(IntFixture, TypedTextThroughWordsNeedsEditRights)
{
    auto p = make(0, 9999, 1);
    p->widgetHook();
    std::array<std::int32_t, 31> view{};
    view.fill(4);
    std::array<std::int32_t, 31> edit{};
    p->applyAccessLevels(0, 0, 4, view, edit); // nobody may edit
    // The same group is sent twice, so the edit table alone decides between refusal and
    // acceptance.
    const Group group({3, 2, '4', '2'});
    UpdateContext context;
    context.viewer = 5;
    UpdateRecord record;
    EXPECT_FALSE(p->readWords(context, group.received(), record));
    EXPECT_EQ(p->current(), 1);
    edit.fill(4);
    p->applyAccessLevels(0, 0, 4, view, edit);
    EXPECT_TRUE(p->readWords(context, group.received(), record));
    EXPECT_EQ(p->current(), 42);
}
