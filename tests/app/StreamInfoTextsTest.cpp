// The status rows of the GPS section and the playback-speed row, from the stream information record.

#include "app/StreamInfoTexts.h"

#include "gps/GpsStatusRecord.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Words = std::array<std::uint32_t, 17>;

// The words as the GPS-locked output publishes them.
Words published(const GpsStatusRecord& r)
{
    // Zeroed first, so a word that toWords leaves alone reads 0 rather than garbage.
    Words w{};
    r.toWords(w);
    return w;
}

// Goes through the published words instead of handing over the record, so each text test also
// exercises the word layout. The default speed of 0 is the case shown as "Unused".
StatusTexts texts(const GpsStatusRecord& r, float relativeSpeed = 0.0f, std::uint32_t sampleRate_hz = 192'000)
{
    return app::statusTexts(published(r), relativeSpeed, sampleRate_hz);
}

// Every field comes back from the words as it went in; a layout known in one place only.
TEST(StatusTextsTest, RecordSurvivesItsWords)
{
    // The values are picked to show up a wrong conversion: 4'000'000'000 does not fit a signed
    // 32-bit integer, -3 needs its sign kept, and the two stream seconds differ so that a swap is
    // noticed.
    const GpsStatusRecord r{.nmeaLock = true,
        .pulseLock = false,
        .pulsesMatchNmea = true,
        .pulsesReliable = true,
        .pulseLevelOk = true,
        .syncState = GpsStatusRecord::fineNearlyThere,
        .loopbackLock = false,
        .streamHasGps = true,
        .pulseInterval = 191'999.5f,
        .loopbackDelay = -0.25f,
        .secondsSinceLoopbackPeak = 2.5f,
        .loopbackFirstEstimate = 0.0125f,
        .matchedNmeaSecond = 86'399,
        .latestNmeaSecond{4'000'000'000u},
        .secondsToLock = -3,
        .streamMatchedSecond = 7,
        .streamLatestSecond = 8,
        .resampleFactor = 1.0001f,
        .bufferFilling = 1.5f};
    const Words w = published(r);
    EXPECT_EQ(w[15], 0u);
    EXPECT_EQ(w[16], 0u);
    const GpsStatusRecord back = GpsStatusRecord::fromWords(w);
    // Publishing again must give identical words. A field dropped in both directions would still
    // pass here, which is why each field is also compared below.
    EXPECT_EQ(published(back), w);
    EXPECT_TRUE(back.nmeaLock);
    EXPECT_FALSE(back.pulseLock);
    EXPECT_TRUE(back.pulsesMatchNmea);
    EXPECT_TRUE(back.pulsesReliable);
    EXPECT_TRUE(back.pulseLevelOk);
    EXPECT_EQ(back.syncState, GpsStatusRecord::fineNearlyThere);
    EXPECT_FALSE(back.loopbackLock);
    EXPECT_TRUE(back.streamHasGps);
    EXPECT_EQ(back.pulseInterval, 191'999.5f);
    EXPECT_EQ(back.loopbackDelay, -0.25f);
    EXPECT_EQ(back.secondsSinceLoopbackPeak, 2.5f);
    EXPECT_EQ(back.loopbackFirstEstimate, 0.0125f);
    EXPECT_EQ(back.matchedNmeaSecond, 86'399u);
    EXPECT_EQ(back.latestNmeaSecond.load(), 4'000'000'000u);
    EXPECT_EQ(back.secondsToLock, -3);
    EXPECT_EQ(back.streamMatchedSecond, 7u);
    EXPECT_EQ(back.streamLatestSecond, 8u);
    EXPECT_EQ(back.resampleFactor, 1.0001f);
    EXPECT_EQ(back.bufferFilling, 1.5f);
}

TEST(StatusTextsTest, BeforeAnyStatusWasWritten)
{
    // A default-constructed record must already give presentable rows, with placeholders instead
    // of numbers that mean nothing.
    const StatusTexts s = texts(GpsStatusRecord{});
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
    // 43'200 s is 12:00:00. A match shows the matched time, otherwise the latest time appears with
    // a note. From 86'399 to 1 is 2 s across midnight, so 23:59:59 stands; from 102 to 100 is
    // nearly a whole day forward, so it does not match and 100 s reads 0:01:40.
    for (const Case& c : {Case{43'200, 43'202, "12:00:00"}, Case{43'200, 43'210, "12:00:10 (not matched to pulse)"},
             Case{86'399, 1, "23:59:59"}, Case{102, 100, "0:01:40 (not matched to pulse)"}}) {
        GpsStatusRecord r;
        r.matchedNmeaSecond = c.matchedTime;
        r.latestNmeaSecond = c.time;
        EXPECT_EQ(texts(r).nmeaTimestampText, c.text) << c.matchedTime << " " << c.time;
    }
    // The stream's pair follows the same rule with its own note: 200 is 100 s after 100, so the
    // latest time is shown, 3 min 20 s.
    GpsStatusRecord r;
    r.streamMatchedSecond = 100;
    r.streamLatestSecond = 200;
    EXPECT_EQ(texts(r).streamTimeText, "0:03:20 (not yet matched to local GPS)");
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
    // The same 192000.0 is good at one rate and bad at the other. NaN compares false with
    // everything, so the last case makes sure that it ends up as bad input and not as a plausible
    // interval.
    for (const Case& c :
        {Case{192'000.0f, false, 192'000, "Every 192000.0 samples (waiting to see if they are reliable)"},
            Case{48'000.0f, false, 192'000, "Every 48000.0 samples (expected 192000.0, bad input?)"},
            Case{176'400.0f, false, 176'400, "Every 176400.0 samples (waiting to see if they are reliable)"},
            Case{192'000.0f, false, 176'400, "Every 192000.0 samples (expected 176400.0, bad input?)"},
            Case{192'000.0f, true, 192'000, "Every 192000.0 samples"},
            Case{std::nanf(""), false, 192'000, "Every nan samples (expected 192000.0, bad input?)"}}) {
        GpsStatusRecord r;
        r.pulseLock = true;
        r.pulsesReliable = c.reliable;
        r.pulseInterval = c.interval;
        const StatusTexts s = texts(r, 0.0f, c.rate);
        // The pulse counts as present even when its interval is judged bad; only the text tells
        // the difference.
        EXPECT_TRUE(s.gps1ppsOk);
        EXPECT_EQ(s.gps1ppsSpeedText, c.text);
    }
}

TEST(StatusTextsTest, SyncStatesLoopbackAndPlaybackSpeed)
{
    GpsStatusRecord r;
    r.syncState = 7; // no state of the output: shown as unknown
    // The factor is a fraction shown in percent: 0.000123 becomes 0.0123 %.
    r.resampleFactor = 0.000123f;
    r.bufferFilling = 1.5f;
    r.loopbackLock = true;
    r.loopbackDelay = 0.00002f;
    // The speed scales a 19000 Hz tone: 19000 times 1.0001 is 19001.9 Hz.
    StatusTexts s = texts(r, 1.0001f);
    // The escaped question marks keep the compiler from reading two of them and the bracket as a
    // trigraph.
    EXPECT_EQ(s.gpsResampleInfo, "0.0123 % (\?\?\?)");
    EXPECT_EQ(s.gpsBufferFillingInfo, "1.50 seconds");
    EXPECT_EQ(s.gpsDelayText, "20.00 \u00b5s");
    EXPECT_EQ(s.resamplingText, "19001.9 Hz @ 19000 Hz");
    EXPECT_TRUE(s.gpsDelayOk);

    // The record is reused, so the resample factor stays and only the unknown-state mark must
    // vanish from its text.
    r.syncState = GpsStatusRecord::locked;
    r.loopbackLock = false;
    r.secondsSinceLoopbackPeak = 2.0f;
    // Without a loop-back lock the delay row falls back to this first estimate, given in
    // milliseconds: 0.0125 s is 12.5 ms.
    r.loopbackFirstEstimate = 0.0125f;
    s = texts(r);
    EXPECT_TRUE(s.gpsLock);
    EXPECT_EQ(s.gpsNoLockText, "");
    EXPECT_EQ(s.gpsResampleInfo, "0.0123 %");
    EXPECT_EQ(s.gpsDelayText, "Initial estimate 12.5 ms");
}

} // namespace
