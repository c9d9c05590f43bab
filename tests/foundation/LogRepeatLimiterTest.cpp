#include "foundation/LogRepeatLimiter.h"

#include "foundation/InstanceConfig.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZozuzoriLogger::LOG_WARNING;

// Two kinds of line, each asked for every 100 ms for 2.5 s: each comes once a second (at 0, 1.0
// and 2.0 s), the later ones after a line that says how many went in how long; one kind's repeats
// do not hold the other back. A third kind leaves out one line.
TEST(LogRepeatLimiter, EachKindComesOnceASecondWithTheCountOfThoseLeftOut)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    ZozuzoriLogger::LogRepeatLimiter limiter;
    constexpr std::int64_t ms = 1'000'000;
    for (int i = 0; i < 25; ++i) {
        const std::int64_t now = 5'000 * ms + i * 100 * ms;
        limiter.log(config.logger, now, LOG_WARNING, "Packet {} damaged", i);
        limiter.log(config.logger, now, LOG_WARNING, "Row {} refused", i);
    }
    // A single line left out, and the count told in the singular.
    limiter.log(config.logger, 9'000 * ms, LOG_WARNING, "Block {} disagrees", 1);
    limiter.log(config.logger, 9'500 * ms, LOG_WARNING, "Block {} disagrees", 2);
    limiter.log(config.logger, 10'200 * ms, LOG_WARNING, "Block {} disagrees", 3);
    config.logger.shutdown();
    const std::vector<std::string> want{"Packet 0 damaged", "Row 0 refused",
        "9 more lines like the next one were left out in the last 1.0 s", "Packet 10 damaged",
        "9 more lines like the next one were left out in the last 1.0 s", "Row 10 refused",
        "9 more lines like the next one were left out in the last 1.0 s", "Packet 20 damaged",
        "9 more lines like the next one were left out in the last 1.0 s", "Row 20 refused", "Block 1 disagrees",
        "1 more line like the next one was left out in the last 1.2 s", "Block 3 disagrees"};
    EXPECT_EQ(capture->messages(), want);
    EXPECT_EQ(limiter.leftOut(), 2u * (25 - 3) + 1);
}

// More kinds than it remembers: the least recent makes way, so a kind that comes back after many
// others is logged at once (never held back by a slot it lost), and nothing is dropped unseen
// beyond the count.
TEST(LogRepeatLimiter, TheLeastRecentKindMakesWay)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    ZozuzoriLogger::LogRepeatLimiter limiter;
    // Distinct format texts: one array of them, each element its own kind.
    static const char texts[ZozuzoriLogger::LogRepeatLimiter::kindCount + 1][8] = {"k00", "k01", "k02", "k03", "k04",
        "k05", "k06", "k07", "k08", "k09", "k10", "k11", "k12", "k13", "k14", "k15", "k16"};
    for (const auto& text : texts)
        limiter.log(config.logger, 1'000, LOG_WARNING, fmt::runtime(text));
    // k00 made way for k16: it comes again at once; k01 is still remembered and held back.
    limiter.log(config.logger, 2'000, LOG_WARNING, fmt::runtime(texts[0]));
    limiter.log(config.logger, 2'000, LOG_WARNING, fmt::runtime(texts[16]));
    config.logger.shutdown();
    const auto lines = capture->messages();
    ASSERT_EQ(lines.size(), ZozuzoriLogger::LogRepeatLimiter::kindCount + 2);
    EXPECT_EQ(lines.back(), "k00");
    EXPECT_EQ(limiter.leftOut(), 1u);
}

} // namespace
