/*
 * Exercises the one popup slot of the process: a text, its kind, a fault flag and a running count,
 * all read back through popupSnapshot(). The tests share that slot, so those that look at kind,
 * flag or count clear it first. Clearing does not reset the count, which is therefore compared
 * with an earlier value. The last test reads while four threads write.
 */
#include "platform/PopupSlot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::PopupKind;

TEST(PopupSlotTest, APostedMessageReplacesTheTextSetsItsKindAndCounts)
{
    platform::clearPopupSlot();
    const std::int32_t before = platform::popupSnapshot().count;
    platform::postPopupMessage("HttpServer: Got unknown widget ID: 77");
    auto slot = platform::popupSnapshot();
    EXPECT_EQ(slot.text, "HttpServer: Got unknown widget ID: 77");
    EXPECT_EQ(slot.kind, PopupKind::message);
    EXPECT_EQ(slot.count, before + 1);

    // An empty message empties the text and still counts.
    platform::postPopupMessage("");
    slot = platform::popupSnapshot();
    EXPECT_EQ(slot.text, "");
    EXPECT_EQ(slot.kind, PopupKind::message);
    EXPECT_EQ(slot.count, before + 2);

    // A shorter text leaves nothing of the longer one before it.
    platform::postPopupMessage("abcdef");
    platform::postPopupMessage("xy");
    EXPECT_EQ(platform::popupSnapshot().text, "xy");
}

TEST(PopupSlotTest, ALongTextKeepsItsFirst1023Characters)
{
    // 1022 and 1023 characters are kept whole, 1024 loses its last one. The running alphabet would
    // also show a text that was shifted and not just cut.
    for (std::size_t length : {1022u, 1023u, 1024u, 5000u}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        platform::postPopupMessage(text);
        EXPECT_EQ(platform::popupSnapshot().text, text.substr(0, 1023)) << length;
    }
}

TEST(PopupSlotTest, AThreadFaultStaysMarkedUntilTheNextStart)
{
    platform::clearPopupSlot();
    platform::setPopupReport("HTTP Worker\n(Exception ...)");
    EXPECT_EQ(platform::popupSnapshot().kind, PopupKind::none) << "the report alone leaves the kind";
    // Marking sets the kind and the flag but leaves the text, so the report stored just before
    // stays readable.
    platform::markThreadFault();
    auto slot = platform::popupSnapshot();
    EXPECT_EQ(slot.kind, PopupKind::threadFault);
    EXPECT_TRUE(slot.threadFault);
    EXPECT_EQ(slot.text, "HTTP Worker\n(Exception ...)");

    // A later message takes the kind; the fault flag stays raised.
    platform::postPopupMessage("later");
    slot = platform::popupSnapshot();
    EXPECT_EQ(slot.kind, PopupKind::message);
    EXPECT_TRUE(slot.threadFault);
    // An alert replaces text and kind as a message does.
    platform::setPopupAlert("TILT: GOT NAN INPUT.");
    slot = platform::popupSnapshot();
    EXPECT_EQ(slot.kind, PopupKind::alert);
    EXPECT_EQ(slot.text, "TILT: GOT NAN INPUT.");

    const std::int32_t count = slot.count;
    platform::clearPopupSlot();
    slot = platform::popupSnapshot();
    EXPECT_EQ(slot.text, "");
    EXPECT_EQ(slot.kind, PopupKind::none);
    EXPECT_FALSE(slot.threadFault);
    EXPECT_EQ(slot.count, count) << "the start does not reset the count";
}

TEST(PopupSlotTest, WritersOnManyThreadsNeverMixTheirTexts)
{
    std::vector<std::thread> writers;
    for (char letter : {'a', 'b', 'c', 'd'})
        writers.emplace_back([letter] {
            // Each text is 600 times one letter, so a snapshot caught between two writers would
            // show a second letter or a wrong length.
            const std::string text(600, letter);
            for (int i = 0; i < 2000; ++i)
                platform::postPopupMessage(text);
        });
    for (int i = 0; i < 2000; ++i) {
        const std::string text = platform::popupSnapshot().text;
        // The slot may still be empty before the first post, and text[0] needs a character to
        // compare with.
        if (!text.empty()) {
            ASSERT_EQ(text, std::string(600, text[0]));
        }
    }
    for (std::thread& writer : writers)
        writer.join();
}

} // namespace
