/*
 * Checks how a list parameter keeps its entry count in step with the page set that holds the
 * entries. The list reaches a small recording page set through three callbacks, and its commands
 * arrive as received words. At first the count is spread over used and free slots; an insert packs
 * the entries to the front, and restoring a stored count goes back to slots. Entries move by being
 * copied over one another, so the order of calls matters and is checked along with the contents.
 */
#include "ParamFixture.h"

#include "params/PListManager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The page set's side of a list: each group holds a text, shown or hidden; every call is
// recorded so that the order can be checked.
struct Groups {
    std::vector<std::string> value;
    // Independent of the text: clear and copy leave it alone, so an entry can be hidden and still
    // hold text.
    std::vector<bool> shown;
    std::vector<std::string> calls;

    explicit Groups(int count)
        : value(static_cast<std::size_t>(count))
        , shown(static_cast<std::size_t>(count), false)
    {
    }

    void clear(std::int64_t i)
    {
        calls.push_back("clear " + std::to_string(i));
        // at() throws outside the group count, so a list that reaches past its groups fails the
        // test instead of writing out of bounds.
        value.at(static_cast<std::size_t>(i)).clear();
    }
    void copy(std::int64_t from, std::int64_t to)
    {
        calls.push_back("copy " + std::to_string(from) + ">" + std::to_string(to));
        // The source keeps its text, so an entry that was moved away still needs a clear of its
        // own.
        value.at(static_cast<std::size_t>(to)) = value.at(static_cast<std::size_t>(from));
    }
    void enable(std::int64_t i, bool on)
    {
        calls.push_back((on ? "on " : "off ") + std::to_string(i));
        shown.at(static_cast<std::size_t>(i)) = on;
    }
    std::vector<int> shownEntries() const
    {
        std::vector<int> out;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i]) {
                out.push_back(static_cast<int>(i));
            }
        }
        return out;
    }
};

struct ListTest : ::testing::Test {
    Model model;
    // Matches the default maximum in make; a larger maximum would let the list address groups that
    // do not exist.
    Groups groups{8};
    UpdateContext context;

    std::unique_ptr<PListManager> make(int fixedCount, int maximum = 8, int defaultCount = 1)
    {
        // The callbacks capture the fixture, not the groups object, so they still reach the right
        // one after a test assigns a new Groups. The list must not outlive the fixture.
        return std::make_unique<PListManager>(
            &model, 8431, fixedCount, maximum, maximum, defaultCount, ParamKey("crvlNofP"),
            ParamName("Zeltra Zozuzori Decoder"), ParamName("Number of ports"), "Ports|%d",
            [this](std::int64_t i) { groups.clear(i); }, [this](std::int64_t f, std::int64_t t) { groups.copy(f, t); },
            [this](std::int64_t i, bool on) { groups.enable(i, on); });
    }

    // A compacted list of `count` entries holding "e0", "e1", ...
    std::unique_ptr<PListManager> compactedList(int count, int fixedCount = 1)
    {
        auto list = make(fixedCount);
        for (int i = 0; i < count; ++i) {
            groups.value[static_cast<std::size_t>(i)] = "e" + std::to_string(i);
            list->markUsedAndAdvance(i);
        }
        // Appending needs room for one more. With a count of 8 both commands are refused, as the
        // list is full and position 8 is not below the count, so the eight entries stay.
        command(*list, PListManager::insertCommand, count); // compacts, then appends one
        command(*list, PListManager::deleteCommand, count); // and takes it away again
        groups.calls.clear();
        return list;
    }

    bool command(PListManager& list, std::int32_t command, std::int32_t position)
    {
        // The position travels as two 16-bit halves, low half first: 70000 becomes 4464 and 1, and
        // -1 becomes 0xFFFF twice. The unsigned type keeps the sign out of the shifted half.
        const auto bits = static_cast<std::uint32_t>(position);
        Group group({command, static_cast<std::int32_t>(bits & 0xFFFF), static_cast<std::int32_t>(bits >> 16)});
        UpdateRecord record;
        return list.readWords(context, group.received(), record);
    }
};

} // namespace

TEST_F(ListTest, BeforeAnyEditTheCountFillsTheLowestFreeSlots)
{
    auto list = make(1);
    list->markUsedAndAdvance(3);
    EXPECT_EQ(list->current(), 2) << "used slots 0 and 3";
    // Three entries need one slot beside the used 0 and 3. The lowest free one is 1, so 2 stays
    // hidden. Showing slot 1 does not mark it used, and usedCount stays 2.
    EXPECT_TRUE(list->setValue(3));
    EXPECT_EQ(groups.shownEntries(), (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(groups.shown[2]);
    EXPECT_EQ(list->usedCount, 2);
    // Out-of-range entries are ignored rather than written past the flags.
    list->markUsedAndAdvance(8);
    list->markUsedAndAdvance(-1);
    EXPECT_EQ(list->usedCount, 2);
}

TEST_F(ListTest, InsertCompactsMovesUpAndShowsAnEmptyEntry)
{
    auto list = compactedList(3);
    EXPECT_TRUE(list->compacted);
    ASSERT_EQ(list->current(), 3);
    // Entry 2 must move to 3 before 1 moves to 2, or e1 would overwrite e2 and end up in both
    // places. Entry 1 still holds e1 after its copy, which is why it is cleared.
    EXPECT_TRUE(command(*list, PListManager::insertCommand, 1));
    EXPECT_EQ(list->current(), 4);
    EXPECT_EQ(groups.value[0], "e0");
    EXPECT_EQ(groups.value[1], "");
    EXPECT_EQ(groups.value[2], "e1");
    EXPECT_EQ(groups.value[3], "e2");
    EXPECT_EQ(groups.shownEntries(), (std::vector<int>{0, 1, 2, 3}));
    // Moves from the top down, then the count (which shows 0..3 and clears the rest), then the
    // emptied entry.
    const std::vector<std::string> head(groups.calls.begin(), groups.calls.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"copy 2>3", "on 3", "copy 1>2", "on 2"}));
    const std::vector<std::string> tail(groups.calls.end() - 2, groups.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"clear 1", "on 1"}));
    EXPECT_TRUE(model.settingsChanged) << "an insert is a user edit";
}

TEST_F(ListTest, DeleteMovesDownAndClearsTheVacatedEntry)
{
    auto list = compactedList(4);
    ASSERT_EQ(list->current(), 4);
    // The mirror of insert: 2 goes to 1 first, then 3 to 2. Starting with the last entry would put
    // e3 over e2 before e2 had moved.
    EXPECT_TRUE(command(*list, PListManager::deleteCommand, 1));
    EXPECT_EQ(list->current(), 3);
    EXPECT_EQ(groups.value[0], "e0");
    EXPECT_EQ(groups.value[1], "e2");
    EXPECT_EQ(groups.value[2], "e3");
    EXPECT_EQ(groups.value[3], "");
    EXPECT_FALSE(groups.shown[3]);
    const std::vector<std::string> head(groups.calls.begin(), groups.calls.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"copy 2>1", "on 1", "copy 3>2", "on 2"}));
    const std::vector<std::string> tail(groups.calls.end() - 2, groups.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"clear 3", "off 3"}));
}

TEST_F(ListTest, RefusedPositionsAndCountsChangeNothingButAreStillTaken)
{
    struct Case {
        const char* what;
        int count;
        std::int32_t command;
        std::int32_t position;
    };
    // With three entries and one of them fixed, delete is refused at 0 and from 3 on. Insert is
    // refused only from 4 on, since position 3 appends.
    const Case cases[] = {
        {"delete a fixed entry", 3, PListManager::deleteCommand, 0},
        {"delete at the count", 3, PListManager::deleteCommand, 3},
        {"delete far beyond", 3, PListManager::deleteCommand, 70000},
        {"delete at a negative position", 3, PListManager::deleteCommand, -1},
        {"delete at the minimum count", 1, PListManager::deleteCommand, 0},
        {"insert beyond the count", 3, PListManager::insertCommand, 4},
        {"insert at a negative position", 3, PListManager::insertCommand, -5},
        {"insert at the maximum count", 8, PListManager::insertCommand, 2},
    };
    for (const Case& c : cases) {
        groups = Groups(8);
        auto list = compactedList(c.count);
        const std::vector<std::string> before = groups.value;
        // True means that the command was recognised, not that it was carried out; the checks
        // below show the refusal.
        EXPECT_TRUE(command(*list, c.command, c.position)) << c.what;
        EXPECT_EQ(list->current(), c.count) << c.what;
        EXPECT_EQ(groups.value, before) << c.what;
        EXPECT_TRUE(groups.calls.empty()) << c.what << ": no page-set call for a refused position";
    }
    // A viewer without edit rights, an unknown command, no values, a position that did not
    // arrive whole.
    auto list = compactedList(3);
    std::array<std::int32_t, 31> view{};
    view.fill(4);
    std::array<std::int32_t, 31> edit = view;
    edit[8] = 0;
    list->applyAccessLevels(0, 100, 4, view, edit);
    groups.calls.clear();
    context.viewer = 8;
    EXPECT_TRUE(command(*list, PListManager::insertCommand, 1));
    EXPECT_TRUE(groups.calls.empty());
    // Back to a viewer who may edit, so the cases that follow are turned down for their words and
    // not for missing rights.
    context.viewer = 0;
    EXPECT_FALSE(command(*list, 3, 1));
    UpdateRecord record;
    EXPECT_FALSE(list->readWords(context, Group({}).received(), record));
    // The upper half of the position is missing. Position 1 would be a valid place to insert, so
    // acting on the low half alone would change the list.
    EXPECT_TRUE(list->readWords(context, Group({PListManager::insertCommand, 1}).received(), record));
    EXPECT_TRUE(groups.calls.empty());
    EXPECT_EQ(list->current(), 3);
}

TEST_F(ListTest, RestoringAStoredCountGoesBackToSlotAddressing)
{
    auto list = compactedList(3);
    list->setValueText("2", 0); // stored copy 2
    // Lifts the live count to 3 while the stored copy stays 2; without that gap the restore would
    // have nothing to change.
    ASSERT_TRUE(command(*list, PListManager::insertCommand, 2));
    ASSERT_EQ(list->current(), 3);
    groups.calls.clear();
    EXPECT_TRUE(list->setFromUser(2, false));
    EXPECT_FALSE(list->compacted);
    EXPECT_EQ(list->current(), 2);
    // Slot addressing: used slots (0, 1, 2 from the page builder) stay shown, nothing is cleared.
    for (const std::string& call : groups.calls) {
        // Searching backwards from index 0 can match at the start alone, so npos means that the
        // call does not begin with "clear".
        EXPECT_EQ(call.rfind("clear", 0), std::string::npos) << call;
    }
}

TEST_F(ListTest, WordsCarryTheCountAndTheLimits)
{
    auto list = make(1, 8, 5);
    UpdateRecord record;
    record.viewer = 4;
    Words words;
    WordWriter writer(words.buffer, words.cursor);
    list->writeWords(context, record, writer);
    EXPECT_TRUE(words.written().empty()) << "unchanged for the viewer";
    list->setValue(6);
    list->writeWords(context, record, writer);
    EXPECT_EQ(words.written(), (std::vector<std::uint16_t>{6, 0}));
    Words widget;
    WordWriter widgetWriter(widget.buffer, widget.cursor);
    list->writeWidgetWords(widgetWriter);
    // The fixed count 1 and the maximum 8, each as a 32-bit number with the low half first.
    EXPECT_EQ(widget.written(), (std::vector<std::uint16_t>{1, 0, 8, 0}));
    EXPECT_EQ(list->widgetType(), WidgetType::LISTMANAGER);
    EXPECT_EQ(list->valueText(0), "6");
}
