/*
 * Checks page, heading, break, copy and button rows against a bare model and registry. The fixture
 * builds rows through one helper that registers each under its list position and then takes
 * ownership, so positions in the tests equal the order of creation. Button actions append to a
 * shared log, which shows whether a press really ran. Other tests clear the change marks, alter
 * rights or the enabled state, and read which viewer entries were raised.
 */
#include "ParamFixture.h"

#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PButton.h"
#include "params/PCopy.h"
#include "params/PHr.h"
#include "params/PSubLevel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Rights = std::array<std::int32_t, 31>;

struct PageRowsTest : ::testing::Test {
    Model model;
    ParamRegistry registry;
    // Declared after model and registry, so the rows are destroyed first, while the model they
    // were given and the registry that lists them still exist.
    std::vector<std::unique_ptr<Param>> rows;
    std::vector<std::pair<int, int>> pressed; // (action, viewer)

    // Puts the fixture's model before the given arguments. The returned reference stays valid when
    // rows grows, because the vector moves only the unique_ptr and not the row itself.
    template <typename T, typename... Args> T& add(Args&&... args)
    {
        auto row = std::make_unique<T>(&model, std::forward<Args>(args)...);
        T& ref = *row;
        // The index is read before the push, so it is the position the row is about to take: 0 for
        // the first.
        registry.addRow(row.get(), static_cast<int>(rows.size()));
        rows.push_back(std::move(row));
        return ref;
    }

    // The null title leaves hasTitle false.
    PSubLevel& page(std::int32_t id, int depth)
    {
        return add<PSubLevel>(id, depth, nullptr, ParamName("p"), ParamItemList("Page"));
    }

    // The number is only a tag: it comes back in pressed beside the viewer, so a test can tell
    // whose action ran.
    PButton& button(std::int32_t id, int action)
    {
        return add<PButton>(
            id, [this, action](Model&, std::int32_t viewer) { pressed.emplace_back(action, viewer); },
            ParamItemList("Log in|"));
    }

    // Tests start from equal rights in all 31 entries and then zero one, to take the right from a
    // single viewer.
    static Rights all(std::int32_t mask)
    {
        Rights r{};
        r.fill(mask);
        return r;
    }
};

} // namespace

TEST_F(PageRowsTest, APageRunsToTheNextNodeOfTheSameOrALowerDepth)
{
    // The trailing numbers are the list positions that subtree takes and returns. The second
    // argument of a page is its depth; the last one of a heading is its column count and has no
    // part in the nesting.
    page(10178, 1); // 0
    add<PHr>(10051, "Web", 1); // 1
    page(10184, 2); // 2
    add<PBr>(false, true, 1); // 3
    page(10191, 2); // 4
    page(11030, 1); // 5
    add<PHr>(11283, "Security", 1); // 6
    add<PBr>(true, false, 1); // 7
    const auto& list = registry.rows();
    // The range is half-open and starts behind the node. From row 0 at depth 1, the pages in rows
    // 2 and 4 are deeper and stay inside; row 5 is at depth 1 again and ends it, which gives 1 to
    // 5.
    EXPECT_EQ(PSubLevel::subtree(list, 0), std::make_pair(std::size_t{1}, std::size_t{5}));
    EXPECT_EQ(PSubLevel::subtree(list, 2), std::make_pair(std::size_t{3}, std::size_t{4}));
    EXPECT_EQ(PSubLevel::subtree(list, 5), std::make_pair(std::size_t{6}, std::size_t{8}))
        << "the last page runs to the end";
    // Where there is no page node the range is empty and sits at the index itself, 1 to 1 and not
    // 2 to 2, so a loop over it does nothing. An index past the end is answered in the same way.
    EXPECT_EQ(PSubLevel::subtree(list, 1), std::make_pair(std::size_t{1}, std::size_t{1})) << "not a page node";
    EXPECT_EQ(PSubLevel::subtree(list, 99), std::make_pair(std::size_t{99}, std::size_t{99}));
}

TEST_F(PageRowsTest, CopiesAndBreaksNeverEnterTheRegistry)
{
    auto& original = add<PBool>(524, true, 0, ParamKey("WebEnab"), ParamName("Web interface"),
        ParamName("Enable web interface"), ParamItemList("Enable|%s"));
    auto& copy = add<PCopy>(524);
    auto& lineBreak = add<PBr>(false, true, 4);
    EXPECT_EQ(registry.paramById(524), &original);
    EXPECT_FALSE(copy.attached) << "a copy takes no part in change queueing";
    EXPECT_EQ(lineBreak.id, -1);
    // Copies and breaks stay out of the lookup by identifier only; the row list still holds all
    // three.
    EXPECT_EQ(registry.rows().size(), 3U);
    EXPECT_EQ(copy.boxWidth, -1);
    EXPECT_EQ(copy.boxHeight, -1);
    EXPECT_EQ(copy.widgetType(), WidgetType::OMITTED);
    EXPECT_EQ(lineBreak.widgetType(), WidgetType::OMITTED);
}

TEST_F(PageRowsTest, HeadingsAndBreaksGiveTheirItemTexts)
{
    auto& heading = add<PHr>(10051, "Account", 5);
    auto& lineBreak = add<PBr>(true, false, 1);
    EXPECT_EQ(heading.itemText(0, 0), std::optional<std::string>("Account|"));
    EXPECT_EQ(heading.itemText(0, 1), std::nullopt);
    EXPECT_EQ(heading.columns, 5);
    EXPECT_TRUE(heading.collapsible);
    EXPECT_TRUE(heading.isAtDefault());
    EXPECT_EQ(heading.widgetType(), WidgetType::HEADER);
    // An empty text and nullopt differ: item 0 exists without text, item 1 does not exist.
    EXPECT_EQ(lineBreak.itemText(3, 0), std::optional<std::string>(""));
    EXPECT_EQ(lineBreak.itemText(3, 1), std::nullopt);
    EXPECT_TRUE(lineBreak.newLine);
    EXPECT_FALSE(lineBreak.startsColumns);
}

TEST_F(PageRowsTest, DisablingAButtonMarksOnlyTheAnyViewerEntry)
{
    auto& b = button(7854, 1);
    // Clears every mark first, so that whatever is found below comes from setEnabled alone.
    b.dirtyFor.setAll(false);
    b.setEnabled(false);
    for (int v = 0; v < 30; ++v) {
        EXPECT_FALSE(b.takeDirty(v)) << v;
    }
    EXPECT_TRUE(b.takeDirty(30));
    EXPECT_FALSE(b.takeDirty(30)) << "taking clears";
    b.setEnabled(false);
    EXPECT_FALSE(b.takeDirty(30)) << "no change, no mark";
    EXPECT_EQ(b.widgetType(), WidgetType::BUTTON);
}

// The result of readWords tells whether the press was taken, not whether the action ran, so the
// log has to be checked beside it.
TEST_F(PageRowsTest, AButtonRunsItsActionForThePressingViewerOnlyWhenAllowed)
{
    auto& b = button(7855, 7);
    UpdateRecord record;
    const auto press = [&](int viewer, std::vector<std::int32_t> values) {
        UpdateContext context;
        context.viewer = viewer;
        // Group puts the identifier word in front, so {1} arrives as two words with a count of 1,
        // and {} with a count of 0.
        Group group(std::move(values));
        return b.readWords(context, group.received(), record);
    };
    EXPECT_FALSE(press(5, {})) << "no values: nothing runs";
    EXPECT_TRUE(pressed.empty());
    EXPECT_TRUE(press(5, {1}));
    EXPECT_EQ(pressed, (std::vector<std::pair<int, int>>{{7, 5}}));

    // Viewer 6 may see but not edit: the press is taken but runs nothing.
    Rights edit = all(4);
    edit[6] = 0;
    // User level 100 lies above row level 0, so the rights decide: entry 6 shares no bit with mask
    // 4, the others do.
    b.applyAccessLevels(0, 100, 4, all(4), edit);
    EXPECT_TRUE(b.takeDirty(6)) << "a change of edit rights marks the viewer while enabled";
    EXPECT_TRUE(press(6, {1}));
    EXPECT_EQ(pressed.size(), 1U);

    b.operable = false;
    EXPECT_TRUE(press(5, {1}));
    EXPECT_EQ(pressed.size(), 1U) << "a row that is not operable runs nothing";
    b.operable = true;
    b.setEnabled(false);
    // Goes past readWords, so the enabled state has to be checked in invoke itself.
    b.button.invoke(5);
    EXPECT_EQ(pressed.size(), 1U) << "a disabled row runs nothing";

    // A plain action runs directly; an action without operation does nothing.
    ParamAction direct(&model, [this](Model&, std::int32_t argument) { pressed.emplace_back(0, argument); });
    direct.invoke(12);
    EXPECT_EQ(pressed.back(), std::make_pair(0, 12));
    ParamAction empty(&model, {});
    empty.invoke(3);
    // The two pairs are the one allowed press {7, 5} and the direct run {0, 12}.
    EXPECT_EQ(pressed.size(), 2U);
}

TEST_F(PageRowsTest, EditRightsOfCopiesMarkOnlyWhileEnabled)
{
    auto& copy = add<PCopy>(7856);
    copy.setEnabled(false);
    // Comes after setEnabled, which can raise marks of its own; anything raised later stems from
    // the rights.
    copy.dirtyFor.setAll(false);
    Rights edit = all(4);
    edit[9] = 0;
    copy.applyAccessLevels(0, 100, 4, all(4), edit);
    // The right is stored even while the row is disabled. Enabling it again therefore refuses
    // viewer 9 at once, without applying the rights a second time.
    EXPECT_FALSE(copy.enabledFor.test(9));
    EXPECT_TRUE(raised(copy.dirtyFor).empty());
    EXPECT_FALSE(copy.isEnabledAtLevel(3)) << "disabled for everyone";
    copy.setEnabled(true);
    EXPECT_TRUE(copy.isEnabledAtLevel(3));
    EXPECT_FALSE(copy.isEnabledAtLevel(9));
    EXPECT_TRUE(copy.isEnabledAtLevel(-1));
}

TEST_F(PageRowsTest, PageNodesFollowEditRightsAndAnswerForAnyViewer)
{
    auto& node = add<PSubLevel>(14585, 0, "Configuration", ParamName("Log in"), ParamItemList("Main"));
    EXPECT_TRUE(node.hasTitle);
    EXPECT_EQ(node.title, std::optional<std::string>("Configuration"));
    EXPECT_EQ(node.sectionRecord()->effective(), "Log in");
    EXPECT_TRUE(node.isAtDefault());
    EXPECT_FALSE(node.takeDirty(3));
    Rights edit = all(8);
    edit[4] = 0;
    node.applyAccessLevels(0, 100, 8, all(8), edit);
    EXPECT_FALSE(node.isEnabledAtLevel(4));
    EXPECT_TRUE(node.isEnabledAtLevel(5));
    EXPECT_TRUE(node.isEnabledAtLevel(-1)) << "any viewer: never reads outside the 31 entries";
    // Only viewer 4 lost the right, but marking viewer 4 also raises the other half of its pair,
    // 3, and the any-viewer entry 30.
    EXPECT_EQ(raised(node.changedFor), (std::set<int>{3, 4, 30}));
    EXPECT_EQ(node.widgetType(), WidgetType::HEADER);
    auto& untitled = page(10184, 2);
    EXPECT_FALSE(untitled.hasTitle);
    EXPECT_EQ(untitled.title, std::nullopt);
}
