#pragma once

// Output stages on a device-less stream, fed through the player's output buffer by the test and
// played period by period on the simulated clock: the rig, an MPX material with a programme tone,
// pilot and RDS, a run in which the stream has gaps or the sound card misses periods, and the
// oracles the step tests share (the click band of tests/support/ClickBand.h, the pilot's phase
// and level).

#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "playout/GpsSyncedSoundcardOutput.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "tests/soundcard/ManualStream.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ClickBand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace playouttest {

inline constexpr std::uint32_t streamRate = 192'000;

inline float programme(std::uint64_t ts)
{
    return static_cast<float>(ts % 100'000) * 1e-5f;
}

// A stage on a stream without a device, fed by the test through the player's output buffer: the
// stream-locked one, or with `gps` the GPS-locked one on a duplex stream, which follows the stream
// (it is given no stamps to align to).
struct StageRig {
    explicit StageRig(float bufferSeconds = 0.05f, bool gps = false)
        : channels(gps ? 2 : 1)
        , stream(channels, streamRate, 16'384)
    {
        player->chain().settings().bufferSeconds = bufferSeconds; // T = 9,600 at 0.05 s
        if (gps)
            gpsStage.reset(new GpsSyncedSoundcardOutput(&stream, player, nullptr, &config));
        else
            stage.reset(new StreamSyncedSoundcardOutput(&stream, player, &config));
        // The tests place the read position themselves, out of the level control's range too;
        // those that follow the writer's own control switch it on.
        buffer.levelControl = false;
    }

    // Stream samples continuing the test's stream position.
    void write(std::uint32_t count)
    {
        std::vector<float> mpx(count);
        std::vector<float> phase(count, 0.0f);
        for (std::uint32_t i = 0; i < count; ++i)
            mpx[i] = programme(ts + i);
        buffer.write(ts & 0xffff'ffffu, mpx.data(), phase.data(), count);
        ts += count;
    }
    // Writes and puts the read position at the start of what was written.
    void prime(std::uint32_t count)
    {
        write(count);
        const std::uint32_t m = buffer.ringLength();
        buffer.readPos = (buffer.lastWritePosition() + m - count) % m;
    }

    const float* block(std::uint32_t frames, bool opened = false, bool hiccup = false)
    {
        now += static_cast<std::int64_t>(1e9 * frames / streamRate);
        return stream.block(frames, now, opened, hiccup);
    }

    std::vector<std::string> logged(const std::string& part)
    {
        config.logger.shutdown();
        return capture->messagesContaining(part);
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    // The level control times an out-of-range fill on the simulated clock of the blocks.
    std::shared_ptr<ZozuzoriPlayer> player = std::make_shared<ZozuzoriPlayer>(config, soundcardtest::simulatedClock);
    MpxOutputBuffer& buffer = player->outputBuffer();
    SoundcardOutputSettings& settings = player->outputSettings();
    const int channels;
    soundcardtest::ManualStream stream;
    std::unique_ptr<StreamSyncedSoundcardOutput> stage;
    std::unique_ptr<GpsSyncedSoundcardOutput> gpsStage;
    std::uint64_t ts = 1'000'000;
    std::int64_t now = 0;
};

// A stream of MPX as the chain writes it: a 1 kHz programme tone (mono), the 19 kHz pilot and an
// RDS-like signal on 57 kHz (the pilot's third harmonic, keyed by pseudo-random bits at
// 1,187.5 bit/s), with the pilot phase of every sample.
struct MpxMaterial {
    static constexpr double toneLevel = 0.4;
    static constexpr double tone_hz = 1'210.0; // no whole number of cycles in a pilot repeat
    static constexpr float pilotLevel = 0.09f;
    static constexpr double rdsLevel = 0.03;
    // Exact: 19 cycles every 192 samples.
    static double pilotPhase(std::uint64_t ts) { return static_cast<double>((ts * 19) % 192) / 192.0; }
    // `programmeShare` scales the tone and RDS, not the pilot: the chain fades the programme at
    // the edges of a stream gap while its pilot runs on.
    static float mpx(std::uint64_t ts, double programmeShare = 1.0)
    {
        const double t = static_cast<double>(ts) / streamRate;
        const double angle = 2.0 * 3.141592653589793 * pilotPhase(ts);
        // Each bit a half sine of its sign, as band-limited as RDS's own symbols need.
        const double bits = static_cast<double>(ts) * 1'187.5 / streamRate;
        const auto bit = static_cast<std::uint64_t>(bits);
        const double shape = std::sin(3.141592653589793 * (bits - static_cast<double>(bit)));
        const double sign = ((bit * 2'654'435'761u) >> 13) % 2 == 0 ? 1.0 : -1.0;
        return static_cast<float>(programmeShare
                * (toneLevel * std::sin(2.0 * 3.141592653589793 * tone_hz * t)
                    + rdsLevel * sign * shape * std::sin(3.0 * angle))
            + pilotLevel * std::sin(angle));
    }
};

// What a simulated run played: the output, and where the stage stepped the buffer (the output
// sample its block began with, and the samples the ring was read beyond the block's own).
struct SteppedRun {
    std::vector<float> out;
    std::vector<std::pair<std::size_t, std::int64_t>> steps;
    std::vector<std::uint32_t> fills; // the buffer's fill at the end of each period
};

// How the writer meets a gap of the stream in runStepped.
enum class GapHandling {
    // The block after it lands at its own position, the entries between stay empty.
    ownPosition,
    // As the receiver and the chain do: the programme fades out before the gap and in after it
    // (the pilot runs on), and the block after a gap longer than half the buffer is placed anew.
    asTheReceiver,
    // As the receiver does when the sound card's report that it ran dry lets it jump the gap:
    // the programme faded as above, the block after it at its own position whatever the gap.
    asTheReceiverAtOwnPosition,
};

// Plays `periods` periods of 1,024 frames through the stage with a buffer of 0.5 s, the writer
// keeping the stream's pace. `gap(p)`: the stream's block of period p never comes (its position
// is skipped); `missed(p)`: the sound card misses period p (nothing is played, the writer goes
// on, and the next period reports the underflow); `handling`: how the writer meets a gap.
inline SteppedRun runStepped(StageRig& rig, int periods, const std::function<bool(int)>& gap,
    const std::function<bool(int)>& missed, GapHandling handling = GapHandling::ownPosition)
{
    constexpr std::uint32_t period = 1'024;
    constexpr std::uint32_t fadeOut = 512; // the modulator's fade at a gap
    constexpr std::uint32_t fadeIn = 1'024; // its fade in from the pilot after a restart
    rig.buffer.pilotGain = MpxMaterial::pilotLevel;
    SteppedRun run;
    run.out.reserve(static_cast<std::size_t>(periods) * period);
    std::vector<float> mpx(period);
    std::vector<float> phase(period);
    bool underflow = false;
    std::uint32_t gapLength = 0;
    for (int p = 0; p < periods; ++p) {
        soundcardtest::simulatedNanoseconds = rig.now; // the write's time, for the level control
        if (!gap(p)) {
            const bool faded = handling != GapHandling::ownPosition;
            const bool gapNext = p + 1 < periods && gap(p + 1);
            for (std::uint32_t i = 0; i < period; ++i) {
                double share = 1.0;
                if (faded && gapLength > 0 && i < fadeIn)
                    share = static_cast<double>(i) / fadeIn;
                if (faded && gapNext && i >= period - fadeOut)
                    share = std::min(share, static_cast<double>(period - 1 - i) / fadeOut);
                mpx[i] = MpxMaterial::mpx(rig.ts + i, share);
                phase[i] = static_cast<float>(MpxMaterial::pilotPhase(rig.ts + i));
            }
            if (handling == GapHandling::asTheReceiver && gapLength > rig.buffer.targetLevel() / 2)
                rig.buffer.moveWritePos = true;
            rig.buffer.write(rig.ts & 0xffff'ffffu, mpx.data(), phase.data(), period);
            gapLength = 0;
        } else {
            gapLength += period;
        }
        rig.ts += period;
        if (missed(p)) {
            rig.now += static_cast<std::int64_t>(1e9 * period / streamRate);
            underflow = true;
            run.fills.push_back(rig.buffer.fillLevel());
            continue;
        }
        const std::uint32_t m = rig.buffer.ringLength();
        const std::uint32_t before = rig.buffer.readPos.load();
        const float* block = rig.block(period, p == 0, underflow);
        underflow = false;
        const std::uint32_t pulled = (rig.buffer.readPos.load() + m - before) % m;
        // A pull takes about a period (the rate loop moves it by a few samples at most); a step
        // shows as the samples it skipped or the pilot it inserted.
        if (p > 0 && std::abs(static_cast<double>(pulled) - period) > 64.0)
            run.steps.emplace_back(run.out.size(), static_cast<std::int64_t>(pulled) - period);
        for (std::uint32_t i = 0; i < period; ++i)
            run.out.push_back(block[static_cast<std::size_t>(i) * static_cast<std::size_t>(rig.channels)]);
        run.fills.push_back(rig.buffer.fillLevel());
    }
    return run;
}

// The pilot from output sample `from` on: every millisecond, its phase and level over the 2 ms
// around (38 whole cycles, Hann-windowed, so that the tone and RDS leak in below -90 dB); neither
// moves between two milliseconds by more than the rate loop can (1 degree, 1 %).
inline void expectSteadyPilot(const std::vector<float>& out, std::size_t from)
{
    double largestTurn = 0.0;
    std::size_t turnAt = 0;
    double lowest = 1.0;
    std::size_t lowestAt = 0;
    double highest = 0.0;
    double lastPhase = 0.0;
    for (std::size_t w = from; w + 384 <= out.size(); w += 192) {
        double re = 0.0;
        double im = 0.0;
        double sum = 0.0;
        for (std::size_t i = 0; i < 384; ++i) {
            const double a = 2.0 * 3.141592653589793 * 19.0 * static_cast<double>(i) / 192.0;
            const double hann = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * static_cast<double>(i) / 384.0);
            re += hann * out[w + i] * std::cos(a);
            im -= hann * out[w + i] * std::sin(a);
            sum += hann;
        }
        const double level = 2.0 * std::hypot(re, im) / sum;
        const double phase = std::atan2(im, re);
        const double turn = std::abs(std::remainder(phase - lastPhase, 2.0 * 3.141592653589793));
        if (w > from && turn > largestTurn) {
            largestTurn = turn;
            turnAt = w;
        }
        lastPhase = phase;
        if (level < lowest) {
            lowest = level;
            lowestAt = w;
        }
        highest = std::max(highest, level);
    }
    EXPECT_LT(largestTurn * 180.0 / 3.141592653589793, 1.0)
        << "degrees, at " << static_cast<double>(turnAt) / streamRate << " s";
    EXPECT_GT(lowest, 0.99 * MpxMaterial::pilotLevel) << "at " << static_cast<double>(lowestAt) / streamRate << " s";
    EXPECT_LT(highest, 1.01 * MpxMaterial::pilotLevel);
}

// A sound card that stays away longer than the ring holds (2 T + 16: its stream closed and opened
// again, as for a switch to or from GPS mode, or a machine too busy to run its callbacks), or one
// that keeps missing its deadlines for seconds, is brought back to the delay by crossfaded steps of
// the buffer, and never by letting the writer lap the reader: left lapped, every block overwrote
// entries the reader never played and the reader ran dry between them, the programme missing from
// much of each second ("Setting readpos ..." every few tens of milliseconds). `gps`: the GPS-locked
// stage, following the stream. In every case:
// - the ring never runs dry (the stream has no gap), and the writer runs into the reader at most
//   once for each stretch the card stays away, never while it keeps playing;
// - a card that stays away is back at the delay at its return, in one or two steps; one that keeps
//   missing periods is stepped back in as many steps at most as its surplus holds of the smallest
//   step the controls make (10 ms, or a quarter of the delay), each a crossfade without a click
//   above -50 dB of the programme where a splice would show and with the pilot running through;
// - the fill is back at the delay a second after the card's return, or four seconds after it
//   stopped missing periods (the rate loop steps a surplus within the writer's band away once it
//   has stood for three): its mean (half a period above the fill after a period) within that
//   smallest step of T.
inline void expectMissedPeriodsSteppedBack(bool gps)
{
    constexpr std::uint32_t period = 1'024;
    struct Case {
        const char* name;
        float delay;
        std::function<bool(int)> missed; // periods of 1,024 frames, 188 a second
        int periods;
        int lastMissed; // the last period missed
        bool away; // stays away longer than the ring holds
    };
    const Case cases[] = {
        {"away 0.21 s, the ring holds 0.1 s", 0.05f, [](int p) { return p >= 188 && p < 228; }, 3 * 188, 227, true},
        {"away 2.7 s, the ring holds 2 s", 1.0f, [](int p) { return p >= 188 && p < 688; }, 5 * 188, 687, true},
        {"away 0.11 s at the shortest delay", 0.022f, [](int p) { return p >= 188 && p < 208; }, 3 * 188, 207, true},
        {"one period in 20 missed for 2 s at the shortest delay", 0.022f,
            [](int p) { return p >= 188 && p < 3 * 188 && p % 20 == 0; }, 7 * 188, 560, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageRig rig(c.delay, gps);
        // As each stage sets it up: the stream-locked one with the writer's level control, the
        // GPS-locked one without (the speed control keeps the level while it is aligned).
        rig.buffer.levelControl = !gps;
        const SteppedRun run = runStepped(
            rig, c.periods, [](int) { return false; }, c.missed);
        std::uint64_t missed = 0;
        for (int p = 0; p < c.periods; ++p)
            missed += c.missed(p) ? period : 0;
        const std::uint32_t target = rig.buffer.targetLevel();
        const double smallest = std::min(0.01 * streamRate, target / 4.0);

        EXPECT_TRUE(rig.logged("Setting readpos").empty()) << "the ring ran dry";
        EXPECT_LE(rig.capture->messagesContaining("output stream overwritten").size(), c.away ? 1u : 0u);
        EXPECT_LE(rig.capture->messagesContaining("fell a whole buffer behind").size(), c.away ? 1u : 0u);
        const std::size_t bound = c.away ? 2 : static_cast<std::size_t>(static_cast<double>(missed) / smallest) + 1;
        EXPECT_GE(run.steps.size(), 1u);
        EXPECT_LE(run.steps.size(), bound) << missed << " samples missed";

        // The rate loop steps a surplus within its band away once it has stood for 3 s.
        const auto settledFrom = static_cast<std::size_t>(c.lastMissed + (c.away ? 188 : 4 * 188));
        double worst = 0.0;
        for (std::size_t p = settledFrom; p < run.fills.size(); ++p)
            worst = std::max(worst, std::abs(run.fills[p] + period / 2.0 - target));
        EXPECT_LE(worst, smallest) << "the fill's mean off the delay, samples";

        if (c.away)
            continue;
        double loudest = 0.0;
        std::size_t loudestAt = 0;
        for (const auto& step : run.steps) {
            const double click = zoztest::largestBandSample(run.out, step.first - 2'000, step.first + 10'000);
            if (click > loudest) {
                loudest = click;
                loudestAt = step.first;
            }
        }
        EXPECT_LT(20.0 * std::log10(loudest / MpxMaterial::toneLevel), -50.0)
            << "dB of the programme, the step at " << static_cast<double>(loudestAt) / streamRate << " s";
        expectSteadyPilot(run.out, streamRate);
    }
}

} // namespace playouttest
