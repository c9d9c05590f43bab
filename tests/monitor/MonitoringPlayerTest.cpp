// The demodulated output: the hand-over from the output thread, the decoding into the monitoring
// ring, the playback through the rate synchroniser and the control of its own sound card. The
// stereo figures are judged against the test's own multiplex signal (tests/monitor/StereoMpx.h).
#include "monitor/MonitoringPlayer.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "soundcard/AudioCallbackProvider.h"
#include "soundcard/FakeSoundcardStream.h"
#include "tests/monitor/StereoMpx.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace monitortest;
using namespace std::chrono_literals;

// A sound card driven by the test: play() runs the callback for one block, as a device would.
class TestStream : public AudioCallbackProvider {
public:
    TestStream(int channels, std::uint32_t rate)
        : AudioCallbackProvider(channels, rate)
    {
    }
    void restart() override { ++restarts; }
    void refuse(bool refused) { setDeviceRefused(refused); }

    std::vector<float> play(std::uint32_t frames)
    {
        std::vector<float> out(std::size_t{frames} * static_cast<std::size_t>(channelCount()), 1.0f);
        runCallback(nullptr, out.data(), frames);
        return out;
    }

    int restarts = 0;
};

struct Monitoring {
    explicit Monitoring(const char* configuration = "", int channels = 2, bool on = true, bool withPlayer = true)
        : config(configuration)
        , stream(channels, config.sampleRate)
    {
        settings.demodulateOutput = on;
        settings.device = 0;
        if (withPlayer)
            makePlayer();
    }

    void makePlayer() { player = std::make_unique<MonitoringPlayer>(config, &stream, mpxSettings, settings); }

    // Pushes `seconds` of `mpx` in blocks of one packet (2,040 samples), decoding after each and
    // playing as many frames as were pushed, in blocks of at most 1,024; returns what was played.
    std::vector<float> run(const StereoMpx& mpx, double seconds)
    {
        std::vector<float> played;
        const auto total = static_cast<std::uint64_t>(seconds * config.sampleRate);
        const std::uint32_t block = 2'040;
        for (; pushed < total; pushed += block) {
            const std::vector<float> x = mpx.samples(block, pushed);
            player->pushMpx(x.data(), block, pushed == 0);
            player->service();
            for (std::uint32_t left = block; left > 0;) {
                const std::uint32_t n = std::min(left, 1'024u);
                const std::vector<float> out = stream.play(n);
                played.insert(played.end(), out.begin(), out.end());
                left -= n;
            }
        }
        return played;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    TestStream stream;
    MpxSettings mpxSettings;
    MonitoringSettings settings;
    std::unique_ptr<MonitoringPlayer> player;
    std::uint64_t pushed = 0;
};

std::vector<float> channel(const std::vector<float>& interleaved, int c, int channels = 2)
{
    std::vector<float> x;
    for (std::size_t i = static_cast<std::size_t>(c); i < interleaved.size(); i += static_cast<std::size_t>(channels))
        x.push_back(interleaved[i]);
    return x;
}

TEST(MonitoringPlayer, ringSpansTwiceTheDelayWithinItsLimits)
{
    struct Case {
        const char* configuration;
        float delay;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {"", 1.0f, 384'000},
        {"", 0.022f, 8'448},
        {"", 14.0f, 2'880'000},
        {"176400", 1.0f, 352'800},
        {"176400", 0.022f, 7'761},
        {"176400", 14.0f, 2'880'000},
        // The delay's lower limit is the settings'; what slips past it still gives a ring.
        {"", 0.0f, 1},
        {"", -1.0f, 1},
        {"", NAN, 1},
    };
    Monitoring at192;
    Monitoring at176("176400");
    for (const Case& c : cases) {
        Monitoring& m = c.configuration[0] == '\0' ? at192 : at176;
        m.mpxSettings.bufferSeconds = c.delay;
        EXPECT_EQ(m.player->capacity(), c.frames) << c.configuration << " " << c.delay;
    }
}

TEST(MonitoringPlayer, takesBlocksOnlyWhileTheDemodulatedOutputIsOn)
{
    Monitoring m;
    const std::vector<float> x = StereoMpx{}.samples(5'000);
    m.settings.demodulateOutput = false;
    m.player->pushMpx(x.data(), 5'000, false);
    EXPECT_EQ(m.player->decoder().inputBuffer.available(), 0u);
    m.settings.demodulateOutput = true;
    m.player->pushMpx(x.data(), 5'000, false);
    EXPECT_EQ(m.player->decoder().inputBuffer.available(), 5'000u);
}

TEST(MonitoringPlayer, storesTheDecodedFramesFromTheWritePositionOn)
{
    Monitoring m;
    StereoMpx mpx{.left = tone(0.5, 1'000.0), .right = tone(0.2, 440.0)};
    const std::vector<float> x = mpx.samples(10'240);
    const std::uint64_t start = m.player->writePosition();
    EXPECT_EQ(start, 192'000u); // one second of silence ahead of the reader
    m.player->pushMpx(x.data(), 10'240, false);
    m.player->service();
    ASSERT_EQ(m.player->decodedFrames(), 3u * MPXD::hop);
    EXPECT_EQ(m.player->writePosition(), start + 3 * MPXD::hop);

    // The same input through a decoder of its own.
    ZozuzoriInstanceConfig config;
    auto reference = makeDecoder(&config);
    reference->setSampleRate(192'000);
    reference->setDeemphasisMode(1); // the setting's default, 50 us
    Decoded expected;
    feed(*reference, x, expected, x.size());
    ASSERT_EQ(expected.left.size(), 3u * MPXD::hop);

    for (std::uint32_t i = 0; i < 3 * MPXD::hop; ++i) {
        const MonitoringPlayer::Frame f = m.player->frameAt(start + i);
        ASSERT_EQ(f.left, expected.left[i]) << i;
        ASSERT_EQ(f.right, expected.right[i]) << i;
    }
}

TEST(MonitoringPlayer, aStreamResetPutsTheFillAtTheMiddleOfTheRing)
{
    Monitoring m;
    m.mpxSettings.bufferSeconds = 0.5f; // C = 192,000
    const std::vector<float> x = StereoMpx{}.samples(4'096);
    m.stream.play(3'000);
    const std::uint64_t r = m.player->readPosition();
    ASSERT_GT(r, 0u);
    m.player->pushMpx(x.data(), 4'096, true);
    m.player->service();
    EXPECT_EQ(m.player->writePosition(), r + 96'000 + MPXD::hop);
    // Without a reset the writer goes on from where it stands.
    m.player->pushMpx(x.data(), 3'072, false);
    m.player->service();
    EXPECT_EQ(m.player->writePosition(), r + 96'000 + 2 * MPXD::hop);
}

TEST(MonitoringPlayer, anEmptyRingPlaysSilenceAndKeepsItsPosition)
{
    Monitoring m;
    m.mpxSettings.bufferSeconds = 0.05f;
    // Nothing decoded: the initial second runs out.
    std::uint64_t underruns = 0;
    for (int i = 0; i < 400 && underruns == 0; ++i) {
        m.stream.play(1'024);
        underruns = m.player->underrunChunks();
    }
    ASSERT_GT(underruns, 0u);
    const std::uint64_t r = m.player->readPosition();
    const std::vector<float> out = m.stream.play(10'000); // chunks of 4,096, 4,096 and 1,808
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(m.player->readPosition(), r);
    EXPECT_EQ(m.player->underrunChunks(), underruns + 3);
}

TEST(MonitoringPlayer, playsTheDecodedStereoThroughItsSoundCard)
{
    for (const char* configuration : {"", "176400"}) {
        Monitoring m(configuration);
        m.mpxSettings.bufferSeconds = 0.1f;
        const double rate = m.config.sampleRate;
        const double amplitude = 0.5;
        StereoMpx mpx{.rate_hz = rate, .left = tone(amplitude, 1'000.0)};
        m.settings.deemphasis = 0;
        const std::vector<float> played = m.run(mpx, 2.0);
        // The last second: past the reset's half ring of silence and the synchroniser's start.
        const std::vector<float> left = channel(played, 0);
        const std::vector<float> right = channel(played, 1);
        const auto n = static_cast<std::size_t>(rate);
        const std::size_t from = left.size() - n;
        // RMS, not a DFT bin: the synchroniser may move every frequency by up to 6 / 19,000.
        EXPECT_NEAR(dB(rms(left, from, n) / (0.9 * amplitude / std::sqrt(2.0))), 0.0, 0.05) << configuration;
        EXPECT_GE(dB(rms(left, from, n) / rms(right, from, n)), 80.0) << configuration;
        EXPECT_EQ(m.player->underrunChunks(), 0u) << configuration;
        EXPECT_EQ(m.player->droppedInputSamples(), 0u);
    }
}

TEST(MonitoringPlayer, volumeIsLimitedToZeroToOne)
{
    const StereoMpx mpx{.left = tone(0.5, 1'000.0), .right = tone(0.3, 700.0)};
    Monitoring reference;
    reference.mpxSettings.bufferSeconds = 0.05f;
    const std::vector<float> full = reference.run(mpx, 0.3);
    double energy = 0.0;
    for (float v : full)
        energy += v * v;
    ASSERT_GT(energy, 1.0);

    struct Case {
        float volume;
        float factor;
    };
    for (const Case c : {Case{0.25f, 0.25f}, Case{1.5f, 1.0f}, Case{-0.5f, 0.0f}, Case{NAN, 0.0f}}) {
        Monitoring m;
        m.mpxSettings.bufferSeconds = 0.05f;
        m.settings.volume = c.volume;
        const std::vector<float> out = m.run(mpx, 0.3);
        ASSERT_EQ(out.size(), full.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], full[i] * c.factor) << c.volume << " " << i;
    }
}

TEST(MonitoringPlayer, deemphasisFollowsItsSettingFromTheNextBlock)
{
    Monitoring m;
    m.settings.deemphasis = 2;
    const std::vector<float> x = StereoMpx{}.samples(1'000);
    m.player->pushMpx(x.data(), 1'000, false);
    m.player->service();
    EXPECT_EQ(m.player->decoder().deemphasisMode, 2);
    for (const std::int32_t setting : {3, -1, 0}) {
        m.settings.deemphasis = setting;
        m.player->service();
        EXPECT_EQ(m.player->decoder().deemphasisMode, 0) << setting;
    }
    m.settings.deemphasis = 1;
    m.player->service();
    EXPECT_EQ(m.player->decoder().deemphasisMode, 1);
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / 1'024;
}

// Off by default: the decoder, the ring and the synchroniser (about 11 MB) come only when the
// output is first switched on, and then it plays as if they had been there from the start.
// Only the player is counted: the instance with its logger (its queue and thread) and the test's
// signal take about 800 KiB between them, 200 KiB more or less from run to run, so they are made
// before the count starts.
TEST(MonitoringPlayer, takesItsMemoryOnlyOnceTheOutputIsFirstOn)
{
    Monitoring m("", 2, false, false);
    const std::vector<float> x = StereoMpx{}.samples(5'000);
    const long before = residentKiB();
    m.makePlayer();
    for (int i = 0; i < 3; ++i)
        m.player->service();
    m.player->pushMpx(x.data(), 5'000, false);
    EXPECT_FALSE(m.player->built());
    EXPECT_FALSE(m.stream.started());
    if (zoztest::residentMemoryIsTheProgramsOwn)
        EXPECT_LT(residentKiB() - before, 256);
    for (const float v : m.stream.play(1'024))
        ASSERT_EQ(v, 0.0f) << "the callback of a card someone else started plays silence";

    m.settings.demodulateOutput = true;
    m.player->service();
    EXPECT_TRUE(m.player->built());
    EXPECT_TRUE(m.stream.started());
    const std::vector<float> played = channel(m.run(StereoMpx{.left = tone(0.5, 1'000.0)}, 3.0), 0);
    float peak = 0.0f;
    for (std::size_t i = played.size() / 2; i < played.size(); ++i)
        peak = std::max(peak, std::fabs(played[i]));
    EXPECT_GT(peak, 0.1f);
}

TEST(MonitoringPlayer, startsSwitchesAndStopsItsSoundCardAsTheSettingsSay)
{
    Monitoring m;
    m.settings.device = -1;
    for (int i = 0; i < 3; ++i)
        m.player->service();
    EXPECT_FALSE(m.stream.started());

    m.settings.device = 3;
    m.player->service();
    EXPECT_TRUE(m.stream.started());
    EXPECT_EQ(m.stream.deviceIndex(), 3);
    EXPECT_EQ(m.stream.restarts, 0);

    m.settings.device = 5;
    m.player->service();
    m.player->service();
    EXPECT_EQ(m.stream.deviceIndex(), 5);
    EXPECT_EQ(m.stream.restarts, 1);

    // A negative index leaves a running card on its device.
    m.settings.device = -1;
    m.player->service();
    EXPECT_TRUE(m.stream.started());
    EXPECT_EQ(m.stream.deviceIndex(), 5);

    m.settings.demodulateOutput = false;
    m.player->service();
    EXPECT_FALSE(m.stream.started());

    m.config.logger.shutdown();
    EXPECT_EQ(m.capture->messagesContaining("no sound card chosen").size(), 1u);
    EXPECT_EQ(m.capture->messagesContaining("Changing soundcard to index 3").size(), 1u);
    EXPECT_EQ(m.capture->messagesContaining("Changing soundcard to index 5").size(), 1u);
}

// The card's stream keeps off the FM output's device by itself and says so (deviceRefused): the
// player leaves it started, so that it opens as soon as it may, and tells the operator once while
// the refusal lasts (log and operator message), again after the card played or the output was off.
TEST(MonitoringPlayer, tellsOnceWhileItsCardIsRefusedTheFmOutputsDevice)
{
    Monitoring m;
    m.stream.refuse(true);
    for (int i = 0; i < 3; ++i)
        m.player->service();
    EXPECT_TRUE(m.stream.started());
    EXPECT_EQ(m.stream.restarts, 0);

    m.stream.refuse(false); // the FM output moved to another card: the monitor plays
    m.player->service();
    m.stream.refuse(true); // and back
    m.player->service();
    m.player->service();

    m.settings.demodulateOutput = false;
    m.player->service();
    m.settings.demodulateOutput = true;
    m.player->service();

    m.config.logger.shutdown();
    const std::string refusal = "Demodulated output refused: its sound card is the FM output's";
    EXPECT_EQ(m.capture->messagesContaining(refusal).size(), 3u);
    int posted = 0;
    for (const StatusMessage& message : m.config.statusMessages.ringCopy())
        if (std::string(message.text).find(refusal) != std::string::npos) {
            ++posted;
            EXPECT_EQ(message.kind, STATUS_WARNING);
        }
    EXPECT_EQ(posted, 3);
}

TEST(MonitoringPlayer, withoutASoundCardItDecodesAndSaysSoOnce)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    MpxSettings mpxSettings;
    MonitoringSettings settings;
    settings.demodulateOutput = true;
    settings.device = 2;
    auto player = MonitoringPlayer::create(config, nullptr, mpxSettings, settings);
    ASSERT_NE(player, nullptr);
    const std::vector<float> x = StereoMpx{.left = tone(0.5, 1'000.0)}.samples(10'240);
    for (int i = 0; i < 3; ++i) {
        player->pushMpx(x.data(), 4'000, false);
        player->service();
    }
    EXPECT_EQ(player->decodedFrames(), 3u * MPXD::hop);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("no sound card chosen").size(), 1u);
}

TEST(MonitoringPlayer, aStalledDecoderDropsInputWithoutHoldingTheOutputThread)
{
    Monitoring m;
    const std::vector<float> x = StereoMpx{}.samples(8'000);
    // 25 blocks without a decoding pass: the 192,000-sample input takes 24.
    for (int i = 0; i < 25; ++i)
        m.player->pushMpx(x.data(), 8'000, false);
    EXPECT_EQ(m.player->droppedInputSamples(), 8'000u);
    m.player->service();
    m.player->service();
    for (int i = 0; i < 25; ++i)
        m.player->pushMpx(x.data(), 8'000, false);
    m.player->service();
    m.config.logger.shutdown();
    // One line per episode, none from the output thread's FIFO write.
    EXPECT_EQ(m.capture->messagesContaining("falls behind").size(), 2u);
    EXPECT_EQ(m.capture->messagesContaining("Buffer too full").size(), 0u);
}

TEST(MonitoringPlayer, handOverDecodingAndPlaybackAllocateNothing)
{
    Monitoring m;
    m.mpxSettings.bufferSeconds = 0.05f;
    const StereoMpx mpx{.left = tone(0.5, 1'000.0)};
    m.run(mpx, 0.2);
    std::vector<float> out(2 * 1'024);
    const std::vector<float> x = mpx.samples(2'040, m.pushed);
    zoztest::AllocationScope scope;
    for (int i = 0; i < 20; ++i) {
        m.player->pushMpx(x.data(), 2'040, false);
        m.player->service();
        m.stream.runCallback(nullptr, out.data(), 1'024);
        m.stream.runCallback(nullptr, out.data(), 1'016);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(MonitoringPlayer, runsOnItsOwnThreadWithASecondSoundCard)
{
    ZozuzoriInstanceConfig config;
    FakeSoundcardStream card(2, config.sampleRate, &config);
    MpxSettings mpxSettings;
    mpxSettings.bufferSeconds = 0.2f;
    MonitoringSettings settings;
    settings.device = 1;
    settings.demodulateOutput = true;
    auto player = MonitoringPlayer::create(config, &card, mpxSettings, settings);
    ASSERT_NE(player, nullptr);
    player->start();

    // The output thread's pace: one packet every 10.6 ms.
    const StereoMpx mpx{.left = tone(0.5, 1'000.0)};
    const std::uint32_t block = 2'040;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t pushed = 0;
    while (std::chrono::steady_clock::now() - start < 1500ms) {
        const std::vector<float> x = mpx.samples(block, pushed);
        player->pushMpx(x.data(), block, pushed == 0);
        pushed += block;
        std::this_thread::sleep_until(start + std::chrono::microseconds(pushed * 1'000'000 / config.sampleRate));
    }
    EXPECT_TRUE(card.started());
    player->stop();
    EXPECT_FALSE(card.started());
    // Everything whole frames allow was decoded, and the card played about the time that passed.
    EXPECT_GE(player->decodedFrames() + MPXD::frameSize, pushed);
    EXPECT_GT(player->playedFrames(), config.sampleRate);
    EXPECT_EQ(player->droppedInputSamples(), 0u);
}

} // namespace
