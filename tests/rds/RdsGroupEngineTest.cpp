#include "rds/RdsAfText.h"
#include "rds/RdsEncoder.h"
#include "tests/rds/RdsTestDecoder.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using rdstest::Group;

// An encoder whose clock runs with the bits it hands out (1,187.5 bit/s), read bit by bit and
// decoded group by group by the test's own decoder.
class RdsGroupEngineTest : public ::testing::Test {
protected:
    explicit RdsGroupEngineTest(std::int64_t startSeconds = 1'700'000'030, double textWaitSeconds = 5.0)
        : start(startSeconds * platform::ticksPerSecond)
    {
        ticks = start;
        encoder = makeEncoder(textWaitSeconds);
    }

    // A long wait makes every text part complete when it is taken: the walk is deterministic.
    std::unique_ptr<RdsEncoder> makeEncoder(double textWaitSeconds = 5.0)
    {
        RdsEncoder::Options options;
        options.clock = [this] { return clock(); };
        options.textWaitSeconds = textWaitSeconds;
        auto encoder = std::make_unique<RdsEncoder>(options);
        encoder->groupEngine().clockTimeEnabled = false;
        RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "POWER-FM");
        RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::radioText, "HELLO");
        return encoder;
    }

    virtual std::int64_t clock() { return ticks.load(); }

    int nextBit()
    {
        ++bitsSent;
        ticks = start + static_cast<std::int64_t>(static_cast<double>(bitsSent) * 1e7 / 1187.5);
        std::int32_t bit = 0;
        encoder->nextBits(&bit);
        return bit;
    }

    Group nextGroup()
    {
        std::vector<int> bits(104);
        for (auto& b : bits)
            b = nextBit();
        auto g = rdstest::decodeBits(bits, 0);
        EXPECT_TRUE(g.has_value()) << "group " << bitsSent / 104 << " fails the syndrome check";
        return g.value_or(Group{});
    }

    std::vector<Group> groups(int n)
    {
        std::vector<Group> out;
        for (int i = 0; i < n; ++i)
            out.push_back(nextGroup());
        return out;
    }

    std::vector<int> codes(int n)
    {
        std::vector<int> out;
        for (const auto& g : groups(n))
            out.push_back(g.code());
        return out;
    }

    std::int64_t start;
    std::atomic<std::int64_t> ticks{0};
    std::uint64_t bitsSent = 0;
    std::unique_ptr<RdsEncoder> encoder;
};

TEST_F(RdsGroupEngineTest, BitsLeaveGroupByGroupInTransmissionOrder)
{
    encoder->groupEngine().settings.pi = 0x1234;
    RdsGroupEngine& engine = encoder->groupEngine();
    EXPECT_EQ(nextBit(), 0); // bit 25 of block 1: the top bit of the PI 0x1234
    EXPECT_EQ(engine.groupCounter, 1u);
    for (int i = 0; i < 103; ++i)
        nextBit();
    EXPECT_EQ(engine.groupCounter, 1u);
    nextBit();
    EXPECT_EQ(engine.groupCounter, 2u);
}

TEST_F(RdsGroupEngineTest, DefaultRotationFavoursANewProgrammeServiceName)
{
    const auto c = codes(120);
    // A new PS goes out 7 times to each RadioText group at first...
    EXPECT_EQ(std::vector<int>(c.begin(), c.begin() + 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 4}));
    // ... then 3 to 1 ...
    const std::vector<int> threeToOne{0, 0, 0, 4, 0, 0, 0, 4};
    EXPECT_NE(std::search(c.begin(), c.end(), threeToOne.begin(), threeToOne.end()), c.end());
    // ... and alternating once it has been sent six times.
    for (int i = 60; i < 120; ++i) {
        EXPECT_TRUE(c[i] == 0 || c[i] == 4) << i;
        EXPECT_NE(c[i], c[i - 1]) << i;
    }
    rdstest::TextCollector text;
    for (const auto& g : groups(40))
        text.add(g);
    EXPECT_STREQ(text.ps, "POWER-FM");
    EXPECT_EQ(text.radioText(), "HELLO "); // an odd length gets a blank before the end mark

    // RadioText off: its slots carry the PS.
    encoder->groupEngine().radioTextEnabled = false;
    for (int code : codes(20))
        EXPECT_EQ(code, 0);
}

TEST_F(RdsGroupEngineTest, GroupSequenceWalk)
{
    using V = std::vector<int>;
    encoder->groupEngine().sequenceEnabled = true;
    encoder->groupEngine().setGroupSequence("0A 2A 0A 8A");
    EXPECT_EQ(codes(9), (V{0, 4, 0, 0, 4, 0, 0, 4, 0}));

    // A fall-through list stands in for 8A: 3A has nothing queued, 1A goes once a PIN is set.
    encoder->groupEngine().setExtendedGroupSequence("8A: 3A 1A");
    const V withoutPin = codes(6);
    EXPECT_EQ(std::count(withoutPin.begin(), withoutPin.end(), 2), 0);
    RdsEngineSteps::setProgrammeItemNumber(encoder->groupEngine(), (15 << 11) | (14 << 6) | 30);
    encoder->groupEngine().setGroupSequence("0A 2A 0A 8A"); // the position is kept; start from a known one
    auto& engine = encoder->groupEngine();
    codes(1);
    while (engine.sequencePosition != 0)
        codes(1);
    EXPECT_EQ(codes(8), (V{0, 4, 0, 2, 0, 4, 0, 2}));

    // A queued 3A goes out in place of 8A before the 1A.
    ASSERT_TRUE(engine.groupQueue().post(6, 0x1F, 0xAAAA, 0x5555, RdsGroupQueue::sendOnce));
    const auto g = groups(4);
    EXPECT_EQ(g[3].code(), 6);
    EXPECT_EQ(g[3].c, 0xAAAA);
    EXPECT_EQ(g[3].b & 0x1F, 0x1F);
    EXPECT_EQ(codes(4), (V{0, 4, 0, 2}));

    // A shorter sequence starts again at its first entry; RadioText off makes 2A unsendable.
    encoder->groupEngine().setGroupSequence("2A 0A");
    encoder->groupEngine().radioTextEnabled = false;
    EXPECT_EQ(codes(4), (V{0, 0, 0, 0}));
    encoder->groupEngine().radioTextEnabled = true;
}

TEST_F(RdsGroupEngineTest, UnsendableSequenceFallsBackToTheDefaultRotation)
{
    // 4A and 1B can never be sent from a sequence: every decision takes the default rotation.
    auto withSequence = makeEncoder();
    withSequence->groupEngine().sequenceEnabled = true;
    withSequence->groupEngine().setGroupSequence("4A 1B");
    auto readCodes = [](RdsEncoder& e, int n) {
        std::vector<int> out;
        std::vector<int> bits(104);
        for (int i = 0; i < n; ++i) {
            for (auto& b : bits)
                e.nextBits(&b);
            out.push_back(rdstest::decodeBits(bits, 0).value_or(Group{}).code());
        }
        return out;
    };
    EXPECT_EQ(readCodes(*withSequence, 60), readCodes(*encoder, 60));
}

TEST_F(RdsGroupEngineTest, SlowLabellingVariantsAndFastRepeatAfterPinChange)
{
    RdsEngineSteps::setProgrammeItemNumber(encoder->groupEngine(), 0x1234);
    auto variants = [&](int n) {
        std::vector<int> v;
        std::vector<int> positions;
        const auto g = groups(n);
        for (int i = 0; i < n; ++i)
            if (g[i].code() == 2) {
                v.push_back(g[i].c >> 12);
                positions.push_back(i);
            }
        return std::make_pair(v, positions);
    };
    // Right after a PIN change: four 1A slots every 4th decision, then every 9th.
    auto [v, p] = variants(60);
    ASSERT_GE(p.size(), 6u);
    EXPECT_EQ(p[1] - p[0], 4);
    EXPECT_EQ(p[3] - p[2], 4);
    EXPECT_EQ(p[5] - p[4], 9);
    for (int x : v)
        EXPECT_EQ(x, 3); // a PIN and no label: variant 3
    encoder->groupEngine().settings.slowLabels[0] = 0xE0;
    encoder->groupEngine().settings.slowLabels[7] = 0x12;
    v = variants(60).first;
    ASSERT_GE(v.size(), 4u);
    for (std::size_t i = 1; i < v.size(); ++i)
        EXPECT_NE(v[i], v[i - 1]);
    for (int x : v)
        EXPECT_TRUE(x == 0 || x == 7) << x;
}

TEST_F(RdsGroupEngineTest, TrafficAnnouncementTimesOutWithAFastSwitchingBurst)
{
    groups(3);
    encoder->groupEngine().taTimeoutSeconds = 10.0f;
    RdsEngineSteps::switchTrafficAnnouncement(encoder->groupEngine(), true);
    EXPECT_EQ(encoder->taCountdown(), 11875);
    const std::uint64_t armedAt = bitsSent;
    // The switch-on itself is announced by four 15B groups with TA set.
    auto g = groups(4);
    for (const auto& x : g) {
        EXPECT_EQ(x.code(), 31);
        EXPECT_EQ((x.b >> 4) & 1, 1);
    }
    // Groups decided before the 11,875th bit carry TA; then four 15B groups with TA cleared follow.
    while (bitsSent + 1 - armedAt < 11875) {
        const Group x = nextGroup();
        if (x.code() == 0) {
            EXPECT_EQ((x.b >> 4) & 1, 1);
        }
    }
    g = groups(6);
    int burst = 0;
    for (const auto& x : g) {
        if (x.code() == 31) {
            ++burst;
            EXPECT_EQ((x.b >> 4) & 1, 0);
        }
    }
    EXPECT_EQ(burst, 4);
    EXPECT_EQ(encoder->taCountdown(), 0);
    for (const auto& x : groups(20)) {
        if (x.code() == 0) {
            EXPECT_EQ((x.b >> 4) & 1, 0);
        }
    }
}

TEST_F(RdsGroupEngineTest, NothingToSendGivesOneBits)
{
    encoder->groupEngine().radioTextEnabled = false;
    RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "/");
    std::vector<int> bits;
    for (int i = 0; i < 104 * 3; ++i)
        bits.push_back(nextBit());
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 1), 104 * 3);
    RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "BACK");
    EXPECT_EQ(groups(8).back().code(), 0);
}

TEST_F(RdsGroupEngineTest, RadioTextPlusAndRefresh)
{
    RdsEngineSteps::handOverTemplate(
        encoder->groupEngine(), RdsGroupBuilder::radioText, "30s:\\+TISong\\- by \\+ARSinger\\-");
    std::vector<int> rtCodes;
    for (const auto& g : groups(200))
        if (g.code() == 4 || g.code() == 6 || g.code() == 24)
            rtCodes.push_back(g.code());
    // Every transmission: the RadioText segments, then 3A and 12A.
    const std::vector<int> cycle{4, 4, 4, 4, 6, 24};
    ASSERT_GE(rtCodes.size(), 12u);
    for (std::size_t i = 0; i + 6 <= rtCodes.size(); i += 6)
        EXPECT_EQ(std::vector<int>(rtCodes.begin() + i, rtCodes.begin() + i + 6), cycle) << i;

    // A new RadioText reaches the air at the next step boundary, not after the 30 s of the old one.
    RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::radioText, "NEW TEXT");
    rdstest::TextCollector text;
    for (const auto& g : groups(120))
        text.add(g);
    EXPECT_EQ(text.radioText(), "NEW TEXT");
}

TEST_F(RdsGroupEngineTest, BitSupplyAllocatesNothing)
{
    encoder->groupEngine().clockTimeEnabled = true;
    RdsEngineSteps::handOverTemplate(
        encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "3s:ONE/3s:TWO/\\T02H.\\T02M");
    encoder->groupEngine().settings.eonEnabled = true;
    encoder->groupEngine().slotTable().setPi(0, 0, 0x2222);
    encoder->groupEngine().slotTable().setEntryEnabled(0, true);
    encoder->groupEngine().slotTable().setName(0, 0, "OTHER");
    groups(300);
    std::int32_t bit = 0;
    std::int32_t ones = 0;
    zoztest::AllocationScope scope;
    for (int i = 0; i < 104 * 2000; ++i) {
        encoder->nextBits(&bit);
        ones += bit;
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(ones, 0);
}

TEST_F(RdsGroupEngineTest, EonRotationAndBurstInTheSequence)
{
    encoder->groupEngine().settings.eonEnabled = true;
    encoder->groupEngine().sequenceEnabled = true;
    encoder->groupEngine().setGroupSequence("14A 0A");
    // No eligible network yet: only 0A.
    for (int c : codes(6))
        EXPECT_EQ(c, 0);
    encoder->groupEngine().slotTable().setPi(0, 0, 0x2222);
    encoder->groupEngine().slotTable().setEntryEnabled(0, true);
    encoder->groupEngine().slotTable().setSendLinkage(0, false);
    // Its only variant is 13; after it the rotation finds nothing once and the entry yields 0A.
    std::vector<int> c = codes(6);
    EXPECT_EQ(c, (std::vector<int>{28, 0, 0, 28, 0, 0}));
    // TA(ON) rises: the next 14A entry starts the burst, the other seven 14B go out at once.
    encoder->groupEngine().slotTable().setTa(0, 0, true);
    c = codes(12);
    const int first = static_cast<int>(std::find(c.begin(), c.end(), 29) - c.begin());
    ASSERT_LT(first, 2);
    for (int i = first; i < first + 8; ++i)
        EXPECT_EQ(c[i], 29) << i;
    EXPECT_NE(c[first + 8], 29);
}

// Runs of identical PS texts in the groups sent, as (text, groups) pairs.
std::vector<std::pair<std::string, int>> psRuns(const std::vector<Group>& groups)
{
    std::vector<std::pair<std::string, int>> runs;
    char ps[9] = "        ";
    for (const auto& g : groups) {
        if (g.code() != 0)
            continue;
        const int p = (g.b & 3) * 2;
        ps[p] = static_cast<char>(g.d >> 8);
        ps[p + 1] = static_cast<char>(g.d & 0xFF);
        if (p != 6)
            continue;
        if (!runs.empty() && runs.back().first == ps)
            runs.back().second += 4;
        else
            runs.push_back({ps, 4});
    }
    return runs;
}

TEST_F(RdsGroupEngineTest, DisplayStepsAndTheirMinimums)
{
    encoder->groupEngine().radioTextEnabled = false;
    // Two parts without timing list: each stays at least 3 s (3 / (104 / 1187.5) = 34.3 groups),
    // checked at the end of each complete transmission of 4 groups.
    RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "ONE/TWO");
    auto runs = psRuns(groups(200));
    ASSERT_GE(runs.size(), 4u);
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, i % 2 ? "  TWO   " : "  ONE   ");
        EXPECT_EQ(runs[i].second, 36);
    }
    // A scrolling part: each window twice by default...
    RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "<ABCDEFGHIJ");
    runs = psRuns(groups(100));
    const std::vector<std::string> windows{"ABCDEFGH", "BCDEFGHI", "CDEFGHIJ"};
    auto find = [&](const std::string& w) {
        return std::find_if(runs.begin() + 1, runs.end(), [&](const auto& r) { return r.first == w; });
    };
    auto at = find(windows[0]);
    ASSERT_LT(at + 2, runs.end());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ((at + k)->first, windows[k]);
        EXPECT_EQ((at + k)->second, 8);
    }
    // ... and as the timing list says for the run: its first and last window once, the middle one
    // three times.
    RdsEngineSteps::handOverTemplate(
        encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "1=1t,2..-2=3t,-1=1t:<ABCDEFGHIJ");
    groups(40);
    runs = psRuns(groups(100));
    at = find(windows[0]);
    ASSERT_LT(at + 2, runs.end());
    EXPECT_EQ(at->second, 4);
    EXPECT_EQ((at + 1)->second, 12);
    EXPECT_EQ((at + 2)->second, 4);
}

TEST_F(RdsGroupEngineTest, BitSupplyNeverWaitsForTheSettingsSide)
{
    RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "1s:ONE/1s:TWO");
    auto& engine = encoder->groupEngine();
    rdstest::TextCollector text;
    for (const auto& g : groups(8))
        text.add(g);
    ASSERT_STREQ(text.ps, "  ONE   ");
    // A settings thread in the middle of storing a template holds the hand-over lock of both
    // texts; groups keep flowing, the PS repeating its last step.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread settingsThread([&] {
        std::scoped_lock locks(engine.textSources[0]->handoverMutex, engine.textSources[1]->handoverMutex);
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    const auto before = std::chrono::steady_clock::now();
    for (const auto& g : groups(40))
        text.add(g);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_STREQ(text.ps, "  ONE   ");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    settingsThread.join();
    for (const auto& g : groups(40))
        text.add(g);
    EXPECT_STREQ(text.ps, "  TWO   ");
}

TEST_F(RdsGroupEngineTest, SettingsChangeWhileBitsFlow)
{
    // Settings threads write while the bit supply runs: every group stays a valid group.
    std::atomic<bool> stop{false};
    std::thread settingsThread([&] {
        RdsSettings eonRecord;
        for (int i = 0; !stop.load(); ++i) {
            RdsEngineSteps::handOverTemplate(
                encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, i % 2 ? "A/B/C" : "\\T02S");
            RdsEngineSteps::handOverTemplate(
                encoder->groupEngine(), RdsGroupBuilder::radioText, i % 3 ? "\\+TIsong\\- text" : "other");
            encoder->groupEngine().sequenceEnabled = i % 5 != 0;
            encoder->groupEngine().setGroupSequence(i % 2 ? "0A 2A 14A 1A" : "0A 10A");
            encoder->groupEngine().setExtendedGroupSequence("10A: 2A / 14A: 1A");
            encoder->groupEngine().ptyNameEnabled = i % 7 != 0;
            RdsEngineSteps::handOverTemplate(encoder->groupEngine(), RdsGroupBuilder::programmeTypeName, "NAME");
            RdsEngineSteps::switchTrafficAnnouncement(encoder->groupEngine(), i % 11 == 0);
            encoder->groupEngine().settings.pi = 0x1000 + i % 100;
            encoder->groupEngine().settings.pty = i % 32;
            encoder->groupEngine().settings.afMethod = i % 3;
            encoder->groupEngine().settings.afCodes[i % 25] = i % 205;
            RdsEngineSteps::readAfBText(encoder->groupEngine(), i % 10, 0, "98.0");
            encoder->groupEngine().settings.eonEnabled = true;
            eonRecord.eon[i % 10].psn = i % 3 ? 7 : -1;
            RdsEngineSteps::moveEonEntry(encoder->groupEngine(), eonRecord, i % 10);
            encoder->groupEngine().slotTable().setPi(0, i % 10, 0x2000 + i % 50);
            encoder->groupEngine().slotTable().setEntryEnabled(i % 10, true);
            encoder->groupEngine().slotTable().setTa(0, i % 10, i % 4 == 0);
            RdsAfText::parseEonList("4 88.0 90.0 5 91.1 92.2", encoder->groupEngine().slotTable(), i % 10);
            RdsEngineSteps::setProgrammeItemNumber(encoder->groupEngine(), i % 4 ? 0x1234 : -1);
            char text[64];
            encoder->currentText(i % 3, text, sizeof text);
            encoder->groupCount(i % 32);
        }
    });
    // A group is whole or it is the filler of 104 one bits, which the engine sends when it has no
    // group ready (a template replaced a moment ago still has its text being prepared); never a
    // group torn between two settings.
    int fillers = 0;
    for (int i = 0; i < 1500; ++i) {
        std::vector<int> bits(104);
        for (auto& b : bits)
            b = nextBit();
        if (std::all_of(bits.begin(), bits.end(), [](int b) { return b == 1; })) {
            ++fillers;
            continue;
        }
        EXPECT_TRUE(rdstest::decodeBits(bits, 0).has_value()) << "group " << i << " fails the syndrome check";
    }
    stop = true;
    settingsThread.join();
    EXPECT_LT(fillers, 150) << "the engine had a group ready nearly all the time";
}

// The clock-time group goes out at the first group decision in second 0 of every new minute.
class RdsClockTimeTest : public RdsGroupEngineTest, public ::testing::WithParamInterface<const char*> {
protected:
    RdsClockTimeTest()
        : RdsGroupEngineTest(1'711'846'740) // 2024-03-31 00:59:00 UTC, the start of summer time in Europe
    {
    }
};

TEST_P(RdsClockTimeTest, OneGroupPerMinuteWithTheLocalOffset)
{
    zoztest::ScopedTimeZone zone(GetParam());
    encoder->groupEngine().clockTimeEnabled = true;
    encoder->groupEngine().settings.pty = 33; // kept to 5 bits: programme type 1
    std::vector<std::pair<std::int64_t, Group>> clockGroups;
    const int groupsInFourMinutes = static_cast<int>(4 * 60 * 1187.5 / 104);
    for (int i = 0; i < groupsInFourMinutes; ++i) {
        const Group g = nextGroup();
        // The decision is taken at the group's first bit.
        const std::int64_t secondsAtStart
            = (start + static_cast<std::int64_t>(static_cast<double>(bitsSent - 103) * 1e7 / 1187.5))
            / platform::ticksPerSecond;
        if (g.code() == 8) {
            EXPECT_EQ((g.b >> 5) & 0x1F, 1);
            clockGroups.push_back({secondsAtStart, g});
        }
    }
    ASSERT_EQ(clockGroups.size(), 4u);
    for (const auto& [seconds, g] : clockGroups) {
        std::tm local{};
        const time_t t = static_cast<time_t>(seconds);
        localtime_r(&t, &local);
        EXPECT_EQ(local.tm_sec, 0);
        // The group carries UTC and the zone's offset at that moment in half hours.
        const int mjd = ((g.b & 3) << 15) | (g.c >> 1);
        const int hour = ((g.c & 1) << 4) | (g.d >> 12);
        const int minute = (g.d >> 6) & 0x3F;
        const int offset = ((g.d >> 5) & 1 ? -1 : 1) * (g.d & 0x1F);
        const std::int64_t utc = seconds - seconds % 60;
        EXPECT_EQ(mjd, utc / 86400 + 40587);
        EXPECT_EQ(hour, utc % 86400 / 3600);
        EXPECT_EQ(minute, utc % 3600 / 60);
        EXPECT_EQ(offset, static_cast<int>(local.tm_gmtoff / 1800));
    }
    char text[64];
    encoder->currentText(2, text, sizeof text);
    // The last group sent, as the page shows it: the time in UTC and the local offset beside it.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d UTC, local offset [+-]\d\d:[03]0)")))
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, RdsClockTimeTest, ::testing::Values("UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0545>-5:45", "<-0330>3:30"));

// A worker that is slow to answer (here held in its clock read) makes the engine resend the last
// step once ("1t") and take the part over later, without a new request.
class RdsSlowWorkerTest : public RdsGroupEngineTest {
protected:
    RdsSlowWorkerTest()
        : RdsGroupEngineTest(1'700'000'030, 0.05)
    {
    }
    ~RdsSlowWorkerTest() override { setGate(false); }

    std::int64_t clock() override
    {
        std::unique_lock lock(gateMutex);
        if (std::this_thread::get_id() != testThread)
            gateCondition.wait(lock, [this] { return !closed; });
        return ticks.load();
    }
    void setGate(bool close)
    {
        {
            std::lock_guard lock(gateMutex);
            closed = close;
        }
        gateCondition.notify_all();
    }
    std::string psAfter(int n)
    {
        rdstest::TextCollector text;
        for (const auto& g : groups(n))
            text.add(g);
        return text.ps;
    }

    std::thread::id testThread = std::this_thread::get_id();
    std::mutex gateMutex;
    std::condition_variable gateCondition;
    bool closed = false;
};

TEST_F(RdsSlowWorkerTest, LastStepIsResentWhileTheWorkerIsBusy)
{
    encoder->groupEngine().radioTextEnabled = false;
    RdsEngineSteps::handOverTemplate(
        encoder->groupEngine(), RdsGroupBuilder::programmeServiceName, "0.5s:FIRST/0.5s:SECOND");
    EXPECT_EQ(psAfter(4), " FIRST  ");
    setGate(true);
    // The next part cannot be expanded for now: the bit supply goes on and repeats FIRST.
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(psAfter(4), " FIRST  ");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(encoder->groupEngine().textSources[0]->resultPending);
    setGate(false);
    while (encoder->groupEngine().textSources[0]->busy.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(psAfter(8), " SECOND ");
}

} // namespace
