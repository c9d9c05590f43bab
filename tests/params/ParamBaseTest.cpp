#include "ParamFixture.h"

#include "foundation/StatusMessageQueue.h"
#include "params/ItemFormat.h"
#include "params/PBool.h"
#include "params/PFloat.h"
#include "params/PFloatDb.h"
#include "params/PHex.h"
#include "params/PInt.h"
#include "params/PTilt.h"
#include "params/Param.h"
#include "params/ParamKind.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

TEST(ViewerFlagsTest, MarkingRuleSetsPairsAndAlwaysTheAnyViewerEntry)
{
    const struct {
        int viewer;
        std::set<int> mark; // the parameter change-flag rule
        std::set<int> markPair; // the option-list rule
    } cases[] = {
        {-1, range(0, 30), range(0, 29)},
        {0, {0, 1, 2, 30}, {0, 1, 2}},
        {1, {0, 1, 2, 30}, {0, 1, 2}},
        {2, {0, 1, 2, 30}, {0, 1, 2}},
        {3, {3, 4, 30}, {3, 4}},
        {4, {3, 4, 30}, {3, 4}},
        {5, {5, 6, 30}, {5, 6}},
        {28, {27, 28, 30}, {27, 28}},
        {29, {29, 30}, {29, 30}},
        {30, {30}, {}},
        {31, {}, {}},
        {-2, {}, {}},
    };
    for (const auto& c : cases) {
        ViewerFlags a;
        a.mark(c.viewer);
        EXPECT_EQ(raised(a), c.mark) << "viewer " << c.viewer;
        ViewerFlags b;
        b.markPair(c.viewer);
        EXPECT_EQ(raised(b), c.markPair) << "viewer " << c.viewer;
    }
    ViewerFlags all;
    all.mark(-1);
    for (int v = 0; v <= 30; ++v) {
        EXPECT_TRUE(all.take(v));
        EXPECT_FALSE(all.take(v)) << "take clears";
    }
}

TEST(ParamKindTest, KindsMapToTheirWidgetTypes)
{
    const std::pair<int, int> cases[] = {
        {2, 0},
        {3, 7},
        {4, 7},
        {7, 7},
        {8, 7},
        {9, 9},
        {10, 10},
        {11, 18},
        {12, 12},
        {13, 12},
        {15, 21},
        {16, 11},
        {17, 4},
        {18, 5},
        {19, 6},
        {20, 22},
        {21, 1},
        {22, 26},
        {23, 2},
        {26, 15},
        {30, 16},
        {34, 11},
        {40, 21},
        {41, 0},
        {43, 0},
        {45, 3},
        {46, 11},
        {48, 17},
        {49, 19},
        {50, 20},
        {52, 23},
        {53, 25},
        {0, 0},
        {14, 0},
        {24, 0},
        {51, 0},
        {54, 0},
        {-1, 0},
    };
    for (const auto& [kind, widget] : cases) {
        EXPECT_EQ(static_cast<int>(widgetTypeForKind(kind)), widget) << "kind " << kind;
    }
}

TEST(ParamItemListTest, AssignCountsToTheLastGivenTextAndCutsAt100)
{
    ParamItemList list;
    list.assign("a", nullptr, "c", nullptr);
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(list.item[1], "");
    EXPECT_EQ(list.item[2], "c");

    const std::string longText(150, 'x');
    ParamItemList cut(longText.c_str());
    EXPECT_EQ(cut.item[0].size(), 100U);
}

namespace {

struct BaseFixture : ::testing::Test {
    Model model;
    ParamRegistry registry;
    std::array<std::int32_t, 31> none{};
    std::array<std::int32_t, 31> all = [] {
        std::array<std::int32_t, 31> a{};
        a.fill(0xFF);
        return a;
    }();

    BaseFixture()
    {
        model.parSet = &registry;
        model.ready = true;
    }
};

} // namespace

TEST_F(BaseFixture, ItemTextAndLabelLength)
{
    const std::string longItem = "Label|" + std::string(120, 'y');
    Param row(&model, 1, 40, ParamItemList("Port|%d", longItem.c_str()));
    EXPECT_EQ(row.itemText(0, 0), "Port|%d");
    EXPECT_EQ(row.itemText(0, 1)->size(), 100U);
    EXPECT_FALSE(row.itemText(0, 2).has_value());
    EXPECT_EQ(row.labelLength(0), 5);
    Param noBar(&model, 2, 40, ParamItemList("Plain label"));
    EXPECT_EQ(noBar.labelLength(0), 11);
    Param noItems(&model, 3, 40, ParamItemList());
    EXPECT_EQ(noItems.labelLength(0), 0);
}

TEST_F(BaseFixture, AccessLevelsFollowRightsBindingAndLevel)
{
    Param row(&model, 5, 40, ParamItemList("|"));
    row.onlyForViewer = true;
    row.onlyViewer = 7;
    row.applyAccessLevels(0, 0, 4, all, all);
    for (int v = 0; v < 31; ++v) {
        EXPECT_EQ(row.allowedFor.test(v), v == 7) << v;
        EXPECT_EQ(row.shownFor.test(v), v == 7) << v;
    }
    EXPECT_EQ(raised(row.stateChangedFor), range(0, 30)) << "every viewer except 7 lost the row";

    Param levelled(&model, 6, 40, ParamItemList("|"));
    levelled.applyAccessLevels(0, -1, 4, all, all);
    EXPECT_TRUE(levelled.allowedFor.test(3));
    EXPECT_FALSE(levelled.shownFor.test(3)) << "user level below the row level";
    EXPECT_TRUE(raised(levelled.stateChangedFor).empty()) << "a listing change only stores the flag";
}

TEST_F(BaseFixture, InactiveRowStoresVisibilityWithoutMarking)
{
    Param row(&model, 5, 40, ParamItemList("|"));
    registry.addRow(&row, 0);
    row.active = false;
    row.applyAccessLevels(0, 0, 4, none, none);
    EXPECT_FALSE(row.allowedFor.test(0));
    EXPECT_TRUE(raised(row.stateChangedFor).empty());
    EXPECT_TRUE(model.changedParams.empty());
}

TEST_F(BaseFixture, SetActiveMarksOnlyOnAChange)
{
    Param row(&model, 5, 40, ParamItemList("|"));
    row.setActive(true);
    EXPECT_TRUE(raised(row.stateChangedFor).empty());
    row.setActive(false);
    EXPECT_EQ(raised(row.stateChangedFor), range(0, 30));
}

TEST_F(BaseFixture, QueueingAppendsRegisteredRowsOnceAndSurvivesATimeOut)
{
    Param unregistered(&model, 9, 40, ParamItemList("|"));
    unregistered.queueChanged();
    EXPECT_TRUE(model.changedParams.empty());

    Param row(&model, 10, 40, ParamItemList("|"));
    registry.addRow(&row, 0);
    model.changedParamsWait = std::chrono::milliseconds(5);
    {
        // Another thread holds the list's mutex past the bounded wait.
        std::unique_lock held(model.changedParamsMutex);
        std::thread waiter([&] { row.queueChanged(); });
        waiter.join();
    }
    EXPECT_TRUE(model.changedParams.empty());
    EXPECT_FALSE(row.queued) << "a timed-out queueing leaves the row queueable";
    row.queueChanged();
    row.queueChanged();
    ASSERT_EQ(model.changedParams.size(), 1U);
    EXPECT_EQ(model.changedParams[0], &row);
}

TEST_F(BaseFixture, RegistryFirstRowWinsAndSkipsCopiesAndOutOfRange)
{
    Param first(&model, 100, 40, ParamItemList("|"));
    Param second(&model, 100, 40, ParamItemList("|"));
    Param copy(&model, 101, 43, ParamItemList("|"));
    Param spacer(&model, -1, 41, ParamItemList("|"));
    registry.addRow(&first, 0);
    registry.addRow(&second, 1);
    registry.addRow(&copy, 2);
    registry.addRow(&spacer, 3);
    EXPECT_EQ(registry.paramById(100), &first);
    EXPECT_EQ(registry.rowIndexById(100), 0);
    EXPECT_EQ(registry.paramById(101), nullptr);
    EXPECT_EQ(registry.paramById(-1), nullptr);
    EXPECT_EQ(registry.paramById(14649), nullptr);
    EXPECT_EQ(registry.rows().size(), 4U);
    EXPECT_EQ(registry.paramAs<PBool>(100), nullptr) << "typed lookup checks the class";
}

TEST(ItemFormatTest, ConversionsTakeArgumentsOfTheirOwnType)
{
    using ItemFormat::Arg;
    EXPECT_EQ(ItemFormat::format("Port|%d", Arg{std::int64_t{8080}}), "Port|8080");
    EXPECT_EQ(ItemFormat::format("Big|%d", Arg{std::int64_t{5000000000}}), "Big|5000000000");
    EXPECT_EQ(ItemFormat::format("Gain (%)|%.1f", Arg{2.25}), "Gain (%)|2.2");
    EXPECT_EQ(ItemFormat::format("Level|%s", Arg{3.5}), "Level|3.500000");
    EXPECT_EQ(ItemFormat::format("Name|%s %s", Arg{std::string_view("x")}), "Name|x %s");
    EXPECT_EQ(ItemFormat::format("100%% sure|%s%%", Arg{std::string_view("y")}), "100% sure|y%");
    EXPECT_EQ(ItemFormat::firstConversion("Dropouts|%.1f").value_or(""), "%.1f");
}

// The unit a refusal names beside a range: the first word behind the number, nothing else.
TEST(ItemFormatTest, TheUnitIsTheWordBehindTheFirstNumber)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Delay|%.3f sec", "sec"},
        {"Volume|%.1f dB (%.0f %%)", "dB"},
        {"Level|%d %%", "%"},
        {"Speed|%.0f km/h, rounded", "km/h"},
        {"Gain (%)|%.1f", ""},
        {"Port|%d", ""},
        {"PI|%04X", ""},
        {"Title", ""},
    };
    for (const auto& [item, unit] : cases)
        EXPECT_EQ(ItemFormat::unitAfterFirstConversion(item), unit) << item;
}

// The shown flag tells the pages to redraw only when it changes, and only once the pages are
// attached to the model: a row set being built marks no viewer, and a flag set again to what it
// holds marks none either.
TEST_F(BaseFixture, TheShownFlagMarksEveryViewerOnlyWhenItChangesOnAttachedPages)
{
    Param row(&model, 8, 40, ParamItemList("|"));
    const auto clearMarks = [&] {
        registry.pageDirty.setAll(false);
        registry.redraw.store(false);
    };

    clearMarks();
    row.setShown(true);
    EXPECT_TRUE(row.shown.load());
    EXPECT_TRUE(raised(registry.pageDirty).empty()) << "shown already: nothing to redraw";
    EXPECT_FALSE(registry.redraw.load());

    row.setShown(false);
    EXPECT_FALSE(row.shown.load());
    EXPECT_EQ(raised(registry.pageDirty), range(0, 29)) << "every viewer of the pages redraws";
    EXPECT_TRUE(registry.redraw.load());

    clearMarks();
    row.setShown(false);
    EXPECT_TRUE(raised(registry.pageDirty).empty()) << "hidden already";

    // While the pages are not attached (the row set is still being built) the flag changes alone.
    model.ready = false;
    row.setShown(true);
    EXPECT_TRUE(row.shown.load());
    EXPECT_TRUE(raised(registry.pageDirty).empty());
    EXPECT_FALSE(registry.redraw.load());
    model.ready = true;

    // A row whose shown flag its page holds fixed keeps it.
    row.shownLocked = true;
    row.setShown(false);
    EXPECT_TRUE(row.shown.load());
    EXPECT_TRUE(raised(registry.pageDirty).empty());
}

// A typed value that a row refuses leaves the field at its old value; without a word the operator
// cannot tell a typing error from a page that did not answer. Each refusal is told once, by the
// setting's name and the reason that holds: what the field takes when the text is none of it ("a
// number", "a whole number", the PI's hexadecimal digits), the range in the units the field shows
// only for a value outside it; a value taken, or the value the row already holds, says nothing.
TEST(NotTakenTest, ARefusedTypedValueIsToldOnceByTheSettingAndWhatItTakes)
{
    Model model;
    const platform::TickClock clock = [] { return std::int64_t{0}; };
    StatusMessageQueue messages(clock);
    model.operatorMessages = &messages;
    const ParamName decoder("Zeltra Zozuzori Decoder");
    PFloat delay(&model, 4648, 3, 0.022F, 14.0F, 1.0F, 1.0F, 3, 1.0F, ParamKey("FmBuff"), decoder, ParamName("Delay"),
        ParamItemList("Delay|%.3f sec"), 1.0F);
    PInt port(&model, 525, 8, 1, 65535, 65535, 8080, ParamKey("WebPort"), ParamName("Web interface"), ParamName("Port"),
        ParamItemList("Port|%d"));
    PHex pi(&model, 119, 4, 0xC201, ParamKey("FmRdsPi"), decoder, ParamName("PI"), ParamItemList("PI|%04X"));
    PFloatDb volume(&model, 10001, 0.5F, 1, ParamKey("ScDmVol"), decoder, ParamName("Volume"),
        ParamItemList("Volume|%.1f dB (%.0f %%)", "|%.1f"));
    // Not saved: named by its label.
    PInt shown(&model, 3001, 8, 0, 9, 9, 5, ParamKey(), ParamName(), ParamName(), ParamItemList("Repeat count|%d"));
    // Rows the pages show are named as the operator finds them there: their label, list entry and
    // page, not their settings-file keys, which no page shows.
    PInt streamPort(&model, 8432, 8, 1, 65535, 65535, 8854, ParamKey("CrvlPo1"), decoder,
        ParamName("Zeltra Zozuzori Port 2"), ParamItemList("Port|%d"));
    streamPort.pageName = "Crvl";
    streamPort.entryTitle = "Port 2";
    // A field whose format pads its number to a width ("   0.0"): the sentence carries no gap.
    PFloat tone(&model, 4700, 3, 0.0F, 80000.0F, 1.0F, 1000.0F, 1, 1.0F, ParamKey("FmTone"), decoder,
        ParamName("Frequency"), ParamItemList("Frequency|%6.1f Hz"), 1.0F);
    PInt padded(
        &model, 4701, 8, 1, 99, 99, 5, ParamKey("Padded"), decoder, ParamName("Padded"), ParamItemList("Padded|%4d"));
    PTilt tilt(&model, 462, 5.0F, ParamKey("ScFmRc"), ParamName("FM output sound card"),
        ParamName("Tilt correction - RC"), ParamItemList("Tilt RC|%s"));
    tilt.pageName = "FM Output";
    for (Param* row :
        std::initializer_list<Param*>{&delay, &port, &pi, &volume, &shown, &streamPort, &tilt, &tone, &padded})
        row->widgetHook();

    struct Case {
        ParamTextfield* field;
        std::string typed;
        bool taken;
        std::string told; // after the message's time of day; none when empty
    };
    const std::string garbled = "x\x01\n" + std::string(60, '9');
    const Case cases[] = {
        {&delay, "99001", false,
            "Setting \"Delay\" in [Zeltra Zozuzori Decoder]: \"99001\" not taken, it takes 0.022 to 14.000 sec"},
        {&delay, "0.01", false,
            "Setting \"Delay\" in [Zeltra Zozuzori Decoder]: \"0.01\" not taken, it takes 0.022 to 14.000 sec"},
        {&delay, "", false, "Setting \"Delay\" in [Zeltra Zozuzori Decoder]: \"\" not taken, it takes a number"},
        // Read whole or not at all: a decimal comma (which English writes between thousands), a
        // number with anything behind it and a text that is no number are refused, never taken in
        // part.
        {&delay, "1,5", false,
            "Setting \"Delay\" in [Zeltra Zozuzori Decoder]: \"1,5\" not taken, it takes a number with a decimal "
            "point"},
        {&delay, "1.5 s", false,
            "Setting \"Delay\" in [Zeltra Zozuzori Decoder]: \"1.5 s\" not taken, it takes a number"},
        {&delay, "abc", false, "Setting \"Delay\" in [Zeltra Zozuzori Decoder]: \"abc\" not taken, it takes a number"},
        {&delay, " 2.5 ", true, ""},
        {&delay, "2.5", false, ""}, // the value it holds: nothing to take, nothing to tell
        {&port, "70000", false, "Setting \"Port\" in [Web interface]: \"70000\" not taken, it takes 1 to 65535"},
        {&port, "none", false, "Setting \"Port\" in [Web interface]: \"none\" not taken, it takes a whole number"},
        {&port, "8084,5", false, "Setting \"Port\" in [Web interface]: \"8084,5\" not taken, it takes a whole number"},
        {&port, "80,80", false, "Setting \"Port\" in [Web interface]: \"80,80\" not taken, it takes a whole number"},
        {&port, "8081x", false, "Setting \"Port\" in [Web interface]: \"8081x\" not taken, it takes a whole number"},
        // A number within the range that is no whole number: refused for that, not for the range.
        {&port, "8085.5", false, "Setting \"Port\" in [Web interface]: \"8085.5\" not taken, it takes a whole number"},
        {&pi, "+8085", false,
            "Setting \"PI\" in [Zeltra Zozuzori Decoder]: \"+8085\" not taken, it takes hexadecimal digits"},
        {&pi, "8085.0", false,
            "Setting \"PI\" in [Zeltra Zozuzori Decoder]: \"8085.0\" not taken, it takes hexadecimal digits"},
        {&port, "8081", true, ""},
        {&pi, "12345", false, "Setting \"PI\" in [Zeltra Zozuzori Decoder]: \"12345\" not taken, it takes 0 to FFFF"},
        {&volume, "3", false,
            "Setting \"Volume\" in [Zeltra Zozuzori Decoder]: \"3\" not taken, it takes -99.0 to 0.0 dB"},
        {&volume, "-20", true, ""},
        {&shown, "10", false, "Setting \"Repeat count\": \"10\" not taken, it takes 0 to 9"},
        {&streamPort, "70000", false,
            "Setting \"Port\" of Port 2 on page \"Crvl\": \"70000\" not taken, it takes 1 to 65535"},
        {&tilt, "9000", false,
            "Setting \"Tilt RC\" on page \"FM Output\": \"9000\" not taken, it takes -5000 to 5000 ms"},
        {&tilt, "50", true, ""},
        {&tilt, "12,5", false,
            "Setting \"Tilt RC\" on page \"FM Output\": \"12,5\" not taken, it takes a number with a decimal point"},
        {&tilt, "abc", false, "Setting \"Tilt RC\" on page \"FM Output\": \"abc\" not taken, it takes a number"},
        {&volume, "-20,5", false,
            "Setting \"Volume\" in [Zeltra Zozuzori Decoder]: \"-20,5\" not taken, it takes a number with a decimal "
            "point"},
        {&pi, "C2O1", false,
            "Setting \"PI\" in [Zeltra Zozuzori Decoder]: \"C2O1\" not taken, it takes hexadecimal digits"},
        {&tone, "90000", false,
            "Setting \"Frequency\" in [Zeltra Zozuzori Decoder]: \"90000\" not taken, it takes 0.0 to 80000.0 Hz"},
        {&padded, "100", false, "Setting \"Padded\" in [Zeltra Zozuzori Decoder]: \"100\" not taken, it takes 1 to 99"},
        // What a script sent is shown on one line and cut short.
        {&port, garbled, false,
            "Setting \"Port\" in [Web interface]: \"x??" + std::string(37, '9')
                + "...\" not taken, it takes a whole number"},
    };
    for (const Case& c : cases) {
        const std::size_t before = messages.index();
        EXPECT_EQ(c.field->setFromText(c.typed, false), c.taken) << c.field->param.id << " " << c.typed;
        const auto ring = messages.ringCopy();
        if (c.told.empty()) {
            EXPECT_EQ(static_cast<std::size_t>(messages.index()), before) << c.field->param.id << " " << c.typed;
            continue;
        }
        ASSERT_EQ(static_cast<std::size_t>(messages.index()), (before + 1) % StatusMessageQueue::ringSize)
            << c.field->param.id << " " << c.typed;
        const StatusMessage& newest = ring[before];
        EXPECT_EQ(newest.kind, STATUS_WARNING);
        EXPECT_TRUE(std::string(newest.text).ends_with(" " + c.told)) << newest.text;
    }
    EXPECT_FLOAT_EQ(delay.current(), 2.5F) << "refused texts changed nothing";
    EXPECT_EQ(port.current(), 8081);
    EXPECT_FLOAT_EQ(tilt.current(), 0.05F) << "a refused text leaves the correction on";
}
