#include "mpx/RdsRegenerator.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "tests/mpx/MpxTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr float regeneratorRate = 192'000.0f;
constexpr double halfBit = 192'000.0 / 2'375.0; // 80.842 samples

CarriedRdsBits noBits()
{
    return {};
}

CarriedRdsBits edgeInfo(float phase, bool flagA, bool flagB, std::uint32_t bitCount = 0)
{
    CarriedRdsBits b;
    b.phase = phase;
    b.flag7 = flagA ? 1 : 0;
    b.flag6 = flagB ? 1 : 0;
    b.bitCount = bitCount;
    return b;
}

// An impulse as the ring holds it: split between two neighbouring samples.
struct Impulse {
    double position;
    float value;
};

std::vector<Impulse> impulses(const std::vector<float>& x, double firstPosition)
{
    std::vector<Impulse> found;
    for (std::size_t n = 0; n < x.size(); ++n) {
        if (x[n] == 0.0f)
            continue;
        const float next = n + 1 < x.size() ? x[n + 1] : 0.0f;
        if (next != 0.0f && std::signbit(next) == std::signbit(x[n])) {
            const float total = x[n] + next;
            found.push_back({firstPosition + n + static_cast<double>(next / total), total});
            ++n;
        } else {
            found.push_back({firstPosition + static_cast<double>(n), x[n]});
        }
    }
    return found;
}

class RdsRegeneratorTest : public ::testing::Test {
protected:
    RdsRegeneratorTest()
        : capture(zoztest::attachCapture(config.logger))
        , regenerator(mpxtest::make<RdsRegenerator>(&config, &settings, regeneratorRate))
    {
    }

    std::vector<std::string> log()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    std::vector<float> takeAll(std::uint64_t* first = nullptr)
    {
        std::vector<float> out;
        std::vector<float> chunk(RdsRegenerator::maxTake);
        bool firstChunk = true;
        for (;;) {
            std::uint64_t position = 0;
            const std::uint32_t n = regenerator->takeOutput(chunk.data(), &position);
            if (firstChunk && first != nullptr)
                *first = position;
            firstChunk = false;
            if (n == 0)
                return out;
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        }
    }

    ZozuzoriInstanceConfig config;
    MpxSettings settings;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    std::unique_ptr<RdsRegenerator> regenerator;
};

TEST_F(RdsRegeneratorTest, theFirstBlockRestartsTheRingAtItsPosition)
{
    regenerator->process(noBits(), 0.05f, 1'000'000, 2'040, regeneratorRate);
    EXPECT_EQ(regenerator->readIndex(), 1'000'000u % RdsRegenerator::ringSize);
    EXPECT_EQ(regenerator->readPosition(), 1'000'000u);
    EXPECT_EQ(regenerator->missCount(), 1); // a block without bits always misses, silently
    // Blocks continue across the 32-bit wrap without a restart.
    regenerator->process(noBits(), 0.05f, 4'294'967'000u, 4'096, regeneratorRate);
    regenerator->process(noBits(), 0.05f, 3'800, 100, regeneratorRate);
    const auto messages = log();
    EXPECT_EQ(messages,
        (std::vector<std::string>{"Resetting RDS generator, received 1000000, expected 0",
            "Resetting RDS generator, received 4294967000, expected 1002040"}));
}

// The block end lies x samples after the last bit edge: from the phase (a fraction of a bit) and
// the two half flags. At 192 kHz: flags clear and phase 0.25 give 40.42 samples; the first flag
// alone with phase 0.75, 121.26; both flags with phase 0.25, 202.11. The ring becomes final up to
// the block end less that distance, rounded.
TEST_F(RdsRegeneratorTest, edgeOffsetFromThePhaseAndTheHalfFlags)
{
    struct Case {
        float phase;
        bool a, b;
        std::uint64_t k;
    };
    for (const Case c : {Case{0.25f, false, false, 40}, Case{0.75f, true, false, 121}, Case{0.25f, true, true, 202},
             Case{0.75f, false, false, 40}, Case{0.25f, false, true, 121}}) {
        auto r = mpxtest::make<RdsRegenerator>(&config, &settings, regeneratorRate);
        r->process(edgeInfo(c.phase, c.a, c.b), 0.05f, 10'000, 1'000, regeneratorRate);
        EXPECT_EQ(10'000u + 1'000u - r->writePosition(), c.k) << c.phase << c.a << c.b;
        EXPECT_EQ(r->available(), 1'000u - c.k);
    }
}

// The measured half-bit interval of a block (its span over twice its bit count) must lie within
// 0.25 samples of nominal (80.842 at 192 kHz): 80.6 passes, 80.5 and 81.1 miss.
TEST_F(RdsRegeneratorTest, intervalCheck)
{
    struct Case {
        std::uint32_t span;
        int misses;
    };
    for (const Case c : {Case{806, 0}, Case{805, 1}, Case{811, 1}}) {
        auto r = mpxtest::make<RdsRegenerator>(&config, &settings, regeneratorRate);
        r->process(edgeInfo(0.0f, false, false, 5), 0.05f, 0, 1'000, regeneratorRate); // restart: measures nominal
        r->process(edgeInfo(0.0f, false, false, 5), 0.05f, 1'000, c.span, regeneratorRate);
        EXPECT_EQ(r->missCount(), c.misses) << c.span;
    }
}

TEST_F(RdsRegeneratorTest, missesAreReportedFromThe22ndAfterARestart)
{
    std::uint64_t position = 0;
    regenerator->process(edgeInfo(0.0f, false, false, 5), 0.05f, position, 1'000, regeneratorRate);
    position += 1'000;
    for (int b = 0; b < 25; ++b) {
        regenerator->process(edgeInfo(0.0f, false, false, 5), 0.05f, position, 700, regeneratorRate); // 70 per half bit
        position += 700;
    }
    regenerator->process(noBits(), 0.05f, position, 700, regeneratorRate); // a miss without bits: never reported
    EXPECT_EQ(regenerator->missCount(), 26);
    const auto messages = log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "RDS decoder: interval out of range"), 4);
}

TEST_F(RdsRegeneratorTest, takeOutputHandsOutAtMost8192)
{
    settings.rdsOverrideMode = 2; // free running: the whole block is final at once
    regenerator->process(noBits(), 0.05f, 500, 10'000, regeneratorRate);
    ASSERT_EQ(regenerator->available(), 10'000u);
    std::vector<float> out(RdsRegenerator::maxTake);
    std::uint64_t position = 0;
    EXPECT_EQ(regenerator->takeOutput(out.data(), &position), 8'192u);
    EXPECT_EQ(position, 500u);
    EXPECT_EQ(regenerator->takeOutput(out.data(), &position), 1'808u);
    EXPECT_EQ(position, 8'692u);
    EXPECT_EQ(regenerator->takeOutput(out.data(), &position), 0u);
}

// Free running at the nominal rate: impulses every 80.842 samples across block borders (50 or 51
// per block of 4,096), alternating in sign (the bits of a missing encoder are all 0), of
// amplitude level x half bit. Modes 4 and 5 take at least 0.025 as their level.
TEST_F(RdsRegeneratorTest, freeRunningImpulsesAtTheNominalHalfBit)
{
    for (const auto& [mode, overrideLevel, expectedLevel] :
        {std::tuple{2, 0.0f, 0.05f}, std::tuple{4, 0.01f, 0.025f}, std::tuple{4, 0.04f, 0.04f}}) {
        settings.rdsOverrideMode = mode;
        settings.rdsOverrideLevel = overrideLevel;
        auto r = mpxtest::make<RdsRegenerator>(&config, &settings, regeneratorRate);
        std::vector<float> stream;
        for (int b = 0; b < 8; ++b) {
            const std::uint64_t position = 7'000 + static_cast<std::uint64_t>(b) * 4'096;
            r->process(noBits(), 0.05f, position, 4'096, regeneratorRate);
            std::vector<float> out(RdsRegenerator::maxTake);
            std::uint64_t first = 0;
            const std::uint32_t n = r->takeOutput(out.data(), &first);
            ASSERT_EQ(n, 4'096u);
            ASSERT_EQ(first, position);
            stream.insert(stream.end(), out.begin(), out.begin() + n);
        }
        const auto all = impulses(stream, 7'000.0);
        for (int b = 0; b < 8; ++b) {
            const double from = 7'000.0 + b * 4'096.0;
            const auto inBlock = std::count_if(all.begin(), all.end(),
                [&](const Impulse& i) { return i.position >= from && i.position < from + 4'096.0; });
            EXPECT_GE(inBlock, 50) << b;
            EXPECT_LE(inBlock, 51) << b;
        }
        const float amplitude = expectedLevel * static_cast<float>(halfBit);
        for (std::size_t i = 1; i + 1 < all.size(); ++i) {
            ASSERT_NEAR(all[i].position - all[i - 1].position, halfBit, 2e-3) << i;
            ASSERT_NEAR(std::abs(all[i].value), amplitude, amplitude * 1e-5f) << i;
            ASSERT_NE(std::signbit(all[i].value), std::signbit(all[i - 1].value)) << i;
        }
    }
}

TEST_F(RdsRegeneratorTest, aFreeRunningLevelOfZeroIsSilence)
{
    settings.rdsOverrideMode = 2;
    regenerator->process(noBits(), 0.0f, 0, 4'096, regeneratorRate);
    const std::vector<float> out = takeAll();
    ASSERT_EQ(out.size(), 4'096u);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
}

// The carried bits at exactly 1,187.5 bit/s come out as one impulse pair per bit, a quarter and
// three quarters of a bit after the bit's leading edge, positive first for a 1, negative first for
// a 0, at level x half bit.
TEST_F(RdsRegeneratorTest, carriedBitsBecomeImpulsePairsOnTheBitGrid)
{
    const mpxtest::RdsBitStream stream(regeneratorRate, 123.4, 77);
    const double bit = stream.bitLength();
    std::vector<float> out;
    std::uint64_t outStart = 0;
    const std::uint64_t start = 40'000;
    std::int64_t firstBitOfThirdBlock = 0;
    for (int b = 0; b < 30; ++b) {
        const std::uint64_t position = start + static_cast<std::uint64_t>(b) * 2'040;
        std::int64_t firstBit = 0;
        const CarriedRdsBits bits
            = stream.block(static_cast<double>(position), static_cast<double>(position + 2'040), &firstBit);
        if (b == 2)
            firstBitOfThirdBlock = firstBit;
        regenerator->process(bits, 0.05f, position, 2'040, regeneratorRate);
        std::uint64_t first = 0;
        const std::vector<float> chunk = takeAll(&first);
        if (out.empty())
            outStart = first;
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const auto found = impulses(out, static_cast<double>(outStart));
    // The first two blocks after the restart spread their bits from an edge that is not yet known.
    std::size_t checked = 0;
    for (std::int64_t j = firstBitOfThirdBlock; stream.edge(j) + bit < static_cast<double>(outStart + out.size()) - 300;
         ++j) {
        const double leading = stream.edge(j) - bit;
        const auto near = [&](double p) {
            return std::find_if(
                found.begin(), found.end(), [&](const Impulse& i) { return std::abs(i.position - p) < 0.75; });
        };
        const auto firstHalf = near(leading + bit / 4.0);
        const auto secondHalf = near(leading + 3.0 * bit / 4.0);
        ASSERT_NE(firstHalf, found.end()) << "bit " << j;
        ASSERT_NE(secondHalf, found.end()) << "bit " << j;
        EXPECT_EQ(firstHalf->value > 0.0f, stream.bit(j)) << "bit " << j;
        EXPECT_EQ(secondHalf->value > 0.0f, !stream.bit(j)) << "bit " << j;
        EXPECT_NEAR(std::abs(firstHalf->value), 0.05 * halfBit, 0.05 * halfBit * 0.01);
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}

class CountingBitSource : public RdsBitSource {
public:
    float sampleRate() const noexcept override { return rate_; }
    void setSampleRate(float hz) noexcept override
    {
        rate_ = hz;
        ++rateChanges;
    }
    std::int32_t nextBit() noexcept override
    {
        ++bitsTaken;
        return 1;
    }
    float rate_ = 192'000.0f;
    int rateChanges = 0;
    int bitsTaken = 0;
};

// In the replace modes the encoder's bits take the carried bits' places (stream-timed when the
// block carries bits), and the encoder follows the output rate before it gives a bit.
TEST_F(RdsRegeneratorTest, replacementBitsComeFromTheEncoderAtTheOutputRate)
{
    CountingBitSource source;
    settings.rdsOverrideMode = 5;
    auto r = mpxtest::make<RdsRegenerator>(&config, &settings, 176'400.0f);
    r->encoder.store(&source);
    r->process(edgeInfo(0.0f, false, false, 7), 0.05f, 0, 2'000, 176'400.0f);
    EXPECT_EQ(source.rateChanges, 1);
    EXPECT_EQ(source.sampleRate(), 176'400.0f);
    EXPECT_EQ(source.bitsTaken, 7);
    r->process(edgeInfo(0.0f, false, false, 3), 0.05f, 2'000, 800, 176'400.0f);
    EXPECT_EQ(source.rateChanges, 1);
    EXPECT_EQ(source.bitsTaken, 10);
    r->encoder.store(nullptr);
}

// Right after a restart a block shorter than its own edge distance would put the new write
// position before the old one: it makes nothing final (no runaway clear or count), and the
// stream carries on with the next block.
TEST_F(RdsRegeneratorTest, aBlockShorterThanItsEdgeDistanceMakesNothingFinal)
{
    regenerator->process(edgeInfo(0.25f, false, false, 1), 0.05f, 5'000, 10, regeneratorRate); // k = 40 > 10
    EXPECT_EQ(regenerator->available(), 0u);
    EXPECT_EQ(regenerator->writePosition(), 5'000u);
    regenerator->process(edgeInfo(0.0f, false, false, 0), 0.05f, 5'010, 2'000, regeneratorRate);
    EXPECT_EQ(regenerator->available(), 2'010u);
    EXPECT_EQ(regenerator->writePosition(), 7'010u);
}

} // namespace
