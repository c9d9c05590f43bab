// The hand-over of the receiver's ancillary bytes: taken from the instance's slot while the text
// lives, and no longer once it went.

#include "pages/AncillaryText.h"
#include "foundation/AncillaryDataSlot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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
