/*
 * Drives a FaultInjector through its two jobs, deciding when and whether datagrams leave and
 * damaging their bytes, and compares what comes out with what it reports. The first test hands in
 * 10,000 numbered datagrams, empties the injector and recounts losses, duplicates and reorderings
 * from the releases alone. The second gives it fresh copies of one buffer, with one kind of damage
 * at a time at probability 1, and checks which bytes changed. Each case builds its own injector,
 * so no counts carry over.
 */
#include "tools/FaultInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace zoztools;

namespace {

// Every datagram handed in comes out exactly once (or twice when duplicated, never when lost),
// whatever the mix of faults; and the counts follow the settings.
TEST(FaultInjector, AccountsForEveryDatagram)
{
    struct Case {
        FaultSettings settings;
        double lossLow, lossHigh; // expected fraction lost
    };
    // Losing 7 in every 100 makes 700 of 10,000, an exact figure, so this case has 0.07 as both
    // bounds, while the random losses of the mixed case get a range around 0.1.
    FaultSettings bursts;
    bursts.burstEvery = 100;
    bursts.burstLength = 7;
    FaultSettings mixed;
    mixed.dropProbability = 0.1;
    mixed.reorderProbability = 0.2;
    mixed.duplicateProbability = 0.1;
    mixed.delayProbability = 0.1;
    mixed.delay_ms = 30.0;
    for (const Case& c : {Case{FaultSettings{}, 0.0, 0.0}, Case{bursts, 0.07, 0.07}, Case{mixed, 0.08, 0.12}}) {
        FaultInjector injector(c.settings);
        std::map<std::uint64_t, int> seen;
        std::uint64_t outOfOrder = 0, previous = 0;
        constexpr std::uint64_t count = 10000;
        auto note = [&](const std::vector<FaultInjector::Release>& releases) {
            for (const auto& r : releases) {
                ++seen[r.index];
                // Compares with the release just before, not with the highest index so far: 5, 7,
                // 6, 8 counts once, at 6. A duplicate that directly follows its original has an
                // equal index and does not count.
                outOfOrder += r.index < previous ? 1 : 0;
                previous = r.index;
                // Datagram i is handed in at i times 10 ms and may not leave before that; the 1e-9
                // absorbs rounding.
                EXPECT_GE(r.sendTime_s, static_cast<double>(r.index) * 0.01 - 1e-9);
            }
        };
        for (std::uint64_t i = 0; i < count; ++i)
            note(injector.take(i, static_cast<double>(i) * 0.01));
        // Must come before the totals: a datagram still held back would otherwise look lost
        // without being in dropped().
        note(injector.flush());
        std::uint64_t twice = 0;
        for (const auto& [index, times] : seen) {
            EXPECT_LE(times, 2);
            twice += times == 2 ? 1 : 0;
        }
        // Only released indices have an entry in the map, so the entries short of 10,000 are the
        // losses.
        EXPECT_EQ(count - seen.size(), injector.dropped());
        EXPECT_EQ(twice, injector.duplicated());
        EXPECT_EQ(outOfOrder, injector.reordered());
        const double loss = static_cast<double>(injector.dropped()) / count;
        EXPECT_GE(loss, c.lossLow);
        EXPECT_LE(loss, c.lossHigh);
    }
}

// Each damage changes only what it says: mangling bytes 1 to 10 (and at least one of them, over
// many datagrams), truncation to a shorter non-empty datagram, a flip of exactly one bit after
// the header's first 16 bytes, and a flip of exactly one bit anywhere, the first 16 bytes among
// them.
TEST(FaultInjector, DamagesOnlyWhatItSays)
{
    struct Case {
        const char* name;
        FaultSettings settings;
        Damage expected;
    };
    FaultSettings mangle, truncate, flip, flipAny;
    mangle.mangleProbability = 1.0;
    truncate.truncateProbability = 1.0;
    flip.flipProbability = 1.0;
    flipAny.flipAnyProbability = 1.0;
    for (const Case& c : {Case{"mangle", mangle, Damage::mangled}, Case{"truncate", truncate, Damage::truncated},
             Case{"flip", flip, Damage::flipped}, Case{"flip anywhere", flipAny, Damage::flippedAnywhere},
             Case{"none", FaultSettings{}, Damage::none}}) {
        SCOPED_TRACE(c.name);
        FaultInjector injector(c.settings);
        std::vector<std::uint8_t> original(300);
        for (std::size_t i = 0; i < original.size(); ++i)
            original[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::size_t headerChanges = 0;
        std::size_t lowestFlip = original.size();
        for (int round = 0; round < 200; ++round) {
            std::vector<std::uint8_t> bytes = original;
            // The buffer is changed in place and the return value names the damage done.
            EXPECT_EQ(injector.damage(bytes), static_cast<std::uint8_t>(c.expected));
            switch (c.expected) {
            case Damage::mangled:
                ASSERT_EQ(bytes.size(), original.size());
                EXPECT_EQ(bytes[0], original[0]);
                EXPECT_TRUE(std::equal(bytes.begin() + 11, bytes.end(), original.begin() + 11));
                // Byte 0 was just required to be unchanged, so a round counted here changed
                // somewhere in bytes 1 to 10.
                headerChanges += std::equal(bytes.begin(), bytes.begin() + 11, original.begin()) ? 0 : 1;
                break;
            case Damage::truncated:
                EXPECT_GE(bytes.size(), 1u);
                EXPECT_LT(bytes.size(), original.size());
                // Runs over the shortened length, so what remains must be the unaltered start of
                // the original.
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), original.begin()));
                break;
            case Damage::flipped: {
                ASSERT_EQ(bytes.size(), original.size());
                int bits = 0;
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    // The exclusive or leaves a one for each bit that differs, so the sum over the
                    // buffer is the number of flipped bits.
                    bits += __builtin_popcount(bytes[i] ^ original[i]);
                    if (bytes[i] != original[i]) {
                        EXPECT_GE(i, 16u);
                    }
                }
                EXPECT_EQ(bits, 1);
                break;
            }
            case Damage::flippedAnywhere: {
                ASSERT_EQ(bytes.size(), original.size());
                int bits = 0;
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    bits += __builtin_popcount(bytes[i] ^ original[i]);
                    if (bytes[i] != original[i])
                        lowestFlip = std::min(lowestFlip, i);
                }
                EXPECT_EQ(bits, 1);
                break;
            }
            case Damage::none: EXPECT_EQ(bytes, original); break;
            }
        }
        if (c.expected == Damage::mangled) {
            // Leaves room for up to 9 of the 200 rounds in which the mangling left the bytes as
            // they were.
            EXPECT_GT(headerChanges, 190u);
        }
        if (c.expected == Damage::flippedAnywhere) {
            // 200 flips over 300 bytes: the first 16 are missed with probability (284/300)^200, 2e-5.
            EXPECT_LT(lowestFlip, 16u);
        }
    }
}

} // namespace
