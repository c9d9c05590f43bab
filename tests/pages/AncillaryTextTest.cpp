// The hand-over of the receiver's ancillary bytes: taken from the instance's slot while the text
// lives, and no longer once it went.

#include "pages/AncillaryText.h"
#include "foundation/AncillaryDataSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

TEST(AncillaryTextTest, TakesTheReceiversBlocksOnlyWhileItLives)
{
    AncillaryDataSlot slot;
    const std::uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    std::optional<AncillaryText> text(std::in_place, &slot);
    ASSERT_TRUE(slot.installed()) << "installed by the text's construction";
    EXPECT_TRUE(slot.deliver(123, bytes, 3));
    EXPECT_EQ(text->text(), "123 01 AB FF ");

    // A text that goes takes its callback with it; the receiver's next block reaches nobody.
    text.reset();
    EXPECT_FALSE(slot.installed());
    EXPECT_FALSE(slot.deliver(124, bytes, 3));
}

// A block that arrives while web workers read the row is kept and shown: the receiver's thread
// neither waits for the readers nor gives its block up, and no reader sees half of one text and
// half of another.
TEST(AncillaryTextTest, ABlockThatArrivesWhileTheRowIsReadIsKept)
{
    AncillaryText text;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string shown = text.text();
                // Every stored text is a value and the same byte repeated: "<n> AB AB AB ... ".
                if (shown.empty())
                    continue;
                const std::string byte = shown.substr(shown.find(' ') + 1, 3);
                for (std::size_t at = shown.find(' ') + 1; at + 3 <= shown.size(); at += 3)
                    if (shown.compare(at, 3, byte) != 0)
                        ++torn;
            }
        });
    int lost = 0;
    for (int i = 0; i < 5'000; ++i) {
        std::uint8_t bytes[20];
        for (std::uint8_t& b : bytes)
            b = static_cast<std::uint8_t>(i);
        text.store(static_cast<std::uint64_t>(i), bytes, 20);
        const std::string shown = text.text();
        if (shown.rfind(std::to_string(i) + " ", 0) != 0)
            ++lost;
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(lost, 0) << "blocks stored while a reader copied the text";
    EXPECT_EQ(torn.load(), 0);
}
