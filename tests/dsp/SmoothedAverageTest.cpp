#include "dsp/SmoothedAverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The average written out directly: the i-th of N values that entered carries the weight
// gain * decay^(N-1-i); arithmetic mode averages the values, harmonic mode their reciprocals.
double reference(const std::vector<double>& entered, bool harmonic, double decay, double gain)
{
    double weight = 0.0;
    double sum = 0.0;
    const std::size_t n = entered.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double w = gain * std::pow(decay, static_cast<double>(n - 1 - i));
        weight += w;
        sum += w * (harmonic ? 1.0 / entered[i] : entered[i]);
    }
    if (weight <= 0.0)
        return 0.0;
    return harmonic ? weight / sum : sum / weight;
}

struct AverageCase {
    const char* name;
    bool harmonic;
    double decay;
    double gain;
    int warmUp;
    std::vector<double> inputs;
};

void PrintTo(const AverageCase& c, std::ostream* os)
{
    *os << c.name;
}

class SmoothedAverageCases : public ::testing::TestWithParam<AverageCase> { };

TEST_P(SmoothedAverageCases, MatchesTheWeightedAverageOfTheValuesAfterWarmUp)
{
    const AverageCase& c = GetParam();
    SmoothedAverage average(c.harmonic, c.decay, c.gain, c.warmUp);
    std::vector<double> entered;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        average.add(c.inputs[i]);
        const bool warmingUp = static_cast<int>(i) < c.warmUp;
        const bool droppedZero = c.harmonic && c.inputs[i] == 0.0;
        if (!warmingUp && !droppedZero)
            entered.push_back(c.inputs[i]);
        const double expected = reference(entered, c.harmonic, c.decay, c.gain);
        EXPECT_NEAR(average.value(), expected, 1e-12 * std::fabs(expected)) << "after input " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SmoothedAverageCases,
    ::testing::Values(AverageCase{"arithmetic", false, 0.9, 0.1, 0, {1.0, 2.0, 4.0, -3.0, 10.0}},
        // Outliers while warming up never reach the value.
        AverageCase{"warmUp", false, 0.5, 1.0, 3, {1e9, -1e9, 1e9, 2.0, 3.0, 5.0}},
        AverageCase{"harmonic", true, 0.99, 0.01, 0, {192000.0, 191000.0, 193000.0, 48000.0}},
        // In harmonic mode a zero is dropped, not averaged as an infinite duration.
        AverageCase{"harmonicZero", true, 0.9, 0.1, 1, {5.0, 0.0, 4.0, 0.0, 8.0}},
        AverageCase{"noDecay", false, 1.0, 1.0, 0, {3.0, 6.0, 9.0}}),
    [](const ::testing::TestParamInfo<AverageCase>& info) { return std::string(info.param.name); });

TEST(SmoothedAverage, IsZeroUntilAValueHasEntered)
{
    SmoothedAverage arithmetic(false, 0.9, 0.1, 2);
    SmoothedAverage harmonic(true, 0.9, 0.1, 0);
    EXPECT_EQ(arithmetic.value(), 0.0);
    arithmetic.add(5.0);
    arithmetic.add(5.0);
    EXPECT_EQ(arithmetic.value(), 0.0) << "both values fell into the warm-up";
    harmonic.add(0.0);
    EXPECT_EQ(harmonic.value(), 0.0) << "a zero does not enter a harmonic average";
    arithmetic.add(5.0);
    EXPECT_DOUBLE_EQ(arithmetic.value(), 5.0);
}

TEST(SmoothedAverage, HarmonicModeAveragesRatesByTotalTime)
{
    // Two blocks of equal frame count, one at 100 and one at 300 frames per second: the rate over
    // both is frames over total time, 150, not the arithmetic mean 200.
    SmoothedAverage rates(true, 1.0, 1.0, 0);
    rates.add(100.0);
    rates.add(300.0);
    EXPECT_DOUBLE_EQ(rates.value(), 150.0);
}

} // namespace
