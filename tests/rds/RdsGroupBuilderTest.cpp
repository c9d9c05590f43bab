#include "rds/RdsGroupBuilder.h"
#include "tests/rds/RdsTestDecoder.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using rdstest::Group;

// Builders of every kind over one set of station settings, with a settable clock; each built
// group is decoded by the test's own RDS decoder.
class RdsGroupBuilderTest : public ::testing::Test {
protected:
    RdsGroupBuilderTest()
    {
        for (auto& s : statistics)
            s.store(0);
        for (int k = 0; k < 8; ++k) {
            RdsStepTable* table = k == 0 ? &ps : k == 1 ? &rt : k == 3 ? &ptyn : nullptr;
            builders[k] = std::make_unique<RdsGroupBuilder>(
                static_cast<RdsGroupBuilder::Kind>(k), table, settings, &counter, statistics, &clock);
        }
    }

    RdsGroupBuilder& builder(int kind) { return *builders[kind]; }

    // Puts `text` as the only step of the kind's table and starts sending it.
    void show(int kind, const std::string& text)
    {
        RdsStepTable& t = *builder(kind).steps;
        t.clear();
        t.appendStep(text.data(), static_cast<int>(text.size()), 0);
        builder(kind).currentStep = 0;
        builder(kind).segmentPosition = 0;
    }

    std::optional<Group> build(int kind)
    {
        std::uint32_t blocks[4];
        if (!builder(kind).buildGroup(blocks, 0)) {
            for (auto b : blocks)
                EXPECT_EQ(b, 0xFFFFFFFFu);
            return std::nullopt;
        }
        auto g = rdstest::decodeGroup(blocks);
        EXPECT_TRUE(g.has_value()) << "group fails the syndrome check";
        return g;
    }

    std::vector<Group> buildAll(int kind)
    {
        std::vector<Group> out;
        while (auto g = build(kind))
            out.push_back(*g);
        return out;
    }

    RdsStationSettings settings;
    std::uint32_t counter = 0;
    std::atomic<std::uint64_t> statistics[32];
    std::int64_t ticks = 0;
    platform::TickClock clock = [this] { return ticks; };
    RdsStepTable ps{8, true};
    RdsStepTable rt{64, false};
    RdsStepTable ptyn{8, false};
    std::unique_ptr<RdsGroupBuilder> builders[8];
};

TEST_F(RdsGroupBuilderTest, ProgrammeServiceNameGroups)
{
    settings.pi = 0x1234;
    settings.tp = true;
    settings.pty = 10;
    show(0,
        "AB\xE9"
        "DEFGH");
    const auto groups = buildAll(0);
    ASSERT_EQ(groups.size(), 4u);
    const std::uint16_t expectedB[4] = {0x0548, 0x054D, 0x054A, 0x054F}; // DI d3 0, d2 1, d1 0, d0 1
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(groups[i].a, 0x1234);
        EXPECT_EQ(groups[i].b, expectedB[i]);
    }
    EXPECT_EQ(groups[0].d, 0x4142);
    EXPECT_EQ(groups[1].d, 0x8244); // é converted to the RDS code 0x82
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(statistics[0].load(), 4u);

    // Nothing more in this step: no counter moves and the transmissions are not touched.
    builder(0).transmissions = 5;
    show(0, "OTHER");
    builder(0).segmentPosition = 8;
    EXPECT_FALSE(build(0));
    EXPECT_EQ(builder(0).transmissions, 5);
    EXPECT_EQ(counter, 4u);

    // Characters as typed while conversion is off; TA and speech in block 2; PTY kept to 5 bits.
    settings.convertCharacters = false;
    settings.ta = true;
    settings.music = false;
    settings.pty = 33;
    show(0,
        "\xE9\xE9"
        "CDEFGH");
    const auto g = build(0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->d, 0xE9E9);
    EXPECT_EQ(g->b, 0x0400 | (1 << 5) | 0x10);
    EXPECT_EQ(g->code(), 0);
    EXPECT_EQ(builder(0).transmissions, 0); // a new text counts afresh
}

TEST_F(RdsGroupBuilderTest, StepTextChangesResetTheTransmissionCount)
{
    show(0, "SAMETEXT");
    builder(0).transmissions = 3;
    build(0);
    builder(0).transmissions = 3;
    show(0, "SAMETEXT");
    build(0);
    EXPECT_EQ(builder(0).transmissions, 3);
    show(0, "NEWTEXT!");
    build(0);
    EXPECT_EQ(builder(0).transmissions, 0);
    // No step selected: the builder has nothing to send and reads nothing.
    builder(0).currentStep = 5;
    builder(0).segmentPosition = 0;
    EXPECT_FALSE(build(0));
}

std::vector<std::pair<int, int>> afPairs(RdsGroupBuilder& b)
{
    b.refreshAfPairs();
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < b.afPairCount; ++i)
        out.push_back({b.afPairs[i][0], b.afPairs[i][1]});
    return out;
}

TEST_F(RdsGroupBuilderTest, AfMethodAList)
{
    using P = std::vector<std::pair<int, int>>;
    auto set = [&](std::vector<int> codes) {
        for (int i = 0; i < 25; ++i)
            settings.afCodes[i] = i < static_cast<int>(codes.size()) ? codes[i] : -1;
    };
    RdsGroupBuilder& b = builder(0);
    set({105});
    EXPECT_EQ(afPairs(b), (P{{225, 105}}));
    set({1, 2, 3});
    EXPECT_EQ(afPairs(b), (P{{227, 1}, {2, 3}}));
    set({10, 20});
    EXPECT_EQ(afPairs(b), (P{{226, 10}, {20, 205}}));
    set({});
    EXPECT_EQ(afPairs(b), (P{{224, 205}}));
    set({50, 205});
    EXPECT_EQ(afPairs(b), (P{{226, 50}, {250, 1}}));
    // An LF/MF frequency that would start in the second half of a pair still travels as one pair.
    set({50, 60, 205});
    EXPECT_EQ(afPairs(b), (P{{227, 50}, {60, 205}, {250, 1}}));
    // 87.5 MHz (code 0) is no AF code and -1 marks an unused entry.
    set({0, -1, 70});
    EXPECT_EQ(afPairs(b), (P{{225, 70}}));

    // Every 0A group carries the next pair; the list is rebuilt when the index wraps.
    set({1, 2, 3});
    show(0, "ABCDEFGH");
    std::vector<std::uint16_t> blocks3;
    for (int i = 0; i < 4; ++i)
        blocks3.push_back(build(0)->c);
    EXPECT_EQ(blocks3, (std::vector<std::uint16_t>{(227 << 8) | 1, (2 << 8) | 3, (227 << 8) | 1, (2 << 8) | 3}));
}

TEST_F(RdsGroupBuilderTest, AfMethodBLists)
{
    using P = std::vector<std::pair<int, int>>;
    RdsGroupBuilder& b = builder(0);
    settings.afMethod = 1;
    // No valid tuning frequency: no list can be formed, and never a code that is no AF code.
    EXPECT_EQ(afPairs(b), (P{{224, 205}}));

    settings.afTuning[0] = 50;
    EXPECT_EQ(afPairs(b), (P{{225, 50}}));
    settings.afSame[0][40] = 1;
    settings.afSame[0][60] = 1;
    settings.afSame[0][50] = 1; // the tuning frequency itself is not listed
    settings.afRegional[0][70] = 1;
    // The first code counts the frequencies including the tuning frequency once per pair:
    // 3 pairs give 7. Ascending pairs carry the same programme, descending ones a regional variant.
    EXPECT_EQ(afPairs(b), (P{{231, 50}, {40, 50}, {50, 60}, {70, 50}}));

    // 13 frequencies: 12 pairs (25 frequencies) under the first header, the 13th under a second.
    for (int c = 0; c < 206; ++c)
        settings.afSame[0][c] = 0, settings.afRegional[0][c] = 0;
    for (int c = 1; c <= 13; ++c)
        settings.afSame[0][c + 100] = 1;
    auto list = afPairs(b);
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list[0], (std::pair<int, int>{249, 50}));
    EXPECT_EQ(list[13], (std::pair<int, int>{227, 50}));
    EXPECT_EQ(list[14], (std::pair<int, int>{50, 113}));
    settings.afSame[0][113] = 0;
    list = afPairs(b);
    ASSERT_EQ(list.size(), 13u); // the header that would stand alone is dropped
    EXPECT_EQ(list[0], (std::pair<int, int>{249, 50}));

    // Retransmission: the lists with a tuning frequency take turns; none gives "no AF".
    settings.afMethod = 2;
    EXPECT_EQ(afPairs(b), (P{{224, 224}}));
    settings.afTuning[2] = 20;
    settings.afTuning[5] = 30;
    settings.afTuning[7] = 205; // not an AF code: the list never goes out
    b.afRotationCursor = 0;
    std::vector<int> sent;
    for (int i = 0; i < 4; ++i)
        sent.push_back(afPairs(b)[0].second);
    EXPECT_EQ(sent, (std::vector<int>{20, 30, 20, 30}));
}

TEST_F(RdsGroupBuilderTest, SlowLabellingGroups)
{
    settings.pi = 0x1234;
    RdsGroupBuilder& b = builder(6);
    struct Case {
        int variant;
        std::int32_t value;
        std::int32_t pin;
        std::uint16_t c;
        std::uint16_t d;
    };
    const Case cases[] = {
        {0, 0xE0, (15 << 11) | (14 << 6) | 30, 0x00E0, 0x7B9E}, {0, 0xE0, -1, 0x00E0, 0x0000}, {3, -1, -1, 0x3000, 0},
        {7, 0x123, -1, 0x7123, 0}, {7, 0x1123, -1, 0x7123, 0}, // a value is kept to its 12 bits
    };
    for (const auto& c : cases) {
        b.slowLabelVariant = c.variant;
        settings.slowLabels[c.variant] = c.value;
        settings.pin = c.pin;
        const auto g = build(6);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->b, 0x1000);
        EXPECT_EQ(g->c, c.c);
        EXPECT_EQ(g->d, c.d);
    }
    EXPECT_EQ(statistics[2].load(), 5u);
}

TEST_F(RdsGroupBuilderTest, FastSwitchingBurst)
{
    settings.pi = 0x5678;
    settings.ta = true;
    settings.switchingLeft = 4;
    settings.switchingPending = true;
    std::vector<std::pair<int, int>> words;
    while (settings.switchingPending) {
        const auto g = build(7);
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->versionB);
        EXPECT_EQ(g->c, 0x5678); // version B repeats the PI
        words.push_back({g->b, g->d});
    }
    EXPECT_EQ(words,
        (std::vector<std::pair<int, int>>{{0xF818, 0xF81D}, {0xF81A, 0xF81F}, {0xF818, 0xF81D}, {0xF81A, 0xF81F}}));
    EXPECT_EQ(statistics[31].load(), 4u);
}

TEST_F(RdsGroupBuilderTest, RadioTextSegmentsAndAbFlag)
{
    settings.pi = 0x1234;
    show(1, "HELLO" + std::string(1, ' ') + std::string(58, '\r'));
    auto groups = buildAll(1);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].b, 0x2000); // first text after construction: flag 0
    EXPECT_EQ(groups[0].c, ('H' << 8) | 'E');
    EXPECT_EQ(groups[1].b, 0x2001);
    EXPECT_EQ(groups[1].c, ('O' << 8) | ' ');
    EXPECT_EQ(groups[1].d, 0x0D0D);

    // The same text keeps the flag; a new text toggles it; 64 characters take 16 segments.
    show(1, "HELLO" + std::string(1, ' ') + std::string(58, '\r'));
    EXPECT_EQ(buildAll(1)[0].b, 0x2000);
    std::string full(64, 'x');
    show(1, full);
    groups = buildAll(1);
    ASSERT_EQ(groups.size(), 16u);
    EXPECT_EQ(groups[0].b, 0x2010);
    EXPECT_EQ(groups[15].b, 0x201F);

    // A text that starts with the end mark: one group.
    show(1, std::string(64, '\r'));
    EXPECT_EQ(buildAll(1).size(), 1u);

    settings.pty = 31;
    settings.tp = true;
    show(1, full);
    builder(1).segmentPosition = 60;
    builder(1).radioTextAbFlag = 1;
    std::memcpy(builder(1).lastRadioText, full.data(), 64);
    EXPECT_EQ(build(1)->b, 0x27FF);
}

TEST_F(RdsGroupBuilderTest, RadioTextPlusAfterEachTransmission)
{
    settings.pi = 0x1234;
    const std::string text = "NOW: SONG BY ARTIST" + std::string(45, '\r');
    show(1, text);
    // Without tags and never announced: no RT+ groups.
    auto groups = buildAll(1);
    for (const auto& g : groups)
        EXPECT_EQ(g.code(), 4);

    rt.hasRtPlusTags = true;
    rt.rtPlusTags[1] = RdsRtPlusTag{10, 5, 1, 1};
    rt.rtPlusTags[4] = RdsRtPlusTag{0, 40, 1, 1};
    rt.rtPlusTags[9] = RdsRtPlusTag{2, 3, 1, 1};
    builder(1).segmentPosition = 0;
    groups = buildAll(1);
    ASSERT_GE(groups.size(), 3u);
    const Group& oda = groups[groups.size() - 2];
    const Group& tags = groups.back();
    EXPECT_EQ(oda.code(), 6);
    EXPECT_EQ(oda.b, 0x3018);
    EXPECT_EQ(oda.c, 0);
    EXPECT_EQ(oda.d, 0x4BD7);
    EXPECT_EQ(tags.code(), 24);
    // The two lowest content types; the 40-character tag goes first (5-bit second length field).
    auto field = [&](int bit, int width) { // bits of the 37-bit tag field B[2..0] C D
        const std::uint64_t all = (std::uint64_t{tags.b & 7u} << 32) | (std::uint64_t{tags.c} << 16) | tags.d;
        return static_cast<int>((all >> bit) & ((1u << width) - 1));
    };
    EXPECT_EQ((tags.b >> 4) & 1, 1); // toggled: the tags changed
    EXPECT_EQ((tags.b >> 3) & 1, 1); // item running
    EXPECT_EQ(field(29, 6), 4); // type 1
    EXPECT_EQ(field(23, 6), 0); // start 1
    EXPECT_EQ(field(17, 6), 39); // length marker 1
    EXPECT_EQ(field(11, 6), 1); // type 2
    EXPECT_EQ(field(5, 6), 10); // start 2
    EXPECT_EQ(field(0, 5), 4); // length marker 2
    EXPECT_EQ(rt.rtPlusTags[9].changed, 1); // the third tag was not sent

    // Once announced, every transmission ends with 3A and 12A, also without tags.
    rt.hasRtPlusTags = false;
    builder(1).segmentPosition = 0;
    groups = buildAll(1);
    EXPECT_EQ(groups[groups.size() - 2].code(), 6);
    EXPECT_EQ(groups.back().code(), 24);
    EXPECT_EQ((groups.back().b >> 3) & 3, 2); // toggle kept, not running
}

TEST_F(RdsGroupBuilderTest, ClockTimeGroupsInSeveralZones)
{
    struct Case {
        const char* zone;
        int year, month, day, hour, minute, second; // UTC
        int tp, pty;
        std::uint16_t b, c, d;
        const char* text;
    };
    const Case cases[] = {
        {"<+01>-1", 2024, 3, 5, 9, 7, 10, 0, 0, 0x4001, 0xD7AC, 0x91C2, "2024/03/05 09:07 UTC, local offset +01:00"},
        {"<+01>-1", 2024, 3, 5, 9, 7, 10, 1, 10, 0x4541, 0xD7AC, 0x91C2, "2024/03/05 09:07 UTC, local offset +01:00"},
        {"UTC", 2024, 1, 1, 0, 0, 5, 0, 0, 0x4001, 0xD72C, 0x0000, "2024/01/01 00:00 UTC, local offset +00:00"},
        {"<-05>5", 2023, 12, 31, 23, 59, 10, 0, 0, 0x4001, 0xD72B, 0x7EEA, "2023/12/31 23:59 UTC, local offset -05:00"},
        {"UTC", 2023, 12, 31, 23, 59, 45, 0, 0, 0x4001, 0xD72C, 0x0000, "2024/01/01 00:00 UTC, local offset +00:00"},
        {"<+0545>-5:45", 2024, 3, 5, 9, 7, 10, 0, 0, 0x4001, 0xD7AC, 0x91CB,
            "2024/03/05 09:07 UTC, local offset +05:30"},
        {"<-0345>3:45", 2024, 3, 5, 9, 7, 10, 0, 0, 0x4001, 0xD7AC, 0x91E7,
            "2024/03/05 09:07 UTC, local offset -03:30"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2024, 7, 1, 16, 30, 0, 0, 0, 0x4001, 0xD899, 0x0784,
            "2024/07/01 16:30 UTC, local offset +02:00"},
        // The day after 28 February 2100 is MJD 88,128.
        {"UTC", 2100, 3, 1, 12, 0, 0, 0, 0, 0x4002, (88128 << 1) & 0xFFFF, 0xC000,
            "2100/03/01 12:00 UTC, local offset +00:00"},
    };
    for (const auto& c : cases) {
        zoztest::ScopedTimeZone zone(c.zone);
        ticks = zoztest::ScopedTimeZone::utcSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second)
            * platform::ticksPerSecond;
        settings.tp = c.tp != 0;
        settings.pty = c.pty;
        const auto g = build(2);
        ASSERT_TRUE(g) << c.zone;
        EXPECT_EQ(g->b, c.b) << c.zone << " " << c.year;
        EXPECT_EQ(g->c, c.c) << c.zone << " " << c.year;
        EXPECT_EQ(g->d, c.d) << c.zone << " " << c.year;
        EXPECT_STREQ(builder(2).clockText, c.text);
    }
}

TEST_F(RdsGroupBuilderTest, ProgrammeTypeNameGroups)
{
    settings.pi = 0x1234;
    show(3, "FOOTBALL");
    auto groups = buildAll(3);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].b, 0xA010);
    EXPECT_EQ(groups[0].c, 0x464F);
    EXPECT_EQ(groups[0].d, 0x4F54);
    EXPECT_EQ(groups[1].b, 0xA011);
    EXPECT_EQ(groups[1].c, 0x4241);
    EXPECT_EQ(groups[1].d, 0x4C4C);
    EXPECT_EQ(statistics[20].load(), 2u);

    show(3, "FOOTBALL");
    EXPECT_EQ(buildAll(3)[0].b, 0xA010); // same name: flag kept
    show(3, "TENNIS");
    EXPECT_EQ(buildAll(3)[0].b, 0xA000); // new name: flag toggled
    settings.tp = true;
    settings.pty = 10;
    show(3, "TENNIS");
    builder(3).segmentPosition = 4;
    EXPECT_EQ(build(3)->b, 0xA541);
    // Always in the RDS character set, whatever the input switch says.
    settings.convertCharacters = false;
    show(3,
        "\xE9"
        "T\xE9");
    EXPECT_EQ(build(3)->c, 0x8254);
}

TEST_F(RdsGroupBuilderTest, OtherNetworkGroups)
{
    settings.pi = 0x1234;
    settings.tp = true;
    settings.pty = 3;
    RdsSlotTable& t = *builder(5).slotTable;
    t.setPi(1, 9, 0xC0DE);
    t.setName(1, 9, "AB\xE9");
    t.setTp(1, 9, true);
    t.setPty(1, 9, -1);
    t.setTa(1, 9, true);
    t.setLinkage(1, 9, 0x1BEEF);
    t.setPin(1, 9, 0x7B9E);
    t.setFrequencyEntry(0, 0, 0, 0, 0); // entry 0's own slot, not slot 9
    t.afEntries[9 * RdsSlotTable::maxFrequencyEntries + 0].store(RdsSlotTable::packEntry(4, 225, 36));
    t.afEntries[9 * RdsSlotTable::maxFrequencyEntries + 1].store(RdsSlotTable::packEntry(5, 36, 47));
    t.afCount[9].store(2);

    t.burstActive = false;
    t.position = 9;
    auto variant = [&](int v) {
        t.variant = v;
        const auto g = build(5);
        EXPECT_TRUE(g && !g->versionB && g->code() == 28);
        EXPECT_EQ(g->a, 0x1234);
        EXPECT_EQ(g->d, 0xC0DE);
        return *g;
    };
    EXPECT_EQ(variant(0).c, ('A' << 8) | 'B');
    EXPECT_EQ(variant(1).c, 0xE900); // as stored, not converted
    EXPECT_EQ(variant(0).b, 0xE000 | 0x400 | (3 << 5) | 0x10 | 0);
    EXPECT_EQ(variant(12).c, 0xBEEF);
    EXPECT_EQ(variant(13).c, 0x0001); // PTY(ON) not set: 0; TA(ON) in bit 0
    EXPECT_EQ(variant(14).c, 0x7B9E);
    const Group af1 = variant(4);
    const Group af2 = variant(4);
    const Group af3 = variant(4);
    EXPECT_EQ(af1.b & 0xF, 4);
    EXPECT_EQ(af1.c, (225 << 8) | 36);
    EXPECT_EQ(af2.b & 0xF, 5); // the variant field carries the entry's own code
    EXPECT_EQ(af2.c, (36 << 8) | 47);
    EXPECT_EQ(af3.c, af1.c);

    t.burstActive = true;
    t.burstSlot = 9;
    std::uint32_t blocks[4];
    ASSERT_TRUE(builder(5).buildGroup(blocks, 0));
    const auto b14 = rdstest::decodeGroup(blocks);
    ASSERT_TRUE(b14);
    EXPECT_EQ(b14->code(), 29);
    EXPECT_EQ(b14->b, 0xE800 | 0x400 | (3 << 5) | 0x10 | 0x8);
    EXPECT_EQ(b14->c, 0x1234);
    EXPECT_EQ(blocks[2] >> 10, blocks[0] >> 10); // block 3 repeats block 1 with offset C'
    EXPECT_EQ(b14->d, 0xC0DE);
}

} // namespace
