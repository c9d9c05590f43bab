#include "ParamFixture.h"

#include "foundation/PacketTimingHistory.h"
#include "foundation/StatusMessageQueue.h"
#include "params/PCrvlReceiver.h"
#include "params/PZeltraKoekError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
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
    EXPECT_EQ(entry.key, 9) << "the entry reads as its newest message, key included";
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
    EXPECT_EQ(list.entry(5).key, 77) << "with the key of its newest message";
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

namespace {

// The entries in use, oldest first, as "text xcount".
std::vector<std::string> shownWithCounts(const PZeltraKoekError& list)
{
    std::vector<std::string> shown;
    for (const auto& entry : list.entriesInTimeOrder()) {
        if (entry.count > 0) {
            shown.push_back(entry.text + " x" + std::to_string(entry.count));
        }
    }
    return shown;
}

// The conditions the store gives its posts (see statusText::ConditionHash).
const std::uint64_t bufferReset = statusText::conditionOf("Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting");
const std::uint64_t portRefused = statusText::conditionOf("Setting {}: \"{}\" not taken", "\"Port\"");
const std::uint64_t delayRefused = statusText::conditionOf("Setting {}: \"{}\" not taken", "\"Delay\"");

} // namespace

// One state that comes back every few seconds filled the whole list within minutes and pushed
// everything else out. Its messages now count up on one entry that reads as the newest of them,
// and the other messages stay.
TEST_F(MessageListTest, AFloodOfOneConditionIsOneEntryWithItsCountAndTheRestStays)
{
    EXPECT_TRUE(list.addMessage("Setting \"Port\": \"70000\" not taken", 0, portRefused));
    for (int i = 0; i < 70; ++i) {
        const std::string text = "Buffer out of range (" + std::to_string(60 + i) + ".00% / 120ms full) - resetting";
        EXPECT_TRUE(list.addMessage(text.c_str(), 0, bufferReset));
    }
    EXPECT_EQ(shownWithCounts(list),
        (std::vector<std::string>{
            "Setting \"Port\": \"70000\" not taken x1", "Buffer out of range (129.00% / 120ms full) - resetting x70"}));
    EXPECT_EQ(list.entry(1).index, 1) << "the flood kept the entry its first message took";

    // The record says how often: the count goes with the newest text.
    Words words;
    WordWriter writer(words.buffer, words.cursor);
    UpdateContext context;
    UpdateRecord record;
    list.writeWords(context, record, writer);
    const std::vector<std::uint16_t> written = words.written();
    const auto newest = textWords("Buffer out of range (129.00% / 120ms full) - resetting");
    std::vector<std::uint16_t> tail{1, 0, 70, 0};
    tail.insert(tail.end(), newest.begin(), newest.end());
    ASSERT_GE(written.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), written.end() - static_cast<std::ptrdiff_t>(tail.size())))
        << "the folded entry last, with count 70 and the newest text";

    // A folded entry that comes again is the newest thing that happened: it moves behind the rest.
    EXPECT_TRUE(list.addMessage("Setting \"Delay\": \"99\" not taken", 0, delayRefused));
    EXPECT_TRUE(list.addMessage("Setting \"Port\": \"80000\" not taken", 0, portRefused));
    EXPECT_EQ(shownWithCounts(list),
        (std::vector<std::string>{"Buffer out of range (129.00% / 120ms full) - resetting x70",
            "Setting \"Delay\": \"99\" not taken x1", "Setting \"Port\": \"80000\" not taken x2"}));

    // Cleared, a condition starts counting afresh in its old entry.
    ASSERT_TRUE(list.clearMessages(-1));
    EXPECT_TRUE(list.addMessage("Buffer out of range (50.00% / 100ms full) - resetting", 0, bufferReset));
    EXPECT_EQ(
        shownWithCounts(list), std::vector<std::string>{"Buffer out of range (50.00% / 100ms full) - resetting x1"});
    EXPECT_EQ(list.entriesInTimeOrder().back().index, 1);
}

// What counts as one condition, as the store posts: the format, the texts and the numbers that name
// a thing in a message, not its other numbers nor the figures it shows (a value given).
TEST(MessageConditionTest, AConditionIsTheFormatAndItsTextsNotItsFigures)
{
    using statusText::conditionOf;
    using statusText::Figure;
    using statusText::Named;
    struct Case {
        const char* what;
        std::uint64_t a;
        std::uint64_t b;
        bool same;
    };
    const std::string port = "\"Port\"";
    const Case cases[] = {
        {"other numbers", conditionOf("Buffer out of range ({:.2f}% / {:.0f}ms full)", 75.0, 150.0),
            conditionOf("Buffer out of range ({:.2f}% / {:.0f}ms full)", 80.5, 160.0), true},
        {"another value given", conditionOf("Setting {}: \"{}\" not taken", port, Figure{"70000"}),
            conditionOf("Setting {}: \"{}\" not taken", std::string_view(port), Figure{"abc"}), true},
        {"another setting", conditionOf("Setting {}: \"{}\" not taken", "\"Port\"", Figure{"1"}),
            conditionOf("Setting {}: \"{}\" not taken", "\"Port 2\"", Figure{"1"}), false},
        {"another device", conditionOf("Failed to open NMEA device {}: error #{}", std::string("/dev/ttyS0"), 2),
            conditionOf("Failed to open NMEA device {}: error #{}", std::string("/dev/ttyUSB0"), 2), false},
        // A number that names a thing keeps its conditions apart; its other numbers do not.
        {"another port", conditionOf("Error on receiving a datagram on port {}: {} (error {})", Named{8854}, "x", 5),
            conditionOf("Error on receiving a datagram on port {}: {} (error {})", Named{8855}, "x", 5), false},
        {"the same port", conditionOf("Dropped a datagram of {} bytes on port {}", 2049, Named{8854}),
            conditionOf("Dropped a datagram of {} bytes on port {}", 4000, Named{8854}), true},
        {"a named number is no plain one", conditionOf("port {}", Named{8854}), conditionOf("port {}", 8854), false},
        {"another format", conditionOf("Stream changed bitrate from {} to {}", 1, 2),
            conditionOf("Stream changed samplerate from {} to {}", 1, 2), false},
        {"texts do not run together", conditionOf("{}{}", "ab", "c"), conditionOf("{}{}", "a", "bc"), false},
        {"a text given whole", conditionOf("{}", "Cannot open file a"), conditionOf("{}", "Cannot open file b"), false},
        {"a missing text", conditionOf("{}", static_cast<const char*>(nullptr)), conditionOf("{}", ""), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.same) << c.what;
        EXPECT_NE(c.a, 0u) << c.what << ": 0 means none given";
    }
}

// The same trouble on two ports is two entries, each showing its own port and counting its own
// messages: the port names what the message is about (one entry showing only the newest port would
// hide that the other port has the trouble too).
TEST_F(MessageListTest, TheSameTroubleOnTwoPortsIsTwoEntries)
{
    platform::TickClock clock = [] { return std::int64_t{0}; };
    StatusMessageQueue queue(clock);
    queue.switchToList(list);
    for (const std::int64_t port : {8854, 8855, 8854, 8854, 8855})
        queue.post(1, "Error on receiving a datagram on port {}: {} (error {})", statusText::Named{port},
            "No buffer space available", 105);
    std::vector<std::string> shown;
    for (const auto& s : shownWithCounts(list))
        shown.push_back(s.substr(s.find(' ', 11) + 1));
    EXPECT_EQ(shown,
        (std::vector<std::string>{
            "Error on receiving a datagram on port 8854: No buffer space available (error 105) x3",
            "Error on receiving a datagram on port 8855: No buffer space available (error 105) x2"}));
}

// A lasting state brought up to date by key: an outage that grows and then ends, again and again
// on a link that comes and goes. Each ended outage is counted on the entry of those before it;
// the current one has a line of its own. An audio-loss report updated after a newer one was
// counted on its entry changes nothing there.
TEST_F(MessageListTest, OutagesAndLossReportsOfAFlappingLinkCountUpByKey)
{
    platform::TickClock clock = [] { return std::int64_t{0}; };
    StatusMessageQueue queue(clock);
    queue.switchToList(list);
    queue.post(1, "Setting {}: \"{}\" not taken", "\"Port\"", statusText::Figure{"70000"});
    for (int i = 0; i < 30; ++i) {
        for (int s = 1; s <= 3; ++s)
            queue.postByKey(StatusKey::outage, 1, StatusKey::outage, "Receiving no Zozuzori packets since {}s", s);
        queue.postByKey(StatusKey::outage, 1, StatusKey::outageEnded,
            "Received no Zozuzori packets during {}s - Stream is back (received {} undecodable packets in the "
            "meantime)",
            3 + i % 2, 0);
    }
    queue.postByKey(StatusKey::outage, 1, StatusKey::outage, "Receiving no Zozuzori packets since {}s", 7);
    const auto afterTime = [](const std::string& shown) { return shown.substr(shown.find(' ', 11) + 1); };
    std::vector<std::string> shown;
    for (const auto& s : shownWithCounts(list))
        shown.push_back(afterTime(s));
    EXPECT_EQ(shown,
        (std::vector<std::string>{"Setting \"Port\": \"70000\" not taken x1",
            "Received no Zozuzori packets during 4s - Stream is back (received 0 undecodable packets in the meantime) "
            "x30",
            "Receiving no Zozuzori packets since 7s x1"}));

    PZeltraKoekError reports(&model);
    const std::uint64_t loss = 42;
    EXPECT_TRUE(reports.addMessage("loss 1: 1 missing", StatusKey::lossEvent(1), loss));
    EXPECT_TRUE(reports.replaceByKey(StatusKey::lossEvent(1), "loss 1: 2 missing", StatusKey::lossEvent(1), loss));
    EXPECT_FALSE(reports.replaceByKey(StatusKey::lossEvent(2), "loss 2: 1 missing", StatusKey::lossEvent(2), loss))
        << "a new event: the store adds it";
    EXPECT_TRUE(reports.addMessage("loss 2: 1 missing", StatusKey::lossEvent(2), loss));
    EXPECT_TRUE(reports.replaceByKey(StatusKey::lossEvent(1), "loss 1: 3 missing", StatusKey::lossEvent(1), loss))
        << "counted already";
    EXPECT_TRUE(reports.replaceByKey(StatusKey::lossEvent(2), "loss 2: 4 missing", StatusKey::lossEvent(2), loss));
    EXPECT_EQ(shownWithCounts(reports), std::vector<std::string>{"loss 2: 4 missing x2"});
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
