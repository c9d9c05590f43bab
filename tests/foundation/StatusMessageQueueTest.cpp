#include "foundation/StatusMessageQueue.h"
#include "tests/support/StatusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::FakeMessageList;
using zoztest::may7Ticks;
using zoztest::ScopedTimeZone;

constexpr const char* prefix = "2023/05/07 14:03:09 "; // 20 characters

class StatusMessageQueueTest : public ::testing::Test {
protected:
    ScopedTimeZone utc{"UTC"};
    platform::TickClock clock = [] { return may7Ticks; };
    StatusMessageQueue queue{clock};

    std::vector<std::string> ringTexts()
    {
        std::vector<std::string> texts;
        for (const StatusMessage& slot : queue.ringCopy())
            texts.push_back(slot.kind == STATUS_EMPTY ? std::string("-") : std::string(slot.text));
        return texts;
    }
};

TEST_F(StatusMessageQueueTest, TextStartsWithTheLocalTimeOfPosting)
{
    char buffer[1024];
    const std::int32_t n
        = formatStatusText(may7Ticks, buffer, sizeof buffer, "Stream changed bitrate from {} to {}", 128u, 256u);
    EXPECT_STREQ(buffer, "2023/05/07 14:03:09 Stream changed bitrate from 128 to 256\n");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)) - 1) << "the length without the newline";

    ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    formatStatusText(may7Ticks + 5 * platform::ticksPerSecond + 9'999'999, buffer, sizeof buffer, "x");
    EXPECT_STREQ(buffer, "2023/05/07 16:03:14 x\n") << "local summer time, fractions of a second cut off";

    // Single-digit fields are zero-padded (still in central European time: winter, UTC+1).
    formatStatusText(0, buffer, sizeof buffer, "epoch");
    EXPECT_STREQ(buffer, "1970/01/01 01:00:00 epoch\n");
}

TEST_F(StatusMessageQueueTest, SingleFloatArgumentsFormatAsDouble)
{
    char fromFloat[1024];
    char fromDouble[1024];
    formatStatusText(may7Ticks, fromFloat, sizeof fromFloat, "{}", 0.1f);
    formatStatusText(may7Ticks, fromDouble, sizeof fromDouble, "{}", static_cast<double>(0.1f));
    EXPECT_STREQ(fromFloat, fromDouble);
}

// The text keeps at most 1,022 characters; a longer one ends in a newline at 1,022.
TEST_F(StatusMessageQueueTest, LongTextsAreCutAt1022CharactersPlusNewline)
{
    struct Case {
        int total; // prefix and message
        int stored;
        bool endsInNewline;
    };
    for (const Case c : {Case{1021, 1021, false}, Case{1022, 1022, false}, Case{1023, 1023, true},
             Case{1024, 1023, true}, Case{3000, 1023, true}}) {
        SCOPED_TRACE(c.total);
        const std::string body(static_cast<std::size_t>(c.total - 20), 'a');
        char buffer[1024];
        const std::int32_t n = formatStatusText(may7Ticks, buffer, sizeof buffer, "{}", body);
        EXPECT_EQ(n, c.total) << "the uncut length";
        const StatusMessage message(STATUS_WARNING, 0, buffer, n);
        const std::string text(message.text);
        ASSERT_EQ(static_cast<int>(text.size()), c.stored);
        EXPECT_EQ(text.rfind(prefix, 0), 0u);
        EXPECT_EQ(text.back() == '\n', c.endsInNewline);
        if (c.endsInNewline) {
            EXPECT_EQ(text[1021], 'a');
        }
    }
}

TEST_F(StatusMessageQueueTest, EmptyRecordDefaultsAndRingStartsEmpty)
{
    const StatusMessage blank;
    EXPECT_EQ(blank.kind, STATUS_CRITICAL);
    EXPECT_EQ(blank.key, 0);
    EXPECT_EQ(blank.text[0], '\0');

    EXPECT_EQ(queue.index(), 0);
    EXPECT_FALSE(queue.listMode());
    for (const StatusMessage& slot : queue.ringCopy()) {
        EXPECT_EQ(slot.kind, STATUS_EMPTY);
        EXPECT_EQ(slot.key, 0);
        EXPECT_EQ(slot.text[0], '\0');
    }
}

TEST_F(StatusMessageQueueTest, RingKeepsTheSixteenNewestAndHandsThemOverOldestFirst)
{
    for (int i = 0; i < 20; ++i)
        queue.post(STATUS_ERROR, "message {}", i);
    EXPECT_EQ(queue.index(), 4);

    const auto ring = queue.ringCopy();
    EXPECT_EQ(std::string(ring[0].text), std::string(prefix) + "message 16");
    EXPECT_EQ(std::string(ring[4].text), std::string(prefix) + "message 4");
    EXPECT_EQ(ring[4].kind, STATUS_ERROR);

    FakeMessageList list;
    queue.switchToList(list);
    std::vector<std::string> expected;
    for (int i = 4; i < 20; ++i)
        expected.push_back(std::string(prefix) + "message " + std::to_string(i));
    EXPECT_EQ(list.texts(), expected);
    EXPECT_TRUE(queue.listMode());
    EXPECT_EQ(list.publishCount, 1) << "the handed-over messages are queued on the model once";
}

TEST_F(StatusMessageQueueTest, SwitchOverSkipsEmptySlotsAndKeepsKeys)
{
    queue.post(STATUS_WARNING, 7, "keyed {}", 1);
    queue.post(STATUS_INFO, "plain");

    FakeMessageList list;
    queue.switchToList(list);
    EXPECT_EQ(list.addCalls, 2);
    EXPECT_EQ(list.entries[0].key, 7);
    EXPECT_EQ(list.entries[0].text, std::string(prefix) + "keyed 1");
    EXPECT_EQ(list.entries[1].key, 0);
    // What each message is about goes with it, also from the ring.
    EXPECT_EQ(list.entries[0].condition, statusText::conditionOf("keyed {}", 2));
    EXPECT_EQ(list.entries[1].condition, statusText::conditionOf("plain"));

    // Once only: a second switch-over changes nothing.
    FakeMessageList other;
    queue.switchToList(other);
    EXPECT_EQ(other.addCalls, 0);
}

// The list's owner goes before the queue: once the list is given up, posts land in the ring
// again and never reach the old list.
TEST_F(StatusMessageQueueTest, ADetachedListGetsNothingMoreAndPostsFillTheRing)
{
    FakeMessageList list;
    queue.switchToList(list);
    queue.post(STATUS_INFO, "to the list");
    EXPECT_EQ(list.addCalls, 1);
    queue.detachList();
    EXPECT_FALSE(queue.listMode());
    queue.post(STATUS_INFO, "to the ring");
    queue.completePending();
    EXPECT_EQ(list.addCalls, 1);
    const auto ring = queue.ringCopy();
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(),
        [](const StatusMessage& m) { return std::string(m.text).find("to the ring") != std::string::npos; }));
}

TEST_F(StatusMessageQueueTest, PostByKeyInRingReplacesInPlaceNewestFirst)
{
    queue.post(STATUS_WARNING, 5, "first");
    queue.post(STATUS_WARNING, 5, "second");
    queue.post(STATUS_INFO, "other");
    queue.postByKey(5, STATUS_ERROR, 5, "replaced");

    EXPECT_EQ(queue.index(), 3) << "a replacement does not move the write position";
    const auto texts = ringTexts();
    EXPECT_EQ(texts[0], std::string(prefix) + "first");
    EXPECT_EQ(texts[1], std::string(prefix) + "replaced");
    EXPECT_EQ(queue.ringCopy()[1].kind, STATUS_ERROR);

    // An unknown key appends; so does key 0 on a fresh ring, whose empty slots (key 0) never match.
    queue.postByKey(9, STATUS_INFO, 9, "new");
    EXPECT_EQ(queue.index(), 4);
    StatusMessageQueue fresh(clock);
    fresh.postByKey(0, STATUS_INFO, 0, "zero");
    EXPECT_EQ(fresh.index(), 1);
}

TEST_F(StatusMessageQueueTest, ClosingAnOutageMessageLetsTheNextOutageStartANewOne)
{
    queue.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outage, "since {}s", 5);
    queue.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outage, "since {}s", 6);
    queue.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outageEnded, "back after {}s", 7);
    queue.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outage, "since {}s", 1);

    const auto ring = queue.ringCopy();
    EXPECT_EQ(queue.index(), 2);
    EXPECT_EQ(std::string(ring[0].text), std::string(prefix) + "back after 7s");
    EXPECT_EQ(ring[0].key, StatusKey::outageEnded);
    EXPECT_EQ(std::string(ring[1].text), std::string(prefix) + "since 1s");
    EXPECT_EQ(ring[1].key, StatusKey::outage);
}

TEST_F(StatusMessageQueueTest, ListModeReplacesByKeyAddsOtherwiseAndDefersQueueing)
{
    FakeMessageList list;
    queue.switchToList(list); // empty ring: nothing handed over, nothing to queue
    EXPECT_EQ(list.publishCount, 0);

    queue.post(STATUS_ERROR, "appended");
    queue.postByKey(6, STATUS_WARNING, 6, "level {}", 1);
    queue.postByKey(6, STATUS_WARNING, 6, "level {}", 2);
    list.entries[1].count = 0; // the operator clears it; key and text stay
    queue.postByKey(6, STATUS_INFO, 6, "level {}", 3);
    queue.postByKey(6, STATUS_INFO, 8, "closed");
    queue.postByKey(6, STATUS_INFO, 6, "level {}", 4); // key 6 no longer held: added

    ASSERT_EQ(list.texts().size(), 3u);
    EXPECT_EQ(list.entries[0].text, std::string(prefix) + "appended");
    EXPECT_EQ(list.entries[1].text, std::string(prefix) + "closed");
    EXPECT_EQ(list.entries[1].key, 8);
    EXPECT_EQ(list.entries[1].count, 1);
    EXPECT_EQ(list.entries[2].text, std::string(prefix) + "level 4");
    EXPECT_EQ(list.entries[2].key, 6);

    // Queueing on the model may wait, so posts leave it to the next non-real-time call.
    EXPECT_EQ(list.publishCount, 0);
    queue.completePending();
    EXPECT_EQ(list.publishCount, 1);
    queue.completePending();
    EXPECT_EQ(list.publishCount, 1) << "nothing changed since";

    // An empty keyed message changes nothing; the ring is no longer written.
    queue.postByKey(8, StatusMessage(STATUS_INFO, 8, "", 0));
    EXPECT_EQ(list.entries[1].text, std::string(prefix) + "closed");
    EXPECT_EQ(queue.index(), 0);
}

// Many posters at once, the switch-over in the middle: every message reaches the list exactly
// once (16 in all, so none is pushed out of the ring before the switch), the list's entry
// operations never overlap, and no poster waited for another (a post that found one in progress
// was handed over, not dropped).
TEST_F(StatusMessageQueueTest, ConcurrentPostsAcrossTheSwitchOverAreAllDelivered)
{
    constexpr int threads = 4;
    constexpr int perThread = 4;
    for (int round = 0; round < 50; ++round) {
        StatusMessageQueue q(clock);
        FakeMessageList list;
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t) {
            posters.emplace_back([&, t] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < perThread; ++i)
                    q.post(STATUS_WARNING, "t{} m{}", t, i);
            });
        }
        go = true;
        q.switchToList(list);
        for (std::thread& poster : posters)
            poster.join();
        q.completePending();

        ASSERT_EQ(q.droppedMessages(), 0u);
        ASSERT_FALSE(list.overlapped);
        auto texts = list.texts();
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(threads * perThread)) << "round " << round;
        for (int t = 0; t < threads; ++t) {
            // Each poster's messages keep their order.
            int last = -1;
            for (const std::string& text : texts) {
                const std::string tag = "t" + std::to_string(t) + " m";
                const auto at = text.find(tag);
                if (at == std::string::npos)
                    continue;
                const int i = std::stoi(text.substr(at + tag.size()));
                EXPECT_GT(i, last);
                last = i;
            }
            EXPECT_EQ(last, perThread - 1);
        }
        EXPECT_GE(list.publishCount, 1);
    }
}

} // namespace
