#include "soundcard/JitterCorrectedSoundcardStream.h"

#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using zoztest::ScriptedPortaudio;

class DrivenJitterStream : public JitterCorrectedSoundcardStream {
public:
    using JitterCorrectedSoundcardStream::JitterCorrectedSoundcardStream;

    // One block as the library would deliver it, with the given block times (seconds).
    void block(const float* input, float* output, unsigned long frames, double adcTime, double dacTime)
    {
        PaStreamCallbackTimeInfo times{adcTime, 0.0, dacTime};
        EXPECT_EQ(paCallback(input, output, frames, &times, 0), paContinue);
    }
    void markOpened() { setFirstCallback(true); }
};

class JitterCorrectedTest : public ::testing::Test {
protected:
    static constexpr unsigned long frames = 4096;
    static constexpr double rate = 192000.0;

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    PortaudioWrapper wrapper{library};
};

TEST_F(JitterCorrectedTest, AStrayInputRateIsReportedOnceAndItsReturnOnce)
{
    DrivenJitterStream stream(1, 192000, &config, 0, PortAudioSoundcardStream::inputOnly, {}, wrapper);
    std::vector<float> input(frames, 0.0f);
    stream.markOpened();
    // The first block anchors the time line at the nominal rate; then the device runs 0.0002 Hz
    // fast (twice the tolerance) for 3,000 blocks, then at its nominal rate again.
    const double fast = rate + 0.0002;
    const double start = 100.0;
    for (int k = 0; k <= 3000; ++k)
        stream.block(input.data(), nullptr, frames, start + k * (frames / fast), 0.0);
    const double back = start + 3000 * (frames / fast);
    for (int k = 1; k <= 5000; ++k)
        stream.block(input.data(), nullptr, frames, back + k * (frames / rate), 0.0);
    EXPECT_NEAR(stream.measuredInputRate(), rate, 1e-5);
    config.logger.shutdown();

    const auto messages = capture->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("Input sample rate deviates too much, measured rate is 192000.000", 0), 0u)
        << messages[0];
    EXPECT_NE(messages[0].find("Hz instead of 192000Hz"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1].rfind("Measured sample rate is now 192000.0000", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find("Hz, this is OK"), std::string::npos) << messages[1];
    const auto entries = capture->entries();
    // The stream plays on at the rate it measures: an error, not a critical line.
    EXPECT_EQ(entries[0].level, ZozuzoriLogger::LOG_ERROR);
    EXPECT_EQ(entries[1].level, ZozuzoriLogger::LOG_INFO);
}

TEST_F(JitterCorrectedTest, TheCorrectedOutputTimeFollowsTheDeviceClockCloserThanTheReportedTimes)
{
    // Reported times are the true block times plus up to +-1 ms of scheduling jitter; the oracle
    // is the true time line the test built, of a device clock running 30 ppm fast.
    DrivenJitterStream stream(1, 192000, &config, 0, PortAudioSoundcardStream::outputOnly, {}, wrapper);
    std::vector<float> output(frames, 0.0f);
    const double deviceRate = rate * (1.0 + 30e-6);
    std::uint32_t seed = 12345;
    auto jitter = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2e-3;
    };
    stream.markOpened();
    double reportedError = 0.0;
    double correctedError = 0.0;
    for (int k = 0; k < 3000; ++k) {
        const double trueTime = 20.0 + k * (frames / deviceRate);
        const double reported = trueTime + jitter();
        stream.block(nullptr, output.data(), frames, 0.0, reported);
        if (k >= 2000) { // after the averages have settled
            reportedError += std::fabs(reported - trueTime);
            correctedError += std::fabs(stream.correctedOutputTime() - trueTime);
        }
    }
    // Uniform jitter of +-1 ms has a mean absolute value of 0.5 ms; averaging over about 100
    // blocks leaves a small fraction of it.
    EXPECT_NEAR(reportedError / 1000, 0.5e-3, 0.05e-3);
    EXPECT_LT(correctedError / 1000, 0.2e-3);
}

} // namespace
