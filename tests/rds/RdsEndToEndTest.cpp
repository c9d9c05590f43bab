// The encoder on air: its bits go through the RDS waveform regenerator and the MPX modulator into
// the output buffer, and the test demodulates the multiplex like a receiver (57 kHz, biphase
// symbols at 1,187.5 bit/s, differential decoding, block synchronisation) back to groups.

#include "rds/RdsEncoder.h"
#include "tests/mpx/MpxChain.h"
#include "tests/rds/RdsTestDecoder.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Passes the encoder's bits on and keeps a copy: the groups that went on air.
class RecordingBitSource final : public RdsBitSource {
public:
    explicit RecordingBitSource(RdsEncoder& encoder)
        : encoder(encoder)
    {
    }
    float sampleRate() const noexcept override { return encoder.sampleRate(); }
    void setSampleRate(float hz) noexcept override { encoder.setSampleRate(hz); }
    std::int32_t nextBit() noexcept override
    {
        const std::int32_t bit = encoder.nextBit();
        bits.push_back(bit);
        return bit;
    }
    std::vector<int> bits;

private:
    RdsEncoder& encoder;
};

constexpr double sampleRate = 192000.0;
constexpr double samplesPerBit = sampleRate / 1187.5; // an RDS bit lasts 16 pilot cycles

struct AirSignal {
    std::vector<float> mpx;
    std::vector<float> pilotPhase; // fraction of a pilot cycle at each sample
};

// Demodulates RDS: mixes the signal down with the 57 kHz carrier (the third harmonic of the
// pilot), finds the biphase symbol timing, decides each symbol from the difference of its two
// halves and undoes the differential coding.
std::vector<int> demodulate(const AirSignal& air, std::size_t skip)
{
    const std::size_t n = air.mpx.size();
    std::vector<double> sum(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        sum[i + 1] = sum[i] + 2.0 * air.mpx[i] * std::sin(6.0 * M_PI * air.pilotPhase[i]);
    auto integral = [&](double from, double to) {
        return sum[static_cast<std::size_t>(std::llround(to))] - sum[static_cast<std::size_t>(std::llround(from))];
    };
    auto symbolValue = [&](double t) {
        return integral(t, t + samplesPerBit / 2) - integral(t + samplesPerBit / 2, t + samplesPerBit);
    };
    double bestOffset = 0.0;
    double bestEnergy = -1.0;
    for (int step = 0; step < 64; ++step) {
        const double offset = static_cast<double>(skip) + samplesPerBit * step / 64.0;
        double energy = 0.0;
        for (int k = 0; k < 2000; ++k)
            energy += std::abs(symbolValue(offset + k * samplesPerBit));
        if (energy > bestEnergy) {
            bestEnergy = energy;
            bestOffset = offset;
        }
    }
    const auto symbols = static_cast<std::size_t>((static_cast<double>(n) - bestOffset) / samplesPerBit) - 1;
    std::vector<int> bits;
    int previous = 0;
    for (std::size_t k = 0; k < symbols; ++k) {
        const int symbol = symbolValue(bestOffset + static_cast<double>(k) * samplesPerBit) > 0 ? 1 : 0;
        if (k > 0)
            bits.push_back(symbol ^ previous);
        previous = symbol;
    }
    return bits;
}

TEST(RdsEndToEnd, GroupsSurviveTheMultiplexForAMinute)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    // The receiver's output step with both modulators, the regenerator and the output buffer;
    // the RDS override replaces the stream's RDS by the encoder's bits, free-running.
    mpxtest::Chain chain;
    chain.settings.rdsOverrideMode = 4;
    chain.settings.rdsOverrideLevel = 0.05f;
    ASSERT_EQ(chain.rate, static_cast<std::uint32_t>(sampleRate));

    const std::uint64_t start = 1'234'567;
    std::uint64_t position = start;
    RdsEncoder::Options options;
    options.clock = [&] {
        return 1'700'000'000 * platform::ticksPerSecond
            + static_cast<std::int64_t>(static_cast<double>(position - start) * 1e7 / sampleRate);
    };
    options.textWaitSeconds = 5.0;
    RdsEncoder encoder(options);
    RdsGroupEngine& engine = encoder.groupEngine();
    engine.settings.pi = 0xC201;
    RdsEngineSteps::handOverTemplate(engine, RdsGroupBuilder::programmeServiceName, "TESTCAST");
    RdsEngineSteps::handOverTemplate(engine, RdsGroupBuilder::radioText, "Groups through the multiplex");
    RdsEngineSteps::setProgrammeItemNumber(engine, 0x1234);
    engine.settings.afCodes[0] = 105;
    RecordingBitSource source(encoder);
    chain.regenerator->encoder = &source;

    // 62 s of blocks, the finished MPX read out of the output buffer as it comes (the ring holds
    // less than that). The modulator's frames lag the blocks by less than 16,384 samples.
    AirSignal air;
    std::uint64_t readFrom = start;
    std::vector<float> mpx, phase;
    const std::uint32_t packet = chain.config.packetSamples;
    while (air.mpx.size() < static_cast<std::size_t>(62 * sampleRate)) {
        for (int b = 0; b < 100; ++b, position += packet)
            chain.send(position, packet);
        const auto count = static_cast<std::uint32_t>(position - 16'384 - readFrom);
        ASSERT_TRUE(chain.read(readFrom, count, mpx, phase));
        air.mpx.insert(air.mpx.end(), mpx.begin(), mpx.end());
        air.pilotPhase.insert(air.pilotPhase.end(), phase.begin(), phase.end());
        readFrom += count;
    }
    chain.regenerator->encoder = nullptr;
    EXPECT_EQ(encoder.sampleRate(), static_cast<float>(sampleRate));

    // The first frames fade in from a pure pilot.
    const auto received = rdstest::decodeStream(demodulate(air, static_cast<std::size_t>(0.1 * sampleRate)));
    ASSERT_TRUE(received.synced);
    EXPECT_EQ(received.groupErrors, 0);
    ASSERT_GE(received.groups.size(), static_cast<std::size_t>(60 * 1187.5 / 104));

    // The groups received are those the encoder sent, in order.
    const auto sent = rdstest::decodeStream(source.bits);
    ASSERT_TRUE(sent.synced);
    EXPECT_EQ(sent.groupErrors, 0);
    auto same = [](const rdstest::Group& x, const rdstest::Group& y) {
        return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d;
    };
    const auto match = std::search(
        sent.groups.begin(), sent.groups.end(), received.groups.begin(), received.groups.begin() + 4, same);
    ASSERT_NE(match, sent.groups.end());
    const std::size_t compared = std::min<std::size_t>(received.groups.size(), sent.groups.end() - match);
    EXPECT_TRUE(std::equal(received.groups.begin(), received.groups.begin() + compared, match, same));

    rdstest::TextCollector text;
    int codes[32] = {};
    for (const auto& g : received.groups) {
        EXPECT_EQ(g.a, 0xC201);
        text.add(g);
        ++codes[g.code()];
    }
    EXPECT_STREQ(text.ps, "TESTCAST");
    EXPECT_EQ(text.radioText(), "Groups through the multiplex");
    EXPECT_GT(codes[2], 0); // 1A with the PIN
    EXPECT_EQ(codes[8], 1); // one clock-time group per minute
}

} // namespace
