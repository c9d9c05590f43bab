#include "tests/mpx/MpxChain.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <string>
#include <vector>

namespace {

using mpxtest::pi;

struct Variant {
    const char* configuration; // "" for 192 kHz, "176400"
    bool enhanced; // the 8,192-sample modulator
};

std::string name(const ::testing::TestParamInfo<Variant>& info)
{
    return std::string(info.param.configuration[0] != '\0' ? "Rate176400" : "Rate192000")
        + (info.param.enhanced ? "Modulator8192" : "Modulator1024");
}

class MpxEndToEnd : public ::testing::TestWithParam<Variant> { };

// From a decoded stream (left: a 1 kHz tone of 0.4, right silent, the quadrature component a
// 2 kHz tone of 0.1, pilot on, RDS carried at 0.05) the MPX is demodulated here as a receiver
// would: the pilot measured by one DFT bin, the 38 kHz subcarrier regenerated from it.
// - Pilot: the configured 0.09 within 0.1 dB, and the sender's phase, carried to 16 bits, within
//   1 mrad (the phases travel as single-precision values of up to a few hundred cycles, 3e-5
//   cycles at worst, 0.2 mrad).
// - Left and right: separation of at least 60 dB, and the left channel at its level within
//   0.1 dB at both rates (the rate factor restores the decoder's spreading, 5 at 192 kHz and
//   4.59375 at 176.4 kHz; the decoder's linear interpolation costs 0.02 dB at 1 kHz).
// - The quadrature component on the shifted subcarrier at its level, and nothing of it on the
//   stereo one.
// - RDS on 57 kHz: every bit of the window decoded from the biphase symbols.
TEST_P(MpxEndToEnd, demodulatedMpxCarriesPilotStereoAndRds)
{
    const Variant v = GetParam();
    mpxtest::Chain chain(v.configuration);
    chain.settings.enhancedStream = v.enhanced;
    chain.codec[0] = [](double t) { return 0.4 * std::sin(2.0 * pi * 1'000.0 * t); };
    chain.codec[2] = [](double t) { return 0.1 * std::sin(2.0 * pi * 2'000.0 * t); };
    const std::uint64_t start = 1'234'567;
    chain.stream(start, 1.5);

    // 0.2 s from 1 s on: whole cycles of every tone at both rates.
    const double rate = chain.rate;
    const auto window = static_cast<std::uint32_t>(rate / 5.0);
    const std::uint64_t from = start + chain.rate;
    std::vector<float> mpx, phase;
    ASSERT_TRUE(chain.read(from, window, mpx, phase));
    for (float x : mpx)
        ASSERT_TRUE(std::isfinite(x));

    const mpxtest::Tone pilot = mpxtest::measureTone(mpx.data(), window, 19'000.0 / rate);
    EXPECT_NEAR(20.0 * std::log10(pilot.amplitude / 0.09), 0.0, 0.1);
    EXPECT_NEAR(mpxtest::wrapRadians(pilot.phase - 2.0 * pi * chain.senderPhase(from)), 0.0, 1e-3);

    // Synchronous demodulation of the subcarriers from the measured pilot.
    const double pilotStep = 2.0 * pi * 19'000.0 / rate;
    std::vector<float> stereo(window), quadrature(window), rds(window);
    for (std::uint32_t n = 0; n < window; ++n) {
        const double angle = pilotStep * n + pilot.phase;
        stereo[n] = static_cast<float>(2.0 * mpx[n] * std::sin(2.0 * angle));
        quadrature[n] = static_cast<float>(2.0 * mpx[n] * std::cos(2.0 * angle));
        rds[n] = static_cast<float>(2.0 * mpx[n] * std::sin(3.0 * angle));
    }
    const double f1 = 1'000.0 / rate;
    const std::complex<double> mono = mpxtest::dftBin(mpx.data(), window, f1);
    const std::complex<double> difference = mpxtest::dftBin(stereo.data(), window, f1);
    const std::complex<double> left = mono + difference;
    const std::complex<double> right = mono - difference;
    const double leftAmplitude = 2.0 * std::abs(left) / window;
    EXPECT_NEAR(20.0 * std::log10(leftAmplitude / 0.4), 0.0, 0.1);
    EXPECT_GE(20.0 * std::log10(std::abs(left) / std::abs(right)), 60.0);

    const double f2 = 2'000.0 / rate;
    EXPECT_NEAR(
        20.0 * std::log10(2.0 * std::abs(mpxtest::dftBin(quadrature.data(), window, f2)) / window / 0.1), 0.0, 0.1);
    EXPECT_LT(
        std::abs(mpxtest::dftBin(stereo.data(), window, f2)) / std::abs(mpxtest::dftBin(quadrature.data(), window, f2)),
        1e-3);

    // RDS: a positive impulse in the first half of a bit and a negative one in the second make a
    // 1, the reverse a 0.
    const double bit = chain.rds.bitLength();
    std::int64_t j = static_cast<std::int64_t>(std::ceil((static_cast<double>(from) - 321.0) / bit));
    int decoded = 0;
    for (;; ++j) {
        const double leading = chain.rds.edge(j) - bit - static_cast<double>(from);
        if (leading + bit >= window)
            break;
        if (leading < 0.0)
            continue;
        const auto a = static_cast<std::uint32_t>(std::lround(leading));
        const auto b = static_cast<std::uint32_t>(std::lround(leading + bit / 2.0));
        const auto c = static_cast<std::uint32_t>(std::lround(leading + bit));
        double firstHalf = 0.0;
        double secondHalf = 0.0;
        for (std::uint32_t n = a; n < b; ++n)
            firstHalf += rds[n];
        for (std::uint32_t n = b; n < c; ++n)
            secondHalf += rds[n];
        ASSERT_EQ(firstHalf - secondHalf > 0.0, chain.rds.bit(j)) << "bit " << j;
        ++decoded;
    }
    EXPECT_GT(decoded, 200); // 0.2 s of 1,187.5 bit/s
}

// The rebuilt MPX's audio response: single tones of 0.1 (-20 dBFS) at 1, 5, 10 and 15 kHz in the
// decoded left channel, the right one or both come out of a receiver's demodulation at their level
// within 0.5 dB at 192 kHz, and a silent channel stays 40 dB below. Together with the
// sender-to-decoder test of the codec this covers the sender's tones on their way to the air. At
// 176.4 kHz the stream's conversion from the codec rate is linear interpolation, whose response
// sinc^2(f / 38,400) the rebuilt MPX keeps (-2.0 dB at 10 kHz, -4.6 dB at 15 kHz; see README).
TEST_P(MpxEndToEnd, singleTonesKeepTheirLevelUpTo15kHz)
{
    const Variant v = GetParam();
    const bool interpolated = v.configuration[0] != '\0';
    std::string failures;
    std::string table;
    for (const double frequency : {1'000.0, 5'000.0, 10'000.0, 15'000.0}) {
        for (const int channels : {1, 2, 3}) { // bit 0: left sounds, bit 1: right
            mpxtest::Chain chain(v.configuration);
            chain.settings.enhancedStream = v.enhanced;
            const auto tone = [frequency](double t) { return 0.1 * std::sin(2.0 * pi * frequency * t); };
            if ((channels & 1) != 0)
                chain.codec[0] = tone;
            if ((channels & 2) != 0)
                chain.codec[1] = tone;
            const std::uint64_t start = 1'234'567;
            chain.stream(start, 1.5);
            const double rate = chain.rate;
            const auto window = static_cast<std::uint32_t>(rate / 5.0); // whole cycles of every tone
            const std::uint64_t from = start + chain.rate;
            std::vector<float> mpx, phase;
            ASSERT_TRUE(chain.read(from, window, mpx, phase));
            const mpxtest::Tone pilot = mpxtest::measureTone(mpx.data(), window, 19'000.0 / rate);
            std::vector<float> stereo(window);
            for (std::uint32_t n = 0; n < window; ++n)
                stereo[n]
                    = static_cast<float>(2.0 * mpx[n] * std::sin(2.0 * (2.0 * pi * 19'000.0 / rate * n + pilot.phase)));
            const std::complex<double> mono = mpxtest::dftBin(mpx.data(), window, frequency / rate);
            const std::complex<double> difference = mpxtest::dftBin(stereo.data(), window, frequency / rate);
            const double level[2] = {20.0 * std::log10(2.0 * std::abs(mono + difference) / window / 0.1),
                20.0 * std::log10(2.0 * std::abs(mono - difference) / window / 0.1)};
            table += fmt::format("\n  {:5.0f} Hz on {:5}: left {:+.3f} dB, right {:+.3f} dB", frequency,
                channels == 3       ? "both"
                    : channels == 1 ? "left"
                                    : "right",
                level[0], level[1]);
            const double x = pi * frequency / 38'400.0;
            const double expected = interpolated ? 40.0 * std::log10(std::sin(x) / x) : 0.0;
            for (int c = 0; c < 2; ++c) {
                const bool sounds = (channels & (1 << c)) != 0;
                if (sounds ? std::abs(level[c] - expected) > (interpolated ? 0.1 : 0.5) : level[c] > -40.0)
                    failures += fmt::format(" {} Hz on {}, channel {}: {:+.3f} dB;", frequency, channels, c, level[c]);
            }
        }
    }
    std::cout << "demodulated level against the decoded tone:" << table << "\n";
    EXPECT_TRUE(failures.empty()) << failures;
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, MpxEndToEnd,
    ::testing::Values(Variant{"", false}, Variant{"", true}, Variant{"176400", false}, Variant{"176400", true}), name);

} // namespace
