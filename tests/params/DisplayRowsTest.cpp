#include "ParamFixture.h"

#include "foundation/PacketTimingHistory.h"
#include "foundation/StatusMessageQueue.h"
#include "params/PCrvlReceiver.h"
#include "params/PZeltraKoekError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct MessageListTest : ::testing::Test {
    Model model;
    ParamRegistry registry;
    PZeltraKoekError list{&model};

    MessageListTest() { registry.addRow(&list, 0); }

    void fill(int count)
    {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(list.addMessage(("message " + std::to_string(i)).c_str(), i));
        }
    }
};

// Words of a text in the word form: length, then two characters per word.
std::vector<std::uint16_t> textWords(const std::string& text)
{
    std::vector<std::uint16_t> out{static_cast<std::uint16_t>(text.size())};
    for (std::size_t k = 0; k < text.size(); k += 2) {
        const auto high = static_cast<unsigned char>(text[k]);
        const auto low = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0U;
        out.push_back(static_cast<std::uint16_t>((high << 8) | low));
    }
    return out;
}

} // namespace

TEST_F(MessageListTest, ARepeatedTextCountsUpOnItsFirst256Characters)
{
    const std::string longText(300, 'x');
    EXPECT_TRUE(list.addMessage(longText.c_str(), 4));
    EXPECT_TRUE(list.addMessage((std::string(256, 'x') + "different tail").c_str(), 9));
    const auto entry = list.entry(0);
    EXPECT_EQ(entry.count, 2);
    EXPECT_EQ(entry.key, 4) << "a repeat keeps the first key";
    EXPECT_EQ(entry.text, std::string(256, 'x'));
    EXPECT_EQ(list.entry(1).count, 0);
    EXPECT_FALSE(list.addMessage("", 1)) << "an empty text is ignored";
    EXPECT_FALSE(list.addMessage(nullptr, 1));
}

TEST_F(MessageListTest, ADismissedTextComesBackInItsOwnEntry)
{
    fill(8);
    EXPECT_TRUE(list.clearMessages(2));
    EXPECT_TRUE(list.clearMessages(5));
    EXPECT_TRUE(list.addMessage("message 5", 77));
    EXPECT_EQ(list.entry(5).count, 1);
    EXPECT_EQ(list.entry(5).key, 5) << "the old key stays";
    EXPECT_EQ(list.entry(2).count, 0);
    EXPECT_TRUE(list.addMessage("new text", 1));
    EXPECT_EQ(list.entry(8).text, "new text") << "an entry never used goes before a dismissed one";
    EXPECT_EQ(list.entry(2).text, "message 2") << "so the dismissed text can still come back";
}

namespace {

// What a reader shows, oldest first: the texts of the entries in use.
std::vector<std::string> shownTexts(const PZeltraKoekError& list)
{
    std::vector<std::string> texts;
    for (const auto& entry : list.entriesInTimeOrder()) {
        if (entry.count > 0) {
            texts.push_back(entry.text);
        }
    }
    return texts;
}

std::vector<std::string> messages(std::initializer_list<std::pair<int, int>> ranges)
{
    std::vector<std::string> texts;
    for (const auto& [first, last] : ranges) {
        for (int i = first; i <= last; ++i) {
            texts.push_back("message " + std::to_string(i));
        }
    }
    return texts;
}

} // namespace

// A busy machine fills the list within minutes; what happens after that (an outage, a refused
// log-in) must still be shown, and the list must still read in the order things happened.
TEST_F(MessageListTest, AFullListMakesRoomForTheNewestMessageAndKeepsTimeOrder)
{
    fill(70);
    EXPECT_EQ(shownTexts(list), messages({{6, 69}})) << "the six oldest made room";
    EXPECT_EQ(list.entry(0).text, "message 64") << "in the entry of the oldest";

    // Dismissed entries are given up before any message still shown, the oldest dismissed first.
    const auto holding = [&](const std::string& text) {
        for (const auto& entry : list.entriesInTimeOrder()) {
            if (entry.text == text) {
                return entry.index;
            }
        }
        return -1;
    };
    const int entryOf30 = holding("message 30");
    const int entryOf20 = holding("message 20");
    ASSERT_TRUE(list.clearMessages(entryOf30));
    ASSERT_TRUE(list.clearMessages(entryOf20));
    list.valueChangedFor.setAll(false);
    EXPECT_TRUE(list.addMessage("message 70", 70));
    EXPECT_EQ(list.entry(entryOf20).text, "message 70");
    EXPECT_EQ(raised(list.valueChangedFor), range(0, 30)) << "every viewer is told";
    EXPECT_TRUE(list.addMessage("message 71", 71));
    EXPECT_EQ(list.entry(entryOf30).text, "message 71");
    EXPECT_TRUE(list.addMessage("message 72", 72));
    EXPECT_EQ(shownTexts(list), messages({{7, 19}, {21, 29}, {31, 72}}));

    EXPECT_TRUE(list.addMessage("message 72", 3)) << "a known text still counts up";
    EXPECT_EQ(shownTexts(list).back(), "message 72");
    EXPECT_EQ(list.entriesInTimeOrder().back().count, 2);
}

// A lasting state (an outage that grows longer, then closes) is one message brought up to date:
// each rewrite is the newest thing that happened, so it moves behind everything posted meanwhile.
TEST_F(MessageListTest, AMessageBroughtUpToDateByKeyBecomesTheNewest)
{
    fill(3); // keys 0, 1, 2
    EXPECT_TRUE(list.addMessage("outage 1 s", 100));
    EXPECT_TRUE(list.addMessage("message 3", 3));
    EXPECT_TRUE(list.replaceByKey(100, "outage 2 s", 100));
    EXPECT_EQ(
        shownTexts(list), (std::vector<std::string>{"message 0", "message 1", "message 2", "message 3", "outage 2 s"}));
    EXPECT_TRUE(list.replaceByKey(100, "outage ended after 2 s", 101));
    EXPECT_TRUE(list.addMessage("outage 1 s", 100)) << "the next outage: a message of its own";
    EXPECT_TRUE(list.addMessage("message 4", 4));
    EXPECT_TRUE(list.replaceByKey(100, "outage 3 s", 100));
    EXPECT_EQ(shownTexts(list),
        (std::vector<std::string>{
            "message 0", "message 1", "message 2", "message 3", "outage ended after 2 s", "message 4", "outage 3 s"}));

    // Of two messages with the key, the newer one is kept up to date.
    EXPECT_TRUE(list.addMessage("second with key 1", 1));
    EXPECT_TRUE(list.replaceByKey(1, "rewritten", 1));
    EXPECT_EQ(list.entry(1).text, "message 1");
    EXPECT_EQ(shownTexts(list).back(), "rewritten");
    PZeltraKoekError fresh(&model);
    EXPECT_FALSE(fresh.replaceByKey(0, "keyed 0", 0)) << "entries never used hold no key";
    EXPECT_EQ(shownTexts(fresh), std::vector<std::string>{});
}

TEST_F(MessageListTest, DismissingTakesMinusOneOrAnEntryIndexOnly)
{
    list.valueChangedFor.setAll(false);
    EXPECT_FALSE(list.clearMessages(-1)) << "nothing in use";
    EXPECT_FALSE(list.clearMessages(64));
    EXPECT_FALSE(list.clearMessages(-2));
    EXPECT_TRUE(raised(list.valueChangedFor).empty());
    fill(3);
    list.valueChangedFor.setAll(false);
    EXPECT_TRUE(list.clearMessages(-1));
    EXPECT_EQ(raised(list.valueChangedFor), range(0, 30));
    EXPECT_EQ(list.entry(1).count, 0);
    EXPECT_EQ(list.entry(1).text, "message 1") << "texts and keys stay";
    EXPECT_FALSE(list.clearMessages(1)) << "already free";
}

TEST_F(MessageListTest, WordsDismissAndTheRecordCarriesEveryEntry)
{
    fill(8);
    Group group({3, 7});
    UpdateContext context;
    UpdateRecord record;
    EXPECT_TRUE(list.readWords(context, group.received(), record));
    EXPECT_EQ(list.entry(3).count, 0);
    EXPECT_EQ(list.entry(7).count, 0);
    EXPECT_EQ(list.entry(4).count, 1);

    Words words;
    WordWriter writer(words.buffer, words.cursor);
    list.writeWords(context, record, writer);
    // Oldest first: the entries never used (in index order), then the messages as they came.
    std::vector<int> order;
    for (int i = 8; i < 64; ++i)
        order.push_back(i);
    for (int i = 0; i < 8; ++i)
        order.push_back(i);
    std::vector<std::uint16_t> expected;
    for (const int i : order) {
        const bool inUse = i < 8 && i != 3 && i != 7;
        expected.insert(
            expected.end(), {static_cast<std::uint16_t>(i), 0, static_cast<std::uint16_t>(inUse ? 1 : 0), 0});
        if (inUse) {
            const auto text = textWords("message " + std::to_string(i));
            expected.insert(expected.end(), text.begin(), text.end());
        }
    }
    EXPECT_EQ(words.written(), expected);

    PZeltraKoekError empty(&model);
    Words none;
    WordWriter noneWriter(none.buffer, none.cursor);
    empty.writeWords(context, record, noneWriter);
    EXPECT_EQ(none.cursor, 64 * 4) << "an empty list is 64 x 4 words";
}

TEST_F(MessageListTest, TheStatusStoreHandsItsMessagesOver)
{
    platform::TickClock clock = [] { return std::int64_t{0}; };
    StatusMessageQueue queue(clock);
    queue.post(1, 12, "Buffered at start-up {}", 1);
    queue.switchToList(list);
    EXPECT_NE(list.entry(0).text.find("Buffered at start-up 1"), std::string::npos);
    EXPECT_EQ(list.entry(0).key, 12);
    EXPECT_TRUE(list.queued) << "the switch-over queues the list on the model";

    queue.postByKey(12, 0, 12, "Replaced {}", 2);
    EXPECT_NE(list.entry(0).text.find("Replaced 2"), std::string::npos) << "same key: replaced in place";
    EXPECT_EQ(list.entry(0).count, 1);
    queue.postByKey(40, 0, 40, "Keyed {}", 3);
    EXPECT_NE(list.entry(1).text.find("Keyed 3"), std::string::npos) << "unknown key: added";
}

TEST_F(MessageListTest, PostsAndDismissalsRunTogether)
{
    // The store's side on one thread (as the store serialises it), web workers dismissing and
    // reading on others: every entry read is whole.
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; i < 20000; ++i) {
            const std::string text = "post " + std::to_string(i % 100) + std::string(i % 200, 'p');
            if (i % 3 == 0) {
                list.replaceByKey(i % 7, text.c_str(), i % 7);
            } else {
                list.addMessage(text.c_str(), i % 7);
            }
        }
        done.store(true);
    });
    std::thread web([&] {
        Words words;
        UpdateContext context;
        UpdateRecord record;
        while (!done.load()) {
            list.clearMessages(-1);
            words.cursor = 0;
            WordWriter writer(words.buffer, words.cursor);
            list.writeWords(context, record, writer);
        }
    });
    int torn = 0;
    while (!done.load()) {
        for (int i = 0; i < 64; ++i) {
            const auto entry = list.entry(i);
            if (!entry.text.empty() && entry.text.rfind("post ", 0) != 0) {
                ++torn;
            }
        }
    }
    poster.join();
    web.join();
    EXPECT_EQ(torn, 0);
}

namespace {

struct ReceiverTest : ::testing::Test {
    Model model;
    PacketTimingHistory history{192000 * 30, 2040};
    PCrvlReceiver receiver{&model, history};
    UpdateContext context;

    TimingBucket& bucket(int index) { return const_cast<TimingBucket&>(history.bucket(index)); }

    std::vector<std::uint16_t> record(std::vector<std::int32_t> values)
    {
        UpdateRecord updateRecord;
        Group group(std::move(values));
        receiver.readWords(context, group.received(), updateRecord);
        Words words;
        WordWriter writer(words.buffer, words.cursor);
        receiver.writeWords(context, updateRecord, writer);
        return words.written();
    }
};

} // namespace

TEST_F(ReceiverTest, ViewSizesAreClampedAndAZeroHeightEndsTheRecord)
{
    EXPECT_EQ(record({1200, 0}), (std::vector<std::uint16_t>{0, 0}));
    const auto big = record({3000, 3000});
    ASSERT_GE(big.size(), 2U);
    EXPECT_EQ(big[0], 1024);
    EXPECT_EQ(big[1], 1023);
    EXPECT_EQ(big.size(), 2U + 4 * 1024);
    EXPECT_EQ(record({5}), (std::vector<std::uint16_t>{0, 0})) << "one value is no size";
    receiver.operable = false;
    EXPECT_EQ(record({4, 10}), (std::vector<std::uint16_t>{4, 10})) << "a disabled row sends no columns";
}

TEST_F(ReceiverTest, ColumnsShowMarginsAndEndBeforeTheNewestPeriod)
{
    const std::int32_t newest = history.current();
    const auto at = [&](int back) { return ((newest - back) % 1024 + 1024) % 1024; };
    // Column 2 (the last of three) shows the bucket before the newest one.
    bucket(at(1)).received = true;
    bucket(at(1)).receivedMargin = 13000;
    bucket(at(1)).recovered = true;
    bucket(at(1)).recoveredMargin = -70'000'000;
    bucket(at(1)).playedSilence = true;
    bucket(at(1)).recoveryPackets = 3;
    bucket(at(3)).keyframe = true;
    bucket(at(3)).keyframeMargin = -5999;
    bucket(at(0)).received = true; // the newest period is not shown
    const auto words = record({3, 50});
    const std::vector<std::uint16_t> expected = {
        3, 50, 0, 32768, 32768, 0, // keyframe with -5,999 samples: truncated toward zero
        32768, 32768, 32768, 0, // an empty period
        32768, 2, 55536, 32771, // 13,000 / 6,000 = 2; -70,000,000 clamped to -10,000
    };
    EXPECT_EQ(words, expected);
}

TEST_F(ReceiverTest, AChangedHistoryMarksTheRowOnceForEveryViewer)
{
    history.changed = true;
    receiver.valueChangedFor.setAll(false);
    UpdateRecord updateRecord;
    Group group({10, 10});
    EXPECT_FALSE(receiver.readWords(context, group.received(), updateRecord));
    EXPECT_EQ(raised(receiver.valueChangedFor), range(0, 30));
    EXPECT_FALSE(history.changed);
    receiver.valueChangedFor.setAll(false);
    receiver.readWords(context, group.received(), updateRecord);
    EXPECT_TRUE(raised(receiver.valueChangedFor).empty());

    history.changed = true;
    const auto snapshot = receiver.takeStatusSnapshot();
    EXPECT_EQ(snapshot.bucketCount, 1024);
    EXPECT_EQ(snapshot.current, history.current());
    EXPECT_FALSE(history.changed);
    EXPECT_EQ(receiver.boxHeight, 400);
    EXPECT_EQ(receiver.widgetType(), WidgetType::ZOZUZORIRECEIVER);
}
