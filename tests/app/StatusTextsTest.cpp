// The status rows of the GPS section and the playback-speed row, from the stream information record.

#include "app/StatusTexts.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

using Words = std::array<std::uint32_t, 17>;

std::uint32_t f(float v)
{
    return std::bit_cast<std::uint32_t>(v);
}

Words constructionValues()
{
    Words w{};
    w[6] = f(3600.0f);
    return w;
}

TEST(StatusTextsTest, BeforeAnyStatusWasWritten)
{
    const ParSet::Status s = app::statusTexts(constructionValues(), 0.0f, 192'000);
    EXPECT_FALSE(s.gpsLock);
    EXPECT_EQ(s.nmeaTimestampText, "0:00:00");
    EXPECT_EQ(s.streamTimeText, "0:00:00");
    EXPECT_EQ(s.gpsNoLockText, "0 seconds remaining (estimated)");
    EXPECT_EQ(s.gps1ppsSpeedText, "");
    EXPECT_EQ(s.gpsDelayText, "No info");
    EXPECT_EQ(s.gpsResampleInfo, "Nothing to sync to, fallback to non-GPS behavior");
    EXPECT_EQ(s.gpsBufferFillingInfo, "No sync");
    EXPECT_EQ(s.resamplingText, "Unused");
}

// Times of day match when the later lies less than 5 s after the earlier, also across midnight.
TEST(StatusTextsTest, MatchedTimesOfDay)
{
    struct Case {
        std::uint32_t matchedTime, time;
        const char* text;
    };
    for (const Case& c : {Case{43'200, 43'202, "12:00:00"}, Case{43'200, 43'210, "12:00:10 (not matched to pulse)"},
             Case{86'399, 1, "23:59:59"}, Case{102, 100, "0:01:40 (not matched to pulse)"}}) {
        Words w = constructionValues();
        w[8] = c.matchedTime;
        w[9] = c.time;
        EXPECT_EQ(app::statusTexts(w, 0.0f, 192'000).nmeaTimestampText, c.text) << c.matchedTime << " " << c.time;
    }
    Words w = constructionValues();
    w[11] = 100;
    w[12] = 200;
    EXPECT_EQ(app::statusTexts(w, 0.0f, 192'000).streamTimeText, "0:03:20 (not yet matched to local GPS)");
}

// Pulses are judged against the instance's own rate: at 176.4 kHz correct pulses are not bad input.
TEST(StatusTextsTest, PulseIntervalAgainstTheInstanceRate)
{
    struct Case {
        float interval;
        bool reliable;
        std::uint32_t rate;
        const char* text;
    };
    for (const Case& c :
        {Case{192'000.0f, false, 192'000, "Every 192000.0 samples (waiting to see if they are reliable)"},
            Case{48'000.0f, false, 192'000, "Every 48000.0 samples (expected 192000.0, bad input?)"},
            Case{176'400.0f, false, 176'400, "Every 176400.0 samples (waiting to see if they are reliable)"},
            Case{192'000.0f, false, 176'400, "Every 192000.0 samples (expected 176400.0, bad input?)"},
            Case{192'000.0f, true, 192'000, "Every 192000.0 samples"},
            Case{std::nanf(""), false, 192'000, "Every nan samples (expected 192000.0, bad input?)"}}) {
        Words w = constructionValues();
        w[0] = (1u << 8) | (c.reliable ? 1u << 24 : 0u);
        w[4] = f(c.interval);
        const ParSet::Status s = app::statusTexts(w, 0.0f, c.rate);
        EXPECT_TRUE(s.gps1ppsOk);
        EXPECT_EQ(s.gps1ppsSpeedText, c.text);
    }
}

TEST(StatusTextsTest, SyncStatesLoopbackAndPlaybackSpeed)
{
    Words w = constructionValues();
    w[2] = 7;
    w[13] = f(0.000123f);
    w[14] = f(1.5f);
    w[3] = 1; // loop-back delay locked
    w[5] = f(0.00002f);
    ParSet::Status s = app::statusTexts(w, 1.0001f, 192'000);
    EXPECT_EQ(s.gpsResampleInfo, "0.0123 % (???)");
    EXPECT_EQ(s.gpsBufferFillingInfo, "1.50 seconds");
    EXPECT_EQ(s.gpsDelayText, "20.00 \u00b5s");
    EXPECT_EQ(s.resamplingText, "19001.9 Hz @ 19000 Hz");
    EXPECT_TRUE(s.gpsDelayOk);

    w[2] = 1;
    w[3] = 0;
    w[6] = f(2.0f);
    w[7] = f(0.0125f);
    s = app::statusTexts(w, 0.0f, 192'000);
    EXPECT_TRUE(s.gpsLock);
    EXPECT_EQ(s.gpsNoLockText, "");
    EXPECT_EQ(s.gpsResampleInfo, "0.0123 %");
    EXPECT_EQ(s.gpsDelayText, "Initial estimate 12.5 ms");
}

} // namespace
