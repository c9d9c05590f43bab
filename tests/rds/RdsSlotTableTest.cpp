#include "rds/RdsSlotTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Turns = std::vector<std::pair<int, int>>;
constexpr std::pair<int, int> none{-2, -2};

// Slot and variant of the next n EON turns: variant -1 for a 14B, `none` for no group.
Turns turns(RdsSlotTable& t, int n)
{
    Turns out;
    for (int i = 0; i < n; ++i) {
        if (!t.takeEonTurn())
            out.push_back(none);
        else if (t.burstActive)
            out.push_back({t.burstSlot.load(), -1});
        else
            out.push_back({t.position, t.variant});
    }
    return out;
}

TEST(RdsSlotTable, SlotAddressing)
{
    RdsSlotTable t;
    EXPECT_EQ(t.slotIndex(0, 3), 259);
    t.setEntryPsn(3, 12);
    EXPECT_EQ(t.slotIndex(0, 3), 12);
    t.setEntryPsn(3, 256);
    EXPECT_EQ(t.slotIndex(0, 3), 259);
    EXPECT_EQ(t.slotIndex(1, 42), 42);
    EXPECT_EQ(t.slotIndex(2, 7), 256);
    EXPECT_EQ(t.slotIndex(0, 10), -1);
    EXPECT_EQ(t.slotIndex(1, 266), -1);
}

TEST(RdsSlotTable, RotationWalksEligibleSlotsAndTheirVariants)
{
    RdsSlotTable t;
    EXPECT_EQ(turns(t, 2), (Turns{none, none}));
    EXPECT_EQ(t.position, 0);
    EXPECT_EQ(t.variant, -1);

    // One slot with only variant 13: the turn after it finds nothing and stops before it again.
    t.setPi(1, 7, 0x2345);
    t.sendLinkage[7].store(false);
    EXPECT_EQ(turns(t, 4), (Turns{{7, 13}, none, {7, 13}, none}));

    // Two such slots: every turn sends, the slots alternate; slot 265 (entry 9's own slot, sent
    // while the entry is enabled) is followed by slot 0.
    t.setPi(1, 265, 0x3456);
    t.setEntryEnabled(9, true);
    t.sendLinkage[265].store(false);
    EXPECT_EQ(turns(t, 4), (Turns{{7, 13}, {265, 13}, {7, 13}, {265, 13}}));

    // PS(ON) and linkage (switched on from the start) and PTY/TA; the PIN only while above 0 and
    // switched on; frequency entries while there are any.
    RdsSlotTable v;
    v.setPi(1, 3, 0x4567);
    v.setName(1, 3, "NEWS");
    EXPECT_EQ(turns(v, 7), (Turns{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 12}, {3, 13}, none}));
    v.setPin(1, 3, 0x1234);
    v.sendPin[3].store(false);
    EXPECT_EQ(turns(v, 7), (Turns{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 12}, {3, 13}, none}));
    v.sendPin[3].store(true);
    EXPECT_EQ(turns(v, 8), (Turns{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 12}, {3, 13}, {3, 14}, none}));
    v.setFrequencyEntryCount(1, 3, 2);
    v.setName(1, 3, "");
    EXPECT_EQ(turns(v, 5), (Turns{{3, 4}, {3, 12}, {3, 13}, {3, 14}, none}));
}

TEST(RdsSlotTable, EligibilityByEntryAndFilter)
{
    RdsSlotTable t;
    t.setPi(1, 12, 0x1111); // a numbered slot that no entry names
    t.setPi(1, 257, 0x2222); // entry 1's own slot
    EXPECT_TRUE(t.isEligible(12));
    EXPECT_FALSE(t.isEligible(257));
    t.setEntryEnabled(1, true);
    EXPECT_TRUE(t.isEligible(257));
    t.setFilterByPsn(true);
    EXPECT_FALSE(t.isEligible(12));
    t.setEntryPsn(4, 12);
    EXPECT_FALSE(t.isEligible(12)); // named by a disabled entry
    t.setEntryEnabled(4, true);
    EXPECT_TRUE(t.isEligible(12));
    t.setPi(1, 12, 0);
    EXPECT_FALSE(t.isEligible(12));
}

TEST(RdsSlotTable, TaRiseArmsABurstOfEightThatLeavesTheRotationAlone)
{
    RdsSlotTable t;
    t.setPi(1, 12, 0x1111);
    t.sendLinkage[12].store(false);
    t.setTa(1, 12, true);
    Turns expected(8, {12, -1});
    expected.push_back({12, 13});
    EXPECT_EQ(turns(t, 9), expected);

    // A second rise during a burst restarts the count for the new slot.
    t.setPi(1, 20, 0x2222);
    t.setTa(1, 12, false);
    t.setTa(1, 12, true);
    EXPECT_EQ(turns(t, 3), (Turns{{12, -1}, {12, -1}, {12, -1}}));
    t.setTa(1, 20, true);
    int bursts = 0;
    while (t.takeEonTurn() && t.burstActive) {
        EXPECT_EQ(t.burstSlot.load(), 20);
        ++bursts;
    }
    EXPECT_EQ(bursts, 8);

    // No burst for a slot without PI, with its burst switch off, that is not eligible, for TA
    // falling or for TA set to what it already is.
    RdsSlotTable u;
    u.setTa(1, 30, true);
    u.setPi(1, 31, 0x3333);
    u.burstOn[31].store(false);
    u.setTa(1, 31, true);
    u.setPi(1, 258, 0x4444); // entry 2's own slot, entry disabled
    u.setTa(1, 258, true);
    u.setPi(1, 32, 0x5555);
    u.setTa(1, 32, false);
    EXPECT_EQ(u.burstLeft.load(), 0);
}

TEST(RdsSlotTable, FrequencyEntriesStayInTheirSlot)
{
    RdsSlotTable t;
    EXPECT_EQ(t.setFrequencyEntry(0, 511, 4, 1, 2), 1);
    EXPECT_EQ(t.setFrequencyEntry(0, 512, 4, 3, 4), 0);
    EXPECT_EQ(t.afEntries[256u * RdsSlotTable::maxFrequencyEntries + 511].load(), RdsSlotTable::packEntry(4, 1, 2));
    EXPECT_EQ(t.afEntries[257u * RdsSlotTable::maxFrequencyEntries].load(), 0u);
    // A count beyond the slot's room is held to it.
    t.setFrequencyEntryCount(0, 0, 1023);
    EXPECT_EQ(t.afCount[256].load(), RdsSlotTable::maxFrequencyEntries);

    // Entries go out in turn; a list rebuilt shorter starts again at its first entry.
    for (int k = 0; k < 3; ++k)
        t.setFrequencyEntry(0, k, 4 + k, 10 + k, 20 + k);
    t.setFrequencyEntryCount(0, 0, 3);
    std::vector<std::uint32_t> sent;
    for (int i = 0; i < 5; ++i)
        sent.push_back(t.takeFrequencyEntry(256));
    EXPECT_EQ(sent,
        (std::vector<std::uint32_t>{RdsSlotTable::packEntry(4, 10, 20), RdsSlotTable::packEntry(5, 11, 21),
            RdsSlotTable::packEntry(6, 12, 22), RdsSlotTable::packEntry(4, 10, 20),
            RdsSlotTable::packEntry(5, 11, 21)}));
    t.setFrequencyEntryCount(0, 0, 1);
    EXPECT_EQ(t.takeFrequencyEntry(256), RdsSlotTable::packEntry(4, 10, 20));
}

} // namespace
