// The demodulated output on a real sound-card stream: the monitoring player opens its own client
// on a JACK server with its dummy driver (a real clock, no hardware), fed at the output thread's
// pace, and what it plays on that client's two ports is recorded and measured. Skipped without a
// server unless ZOZ_REQUIRE_JACK=1.
#include "monitor/MonitoringPlayer.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "soundcard/PortAudioSoundcardStream.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardEnumerator.h"
#include "tests/monitor/StereoMpx.h"
#include "tests/support/JackServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/SndFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace monitortest;
using namespace std::chrono_literals;

std::set<std::string> jackPorts()
{
    std::set<std::string> ports;
    FILE* pipe = ::popen("JACK_NO_START_SERVER=1 timeout 10 jack_lsp 2>/dev/null", "r");
    if (pipe == nullptr)
        return ports;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string port(line);
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r'))
            port.pop_back();
        if (!port.empty())
            ports.insert(port);
    }
    ::pclose(pipe);
    return ports;
}

// The RMS of channel c of an interleaved pair over frames [from, from + n): unlike a DFT bin it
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

    const std::set<std::string> before = jackPorts();
    player->start();

    // The output thread: a left-only 1 kHz tone in packets of 2,040 samples at the stream's pace.
    const double amplitude = 0.5;
    const StereoMpx mpx{.left = tone(amplitude, 1'000.0)};
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const std::uint32_t block = 2'040;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t pushed = 0; feeding.load(); pushed += block) {
            const std::vector<float> x = mpx.samples(block, pushed);
            player->pushMpx(x.data(), block, pushed == 0);
            std::this_thread::sleep_until(
                start + std::chrono::microseconds((pushed + block) * 1'000'000 / config.sampleRate));
        }
    });

    std::string left, right;
    for (int i = 0; i < 100 && (left.empty() || right.empty()); ++i) {
        for (const std::string& p : jackPorts())
            if (!before.contains(p)) {
                if (p.ends_with(":out_0"))
                    left = p;
                if (p.ends_with(":out_1"))
                    right = p;
            }
        std::this_thread::sleep_for(100ms);
    }
    zoztest::TemporaryFolder folder;
    const std::string recording = folder / "monitor.wav";
    int recorded = -1;
    if (!left.empty() && !right.empty()) {
        // Past the first second: the half ring of silence a reset puts ahead of the reader, and
        // the synchroniser's first steps.
        std::this_thread::sleep_for(1s);
        const std::string command = "JACK_NO_START_SERVER=1 timeout 20 jack_rec -f " + recording + " -d 3 -b 32 " + left
            + " " + right + " >/dev/null 2>&1";
        recorded = std::system(command.c_str());
    }
    feeding = false;
    feeder.join();
    player->stop();
    PortaudioWrapper::instance().detachConfig(&config);
    ASSERT_FALSE(left.empty() || right.empty()) << "the monitoring stream registered no JACK ports";
    ASSERT_EQ(recorded, 0);
    // The ports were found as the ones that appeared when the card opened; they are the card's
    // only if they went with it.
    const std::set<std::string> after = jackPorts();
    if (after.contains(left) || after.contains(right))
        GTEST_SKIP() << "another program opened a JACK client at the same moment; its ports were recorded";

    zoztools::SndFileReader wav;
    std::string error;
    ASSERT_TRUE(wav.read(recording, error)) << error;
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.sampleRate_hz, 192'000) << "the JACK server must run at 192 kHz";
    const std::size_t frames = wav.samples.size() / 2;
    ASSERT_GE(frames, 2u * 192'000u);

    // Quarter-second blocks: the left tone at 0.9 x its RMS within 0.1 dB, and 60 dB of
    // separation (the decoder's own is above 100 dB). The dummy driver's xruns on a loaded machine
    // can spoil a block; most must be clean.
    const std::size_t block = 48'000;
    [[maybe_unused]] int blocks = 0;
    [[maybe_unused]] int clean = 0;
    std::string seen; // per block: level in dB re 0.9 x the tone's RMS, separation in dB
    for (std::size_t from = frames - 8 * block; from + block <= frames; from += block) {
        const double l = channelRms(wav.samples, 0, from, block);
        const double r = channelRms(wav.samples, 1, from, block);
        ++blocks;
        const double level = dB(l / (0.9 * amplitude / std::sqrt(2.0)));
        seen += " (" + std::to_string(level) + ", " + std::to_string(dB(l / r)) + ")";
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
    EXPECT_GT(player->playedFrames(), 3u * 192'000u);
#endif
}

} // namespace
