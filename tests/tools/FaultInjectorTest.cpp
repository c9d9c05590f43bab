#include "tools/FaultInjector.h"

#include <gtest/gtest.h>

#include <map>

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
                outOfOrder += r.index < previous ? 1 : 0;
                previous = r.index;
                EXPECT_GE(r.sendTime_s, static_cast<double>(r.index) * 0.01 - 1e-9);
            }
        };
        for (std::uint64_t i = 0; i < count; ++i)
            note(injector.take(i, static_cast<double>(i) * 0.01));
        note(injector.flush());
        std::uint64_t twice = 0;
        for (const auto& [index, times] : seen) {
            EXPECT_LE(times, 2);
            twice += times == 2 ? 1 : 0;
        }
        EXPECT_EQ(count - seen.size(), injector.dropped());
        EXPECT_EQ(twice, injector.duplicated());
        EXPECT_EQ(outOfOrder, injector.reordered());
        const double loss = static_cast<double>(injector.dropped()) / count;
        EXPECT_GE(loss, c.lossLow);
        EXPECT_LE(loss, c.lossHigh);
    }
}

} // namespace
