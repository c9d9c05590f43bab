#include "monitor/InterfaceSampleHook.h"

#include "dsp/BlackmanHarris.h"
#include "dsp/OldSamples.h"
#include "foundation/InstanceConfig.h"
#include "monitor/TestSignalGenerator.h"
#include "monitor/TestSignalSettings.h"
#include "mpx/MpxChain.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"

#include "tests/soundcard/ManualStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr std::uint32_t tapRate = 192'000;

std::shared_ptr<OldSamples> history(bool viewerEvents)
{
    std::shared_ptr<OldSamples> h(new OldSamples(static_cast<std::int32_t>(tapRate), viewerEvents));
    if (!h)
        throw std::bad_alloc();
    h->ringRate = static_cast<float>(tapRate);
    return h;
}

// Samples stored since the start: a history holds positions 0 .. historyLength - 1 and counts
// every wrap.
std::int64_t stored(const OldSamples& h)
{
    return static_cast<std::int64_t>(h.wrapCount.load()) * h.historyLength.load() + h.writePos.load();
}

TEST(InterfaceSampleHook, StoresEverySampleTimes32768AndWakesTheViewersEvenForAnEmptyBlock)
{
    auto h = history(true);
    InterfaceSampleHook tap(h);
    const float block[] = {1.0f, -0.5f, 2.0f, 0.0f};
    tap.process(block, 4);
    const OldSamples::Reader read(*h, 3);
    EXPECT_EQ(read.at(0), 32'768.0f);
    EXPECT_EQ(read.at(1), -16'384.0f);
    EXPECT_EQ(read.at(2), 65'536.0f); // beyond full scale: scaled, not clipped
    EXPECT_EQ(h->readPos.load(), 4);

    ASSERT_TRUE(h->waitForViewer(5, std::chrono::milliseconds(0)));
    tap.process(nullptr, 0);
    EXPECT_EQ(h->writePos.load(), 4);
    EXPECT_EQ(h->readPos.load(), 4);
    EXPECT_TRUE(h->waitForViewer(5, std::chrono::milliseconds(0)));
}

// The whole output road with the test tone on: player, stream-locked stage on a stream without a
// device, both display taps. Every sample reaches each history exactly once, as it was played.
struct Road {
    Road()
        : small(new TestSignalGenerator<1'024>(
            config, player->outputSettings().testToneOn, signal, player->chain().settings()))
        , large(new TestSignalGenerator<8'192>(
              config, player->outputSettings().testToneOn, signal, player->chain().settings()))
    {
        if (!small || !large)
            throw std::bad_alloc();
        player->setAuxiliarySources({nullptr, small.get(), large.get()});
        player->outputSettings().testToneOn = true;
        player->outputSettings().mpxSampleHook.store(std::make_shared<InterfaceSampleHook>(mpxHistory));
        player->outputSettings().outputSampleHook.store(std::make_shared<InterfaceSampleHook>(outputHistory));
        stage.reset(new StreamSyncedSoundcardOutput(&stream, player, &config));
    }

    std::vector<float> play(const std::vector<std::uint32_t>& blocks)
    {
        std::vector<float> out;
        for (const std::uint32_t frames : blocks) {
            now += static_cast<std::int64_t>(1e9 * frames / tapRate);
            const float* b = stream.block(frames, now);
            out.insert(out.end(), b, b + frames);
        }
        return out;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<ZozuzoriPlayer> player = std::make_shared<ZozuzoriPlayer>(config);
    TestSignalSettings signal;
    std::unique_ptr<TestSignalGenerator<1'024>> small;
    std::unique_ptr<TestSignalGenerator<8'192>> large;
    std::shared_ptr<OldSamples> mpxHistory = history(true);
    std::shared_ptr<OldSamples> outputHistory = history(false);
    soundcardtest::ManualStream stream{1, tapRate, 16'384};
    std::unique_ptr<StreamSyncedSoundcardOutput> stage;
    std::int64_t now = 0;
};

TEST(DisplayTaps, EveryOutputSampleReachesEachDisplayOnceAsPlayed)
{
    Road road;
    road.signal.signal = Calibrate::sine;
    road.signal.frequency_hz = 1'000.0f;
    const std::vector<std::uint32_t> blocks{1'000, 5'000, 333, 4'096, 12'000, 64, 2'049, 7'777};
    std::vector<std::uint32_t> many;
    for (int k = 0; k < 8; ++k)
        many.insert(many.end(), blocks.begin(), blocks.end());
    const auto out = road.play(many);
    const auto total = static_cast<std::int64_t>(out.size());
    ASSERT_GT(total, road.mpxHistory->historyLength.load()); // the rings wrapped
    EXPECT_EQ(stored(*road.mpxHistory), total);
    EXPECT_EQ(stored(*road.outputHistory), total);

    // The newest history samples are the newest output samples, times 32,768 (volume 1, no tilt).
    for (auto* h : {road.mpxHistory.get(), road.outputHistory.get()}) {
        const OldSamples::Reader read(*h, 0);
        const std::int64_t end = h->writePos.load();
        for (std::int64_t i = 1; i <= 20'000; ++i)
            ASSERT_EQ(read.at(end - i), out[static_cast<std::size_t>(total - i)] * 32'768.0f) << i;
    }
}

// A tone in the middle of a bin of the MPX spectrum display (8,192 points at 192 kHz: 23.4375 Hz
// per bin) shows its peak in that bin, as the display computes it: the last 8,192 samples of the
// MPX history, weighted from both ends with the analyser's window, transformed.
TEST(DisplayTaps, AToneShowsItsPeakInItsSpectrumBin)
{
    for (const int bin : {400, 1'600, 3'000}) {
        Road road;
        road.signal.signal = Calibrate::sine;
        road.signal.frequency_hz = static_cast<float>(bin * 192'000.0 / 8'192.0);
        road.play(std::vector<std::uint32_t>(40, 1'024));

        std::unique_ptr<BlackmanHarris> analyser(new BlackmanHarris);
        ASSERT_TRUE(analyser && analyser->valid());
        analyser->setOrder(13);
        std::vector<float> frame(8'192 + 2);
        {
            const OldSamples::Reader read(*road.mpxHistory, 0);
            const std::int64_t end = road.mpxHistory->writePos.load();
            for (int i = 0; i < 8'192; ++i)
                frame[static_cast<std::size_t>(i)] = read.at(end - 8'192 + i);
        }
        for (int k = 0; k < analyser->hop; ++k) {
            frame[static_cast<std::size_t>(k)] *= analyser->window[static_cast<std::size_t>(k)];
            frame[static_cast<std::size_t>(analyser->sizeMask - k)] *= analyser->window[static_cast<std::size_t>(k)];
        }
        analyser->forwardRealFft(frame.data());
        int peak = 0;
        double best = -1.0;
        for (int k = 0; k <= 4'096; ++k) {
            const double m
                = std::hypot(frame[static_cast<std::size_t>(2 * k)], frame[static_cast<std::size_t>(2 * k + 1)]);
            if (m > best) {
                best = m;
                peak = k;
            }
        }
        EXPECT_EQ(peak, bin);
        // Its height: the amplitude (32,767 in the history) times the window's sum, 0.3635819 x N.
        EXPECT_NEAR(best, 32'767.0 / 2.0 * 0.3635819 * 8'192.0, 0.001 * best);
    }
}

} // namespace
