// The judge of a recorded hand-back from the backup file, on hand-backs made here: a stream lost,
// the backup fading in over the pilot generated through the gap, the stream back during the
// fade-in and its programme a delay later. The hand-back the decoder makes passes; each way of
// getting it wrong fails on its own count; a recording without a whole takeover, or with a
// period the server lost in it, is not judged.
#include "tools/feedcheck/BackupReturn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

using zoztools::BackupReturnOptions;
using zoztools::judgeBackupReturn;

constexpr double rate = 192'000.0;
constexpr double pilotLevel = 0.09;
constexpr double programmeLevel = 0.2;
// The run's moments, in seconds: the ring runs dry, the backup starts fading in, the stream is back
// (packets in the ring), its programme plays.
constexpr double dry = 1.5;
constexpr double backupStart = 2.5;
constexpr double back = 3.0;
constexpr double programmeBack = 4.0;
constexpr double length = 6.0;

// How a hand-back mixes the backup and the stream: the backup's weight, the programme's from its
// return on (before the loss the stream plays whole; through the gap only its pilot), and the
// share of the stream's weight (one less the backup's) that its pilot keeps.
struct Mix {
    std::function<double(double)> backup;
    std::function<double(double)> programme;
    std::function<double(double)> pilotShare = [](double) { return 1.0; };
    // The programme comes back mid-tone, at its peak (a network outage), rather than set in over
    // 512 samples (the chain's fade-in after a gap).
    bool midTone = false;
    // Cycles the pilot's phase has moved by (a new sender's pilot, which the output moves onto).
    std::function<double(double)> pilotShift = [](double) { return 0.0; };
};

// A new sender's pilot 120 degrees off the one the output carried through the gap, reached from the
// programme's return on at 2 Hz off 19 kHz (the most the pilot loop allows): smoothly, or in steps
// of 4 degrees at every edge of a block of 1,024 samples.
double glidingOnto(double t)
{
    return std::clamp((t - programmeBack) * 2.0, 0.0, 1.0 / 3.0);
}
double steppingOnto(double t)
{
    if (t < programmeBack)
        return 0.0;
    return std::min(std::floor((t - programmeBack) * rate / 1'024.0) + 1.0, 30.0) * 4.0 / 360.0;
}

// The output of a hand-back.
std::vector<float> handBack(const Mix& mix)
{
    const BackupReturnOptions o;
    std::vector<float> x(static_cast<std::size_t>(length * rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double since = (t - programmeBack) * rate;
        const double onset
            = mix.midTone || since >= 512.0 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * (since + 0.5) / 512.0);
        const double w = mix.backup(t);
        const double programmeWeight = t < dry ? 1.0 - w : since < 0.0 ? 0.0 : mix.programme(t) * onset;
        // Mid-tone: the tone's phase at its return is its peak.
        const double phase = mix.midTone && t >= programmeBack
            ? 2.0 * std::numbers::pi * o.programmeTone_hz * (t - programmeBack) + std::numbers::pi / 2.0
            : 2.0 * std::numbers::pi * o.programmeTone_hz * t + 0.3;
        const double pilot = pilotLevel * std::sin(2.0 * std::numbers::pi * (19'000.0 * t + mix.pilotShift(t)) + 0.7);
        const double backup = o.backupLevel * std::sin(2.0 * std::numbers::pi * o.backupTone_hz * t + 1.1);
        x[i] = static_cast<float>(
            w * backup + (1.0 - w) * mix.pilotShare(t) * pilot + programmeWeight * programmeLevel * std::sin(phase));
    }
    return x;
}

// The stream comes back during the fade-in, at `reached` of it, and the backup holds that level
// until the programme.
constexpr double reached = back - backupStart;

// The programme's weight when it rises from silence at the fade's pace from its return.
double risen(double t)
{
    return std::clamp(t - programmeBack, 0.0, 1.0);
}

// The backup's weight when it holds the level reached until the programme has risen to the
// stream's weight, and then falls with the programme's rise.
double held(double t)
{
    if (t < backupStart)
        return 0.0;
    if (t < back)
        return t - backupStart;
    return std::min(reached, 1.0 - risen(t));
}

// The backup's weight when the crossfade goes on from the level reached as soon as the programme
// comes: the programme then enters at the stream's weight.
double heldThenFalling(double t)
{
    if (t < programmeBack)
        return held(t);
    return std::max(0.0, reached - (t - programmeBack));
}

TEST(BackupReturnTest, AHandBackThatHoldsTheLevelReachedAndLetsTheProgrammeRiseFromSilencePasses)
{
    const struct {
        const char* name;
        bool midTone;
        double (*pilotShift)(double);
    } cases[] = {{"the programme set in over 512 samples", false, [](double) { return 0.0; }},
        {"the programme back mid-tone", true, [](double) { return 0.0; }},
        {"from a new sender, its pilot glided onto", false, glidingOnto}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result
            = judgeBackupReturn(handBack({held, risen, [](double) { return 1.0; }, c.midTone, c.pilotShift}), {});
        ASSERT_TRUE(result.judged) << result.report;
        EXPECT_TRUE(result.passed) << result.report;
        EXPECT_NEAR(result.largestBackupWeight, reached, 0.01);
        EXPECT_NEAR(result.backupWeightAtProgramme, reached, 0.01);
        // The crossfade's own step of 5 ms in a second, for either weight and the programme's.
        EXPECT_NEAR(result.largestStep, 0.005, 0.001);
        EXPECT_NEAR(result.largestProgrammeStep, 0.005, 0.001);
        EXPECT_NEAR(result.lowestPilot, 1.0 - reached, 0.01);
        EXPECT_LT(result.worstSum, 0.005);
        EXPECT_LT(result.click_db, -60.0);
        EXPECT_LT(result.clickRms_db, -60.0);
        EXPECT_LT(result.entryClick_db, -60.0);
        EXPECT_LT(result.entryClickRms_db, -60.0);
        EXPECT_NEAR(result.firstBackupBlock * 0.005, backupStart, 0.05);
        EXPECT_NEAR(result.lastBackupBlock * 0.005, programmeBack + 1.0, 0.05);
    }
}

TEST(BackupReturnTest, EachWayOfGettingTheHandBackWrongFailsOnItsOwnCount)
{
    struct Case {
        const char* name;
        Mix mix;
        const char* fault;
    };
    const auto always = [](double) { return 1.0; };
    const Case cases[] = {
        // The backup rising to the whole within 5 ms when the stream comes back, then handing back
        // over a second: the weight's jump, and the pilot generated through the gap gone with it.
        {"a rise to the whole backup within 5 ms",
            {[](double t) {
                 if (t < back)
                     return held(t);
                 if (t < back + 0.005)
                     return held(t) + (1.0 - held(t)) * (t - back) / 0.005;
                 return 1.0 - risen(t);
             },
                risen},
            "a weight moved"},
        // The fade-in running on to the whole of a backup without a pilot before the programme came.
        {"the fade-in run on into a backup without pilot",
            {[](double t) {
                 if (t < programmeBack)
                     return std::clamp(t - backupStart, 0.0, 1.0);
                 return 1.0 - risen(t);
             },
                risen},
            "a block without pilot"},
        // The pilot generated through the gap cut while the backup holds: the weights no longer add
        // up to one.
        {"the generated pilot cut while the backup holds",
            {held, risen, [](double t) { return t >= back + 0.1 && t < back + 0.3 ? 0.0 : 1.0; }},
            "the weights add up to"},
        // The backup cut off at the programme's return: a splice of its tone.
        {"the backup spliced out at the programme", {[](double t) { return t < programmeBack ? held(t) : 0.0; }, risen},
            "the band from 3 to 15 kHz"},
        // The crossfade going on from the level held as soon as the programme comes: the programme
        // enters at the stream's weight, set in over the chain's 512 samples (the pilot's weight
        // says nothing of it, and the band stays quiet).
        {"the programme entering at the stream's weight",
            {heldThenFalling, [](double t) { return 1.0 - heldThenFalling(t); }}, "the programme's weight moved"},
        // The same with a programme that comes back mid-tone.
        {"the programme entering mid-tone at the stream's weight",
            {heldThenFalling, [](double t) { return 1.0 - heldThenFalling(t); }, always, true},
            "the programme's weight moved"},
        {"the programme entering mid-tone at the stream's weight (its click)",
            {heldThenFalling, [](double t) { return 1.0 - heldThenFalling(t); }, always, true},
            "the band from 3 to 15 kHz"},
        // A new sender's pilot reached in steps at the edges of blocks while the programme rises
        // over it: a click at every step.
        {"the pilot stepping onto a new sender's phase", {held, risen, always, false, steppingOnto},
            "the band from 3 to 15 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = judgeBackupReturn(handBack(c.mix), {});
        ASSERT_TRUE(result.judged) << result.report;
        EXPECT_FALSE(result.passed);
        EXPECT_NE(result.report.find(c.fault), std::string::npos) << result.report;
        // The clicks at the programme's entry show in its own figures.
        if (c.mix.pilotShift(programmeBack + 0.1) != 0.0)
            EXPECT_GT(result.entryClick_db, -50.0) << result.report;
    }
}

TEST(BackupReturnTest, ARecordingWithoutAWholeTakeoverOrWithALostPeriodInItIsNotJudged)
{
    const std::vector<float> good = handBack({held, risen});
    struct Case {
        const char* name;
        std::vector<float> recording;
        std::vector<std::uint64_t> xruns;
        const char* why;
    };
    const Case cases[] = {
        {"no backup", handBack({[](double) { return 0.0; }, risen}), {}, "the backup never played"},
        {"cut before the hand-back ended",
            std::vector<float>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(4.3 * rate)), {},
            "did not end"},
        {"a lost period in the takeover", good, {static_cast<std::uint64_t>(3.5 * rate)}, "lost a period"},
        {"no stream before", std::vector<float>(good.size(), 0.0f), {}, "does not begin with the stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = judgeBackupReturn(c.recording, c.xruns);
        EXPECT_FALSE(result.judged);
        EXPECT_NE(result.report.find(c.why), std::string::npos) << result.report;
    }
    // A lost period outside the takeover leaves it judged.
    EXPECT_TRUE(judgeBackupReturn(good, {static_cast<std::uint64_t>(0.5 * rate)}).judged);
}

} // namespace
