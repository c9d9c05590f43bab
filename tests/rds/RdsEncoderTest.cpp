#include "rds/RdsEncoder.h"
#include "rds/RdsAfText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RdsEncoderTest : public ::testing::Test {
protected:
    RdsEncoder encoder{RdsEncoder::Options{}};
    RdsGroupEngine& engine = encoder.groupEngine();
    RdsSlotTable& table = engine.slotTable();
};

TEST_F(RdsEncoderTest, TrafficAnnouncementAndProgrammeItemNumber)
{
    encoder.setTaTimeout(10.0f);
    encoder.setTa(true);
    EXPECT_EQ(engine.taBitsLeft.load(), 11875);
    EXPECT_TRUE(engine.settings.switchingPending.load());
    EXPECT_EQ(engine.settings.switchingLeft.load(), 4);
    // The same value again re-arms the countdown without a new 15B burst.
    engine.settings.switchingPending = false;
    engine.taBitsLeft = 5;
    encoder.setTa(true);
    EXPECT_EQ(engine.taBitsLeft.load(), 11875);
    EXPECT_FALSE(engine.settings.switchingPending.load());
    encoder.setTa(false);
    EXPECT_EQ(engine.taBitsLeft.load(), 0);
    EXPECT_TRUE(engine.settings.switchingPending.load());
    // A timeout of 0 s, a negative one or NaN starts no countdown.
    for (float t : {0.0f, -3.0f, NAN}) {
        encoder.setTaTimeout(t);
        encoder.setTa(false);
        encoder.setTa(true);
        EXPECT_EQ(encoder.taCountdown(), 0) << t;
    }
    encoder.setTaTimeout(1e30f);
    encoder.setTa(true);
    EXPECT_EQ(encoder.taCountdown(), 2147483647);
    // "Use TA timeout" is stored; the countdown runs whatever it says.
    encoder.setTaTimeoutOn(false);
    EXPECT_FALSE(encoder.settings().taTimeoutOn);

    encoder.setProgrammeItemNumber(0x1234);
    EXPECT_EQ(engine.settings.fast1ALeft.load(), 4);
    engine.settings.fast1ALeft = 0;
    encoder.setProgrammeItemNumber(0x1234);
    EXPECT_EQ(engine.settings.fast1ALeft.load(), 0);
}

TEST_F(RdsEncoderTest, TemplatesAndIndexBounds)
{
    encoder.setRadioTextTemplate("");
    EXPECT_STREQ(engine.textSources[1]->templateText, " ");
    EXPECT_STREQ(encoder.settings().radioTextTemplate, "");
    const std::string huge(10000, 'x');
    encoder.setPsTemplate(huge.c_str());
    EXPECT_EQ(std::strlen(encoder.settings().psTemplate), 8192u);
    EXPECT_EQ(std::strlen(engine.textSources[0]->templateText), 8192u);

    encoder.setAfCode(25, 7);
    encoder.setAfCode(-1, 7);
    encoder.setAfBFlag(2, 5, 1);
    encoder.setAfBFlag(0, 206, 1);
    encoder.setAfBText(10, 0, "88.0");
    encoder.setAfBText(0, 3, "88.0");
    encoder.setEonPi(10, 0x1234);
    encoder.setEonPsn(-1, 5);
    EXPECT_EQ(encoder.setEonAfText(10, "4 88.0"), 0);
    EXPECT_EQ(encoder.groupCount(32), 0);
    const RdsSettings s = encoder.settings();
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(s.afListA[i], -1);
    EXPECT_EQ(engine.settings.afTuning[0].load(), -1);
}

TEST_F(RdsEncoderTest, SendPinAndBurstAreSeparateSwitches)
{
    encoder.setEonPinOn(3, false);
    EXPECT_FALSE(table.sendPin[259].load());
    EXPECT_TRUE(table.burstOn[259].load());
    encoder.setEonBurstOn(3, false);
    encoder.setEonPinOn(3, true);
    EXPECT_TRUE(table.sendPin[259].load());
    EXPECT_FALSE(table.burstOn[259].load());
    EXPECT_TRUE(encoder.settings().eon[3].sendPin);
    EXPECT_FALSE(encoder.settings().eon[3].burst14B);
}

TEST_F(RdsEncoderTest, MovingAnEonEntryToAnotherSlot)
{
    auto fill = [&](int e, std::int32_t psn, std::int32_t pi, const char* ps, const char* af) {
        encoder.setEonPsn(e, psn);
        encoder.setEonPi(e, pi);
        encoder.setEonPs(e, ps);
        encoder.setEonTp(e, true);
        encoder.setEonPty(e, e);
        encoder.setEonPin(e, 0x100 + e);
        encoder.setEonLinkage(e, 0x200 + e);
        encoder.setEonAfText(e, af);
    };
    fill(4, 5, 0x4444, "FOUR", "4 88.0");
    fill(6, 5, 0x6666, "SIX", "4 90.0 91.0");
    fill(2, 5, 0x2222, "TWO", "5 91.1 92.2");
    encoder.setEonPsn(2, 7);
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

    // Leaving an own slot resets it.
    fill(3, -1, 0x3333, "THREE", "4 88.0");
    EXPECT_EQ(table.pi[259].load(), 0x3333);
    encoder.setEonPsn(3, 12);
    EXPECT_EQ(table.ps[259].load(), 0u);
    EXPECT_EQ(table.pi[259].load(), -1);
    EXPECT_FALSE(table.tp[259].load());
    EXPECT_FALSE(table.ta[259].load());
    EXPECT_EQ(table.pty[259].load(), -1);
    EXPECT_EQ(table.pin[259].load(), 0);
    EXPECT_EQ(table.linkage[259].load(), 0);
    EXPECT_EQ(table.afCount[259].load(), 0);
    EXPECT_EQ(table.pi[12].load(), 0x3333);

    // A name longer than 8 characters is cut, in the record and in the table.
    encoder.setEonPs(3, "ABCDEFGHIJ");
    EXPECT_STREQ(encoder.settings().eon[3].ps, "ABCDEFGH");
    EXPECT_EQ(table.ps[12].load(), 0x4847464544434241u);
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
    for (const auto& c : cases) {
        EXPECT_EQ(encoder.setEonAfText(1, c.text), c.result) << c.text;
        EXPECT_EQ(entries(1), c.entries) << c.text;
    }
    std::string list = "4";
    for (int i = 0; i < 25; ++i)
        list += " 90.0";
    EXPECT_EQ(encoder.setEonAfText(1, list.c_str()), 26);
    EXPECT_EQ(entries(1).size(), 13u);
    EXPECT_EQ(encoder.setEonAfText(1, (list + " 90.0").c_str()), -3074);

    // Texts of many lists: the entries are kept to the slot's room.
    std::string many;
    for (int i = 0; i < 600; ++i)
        many += "4 ";
    EXPECT_EQ(encoder.setEonAfText(1, many.c_str()), 600);
    EXPECT_EQ(entries(1).size(), static_cast<std::size_t>(RdsSlotTable::maxFrequencyEntries));
}

TEST_F(RdsEncoderTest, MethodBListTexts)
{
    const std::pair<const char*, int> tunings[]
        = {{"87.5", -1}, {"87.6", 1}, {"107.9", 204}, {"88 89", -1}, {"", -1}, {"x", -1}, {"108.0", -1}};
    for (const auto& [text, code] : tunings) {
        encoder.setAfBText(3, 0, text);
        EXPECT_EQ(engine.settings.afTuning[4].load(), code) << text;
    }
    auto flagged = [&](int part) {
        std::vector<int> codes;
        for (int c = 0; c < 206; ++c)
            if ((part == 1 ? engine.settings.afSame[4][c] : engine.settings.afRegional[4][c]).load())
                codes.push_back(c);
        return codes;
    };
    encoder.setAfBText(3, 1, "87.5, 88.0 120.0");
    EXPECT_EQ(flagged(1), (std::vector<int>{0, 5}));
    encoder.setAfBText(3, 2, "88.0 x");
    EXPECT_EQ(flagged(2), std::vector<int>{});
    std::string longText;
    while (longText.size() < 1500)
        longText += "88.0 ";
    encoder.setAfBText(3, 1, longText.c_str());
    EXPECT_EQ(std::strlen(encoder.settings().afBTexts[3][1]), 1439u);
    EXPECT_EQ(flagged(1), std::vector<int>{}); // more than 219 numbers
}

TEST_F(RdsEncoderTest, ApplyingSettingsPassesOnlyChanges)
{
    RdsSettings s = encoder.settings();
    s.pi = 0xC0DE;
    s.ta = true;
    s.taTimeout = 10.0f;
    std::strcpy(s.groupSequence, "0A 2A");
    s.groupSequenceOn = true;
    s.eon[0].pi = 0x1111;
    s.eon[0].enabled = true;
    s.eon[0].psn = 20;
    s.windows1252Input = false;
    s.extendedCountryCode = 0xE0;
    encoder.applySettings(s);
    EXPECT_EQ(encoder.currentPi(), 0xC0DE);
    EXPECT_EQ(encoder.taCountdown(), 11875);
    EXPECT_TRUE(engine.sequenceEnabled.load());
    EXPECT_EQ(table.pi[20].load(), 0x1111);
    EXPECT_TRUE(table.entryEnabled[0].load());
    EXPECT_FALSE(engine.settings.convertCharacters.load());
    EXPECT_EQ(engine.settings.slowLabels[0].load(), 0xE0);
    // Applying the same record again changes nothing: TA is not re-armed.
    engine.taBitsLeft = 100;
    encoder.applySettings(s);
    EXPECT_EQ(encoder.taCountdown(), 100);
    EXPECT_EQ(encoder.settings().pi, s.pi);

    engine.groupStatistics[4] = 17;
    EXPECT_EQ(encoder.groupCount(4), 17);
    encoder.resetGroupCounters();
    EXPECT_EQ(encoder.groupCount(4), 0);
}

TEST(RdsCarrierTables, PeriodsAndBitLengths)
{
    struct Case {
        float rate;
        int period;
        int samplesPerBit;
    };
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
