/*
 * Drives the RDS encoder's control side without sending a bit: each fixture test calls a step, a
 * parser or take() and reads the result back from the engine's atomics, the slot table or the
 * settings record. Additional programmes need a fixed order, because an entry's number decides
 * which slot its later data lands in. Frequency texts are checked for the packed codes, the return
 * value and what a bad text leaves behind. The carrier tables are tested on their own, without an
 * encoder.
 */
#include "rds/RdsEncoder.h"
#include "rds/RdsAfText.h"
#include "rds/RdsSettingTable.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RdsEncoderTest : public ::testing::Test {
protected:
    // Has to stay declared first: the two references below are initialised from it and point into
    // it.
    RdsEncoder encoder{RdsEncoder::Options{}};
    RdsGroupEngine& engine = encoder.groupEngine();
    RdsSlotTable& table = engine.slotTable();
};

TEST_F(RdsEncoderTest, TrafficAnnouncementAndProgrammeItemNumber)
{
    // RDS runs at 1,187.5 bit/s and the countdown is kept in bits, so 10 s become 11,875.
    engine.taTimeoutSeconds = 10.0f;
    RdsEngineSteps::switchTrafficAnnouncement(engine, true);
    EXPECT_EQ(engine.taBitsLeft.load(), 11875);
    EXPECT_TRUE(engine.settings.switchingPending.load());
    EXPECT_EQ(engine.settings.switchingLeft.load(), 4);
    // The same value again re-arms the countdown without a new 15B burst.
    engine.settings.switchingPending = false;
    // A nearly spent countdown shows that the repeated call reloads the full time and does not
    // just leave the old value standing.
    engine.taBitsLeft = 5;
    RdsEngineSteps::switchTrafficAnnouncement(engine, true);
    EXPECT_EQ(engine.taBitsLeft.load(), 11875);
    EXPECT_FALSE(engine.settings.switchingPending.load());
    RdsEngineSteps::switchTrafficAnnouncement(engine, false);
    EXPECT_EQ(engine.taBitsLeft.load(), 0);
    EXPECT_TRUE(engine.settings.switchingPending.load());
    // A timeout of 0 s, a negative one or NaN starts no countdown.
    for (float t : {0.0f, -3.0f, NAN}) {
        engine.taTimeoutSeconds = t;
        RdsEngineSteps::switchTrafficAnnouncement(engine, false);
        RdsEngineSteps::switchTrafficAnnouncement(engine, true);
        EXPECT_EQ(encoder.taCountdown(), 0) << t;
    }
    // The announcement is still on from the loop's last pass, so this call only re-arms. The
    // product with the bit rate is far beyond 32 bits and has to stop at 2^31 - 1.
    engine.taTimeoutSeconds = 1e30f;
    RdsEngineSteps::switchTrafficAnnouncement(engine, true);
    EXPECT_EQ(encoder.taCountdown(), 2147483647);

    RdsEngineSteps::setProgrammeItemNumber(engine, 0x1234);
    EXPECT_EQ(engine.settings.pin.load(), 0x1234);
    EXPECT_EQ(engine.settings.fast1ALeft.load(), 4);
    // With the count used up, setting the same number again must not start another four; only the
    // first call did. This differs from the announcement, where a repeat does re-arm.
    engine.settings.fast1ALeft = 0;
    RdsEngineSteps::setProgrammeItemNumber(engine, 0x1234);
    EXPECT_EQ(engine.settings.fast1ALeft.load(), 0);
}

// A setting reaches the running parts only through the record: the slot is stored first, byte for
// byte and nothing else of the record, and the copy then reads it there.
TEST_F(RdsEncoderTest, TakeStoresTheSlotBeforeItsCopyReadsTheRecord)
{
    const auto ps = RdsSettingTable::byId(NOSAVEPARAM_RdsPS);
    const auto afCode = RdsSettingTable::byId(PARAM_FM_RDS_AltFreq1 + 7);
    ASSERT_TRUE(ps && afCode);
    RdsSettings from;
    std::snprintf(from.psTemplate, sizeof from.psTemplate, "%s", "RECORD");
    from.afListA[7] = 42;
    from.afListA[8] = 43; // another slot of the same declaration: not taken
    from.pi = 0x1234; // another setting: not taken
    // Static, so that the lambdas passed to take() can write to them without capturing anything.
    static std::string seen;
    static std::int32_t seenCode = 0;
    encoder.take(*ps.decl, 0, from, [](RdsGroupEngine& e, int, const RdsSettings& r) {
        seen = r.psTemplate;
        RdsEngineSteps::handOverTemplate(e, RdsGroupBuilder::programmeServiceName, r.psTemplate);
    });
    // The id seven above the first one resolves to the same declaration with slot 7, which is the
    // index into afListA here and in the copy.
    encoder.take(*afCode.decl, afCode.slot, from,
        [](RdsGroupEngine&, int slot, const RdsSettings& r) { seenCode = r.afListA[slot]; });
    EXPECT_EQ(seen, "RECORD");
    EXPECT_EQ(seenCode, 42);
    EXPECT_STREQ(engine.textSources[0]->templateText, "RECORD");
    const RdsSettings held = encoder.settings();
    EXPECT_STREQ(held.psTemplate, "RECORD");
    EXPECT_EQ(held.afListA[7], 42);
    EXPECT_EQ(held.afListA[8], -1);
    EXPECT_EQ(held.pi, 0xFFFF);
    // No copy: the record alone.
    const auto count = RdsSettingTable::byId(PARAM_LISTMANAGER_EON);
    from.eonItemCount = 4;
    encoder.take(*count.decl, 0, from, nullptr);
    EXPECT_EQ(encoder.settings().eonItemCount, 4);
}

TEST_F(RdsEncoderTest, TemplatesAndIndexBounds)
{
    // An empty template is held as one space, and an overlong one is cut at 8,192 characters.
    RdsEngineSteps::handOverTemplate(engine, RdsGroupBuilder::radioText, "");
    EXPECT_STREQ(engine.textSources[1]->templateText, " ");
    const std::string huge(10000, 'x');
    RdsEngineSteps::handOverTemplate(engine, RdsGroupBuilder::programmeServiceName, huge.c_str());
    EXPECT_EQ(std::strlen(engine.textSources[0]->templateText), 8192u);

    // List 10, part 3 and list -1 are each out of range and must change nothing. Since list 3 is
    // kept at index 4, list -1 would land on index 0, a real element, which is why the loop starts
    // there. Code 5 is 88.0 MHz.
    RdsEngineSteps::readAfBText(engine, 10, 0, "88.0");
    RdsEngineSteps::readAfBText(engine, 0, 3, "88.0");
    RdsEngineSteps::readAfBText(engine, -1, 1, "88.0");
    for (int list = 0; list < RdsStationSettings::afListCount; ++list) {
        EXPECT_EQ(engine.settings.afTuning[list].load(), -1) << list;
        EXPECT_EQ(engine.settings.afSame[list][5].load(), 0) << list;
    }
    const RdsSettings record;
    RdsEngineSteps::moveEonEntry(engine, record, -1);
    RdsEngineSteps::moveEonEntry(engine, record, RdsSettings::eonEntryCount);
    for (int k = 0; k < RdsSlotTable::entryCount; ++k)
        EXPECT_EQ(table.entryPsn[k].load(), -1) << k;
    // An index past the 32 group codes reads as 0 instead of reaching outside the counters.
    EXPECT_EQ(encoder.groupCount(32), 0);
    engine.groupStatistics[4] = 17;
    EXPECT_EQ(encoder.groupCount(4), 17);
    encoder.resetGroupCounters();
    EXPECT_EQ(encoder.groupCount(4), 0);
}

TEST_F(RdsEncoderTest, MovingAnEonEntryToAnotherSlot)
{
    RdsSettings record;
    // As the settings transfer hands an entry over: its number first (the move), then its data.
    auto moveTo = [&](int e, std::int32_t psn) {
        record.eon[e].psn = psn;
        RdsEngineSteps::moveEonEntry(engine, record, e);
    };
    auto fill = [&](int e, std::int32_t psn, std::int32_t pi, const char* ps, const char* af) {
        // The move comes first because the table's setters find the slot through the entry's
        // current number. Setting the data before it would write into the slot the entry is about
        // to leave.
        moveTo(e, psn);
        RdsEonEntry& entry = record.eon[e];
        entry.pi = pi;
        std::snprintf(entry.ps, sizeof entry.ps, "%s", ps);
        entry.tp = true;
        entry.pty = e;
        entry.pin = 0x100 + e;
        entry.linkage = 0x200 + e;
        std::snprintf(entry.afText, sizeof entry.afText, "%s", af);
        table.setPi(0, e, entry.pi);
        table.setName(0, e, entry.ps);
        table.setTp(0, e, entry.tp);
        table.setPty(0, e, entry.pty);
        table.setPin(0, e, entry.pin);
        table.setLinkage(0, e, entry.linkage);
        RdsAfText::parseEonList(entry.afText, table, e);
    };
    fill(4, 5, 0x4444, "FOUR", "4 88.0");
    fill(6, 5, 0x6666, "SIX", "4 90.0 91.0");
    fill(2, 5, 0x2222, "TWO", "5 91.1 92.2");
    // Entries 4, 6 and 2 all named slot 5, and entry 2 wrote last. When it leaves, the slot must
    // be filled again from the record of a remaining entry, or it would go on showing entry 2's
    // data.
    moveTo(2, 7);
    // Slot 5 now holds entry 6, the highest other entry that names it; slot 7 holds entry 2.
    EXPECT_EQ(table.pi[5].load(), 0x6666);
    EXPECT_EQ(table.ps[5].load(), 0x584953u); // "SIX"
    EXPECT_TRUE(table.tp[5].load());
    EXPECT_EQ(table.pty[5].load(), 6);
    EXPECT_EQ(table.pin[5].load(), 0x106);
    EXPECT_EQ(table.linkage[5].load(), 0x206);
    EXPECT_EQ(table.afCount[5].load(), 2);
    EXPECT_EQ(table.pi[7].load(), 0x2222);
    EXPECT_EQ(table.afCount[7].load(), 1);
    EXPECT_EQ(table.afEntries[7 * RdsSlotTable::maxFrequencyEntries].load(), RdsSlotTable::packEntry(5, 36, 47));
    EXPECT_EQ(table.entryPsn[2].load(), 7);

    // Leaving an own slot resets it.
    fill(3, -1, 0x3333, "THREE", "4 88.0");
    // An entry with number -1 has a slot of its own above the 256 shared ones, at 256 plus its
    // index: entry 3 uses 259.
    EXPECT_EQ(table.pi[259].load(), 0x3333);
    moveTo(3, 12);
    EXPECT_EQ(table.ps[259].load(), 0u);
    EXPECT_EQ(table.pi[259].load(), -1);
    EXPECT_FALSE(table.tp[259].load());
    EXPECT_FALSE(table.ta[259].load());
    EXPECT_EQ(table.pty[259].load(), -1);
    EXPECT_EQ(table.pin[259].load(), 0);
    EXPECT_EQ(table.linkage[259].load(), 0);
    EXPECT_EQ(table.afCount[259].load(), 0);
    EXPECT_EQ(table.pi[12].load(), 0x3333);
}

TEST_F(RdsEncoderTest, EonFrequencyTexts)
{
    using Entries = std::vector<std::uint32_t>;
    auto entries = [&](int e) {
        const int slot = table.slotIndex(0, e);
        Entries out;
        for (int i = 0; i < table.afCount[slot].load(); ++i)
            out.push_back(
                table.afEntries[static_cast<std::size_t>(slot) * RdsSlotTable::maxFrequencyEntries + i].load());
        return out;
    };
    auto p = [](int v, int a, int b) { return RdsSlotTable::packEntry(v, a, b); };
    struct Case {
        const char* text;
        int result;
        Entries entries;
    };
    // A frequency's code is its distance from 87.5 MHz in steps of 0.1, so 91.1 is 36. A list
    // under 4 opens with 224 plus its count and is padded with 205 to whole pairs: "4 91.1 92.2"
    // gives 226, 36 and 47, 205. Under 5 or 6 the codes go in as plain pairs. A good text returns
    // how many numbers it held, here 3. In "91,a" the letter is the fourth character and the
    // result is -4.
    const Case cases[] = {
        {"", 0, {}},
        {" ,;: ", 0, {}},
        {"4", 1, {p(4, 224, 205)}},
        {"4 87.6 88.0 90.1 5 91.1 92.2", 7, {p(4, 227, 1), p(4, 5, 26), p(5, 36, 47)}},
        {"4 91.1 92.2 93.3", 4, {p(4, 227, 36), p(4, 47, 58)}},
        {"4 91.1 92.2", 3, {p(4, 226, 36), p(4, 47, 205)}},
        {"4 91.1 5 91.1 92.2 6 94.4 93.3", 8, {p(4, 225, 36), p(5, 36, 47), p(6, 69, 58)}},
        {"4;87.5;88.0", 3, {p(4, 225, 5)}}, // 87.5 MHz (code 0) is no AF code: never sent
        {"5 91.1", -3073, {}},
        {"5 91.1 110.0", -3075, {}},
        {"3 91.1 92.2", -3074, {}},
        {"40 91.1", -3074, {}},
        {"4 87.50", -8, {}},
        {"4 91..1", -6, {}},
        {"91,a", -4, {}},
        {"4 1234567890", -12, {}},
    };
    // The cases share one slot and their order matters: the first bad text follows one that stored
    // an entry, so the empty result shows that a failed parse clears the old list.
    for (const auto& c : cases) {
        EXPECT_EQ(RdsAfText::parseEonList(c.text, table, 1), c.result) << c.text;
        EXPECT_EQ(entries(1), c.entries) << c.text;
    }
    std::string list = "4";
    for (int i = 0; i < 25; ++i)
        list += " 90.0";
    // The limit is 25 frequencies: with the count code they make 26 codes, or 13 pairs. One more
    // is refused.
    EXPECT_EQ(RdsAfText::parseEonList(list.c_str(), table, 1), 26);
    EXPECT_EQ(entries(1).size(), 13u);
    EXPECT_EQ(RdsAfText::parseEonList((list + " 90.0").c_str(), table, 1), -3074);

    // Texts of many lists: the entries are kept to the slot's room.
    std::string many;
    for (int i = 0; i < 600; ++i)
        many += "4 ";
    // The result still counts all 600 numbers, though only as many entries as fit are stored.
    EXPECT_EQ(RdsAfText::parseEonList(many.c_str(), table, 1), 600);
    EXPECT_EQ(entries(1).size(), static_cast<std::size_t>(RdsSlotTable::maxFrequencyEntries));
}

TEST_F(RdsEncoderTest, MethodBListTexts)
{
    // Part 0 takes exactly one frequency with a code from 1 to 204. Two numbers, no number or a
    // code outside that range, such as 0 for 87.5, leave -1.
    const std::pair<const char*, int> tunings[]
        = {{"87.5", -1}, {"87.6", 1}, {"107.9", 204}, {"88 89", -1}, {"", -1}, {"x", -1}, {"108.0", -1}};
    for (const auto& [text, code] : tunings) {
        RdsEngineSteps::readAfBText(engine, 3, 0, text);
        EXPECT_EQ(engine.settings.afTuning[4].load(), code) << text;
    }
    auto flagged = [&](int part) {
        std::vector<int> codes;
        for (int c = 0; c < 206; ++c)
            if ((part == 1 ? engine.settings.afSame[4][c] : engine.settings.afRegional[4][c]).load())
                codes.push_back(c);
        return codes;
    };
    // Unlike the tuning frequency, the flags accept 87.5 as code 0. 120.0 is skipped without
    // spoiling the rest, whereas the unreadable x further down voids its whole text.
    RdsEngineSteps::readAfBText(engine, 3, 1, "87.5, 88.0 120.0");
    EXPECT_EQ(flagged(1), (std::vector<int>{0, 5}));
    RdsEngineSteps::readAfBText(engine, 3, 2, "88.0 x");
    EXPECT_EQ(flagged(2), std::vector<int>{});
    std::string longText;
    while (longText.size() < 1500)
        longText += "88.0 ";
    // The 300 numbers are refused as a whole, and the flags for 0 and 5 set above must be gone
    // too.
    RdsEngineSteps::readAfBText(engine, 3, 1, longText.c_str());
    EXPECT_EQ(flagged(1), std::vector<int>{}); // more than 219 numbers
}

TEST(RdsCarrierTables, PeriodsAndBitLengths)
{
    struct Case {
        float rate;
        int period;
        int samplesPerBit;
    };
    // The period is the smallest number of samples that holds whole 19 kHz pilot cycles: 19,000 /
    // 176,400 reduces to 95 / 882, hence 882. A fractional rate, or 192,001 Hz, which shares no
    // factor with 19,000, gives 0. The bit length is the rate over 1,187.5, rounded: 176,400 gives
    // 148.5 and so 149.
    const Case cases[] = {{192000.0f, 192, 162}, {176400.0f, 882, 149}, {48000.0f, 48, 40}, {44100.0f, 441, 37},
        {44100.5f, 0, 37}, {192001.0f, 0, 162}, {19000.0f, 1, 16}};
    RdsCarrierTables t;
    EXPECT_EQ(t.tablePeriod, 192);
    for (const auto& c : cases) {
        t.setSampleRate(c.rate);
        EXPECT_EQ(t.tablePeriod, c.period) << c.rate;
        // The bit shape completes one sine cycle in the RDS bit's length.
        EXPECT_NEAR(
            t.bitShapeTable[c.samplesPerBit / 4], std::sin(2 * M_PI * (c.samplesPerBit / 4) / c.samplesPerBit), 1e-6)
            << c.rate;
        EXPECT_NEAR(t.bitShapeTable[c.samplesPerBit], 0.0f, 1e-5) << c.rate;
    }
    t.setSampleRate(192000.0f);
    int cycles = 0;
    // The steps mark where pilot cycles begin, the first at entry 0. Over one period they must add
    // up to 192 * 19 / 192 = 19, or the cycle count would drift each time the table wraps.
    for (int i = 0; i < t.tablePeriod; ++i)
        cycles += t.pilotCycleSteps[i];
    EXPECT_EQ(cycles, 19);
    EXPECT_EQ(t.pilotCycleSteps[0], 1);
    EXPECT_EQ(t.pilotTable[0], 0.0f);
    EXPECT_EQ(t.subcarrierCosTable[0], 1.0f);
    // 57 kHz is the third harmonic of the pilot.
    EXPECT_NEAR(t.rdsCarrierTable[17], std::sin(3 * 2 * M_PI * 17 * 19000.0 / 192000.0), 1e-6);
    // The same rate again leaves the read position alone; a rate of 0 is refused.
    t.tablePosition = 57;
    t.setSampleRate(192000.0f);
    EXPECT_EQ(t.tablePosition, 57);
    t.setSampleRate(0.0f);
    t.setSampleRate(-1.0f);
    EXPECT_EQ(t.sampleRate, 192000.0f);
    EXPECT_EQ(t.tablePosition, 57);
}

} // namespace
