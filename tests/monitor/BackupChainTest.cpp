// The backup switch-over on the whole road, in real time: the test sender's stream goes over UDP
// loopback to the real receiver, whose output thread rebuilds MPX into the player; a stream-locked
// output stage on a device-less sound-card stream plays it, and the output tap records channel 0
// of everything played, with the default delay of one second. The sender stops for 3.5 s and
// resumes, as a lost stream would; the backup player takes over after its one-second timeout and
// hands back when the stream returns.
#include "foundation/InstanceConfig.h"
#include "monitor/BackupFilePlayer.h"
#include "mpx/MpxChain.h"
#include "playout/BackupSettings.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "reception/StreamKeyTexts.h"
#include "soundcard/FakeSoundcardStream.h"
#include "tests/support/ReceiverRig.h"
#include "tools/TestStream.h"

#include "tests/monitor/SignalMeasure.h"
#include "tests/support/LoopbackSender.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WavWriter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOZ_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZOZ_INSTRUMENTED 1
#endif
#endif
#ifndef ZOZ_INSTRUMENTED
#define ZOZ_INSTRUMENTED 0
#endif

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t rate = 192'000;
constexpr double backupTone_hz = 2'500.0;
constexpr double backupToneLevel = 0.4;
constexpr double streamTone_hz = 997.0; // the test sender's left channel

// Records the output tap: channel 0 of every played sample, into storage reserved beforehand (the
// tap runs on the sound-card callback).
struct Recorder : SampleHook {
    explicit Recorder(std::size_t capacity)
        : samples(capacity)
    {
    }
    void process(const float* x, std::uint32_t count) noexcept override
    {
        const std::size_t at = size.load(std::memory_order_relaxed);
        const std::size_t n = std::min<std::size_t>(count, samples.size() - at);
        std::copy_n(x, n, samples.begin() + static_cast<std::ptrdiff_t>(at));
        size.store(at + n, std::memory_order_release);
    }
    std::vector<float> samples;
    std::atomic<std::size_t> size{0};
};

// The backup file: a composite signal of its own, a 2.5 kHz tone with a 19 kHz pilot, 1.5 s long
// so that it loops while it plays.
std::vector<float> backupComposite()
{
    std::vector<float> x(static_cast<std::size_t>(1.5 * rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(backupToneLevel * std::sin(2.0 * zoztest::pi * backupTone_hz * t)
            + 0.09 * std::sin(2.0 * zoztest::pi * 19'000.0 * t));
    }
    return x;
}

enum class Content { stream, backup, mixed, pilot };

TEST(BackupChain, AStreamLostForLongerThanTheTimeoutIsReplacedByTheBackupAndComesBackWithoutAClick)
{
    zoztest::TemporaryFolder folder;
    zoztest::WavWriter{}.write(folder / "backup.wav", backupComposite());

    ZozuzoriInstanceConfig config;
    auto player = std::make_shared<ZozuzoriPlayer>(config);
    // The default delay, as long as the crossfade: the returning stream's programme comes a
    // crossfade's length after its first packets.
    constexpr float delaySeconds = 1.0f;
    player->chain().settings().bufferSeconds = delaySeconds;
    BackupSettings& backupSettings = player->backupSettings();
    backupSettings.setPath(folder / "backup.wav");
    backupSettings.timeoutSeconds = 1;
    backupSettings.enabled = true;
    BackupFilePlayer backup(config, backupSettings);
    ASSERT_FALSE(backup.failed());
    player->setAuxiliarySources({&backup, nullptr, nullptr});

    auto recorder = std::make_shared<Recorder>(static_cast<std::size_t>(16 * rate));
    player->outputSettings().outputSampleHook.store(recorder);

    StreamKeyTexts keys;
    auto rig = zoztest::ReceiverRig::make(config, keys, ReceptionSettings{}, &player->chain());
    player->setReadPositionListener(rig->output.get());
    const std::int32_t port = zoztest::freeUdpPort();
    rig->start();
    ASSERT_TRUE(rig->receiver->setDestinationPort(rig->receiver->addDestination(), port));

    FakeSoundcardStream stream(1, rate, &config);
    std::unique_ptr<StreamSyncedSoundcardOutput> stage(new StreamSyncedSoundcardOutput(&stream, player, &config));
    ASSERT_TRUE(stage);

    // The sender: 10 s of stream, sent in real time by timestamp; the datagrams of 3.5 s from the
    // third second on are not sent (the stream is lost), then it goes on where real time stands.
    //
    // Instrumented builds decode many times slower than real time, and their simulated card falls
    // seconds behind the clock and catches up: the output then plays the loss late and fast, and
    // may meet less than the timeout of it (seen under ThreadSanitizer on a loaded machine: the
    // card 1.8 s behind when the loss began, its buffer running dry only as the stream came back).
    // There the loss begins a second earlier and goes on until the backup has taken over whole,
    // until the ninth second at the latest: a card up to about four seconds behind still meets the
    // timeout and the fade. (The stream is encoded beforehand, which takes instrumented code longer
    // than playing it: a longer stream would cost more than it adds.)
    constexpr double lossStart = ZOZ_INSTRUMENTED ? 2.0 : 3.0;
    constexpr double lossEnd = 6.5; // at the least
    constexpr double lossEndLatest = 9.0; // instrumented builds
    zoztools::TestStreamOptions options;
    const auto datagrams = zoztools::encodeToneDatagrams(options, 10.0);
    zoztest::LoopbackSender sender(false, port);
    stream.start();
    stage->start();
    // When the card played what: on a busy machine the simulated card falls behind the clock and
    // catches up, and a moment of the clock then lies earlier in the recording than its time says.
    std::mutex clockMutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> played;
    std::jthread clock([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            const std::size_t size = recorder->size.load();
            {
                std::lock_guard lock(clockMutex);
                played.emplace_back(now, size);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The loss begins after the last datagram sent before it, which is when the recording is
    // placed: the sender may wake late for the first one it leaves out.
    std::size_t sentSize = 0;
    auto sentAt = t0;
    std::size_t lostFrom = 0;
    std::size_t lostTo = 0;
    auto lossAt = t0;
    double returnAt = 0.0;
    for (const auto& d : datagrams) {
        const double at = static_cast<double>(d.timestamp) / rate;
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
        const bool lossGoesOn = at < lossEnd || (ZOZ_INSTRUMENTED && !backup.switchedOver() && at < lossEndLatest);
        if (at >= lossStart && lostTo == 0 && lossGoesOn) {
            if (lostFrom == 0) {
                lostFrom = sentSize;
                lossAt = sentAt;
            }
            continue;
        }
        if (at >= lossStart && lostTo == 0) {
            lostTo = recorder->size.load();
            returnAt = at;
        }
        sender.send(d.bytes);
        sentSize = recorder->size.load();
        sentAt = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(300ms);
    clock.request_stop();
    clock.join();
    stage->stop();
    stream.stop();
    rig->stop();
    player->setAuxiliarySources({});

    const std::vector<float> out(
        recorder->samples.begin(), recorder->samples.begin() + static_cast<std::ptrdiff_t>(recorder->size.load()));
#if !ZOZ_INSTRUMENTED
    // An instrumented build's simulated card falls behind real time on a busy machine (it recorded
    // 8.2 s of the 10 under ThreadSanitizer on two loaded processors): there the recording is as
    // long as the card kept up, and the checks below need only the loss inside it.
    ASSERT_GT(out.size(), static_cast<std::size_t>(9.5 * rate));
#endif
    ASSERT_GT(lostFrom, 0u);
    ASSERT_GT(lostTo, lostFrom);

    // What each 20-ms window carries: the stream's tone, the backup's, both, or neither (the
    // pilot that the output generates through a gap).
    const std::size_t window = rate / 50;
    const std::size_t windows = out.size() / window;
    std::vector<double> streamLevel(windows);
    std::vector<double> backupLevel(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        streamLevel[w] = zoztest::toneAmplitude(out.data() + w * window, window, streamTone_hz, rate);
        backupLevel[w] = zoztest::toneAmplitude(out.data() + w * window, window, backupTone_hz, rate);
    }
#if ZOZ_INSTRUMENTED
    // Instrumented builds decode many times slower than real time, more so on a busy machine: the
    // run checks the hand-overs between the threads, and that the backup took over at all.
    EXPECT_GT(*std::max_element(backupLevel.begin(), backupLevel.end()), 0.5 * backupToneLevel)
        << "the stream came back after " << returnAt - lossStart << " s of loss";
    return;
#endif
    // The stream's own level, from a steady second before the loss.
    const std::size_t settled = static_cast<std::size_t>(1.5 * 50);
    const double streamRef = streamLevel[settled];
    ASSERT_GT(streamRef, 0.05);
    std::vector<Content> content(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        const bool s = streamLevel[w] > 0.5 * streamRef;
        const bool b = backupLevel[w] > 0.5 * backupToneLevel;
        const bool sQuiet = streamLevel[w] < 0.1 * streamRef;
        const bool bQuiet = backupLevel[w] < 0.1 * backupToneLevel;
        content[w] = s && bQuiet ? Content::stream
            : b && sQuiet        ? Content::backup
            : sQuiet && bQuiet   ? Content::pilot
                                 : Content::mixed;
    }

    // The stream before the loss, the backup well inside it, the stream again at the end.
    const std::size_t lossWindow = lostFrom / window;
    const std::size_t returnWindow = lostTo / window;
    for (std::size_t w = settled; w + 5 < lossWindow; ++w)
        ASSERT_EQ(content[w], Content::stream) << w;
    std::size_t firstBackup = 0;
    std::size_t lastBackup = 0;
    for (std::size_t w = lossWindow; w < windows; ++w) {
        if (content[w] == Content::backup) {
            if (firstBackup == 0)
                firstBackup = w;
            lastBackup = w;
        }
    }
    ASSERT_GT(firstBackup, 0u);
    // Lost stream, one-second timeout, one-second fade: the backup is whole about two seconds
    // after the loss reached the output (the delay after the sender stopped), and stays until the
    // stream is back.
    const double takeover = static_cast<double>(firstBackup - lossWindow) / 50.0 - delaySeconds;
    // The same by the clock: when the card played the backup's first whole window.
    const auto playedAt = std::find_if(
        played.begin(), played.end(), [&](const auto& p) { return p.second >= (firstBackup + 1) * window; });
    const double takeoverByTheClock = playedAt != played.end()
        ? std::chrono::duration<double>(playedAt->first - lossAt).count() - delaySeconds
        : takeover;
    // Short in the recording only where the card fell behind the clock meanwhile.
    EXPECT_GT(std::max(takeover, takeoverByTheClock), 1.5)
        << "in the recording " << takeover << " s, by the clock " << takeoverByTheClock << " s";
    EXPECT_LT(takeover, 3.0);
    for (std::size_t w = firstBackup; w <= lastBackup; ++w)
        ASSERT_EQ(content[w], Content::backup) << w;
    EXPECT_GT(lastBackup, returnWindow); // still on the backup when the stream returns ...
    for (std::size_t w = lastBackup + 60; w < windows - 2; ++w) // ... and back on the stream a second later
        ASSERT_EQ(content[w], Content::stream) << w;
    EXPECT_NEAR(backupLevel[(firstBackup + lastBackup) / 2], backupToneLevel, 0.02);

    // No click: around both crossfades no sample steps further than the signals taking part do
    // while they play steadily. A linear crossfade y = g a + (1 - g) b steps by
    // g da + (1 - g) db + (a - b) dg: at most the larger of their steps plus 2 / 192,000. The
    // takeover fades from the pilot generated through the gap to the backup; the hand-back from
    // the backup to the returned stream, whose buffer may still settle on pilot. The largest step
    // of a stretch stands for a signal's own within 1 %: every stretch holds many beats of the
    // components against the sampling grid.
    auto largestStep = [&](std::size_t from, std::size_t to) {
        float largest = 0.0f;
        for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, out.size()); ++i)
            largest = std::max(largest, std::abs(out[i] - out[i - 1]));
        return largest;
    };
    const float streamOwn = std::max(
        largestStep(settled * window, lossWindow * window), largestStep((lastBackup + 60) * window, out.size()));
    const float backupOwn = largestStep(firstBackup * window, lastBackup * window);
    const std::size_t delayWindows = static_cast<std::size_t>(delaySeconds * 50.0f);
    const float pilotOwn
        = largestStep((lossWindow + delayWindows + 25) * window, (lossWindow + delayWindows + 45) * window);
    const float fadeIn = largestStep((firstBackup - 70) * window, (firstBackup + 10) * window);
    const float fadeOut = largestStep((lastBackup - 10) * window, (lastBackup + 70) * window);
    EXPECT_LE(fadeIn, std::max(pilotOwn, backupOwn) * 1.01f + 2.0f / rate);
    EXPECT_LE(fadeOut, std::max({streamOwn, backupOwn, pilotOwn}) * 1.01f + 2.0f / rate);

    // The crossfades as such: over one second (50 windows) the backup's level rises in a straight
    // line from nothing to full, and later falls back the same way; a step or gap anywhere in
    // them would put a window off the line. Tolerance: a 20-ms window averages the ramp over
    // itself, which leaves its middle value, plus 0.02 of leakage from the other signals and the
    // resampler's rate drift off the measured frequency. Returns the window the ramp starts in.
    auto checkRamp = [&](std::size_t around, bool rising) {
        std::size_t start = around;
        while (start > 0
            && (rising ? backupLevel[start] > 0.02 * backupToneLevel : backupLevel[start] < 0.98 * backupToneLevel))
            --start;
        for (std::size_t k = 0; k <= 50; ++k) {
            const double g = std::clamp((static_cast<double>(k) - 0.5) / 50.0, 0.0, 1.0);
            EXPECT_NEAR(backupLevel[start + k], backupToneLevel * (rising ? g : 1.0 - g), 0.02 + 0.03 * backupToneLevel)
                << (rising ? "rising" : "falling") << " window " << k;
        }
        return start;
    };
    checkRamp(firstBackup, true);
    const std::size_t handBack = checkRamp(lastBackup, false);
    // While the backup falls the stream's programme comes in under the same crossfade, at its
    // share of it from the start: the hand-back waited on the backup for the programme, so the
    // two shares add up to the whole throughout, and the programme is well audible half-way. (The
    // modulator fades the returned stream in from the pilot over its first frame, within the
    // first window.)
    for (std::size_t k = 1; k < 50; ++k) {
        const double g = (static_cast<double>(k) + 0.5) / 50.0;
        const double streamShare = streamLevel[handBack + k] / streamRef;
        const double backupShare = backupLevel[handBack + k] / backupToneLevel;
        EXPECT_NEAR(streamShare, g, 0.05 + 0.02 / streamRef) << "window " << k;
        EXPECT_NEAR(streamShare + backupShare, 1.0, 0.1) << "window " << k;
    }
    EXPECT_GT(streamLevel[handBack + 25], 0.4 * streamRef);

    // No gap: from the first second on, no millisecond of the output falls silent (the pilot
    // alone keeps an RMS of 0.18 / sqrt 2 through the loss).
    for (std::size_t i = rate; i + rate / 1'000 < out.size(); i += rate / 1'000)
        ASSERT_GT(zoztest::rms(out.data() + i, rate / 1'000), 0.05) << "at " << static_cast<double>(i) / rate << " s";
    EXPECT_EQ(backup.ringShortfalls(), 0u);
}

} // namespace
