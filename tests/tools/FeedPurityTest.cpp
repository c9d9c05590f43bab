// The judge of a recorded transmitter feed, on feeds made here: the MPX of a left-only tone with
// its pilot passes whatever its level; the monitor's demodulated tone mixed in, a feed without its
// pilot and a stereo programme that is not the left-only tone each fail; silence is told apart.
#include "tools/feedcheck/FeedPurity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {
// Its own names: the folder's tests are also compiled together in one file.
namespace feedpurity {

using zoztools::checkFeedPurity;
using zoztools::FeedPurityOptions;

constexpr double rate = 192'000.0;

// `n` samples of the stereo MPX of left `l` and right `r` tones at `f` Hz: (L + R) / 2, the pilot
// at `pilot` and (L - R) / 2 on the 38 kHz subcarrier locked to it; plus `extra` of a plain tone at
// `f` (another output's audio mixed into the port).
std::vector<float> mpx(std::size_t n, double l, double r, double pilot, double extra = 0.0, double f = 997.0)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double tone = std::sin(2 * std::numbers::pi * f * t);
        const double phase = 2 * std::numbers::pi * 19'000.0 * t;
        x[i] = static_cast<float>(
            (l + r) / 2 * tone + pilot * std::sin(phase) + (l - r) / 2 * tone * std::sin(2 * phase) + extra * tone);
    }
    return x;
}

TEST(FeedPurityTest, TheMpxOfALeftOnlyTonePassesAtAnyLevel)
{
    for (const double level : {0.02, 0.3, 0.9}) {
        const std::vector<float> feed = mpx(static_cast<std::size_t>(rate), level, 0.0, 0.09);
        const auto result = checkFeedPurity(feed, 0, {});
        EXPECT_EQ(result.programme, 20) << level;
        EXPECT_TRUE(result.faults.empty()) << level << ": " << result.faults.front();
        // The flat-top window's error stays far below the allowance.
        EXPECT_LT(std::abs(result.worstRatioDeviation_db), 0.05) << level;
    }
}

TEST(FeedPurityTest, AnythingElseOnThePortIsAFault)
{
    const auto n = static_cast<std::size_t>(rate / 2);
    struct Case {
        const char* what;
        std::vector<float> feed;
    };
    const std::vector<Case> cases{
        // The monitor's demodulated left channel: the same tone, 16 dB below the mono part.
        {"the monitor's tone mixed in", mpx(n, 0.3, 0.0, 0.09, 0.15 * std::pow(10.0, -16.0 / 20.0))},
        // The monitor alone: the tone without pilot or subcarrier.
        {"the monitor alone", mpx(n, 0.0, 0.0, 0.0, 0.3)},
        {"a programme in both channels", mpx(n, 0.3, 0.3, 0.09)},
    };
    for (const Case& c : cases) {
        // Half a second of the FM output's MPX first, which sets the pilot's reference.
        std::vector<float> feed = mpx(n, 0.3, 0.0, 0.09);
        feed.insert(feed.end(), c.feed.begin(), c.feed.end());
        const auto result = checkFeedPurity(feed, 0, {});
        EXPECT_EQ(result.programme, 10) << c.what;
        EXPECT_EQ(result.faults.size(), 10u) << c.what;
    }
}

TEST(FeedPurityTest, SilenceAndPilotAloneAreToldApartAndSpansAroundEventsLeftOut)
{
    const auto n = static_cast<std::size_t>(rate / 2);
    std::vector<float> feed(n, 0.0f);
    const std::vector<float> pilot = mpx(n, 0.0, 0.0, 0.09);
    feed.insert(feed.end(), pilot.begin(), pilot.end());
    // A burst of the plain tone inside the 13th window of 50 ms, which the caller leaves out.
    const std::size_t burst = 12 * 9'600 + 2'000;
    const std::vector<float> tone = mpx(4'800, 0.0, 0.0, 0.0, 0.3);
    for (std::size_t i = 0; i < tone.size(); ++i)
        feed[burst + i] += tone[i];
    const auto result = checkFeedPurity(feed, 0, {{burst - 100, burst + tone.size() + 100}});
    EXPECT_EQ(result.silent, 10);
    EXPECT_EQ(result.pilotOnly, 9);
    EXPECT_EQ(result.programme, 0);
    EXPECT_TRUE(result.faults.empty());
    EXPECT_EQ(checkFeedPurity(feed, 0, {}).faults.size(), 1u) << "the burst, when not left out";
}

// The FM output plays silence until the first stream gives the pilot's gain; the pilot that sets
// in then (at once or over its 5-ms crossfade) fills a window only from where it starts, which the
// flat-top weighing reads as a window without pilot. A window that rises from silence into the
// pilot is the output's start, also when it sets in too late in the window to be weighed and the
// window after it is left out (an xrun); silence that ends in the monitor's tone, and a pilot that
// stops within a window, remain faults.
TEST(FeedPurityTest, AWindowRisingFromSilenceIntoThePilotIsTheOutputsStart)
{
    const std::size_t window = 9'600;
    const std::vector<float> pilot = mpx(14 * window, 0.0, 0.0, 0.09);
    const std::vector<float> tone = mpx(14 * window, 0.0, 0.0, 0.0, 0.3);
    struct Case {
        const char* what;
        bool start;
        std::size_t onset; // in the seventh window
        bool fade;
        bool nextLeftOut;
        const std::vector<float>& feed;
    };
    const std::vector<Case> cases{
        {"the pilot setting in at once", true, 6'600, false, false, pilot},
        {"the pilot fading in", true, 6'600, true, false, pilot},
        {"the pilot fading in 5 ms before the window's end, the next one left out", true, 8'640, true, true, pilot},
        {"the monitor's tone setting in", false, 6'600, false, false, tone},
        {"the pilot stopping", false, 0, false, false, pilot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> feed = c.feed;
        const std::size_t onset = 6 * window + c.onset;
        for (std::size_t i = 0; i < feed.size(); ++i) {
            const bool stopped = c.onset == 0 && i >= 6 * window + 3'000; // the pilot stops
            const bool beforeOnset = c.onset > 0 && i < onset;
            if (stopped || beforeOnset)
                feed[i] = 0.0f;
            else if (c.onset > 0 && c.fade)
                feed[i] = static_cast<float>(feed[i] * std::min(1.0, static_cast<double>(i - onset) / 960.0));
        }
        // The reference pilot of the recording, a second on.
        feed.insert(feed.end(), pilot.begin(), pilot.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> leftOut;
        if (c.nextLeftOut)
            leftOut.emplace_back(7 * window + 100, 7 * window + 200);
        const auto result = checkFeedPurity(feed, 0, leftOut);
        if (c.start) {
            EXPECT_EQ(result.starts, 1);
            EXPECT_EQ(result.silent, 6);
            EXPECT_TRUE(result.faults.empty()) << result.faults.front();
        } else {
            EXPECT_EQ(result.starts, 0);
            ASSERT_FALSE(result.faults.empty());
            EXPECT_NE(result.faults.front().find("0.30 s:"), std::string::npos) << result.faults.front();
        }
    }
}

} // namespace feedpurity
} // namespace
