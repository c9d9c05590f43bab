#include "platform/FloatingPointMode.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Half the smallest normal float, formed at run time so that the compiler cannot fold it.
float halfSmallestNormal(volatile float two)
{
    return std::numeric_limits<float>::min() / two;
}

// The mode decides what the hardware does with a subnormal result, and the guard restores the
// mode it found, also when it found subnormals kept.
TEST(FloatingPointMode, FlushKeepAndRestore)
{
    platform::keepSubnormals();
    const bool before = platform::subnormalsFlushed();
    platform::flushSubnormals();
    EXPECT_TRUE(platform::subnormalsFlushed());
    EXPECT_EQ(halfSmallestNormal(2.0f), 0.0f);
    {
        platform::SubnormalsKept kept;
        EXPECT_FALSE(platform::subnormalsFlushed());
        EXPECT_EQ(halfSmallestNormal(2.0f), std::numeric_limits<float>::min() / 2.0f);
        EXPECT_GT(halfSmallestNormal(2.0f), 0.0f);
    }
    EXPECT_TRUE(platform::subnormalsFlushed());
    platform::keepSubnormals();
    {
        platform::SubnormalsKept kept;
    }
    EXPECT_FALSE(platform::subnormalsFlushed());
    EXPECT_FALSE(before);
}

} // namespace
