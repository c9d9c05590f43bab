// The demodulated output on a real sound-card stream: the monitoring player opens its own client
// on a JACK server of the test's own with its dummy driver (a real clock, no hardware), fed at the
// output thread's pace, and every block it hands the server is kept and measured. Skipped without
// jackd unless ZOZ_REQUIRE_JACK=1.
#include "monitor/MonitoringPlayer.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "soundcard/PortAudioSoundcardStream.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardEnumerator.h"
#include "tests/monitor/StereoMpx.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/JackServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace monitortest;
using namespace std::chrono_literals;

// The RMS of channel c of interleaved pairs over frames [from, from + n): unlike a DFT bin it
// does not care where the rate control put the tone's frequency.
double channelRms(const std::vector<float>& interleaved, int c, std::size_t from, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double x = interleaved[2 * i + static_cast<std::size_t>(c)];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

TEST(MonitoringJackTest, playsTheDecodedStereoOnASecondClientOfTheServer)
{
    ZOZ_REQUIRE_JACK_SERVER();
    ZozuzoriInstanceConfig config;
    PortaudioWrapper::instance().start(&config);
    std::vector<SoundcardEntry> outputs;
    SoundcardEnumerator(&config).listSoundcards(outputs, SoundcardEnumerator::output);
    const auto jack = std::find_if(outputs.begin(), outputs.end(),
        [](const SoundcardEntry& e) { return e.label == "system (JACK Audio Connection Kit)"; });
    ASSERT_NE(jack, outputs.end()) << "the library shows no JACK device although a server runs";

    SoundcardStreamOptions options;
    options.carriesMpx = false;
    auto card = std::make_unique<PortAudioSoundcardStream>(
        2, config.sampleRate, &config, -1, PortAudioSoundcardStream::outputOnly, options);
    MpxSettings mpxSettings;
    mpxSettings.bufferSeconds = 0.5f;
    MonitoringSettings settings;
    settings.deemphasis = 0;
    settings.device = jack->value;
    settings.demodulateOutput = true;
    auto player = MonitoringPlayer::create(config, card.get(), mpxSettings, settings);
    ASSERT_NE(player, nullptr);

    // What the card gets, kept on its callback thread in storage made here (up to 8 s).
    std::vector<float> played(2 * 8 * std::size_t{config.sampleRate});
    std::atomic<std::size_t> playedFrames{0};
    card->setCallback([&](const float* in, float* out, std::uint32_t n) {
        const std::int64_t result = player->audioCallback(in, out, n);
        const std::size_t at = playedFrames.load(std::memory_order_relaxed);
        const std::size_t take = std::min<std::size_t>(n, played.size() / 2 - at);
        std::copy_n(out, 2 * take, played.data() + 2 * at);
        playedFrames.store(at + take, std::memory_order_release);
        return result;
    });
    player->start();

    // The output thread: a left-only 1 kHz tone in packets of 2,040 samples at the stream's pace,
    // until the card has played 4 s.
    const double amplitude = 0.5;
    const StereoMpx mpx{.left = tone(amplitude, 1'000.0)};
    const std::uint32_t block = 2'040;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t pushed = 0; playedFrames.load(std::memory_order_acquire) < 4 * std::size_t{config.sampleRate}
         && std::chrono::steady_clock::now() - start < 20s;
         pushed += block) {
        const std::vector<float> x = mpx.samples(block, pushed);
        player->pushMpx(x.data(), block, pushed == 0);
        std::this_thread::sleep_until(
            start + std::chrono::microseconds((pushed + block) * 1'000'000 / config.sampleRate));
    }
    EXPECT_TRUE(card->isOpen());
    player->stop();
    PortaudioWrapper::instance().detachConfig(&config);
    const std::size_t frames = playedFrames.load(std::memory_order_acquire);
    ASSERT_GE(frames, 4u * config.sampleRate) << "the card did not play 4 s within 20 s";

    // The last two seconds (past the half ring of silence a reset puts ahead of the reader and
    // the synchroniser's first steps), in quarter-second blocks: the left tone at 0.9 x its RMS
    // within 0.1 dB and 60 dB of separation (the decoder's own is above 100 dB). A block that the
    // card played while the decoder or the feed was late on a loaded machine is spoiled; most must
    // be clean.
    const std::size_t quarter = config.sampleRate / 4;
    [[maybe_unused]] int blocks = 0;
    [[maybe_unused]] int clean = 0;
    std::string seen; // per block: level in dB re 0.9 x the tone's RMS, separation in dB
    for (std::size_t from = frames - 8 * quarter; from + quarter <= frames; from += quarter) {
        const double l = channelRms(played, 0, from, quarter);
        const double r = channelRms(played, 1, from, quarter);
        const double level = dB(l / (0.9 * amplitude / std::sqrt(2.0)));
        seen += " (" + std::to_string(level) + ", " + std::to_string(dB(l / r)) + ")";
        ++blocks;
        if (std::abs(level) < 0.1 && dB(l / r) > 60.0)
            ++clean;
    }
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer the decoder runs many times slower than real time: the run checks
    // the hand-overs between the threads, not what reaches the card in time.
    EXPECT_GT(player->playedFrames(), 0u);
#else
    EXPECT_GE(clean, blocks / 2) << clean << " of " << blocks << " blocks clean:" << seen << "; "
                                 << player->underrunChunks() << " underruns, " << player->droppedInputSamples()
                                 << " samples dropped";
#endif
}

// With one JACK server the FM output plays there as the system's default output, no card being
// chosen for it; the monitor, set to the server's device by its number, opens nothing there (so
// nothing of it can be connected to the port the FM output feeds) and tells the operator once.
TEST(MonitoringJackTest, refusesTheServerTheFmOutputFellBackTo)
{
    ZOZ_REQUIRE_JACK_SERVER();
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    PortaudioWrapper::instance().start(&config);
    std::vector<SoundcardEntry> outputs;
    SoundcardEnumerator(&config).listSoundcards(outputs, SoundcardEnumerator::output);
    const auto jack = std::find_if(outputs.begin(), outputs.end(),
        [](const SoundcardEntry& e) { return e.label == "system (JACK Audio Connection Kit)"; });
    ASSERT_NE(jack, outputs.end()) << "the library shows no JACK device although a server runs";

    auto fmOutput = std::make_unique<PortAudioSoundcardStream>(
        1, config.sampleRate, &config, -1, PortAudioSoundcardStream::outputOnly);
    fmOutput->start();
    const auto start = std::chrono::steady_clock::now();
    while (!fmOutput->isOpen() && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fmOutput->isOpen());

    SoundcardStreamOptions options;
    options.carriesMpx = false;
    auto card = std::make_unique<PortAudioSoundcardStream>(
        2, config.sampleRate, &config, -1, PortAudioSoundcardStream::outputOnly, options);
    MpxSettings mpxSettings;
    MonitoringSettings settings;
    settings.device = jack->value;
    settings.demodulateOutput = true;
    auto player = MonitoringPlayer::create(config, card.get(), mpxSettings, settings);
    ASSERT_NE(player, nullptr);
    player->start();
    std::this_thread::sleep_for(1500ms); // several passes of the monitor's thread
    EXPECT_TRUE(card->deviceRefused());
    EXPECT_FALSE(card->isOpen());
    player->stop();
    fmOutput->stop();
    PortaudioWrapper::instance().detachConfig(&config);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Demodulated output refused").size(), 1u);
    EXPECT_TRUE(capture->messagesContaining("Failed to open soundcard").empty());
}

} // namespace
