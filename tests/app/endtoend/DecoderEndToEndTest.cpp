// The program as it ships, end to end: the test sender streams a test tone over UDP to the
// decoder program, which plays it through PortAudio on the default output of a JACK server of the
// test's own; the decoder's JACK port is recorded for more than 30 seconds and the recording is
// demodulated here as an FM receiver would. Skipped without jackd unless ZOZ_REQUIRE_JACK=1.
#include "monitor/MPXD.h"

#include "foundation/InstanceConfig.h"
#include "tests/app/endtoend/ChildProcess.h"
#include "tests/app/endtoend/FeedBreaks.h"
#include "tests/app/endtoend/Ports.h"
#include "tests/app/endtoend/RunConditions.h"
#include "tests/support/JackServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/SndFileReader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zoztest::ChildProcess;
using zoztest::countOf;
using zoztest::environmentWith;
using zoztest::eventually;
using zoztest::jackPorts;
using zoztest::readFile;
using zoztest::udpPortFree;
constexpr double pi = 3.141592653589793;
constexpr double rate_hz = 192'000.0;

// What the test sender sends by default: a 997 Hz tone of 0.5 on the left channel and a 1,499 Hz
// tone of 0.5 on the right one, and a reset packet whose pilot gain byte 255 stands for 0.18 of
// full scale.
constexpr double leftTone_hz = 997.0;
constexpr double rightTone_hz = 1'499.0;
constexpr double toneLevel = 0.5;
constexpr double pilotLevel = 0.18;
constexpr double pilot_hz = 19'000.0;

constexpr int decoderPort = 8854; // the program's default: the test runs it as it ships
constexpr int recordSeconds = 34;
constexpr double settleSeconds = 3.0; // buffer fill and the rate control's catch-up at the start
constexpr double analysedSeconds = 30.0;

// One Hann-windowed DFT bin of x[from, from + n) at f cycles per sample, phases referred to
// sample index 0 of x. For a sin(2 pi f i + phase) it is (a W / 2) e^(j (phase - pi/2)), W the
// window's sum.
std::complex<double> hannBin(const std::vector<float>& x, std::size_t from, std::size_t n, double f)
{
    std::complex<double> sum = 0.0;
    const std::complex<double> step = std::polar(1.0, -2.0 * pi * f);
    std::complex<double> rotor = std::polar(1.0, -2.0 * pi * f * static_cast<double>(from));
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
        sum += w * static_cast<double>(x[from + i]) * rotor;
        rotor *= step;
        if ((i & 1023) == 1023)
            rotor /= std::abs(rotor); // keep the rotor on the unit circle over long sums
    }
    return sum;
}

double hannSum(std::size_t n)
{
    return static_cast<double>(n) / 2.0;
}

struct BlockMeasurement {
    double pilotLevel;
    double pilot_hz;
    double left; // the left tone in the left channel
    double right; // the right tone in the right channel
    double leftSeparation_db; // left tone: left channel over right channel
    double rightSeparation_db;
};

// One block demodulated as a stereo receiver does: the pilot's frequency and phase from the
// phase drift of its bin over eight sub-blocks, the 38 kHz subcarrier regenerated from them
// (twice the pilot's phase), L+R from the baseband, L-R from the subcarrier.
BlockMeasurement measureBlock(const std::vector<float>& x, std::size_t from, std::size_t n)
{
    constexpr int parts = 8;
    const std::size_t m = n / parts;
    const double f0 = pilot_hz / rate_hz;
    std::vector<double> centre(parts), phase(parts);
    for (int k = 0; k < parts; ++k) {
        const std::size_t start = from + static_cast<std::size_t>(k) * m;
        centre[k] = static_cast<double>(start) + static_cast<double>(m) / 2.0;
        phase[k] = std::arg(hannBin(x, start, m, f0));
        if (k > 0)
            phase[k] = phase[k - 1] + std::remainder(phase[k] - phase[k - 1], 2.0 * pi);
    }
    // Least squares: phase = phase0 + 2 pi df * position.
    double mc = 0.0, mp = 0.0;
    for (int k = 0; k < parts; ++k) {
        mc += centre[k] / parts;
        mp += phase[k] / parts;
    }
    double num = 0.0, den = 0.0;
    for (int k = 0; k < parts; ++k) {
        num += (centre[k] - mc) * (phase[k] - mp);
        den += (centre[k] - mc) * (centre[k] - mc);
    }
    const double df = num / den / (2.0 * pi);
    const double f = f0 + df;

    const std::complex<double> pilotBin = hannBin(x, from, n, f);
    const double sinePhase = std::arg(pilotBin) + pi / 2.0; // pilot = a sin(2 pi f i + sinePhase)

    // Synchronous demodulation of the subcarrier: 2 sin(2 theta) brings L-R to baseband.
    std::vector<float> difference(x.size(), 0.0f);
    for (std::size_t i = from; i < from + n; ++i)
        difference[i]
            = static_cast<float>(2.0 * x[i] * std::sin(2.0 * (2.0 * pi * f * static_cast<double>(i) + sinePhase)));
    // Every frequency of the stream is scaled alike by the output's rate conversion.
    const double scale = f / f0;
    auto channels = [&](double tone_hz) {
        const double ft = tone_hz / rate_hz * scale;
        const std::complex<double> mono = hannBin(x, from, n, ft);
        const std::complex<double> diff = hannBin(difference, from, n, ft);
        return std::make_pair(mono + diff, mono - diff);
    };
    const auto [lL, lR] = channels(leftTone_hz);
    const auto [rL, rR] = channels(rightTone_hz);
    const double w = hannSum(n);
    BlockMeasurement result;
    result.pilotLevel = 2.0 * std::abs(pilotBin) / w;
    result.pilot_hz = f * rate_hz;
    result.left = 2.0 * std::abs(lL) / w;
    result.right = 2.0 * std::abs(rR) / w;
    result.leftSeparation_db = 20.0 * std::log10(std::abs(lL) / std::abs(lR));
    result.rightSeparation_db = 20.0 * std::log10(std::abs(rR) / std::abs(rL));
    return result;
}

// The recording through the program's own stereo decoder, the one behind its demodulated output:
// left and right of every sample.
struct StereoRecording {
    std::vector<float> left, right;
};

StereoRecording decodeStereo(const std::vector<float>& mpx)
{
    ZozuzoriInstanceConfig config;
    std::unique_ptr<MPXD> decoder(new MPXD(&config));
    StereoRecording out;
    if (!decoder || !decoder->setSampleRate(static_cast<std::uint32_t>(rate_hz)))
        return out;
    decoder->setDeemphasisMode(0);
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    for (std::size_t at = 0; at < mpx.size(); at += MPXD::hop) {
        decoder->inputBuffer.write(
            mpx.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(MPXD::hop, mpx.size() - at)));
        while (const std::uint32_t n = decoder->processBlock(frames.data(), MPXD::maxFrames))
            for (std::uint32_t i = 0; i < n; ++i) {
                out.left.push_back(frames[i].left);
                out.right.push_back(frames[i].right);
            }
    }
    return out;
}

TEST(DecoderEndToEndTest, PlaysTheTestStreamOnTheDefaultOutputWithPilotAndStereoWithoutRunningDry)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    ZOZ_REQUIRE_JACK_SERVER();
    // As the sound-server tests: the program as it ships takes the default ports, which a decoder
    // of someone else's on a shared machine may hold.
    if (!udpPortFree(decoderPort))
        GTEST_SKIP() << "UDP port " << decoderPort << " is in use (a decoder running on this machine?)";
    zoztest::TemporaryFolder home;
    // No settings or log file of the test reaches the user's or the machine's folders.
    const std::vector<std::string> environment
        = environmentWith({"HOME=" + home.path(), "ZOZUZORI_COMMON_DIR=" + home.path(), "JACK_NO_START_SERVER=1"});
    const std::string decoderOutput = home / "decoder.out";
    const std::string recording = home / "mpx.wav";
    zoztest::RunConditions conditions(home.path());

    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment, decoderOutput);
    ASSERT_TRUE(decoder.started());
    auto log = [&] { return readFile(decoderOutput); };

    // The decoder's JACK client registers the stream's port when it opens the default output.
    std::string port;
    ASSERT_TRUE(eventually(
        [&] {
            port = zoztest::jackOutputPortOf(decoder.pid());
            return !port.empty() || !decoder.running();
        },
        20s));
    ASSERT_FALSE(port.empty()) << "the decoder registered no JACK output port (the server has " << jackPorts().size()
                               << " ports):\n"
                               << log();
    ASSERT_TRUE(decoder.running()) << log();

    ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "80"}, environment, home / "sender.out");
    ASSERT_TRUE(sender.started());
    // The output plays the stream once decoded blocks went through the MPX chain into the output
    // buffer.
    const std::regex decoded(R"(sender restart, [1-9][0-9]* blocks decoded)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(log(), decoded); }, 20s)) << log();

    ChildProcess recorder(
        zoztest::recorderCommand(recording, recordSeconds, {port}), environment, home / "recorder.out");
    ASSERT_TRUE(recorder.started());
    // The log is checked over the part of the recording that is analysed.
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    const std::size_t logBefore = log().size();
    const std::optional<int> recorded = recorder.wait(std::chrono::seconds(recordSeconds + 20));
    ASSERT_TRUE(recorded.has_value()) << readFile(home / "recorder.out");
    const std::string during = log().substr(logBefore);

    EXPECT_TRUE(sender.running()) << readFile(home / "sender.out");
    sender.terminate(5s);
    const std::optional<int> decoderExit = decoder.terminate(10s);
    EXPECT_EQ(decoderExit, std::optional<int>(0)) << log();
    EXPECT_NE(log().find("Zozuzori stopping."), std::string::npos);

    // The decoder never ran dry, jumped or overran its buffer while the recording ran, but where
    // the machine had just missed periods.
    for (const char* line : {"generated pilot", "Time jump seen", "MPX Output buffer full"})
        EXPECT_EQ(zoztest::linesUnexplainedByUnderflows(log(), logBefore, line), std::vector<std::string>{})
            << line << "; " << conditions.describe() << ":\n"
            << during;
    // The sound card's underflows are the JACK server's xruns: the dummy driver reports one
    // whenever its thread wakes late, and on a loaded machine it does for any client, one that
    // only writes silence included. They are counted here (the once-a-second status line sums
    // them) and may explain a spoiled block below.
    const std::size_t underflows = zoztest::outputUnderflowsIn(during);
    // A callback the server skipped without calling it an xrun leaves the buffer fuller than its
    // target; the output steps such a lasting surplus away with a short crossfade, which may spoil
    // the block it falls in like an xrun. Each step is logged: the level control's, and the
    // writer's move back to the delay when a loaded server skipped more than half a delay of
    // callbacks ("Buffer out of range").
    const std::size_t steps = countOf(during, "ms to its target") + countOf(during, "Buffer out of range");

    zoztools::SndFileReader wav;
    std::string error;
    ASSERT_TRUE(wav.read(recording, error)) << error;
    ASSERT_EQ(wav.channels, 1);
    ASSERT_EQ(wav.sampleRate_hz, 192'000) << "the JACK server must run at 192 kHz";
    const auto settle = static_cast<std::size_t>(settleSeconds * rate_hz);
    const auto analysed = static_cast<std::size_t>(analysedSeconds * rate_hz);
    ASSERT_GE(wav.samples.size(), settle + analysed) << "recording too short";

    // Half-second blocks: about 500 cycles of the lowest tone, short enough that the rate
    // control's slow changes keep every frequency steady within a block.
    const std::size_t block = 96'000;
    std::vector<BlockMeasurement> blocks;
    for (std::size_t from = settle; from + block <= settle + analysed; from += block)
        blocks.push_back(measureBlock(wav.samples, from, block));

    // A block is clean when everything lies within what the chain achieves without a sound card
    // (the MPX test's bounds): the pilot at the stream's level within 0.1 dB (generated from its
    // phase at the reset packet's gain; the output's rate conversion is flat far beyond 19 kHz),
    // each tone at its level within 0.1 dB and a separation of at least 60 dB (the rate
    // conversion treats the baseband and the 38 kHz subcarrier alike).
    auto db = [](double level, double reference) { return 20.0 * std::log10(level / reference); };
    auto clean = [&](const BlockMeasurement& b) {
        return std::abs(db(b.pilotLevel, pilotLevel)) < 0.1 && std::abs(db(b.left, toneLevel)) < 0.1
            && std::abs(db(b.right, toneLevel)) < 0.1 && b.leftSeparation_db > 60.0 && b.rightSeparation_db > 60.0;
    };
    std::vector<BlockMeasurement> good;
    std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(good), clean);
    const std::size_t spoiled = blocks.size() - good.size();
    // Where the machine kept time: the blocks the server played through, with the pilot running on
    // from sample to sample (no period it dropped or played as silence).
    const zoztest::FeedBreaks breaks = zoztest::feedBreaks(wav.samples, rate_hz);
    std::size_t playedThrough = 0;
    std::size_t spoiledThrough = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t from = settle + b * block;
        if (!breaks.playedThrough(from, from + block))
            continue;
        ++playedThrough;
        spoiledThrough += clean(blocks[b]) ? 0 : 1;
    }
    auto range = [&](auto member) {
        const auto [low, high] = std::minmax_element(good.begin(), good.end(),
            [&](const BlockMeasurement& a, const BlockMeasurement& b) { return a.*member < b.*member; });
        return std::make_pair((*low).*member, (*high).*member);
    };
    std::cout << fmt::format("{} blocks of {} s from {} s of recording on {}: {} clean, {} spoiled; {} played through "
                             "by the server, {} of them spoiled; {} sound-card underflows and {} buffer steps logged "
                             "meanwhile\n",
        blocks.size(), block / rate_hz, wav.samples.size() / rate_hz, port, good.size(), spoiled, playedThrough,
        spoiledThrough, underflows, steps);
    if (!good.empty()) {
        const auto pilot = range(&BlockMeasurement::pilotLevel);
        const auto frequency = range(&BlockMeasurement::pilot_hz);
        const auto left = range(&BlockMeasurement::left);
        const auto right = range(&BlockMeasurement::right);
        const auto leftSeparation = range(&BlockMeasurement::leftSeparation_db);
        const auto rightSeparation = range(&BlockMeasurement::rightSeparation_db);
        std::cout << fmt::format("clean blocks: pilot {:+.4f} .. {:+.4f} dB re {} at {:.3f} .. {:.3f} Hz\n",
            db(pilot.first, pilotLevel), db(pilot.second, pilotLevel), pilotLevel, frequency.first, frequency.second)
                  << fmt::format("left {:+.4f} .. {:+.4f} dB, right {:+.4f} .. {:+.4f} dB re {}\n",
                         db(left.first, toneLevel), db(left.second, toneLevel), db(right.first, toneLevel),
                         db(right.second, toneLevel), toneLevel)
                  << fmt::format("separation: left {:.1f} .. {:.1f} dB, right {:.1f} .. {:.1f} dB\n",
                         leftSeparation.first, leftSeparation.second, rightSeparation.first, rightSeparation.second);
    }
    // With ZOZ_E2E_BLOCKS set, every block's figures, for a look at what spoiled one.
    if (std::getenv("ZOZ_E2E_BLOCKS") != nullptr)
        for (const BlockMeasurement& b : blocks)
            std::cout << fmt::format("{:.5f} {:.3f} {:.4f} {:.4f} {:.1f} {:.1f}\n", b.pilotLevel, b.pilot_hz, b.left,
                b.right, b.leftSeparation_db, b.rightSeparation_db);

    // The same recording through the program's stereo decoder: the separation of the whole chain,
    // from the test sender's audio to the decoded left and right, in the clean blocks (its output
    // sample i belongs to input sample i, so the blocks are the same).
    const StereoRecording stereo = decodeStereo(wav.samples);
    ASSERT_GE(stereo.left.size(), settle + analysed);
    double worstLeft = 1e9, worstRight = 1e9, bestLeft = 0.0, bestRight = 0.0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (!clean(blocks[b]))
            continue;
        const std::size_t from = settle + b * block;
        const double scale = blocks[b].pilot_hz / pilot_hz;
        auto at = [&](const std::vector<float>& x, double tone_hz) {
            return std::abs(hannBin(x, from, block, tone_hz / rate_hz * scale));
        };
        const double left = 20.0 * std::log10(at(stereo.left, leftTone_hz) / at(stereo.right, leftTone_hz));
        const double right = 20.0 * std::log10(at(stereo.right, rightTone_hz) / at(stereo.left, rightTone_hz));
        worstLeft = std::min(worstLeft, left);
        worstRight = std::min(worstRight, right);
        bestLeft = std::max(bestLeft, left);
        bestRight = std::max(bestRight, right);
        EXPECT_GE(left, 60.0) << "block " << b;
        EXPECT_GE(right, 60.0) << "block " << b;
    }
    if (!good.empty())
        std::cout << fmt::format("through the stereo decoder: separation left {:.1f} .. {:.1f} dB, right {:.1f} .. "
                                 "{:.1f} dB\n",
            worstLeft, bestLeft, worstRight, bestRight);

    // Without an xrun or a buffer step every block is clean; either may spoil the block it falls in
    // and, on a boundary, the next one. A block the server played through holds no xrun: only a
    // buffer step may spoil it.
    EXPECT_LE(spoiled, 2 * (underflows + steps))
        << underflows << " underflows and " << steps << " buffer steps while recording; " << conditions.describe();
    EXPECT_LE(spoiledThrough, 2 * steps) << spoiledThrough << " of the " << playedThrough
                                         << " blocks the server played through spoiled, " << steps
                                         << " buffer steps logged; " << conditions.describe();
    if (playedThrough == 0)
        GTEST_SKIP() << "The server played no half second of the recording through, so it cannot tell how the "
                        "decoder plays: "
                     << conditions.describe();
}

} // namespace
