// The program configured by its settings file, end to end: a non-default stream port, a stream key,
// the RDS override with the program's own station name and RadioText, and the delay. The test
// sender streams protected packets there; the decoder's JACK output is recorded and its RDS read
// back here by an RDS decoder of the tests' own; a change made through the web interface while it
// plays reaches the air without a restart and is saved at SIGTERM. A wrong key drops every packet
// with one clear report. The backup file player set up in the file takes over a lost stream and
// hands back without a click. Plays on a JACK server of the test's own; skipped without jackd unless
// ZOZ_REQUIRE_JACK=1.

#include "foundation/InstanceConfig.h"
#include "monitor/MPXD.h"
#include "tests/app/endtoend/ChildProcess.h"
#include "tests/app/endtoend/FeedBreaks.h"
#include "tests/app/endtoend/Ports.h"
#include "tests/app/endtoend/RunConditions.h"
#include "tests/rds/RdsTestDecoder.h"
#include "tests/support/HttpGet.h"
#include "tests/support/JackServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WavWriter.h"
#include "tools/SndFileReader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zoztest::ChildProcess;
using zoztest::countOf;
using zoztest::environmentWith;
using zoztest::eventually;
using zoztest::freePort;
using zoztest::httpGet;
using zoztest::jackConnections;
using zoztest::jackPorts;
using zoztest::readFile;

constexpr double rate_hz = 192'000.0;
constexpr double rdsBitRate = 1'187.5; // pilot / 16
const std::string streamKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string wrongKey = "00000000000000000000000000000001";
const std::string firstName = "ZOZTEST1";
const std::string secondName = "ROADNEW2";
const std::string radioText = "Carried by the program's own encoder";

std::string urlEncode(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The RDS band of the recording at baseband, through the program's stereo decoder (the axis of the
// stronger 57 kHz product), one value per input sample.
std::vector<float> rdsBaseband(const std::vector<float>& mpx)
{
    ZozuzoriInstanceConfig config;
    std::unique_ptr<MPXD> decoder(new MPXD(&config));
    std::vector<float> out;
    if (!decoder || !decoder->setSampleRate(static_cast<std::uint32_t>(rate_hz)))
        return out;
    decoder->setDeemphasisMode(0);
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    for (std::size_t at = 0; at < mpx.size(); at += MPXD::hop) {
        decoder->inputBuffer.write(
            mpx.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(MPXD::hop, mpx.size() - at)));
        while (const std::uint32_t n = decoder->processBlock(frames.data(), MPXD::maxFrames))
            for (std::uint32_t i = 0; i < n; ++i)
                out.push_back(frames[i].rds);
    }
    return out;
}

// Biphase symbols to data bits as a receiver recovers them: a matched filter over one bit (the
// first half against the second), the bit clock found once by the phase of largest output and then
// followed bit by bit within a few samples, and the differential coding undone.
std::vector<int> rdsBits(const std::vector<float>& rds, std::size_t from, std::size_t to)
{
    const double bit = rate_hz / rdsBitRate;
    const auto half = static_cast<std::size_t>(std::lround(bit / 2.0));
    std::vector<double> sum(rds.size() + 1, 0.0);
    for (std::size_t i = 0; i < rds.size(); ++i)
        sum[i + 1] = sum[i] + rds[i];
    auto matched = [&](std::size_t n) {
        if (n + 2 * half >= rds.size())
            return 0.0;
        return (sum[n + half] - sum[n]) - (sum[n + 2 * half] - sum[n + half]);
    };
    // The clock is found over the first thousand bits, or as many as there are.
    const int acquired = std::clamp(static_cast<int>(static_cast<double>(to - from) / bit) - 1, 1, 1000);
    double bestEnergy = -1.0, best = 0.0;
    for (double phase = 0.0; phase < bit; phase += 1.0) {
        double energy = 0.0;
        for (int j = 0; j < acquired; ++j)
            energy += std::abs(matched(from + static_cast<std::size_t>(phase + j * bit)));
        if (energy > bestEnergy) {
            bestEnergy = energy;
            best = phase;
        }
    }
    std::vector<int> symbols;
    for (double at = static_cast<double>(from) + best; at + bit < static_cast<double>(to); at += bit) {
        double peak = 0.0;
        double where = at;
        for (int d = -3; d <= 3; ++d) {
            const double v = matched(static_cast<std::size_t>(at + d));
            if (std::abs(v) > std::abs(peak)) {
                peak = v;
                where = at + d;
            }
        }
        symbols.push_back(peak > 0.0 ? 1 : 0);
        at = where;
    }
    std::vector<int> bits;
    for (std::size_t j = 1; j < symbols.size(); ++j)
        bits.push_back(symbols[j] != symbols[j - 1] ? 1 : 0);
    return bits;
}

struct RdsRead {
    std::string ps;
    std::string radioText;
    int groups = 0;
    double seconds = 0.0; // of the signal read
    std::size_t stretches = 1; // read one by one (more than one: the server dropped periods between)
};

// Every group found anywhere in the bits (a slip costs one group, not the rest), collected.
RdsRead readRds(const std::vector<int>& bits)
{
    rdstest::TextCollector text;
    RdsRead read;
    for (std::size_t p = 0; p + 104 <= bits.size();) {
        if (const auto group = rdstest::decodeBits(bits, p)) {
            text.add(*group);
            ++read.groups;
            p += 104;
        } else {
            ++p;
        }
    }
    read.ps.assign(text.ps, 8);
    read.radioText = text.radioText();
    return read;
}

// The RDS of rds[from, to) where the server played the recording through: a dropped period moves
// the bit clock, which a receiver finds again, so each stretch is read by itself (stretches shorter
// than a group are left out) and the groups of all are collected. `seconds` is how much was read.
RdsRead readRdsPlayedThrough(
    const std::vector<float>& rds, const zoztest::FeedBreaks& breaks, std::size_t from, std::size_t to)
{
    std::vector<int> bits;
    std::size_t stretches = 0;
    for (const auto& [start, end] : breaks.stretches(from, std::min(to, rds.size())))
        if (static_cast<double>(end - start) > 104.0 * rate_hz / rdsBitRate) {
            const std::vector<int> part = rdsBits(rds, start, end);
            bits.insert(bits.end(), part.begin(), part.end());
            ++stretches;
        }
    RdsRead read = readRds(bits);
    read.seconds = static_cast<double>(bits.size()) / rdsBitRate;
    read.stretches = stretches;
    return read;
}

// The amplitude of a tone of `f` Hz in x[from, from + n), by correlation.
double toneLevel(const std::vector<float>& x, std::size_t from, std::size_t n, double f)
{
    double c = 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * M_PI * f * static_cast<double>(i) / rate_hz;
        c += x[from + i] * std::cos(phase);
        s += x[from + i] * std::sin(phase);
    }
    return 2.0 * std::hypot(c, s) / static_cast<double>(n);
}

// The largest step between neighbouring samples of x[from, to).
float largestStep(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    float step = 0.0f;
    for (std::size_t i = from + 1; i < to; ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

class SettingsEndToEndTest : public ::testing::Test {
protected:
    // Every decoder of these tests plays on the test's own JACK server, named in this process's
    // environment, which the decoders inherit.
    void SetUp() override
    {
        ZOZ_REQUIRE_JACK_SERVER();
        environment
            = environmentWith({"HOME=" + home.path(), "ZOZUZORI_COMMON_DIR=" + home.path(), "JACK_NO_START_SERVER=1"});
    }

    void writeSettings(const std::string& key)
    {
        std::ofstream(home / "zozuzori-decoder.ini", std::ios::binary)
            << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.1\r\n"
            << "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" << streamPort
            << "\r\nDelay=0.75\r\nPassword protect stream=1\r\nStream hash key=" << key << "\r\n"
            << "[Zozuzori RDS override]\r\nRDS override=1\r\nRDS source=Replace using different level\r\n"
            << "RDS signal volume=6\r\nRDS PS text=" << firstName
            << "\r\nRDS RadioText Enabled=1\r\nRDS RadioText text=" << radioText << "\r\n";
    }
    std::string log() { return readFile(home / "decoder.out"); }

    // Starts the decoder and waits for its JACK port; empty when it registered none. A bound for a
    // hang: under AddressSanitizer beside another test on two busy processors, a JACK server that
    // missed periods kept the decoder waiting for its device count past 20 s.
    std::string startDecoder()
    {
        decoder = std::make_unique<ChildProcess>(
            std::vector<std::string>{ZOZ_DECODER_PROGRAM}, environment, home / "decoder.out");
        std::string port;
        eventually(
            [&] {
                port = zoztest::jackOutputPortOf(decoder->pid());
                return !port.empty() || !decoder->running();
            },
            60s);
        return port;
    }
    void startSender(const std::string& key)
    {
        sender = std::make_unique<ChildProcess>(std::vector<std::string>{ZOZ_TESTSEND_PROGRAM, "--seconds", "60",
                                                    "--port", std::to_string(streamPort), "--key", key, "--k", "4"},
            environment, home / "sender.out");
    }

    zoztest::TemporaryFolder home;
    zoztest::RunConditions conditions{home.path()};
    std::vector<std::string> environment;
    const int streamPort = freePort(SOCK_DGRAM);
    const int webPort = freePort(SOCK_STREAM);
    std::unique_ptr<ChildProcess> decoder;
    std::unique_ptr<ChildProcess> sender;
};

TEST_F(SettingsEndToEndTest, TheSettingsFileConfiguresTheProgramAndAWebChangeReachesTheAirAndIsSaved)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    writeSettings(streamKey);
    const std::string port = startDecoder();
    ASSERT_FALSE(port.empty()) << "the decoder registered no JACK output port:\n" << log();
    ASSERT_TRUE(decoder->running()) << log();
    startSender(streamKey);
    ASSERT_TRUE(sender->started());

    // The key from the settings verifies the stream, which plays.
    ASSERT_TRUE(eventually([&] { return log().find("Stream key accepted") != std::string::npos; }, 20s)) << log();
    ASSERT_TRUE(eventually(
        [&] {
            return log().find("blocks decoded") != std::string::npos
                && log().find("Now listening on port " + std::to_string(streamPort)) != std::string::npos;
        },
        20s))
        << log();
    std::this_thread::sleep_for(2s); // the output buffer fills to the delay

    const std::string recording = home / "mpx.wav";
    constexpr int recordSeconds = 16;
    ChildProcess recorder(
        zoztest::recorderCommand(recording, recordSeconds, {port}), environment, home / "recorder.out");
    ASSERT_TRUE(recorder.started());
    const std::size_t logBefore = log().size();
    // The change comes once the recording holds 7 s, as the recorder wrote them (one channel of
    // 32-bit samples after a 44-byte header), not after 7 s of the clock: a recorder that a busy
    // machine starts late, or a server that misses periods, records less than the time that
    // passed, and the first 5.5 s must be the air before the change.
    const auto recordedSeconds = [&] {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(recording, ec);
        return ec || bytes < 44 ? 0.0 : static_cast<double>(bytes - 44) / (4 * rate_hz);
    };
    ASSERT_TRUE(eventually([&] { return recordedSeconds() >= 7.0; }, 30s))
        << recordedSeconds() << " s recorded; " << readFile(home / "recorder.out");
    // The station name changed through the web interface's JSON API while the program plays.
    const std::string reply
        = httpGet(webPort, "/json-1/" + urlEncode("{\"9041\":{\"new_value\":\"" + secondName + "\"}}"));
    EXPECT_NE(reply.find("\"value\": \"" + secondName + "\""), std::string::npos) << reply;
    ASSERT_TRUE(recorder.wait(std::chrono::seconds(recordSeconds + 20)).has_value()) << readFile(home / "recorder.out");
    // The output stayed at its delay, but where the machine had just missed periods.
    const std::string during = log().substr(logBefore);
    for (const char* line : {"generated pilot", "Buffer out of range", "MPX Output buffer full", "Time jump seen"})
        EXPECT_EQ(zoztest::linesUnexplainedByUnderflows(log(), logBefore, line), std::vector<std::string>{})
            << line << "; " << conditions.describe() << ":\n"
            << during;

    EXPECT_TRUE(sender->running()) << readFile(home / "sender.out");
    sender->terminate(5s);
    EXPECT_EQ(decoder->terminate(15s), std::optional<int>(0)) << log();
    const std::string saved = readFile(home / "zozuzori-decoder.ini");
    EXPECT_NE(saved.find("RDS PS text=" + secondName), std::string::npos) << "the change is saved at SIGTERM";
    EXPECT_NE(saved.find("Zeltra Zozuzori Port=" + std::to_string(streamPort)), std::string::npos);

    zoztools::SndFileReader wav;
    std::string error;
    ASSERT_TRUE(wav.read(recording, error)) << error;
    ASSERT_EQ(wav.sampleRate_hz, 192'000) << "the JACK server must run at 192 kHz";
    ASSERT_GE(wav.samples.size(), static_cast<std::size_t>(14 * rate_hz));
    const std::vector<float> rds = rdsBaseband(wav.samples);
    ASSERT_GE(rds.size(), static_cast<std::size_t>(14 * rate_hz));
    // Before the change (the first 5 s) and after it (the last 5 s, the delay and a second of
    // margin past it), where the server played the recording through.
    const zoztest::FeedBreaks breaks = zoztest::feedBreaks(wav.samples, rate_hz);
    const RdsRead before = readRdsPlayedThrough(
        rds, breaks, static_cast<std::size_t>(0.5 * rate_hz), static_cast<std::size_t>(5.5 * rate_hz));
    const RdsRead after
        = readRdsPlayedThrough(rds, breaks, rds.size() - static_cast<std::size_t>(5.0 * rate_hz), rds.size());
    std::cout << fmt::format("RDS before: {} groups in {:.2f} s read in {} stretches, PS \"{}\", RT \"{}\"; after: {} "
                             "groups in {:.2f} s, PS \"{}\"\n",
        before.groups, before.seconds, before.stretches, before.ps, before.radioText, after.groups, after.seconds,
        after.ps);
    if (before.seconds < 3.0 || after.seconds < 3.0)
        GTEST_SKIP() << "The server played less than 3 of the 5 seconds of an RDS window through, too little to read "
                        "the station's texts: "
                     << conditions.describe();
    if (before.stretches == 1 && after.stretches == 1) {
        EXPECT_EQ(before.ps, firstName) << conditions.describe();
        EXPECT_EQ(before.radioText, radioText) << conditions.describe();
        EXPECT_EQ(after.ps, secondName) << conditions.describe();
    } else {
        // The server dropped periods in a window: a group lost at a break may have been the only
        // one there of a part of a text. What was read is still the station's texts, part by part
        // (a part not read stays blank in the name, and ends the RadioText).
        const auto partOf = [](const std::string& read, const std::string& text) {
            return read.size() == text.size() && std::equal(read.begin(), read.end(), text.begin(), [](char r, char t) {
                return r == ' ' || r == t;
            });
        };
        EXPECT_TRUE(partOf(before.ps, firstName)) << before.ps << "; " << conditions.describe();
        EXPECT_TRUE(radioText.starts_with(before.radioText)) << before.radioText << "; " << conditions.describe();
        EXPECT_TRUE(partOf(after.ps, secondName)) << after.ps << "; " << conditions.describe();
        std::cout << "the texts judged part by part: the server dropped periods in a window; " << conditions.describe()
                  << "\n";
    }
    // 11.4 groups a second; a group is lost where a stretch ends.
    EXPECT_GT(
        before.groups, 8.0 * before.seconds - 2.0 * static_cast<double>(std::max<std::size_t>(before.stretches, 1) - 1))
        << conditions.describe();
}

TEST_F(SettingsEndToEndTest, AWrongKeyDropsEveryDatagramWithOneReport)
{
    writeSettings(wrongKey);
    ASSERT_FALSE(startDecoder().empty()) << log();
    startSender(streamKey);
    ASSERT_TRUE(eventually([&] { return log().find("without a valid key here") != std::string::npos; }, 20s)) << log();
    std::this_thread::sleep_for(5s);
    sender->terminate(5s);
    EXPECT_EQ(decoder->terminate(15s), std::optional<int>(0)) << log();
    const std::string all = log();
    EXPECT_EQ(countOf(all, "A protected stream arrives from"), 1u) << all;
    EXPECT_EQ(countOf(all, "Stream key accepted"), 0u) << all;
    EXPECT_EQ(countOf(all, "blocks decoded"), 0u) << "nothing was played:\n" << all;
}

// The backup file player configured by the settings file takes over when the stream is lost for
// longer than its timeout, and hands back when the stream returns; neither change clicks, and the
// output never falls silent.
TEST_F(SettingsEndToEndTest, ALostStreamIsReplacedByTheBackupFileAndComesBackWithoutAClick)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    // The backup: a 3 kHz tone, which the stream does not carry, and no pilot.
    constexpr double backupTone_hz = 3'000.0;
    constexpr float backupLevel = 0.3f;
    std::vector<float> tone(static_cast<std::size_t>(2 * rate_hz));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i]
            = backupLevel * static_cast<float>(std::sin(2.0 * M_PI * backupTone_hz * static_cast<double>(i) / rate_hz));
    const std::string backupFile = home / "backup.wav";
    zoztest::WavWriter{}.write(backupFile, tone);
    std::ofstream(home / "zozuzori-decoder.ini", std::ios::binary)
        << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.1\r\n"
        << "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" << streamPort
        << "\r\nBackup file player enabled=1\r\nBackup file=" << backupFile << "\r\nBackup timeout=1\r\n";

    const std::string port = startDecoder();
    ASSERT_FALSE(port.empty()) << "the decoder registered no JACK output port:\n" << log();
    const std::vector<std::string> send{ZOZ_TESTSEND_PROGRAM, "--seconds", "60", "--port", std::to_string(streamPort)};
    sender = std::make_unique<ChildProcess>(send, environment, home / "sender.out");
    ASSERT_TRUE(eventually([&] { return log().find("blocks decoded") != std::string::npos; }, 20s)) << log();
    std::this_thread::sleep_for(2s); // the output buffer fills to the delay

    const std::string recording = home / "backup-mpx.wav";
    constexpr int recordSeconds = 13;
    ChildProcess recorder(
        zoztest::recorderCommand(recording, recordSeconds, {port}), environment, home / "recorder.out");
    ASSERT_TRUE(recorder.started());
    std::this_thread::sleep_for(3s);
    sender->terminate(5s); // lost: after the delay and the timeout the backup plays
    std::this_thread::sleep_for(5s);
    sender = std::make_unique<ChildProcess>(send, environment, home / "sender2.out"); // back
    ASSERT_TRUE(recorder.wait(std::chrono::seconds(recordSeconds + 20)).has_value()) << readFile(home / "recorder.out");
    sender->terminate(5s);
    EXPECT_EQ(decoder->terminate(15s), std::optional<int>(0)) << log();

    zoztools::SndFileReader wav;
    std::string error;
    ASSERT_TRUE(wav.read(recording, error)) << error;
    const std::vector<float>& x = wav.samples;
    const auto window = static_cast<std::size_t>(0.05 * rate_hz); // 50 ms: a whole number of both tones' cycles
    ASSERT_GE(x.size(), static_cast<std::size_t>(12 * rate_hz));
    // What each 50 ms window carries: the stream (its pilot) or the backup (its tone), each tone's
    // level the mean of its levels over the window's five 10-ms parts (a whole number of cycles of
    // every tone of the feed): a period that the server dropped or played as silence spoils one
    // part, not the window's tone, as it would spoil a level taken over the whole window.
    const auto level = [&](std::size_t from, double f) {
        const std::size_t part = window / 5;
        double sum = 0.0;
        for (std::size_t at = from; at < from + window; at += part)
            sum += toneLevel(x, at, part, f);
        return sum / 5.0;
    };
    int streamWindows = 0;
    int backupWindows = 0;
    bool streamAfterBackup = false;
    // Where the output changed hands: from the last window of the one source to the first of the
    // other, for the change to the backup and the change back.
    std::size_t lastStream = 0, firstBackup = 0, lastBackup = 0, firstStreamBack = 0;
    for (std::size_t from = 0; from + window <= x.size(); from += window) {
        const double pilot = level(from, 19'000.0);
        const double backup = level(from, backupTone_hz);
        if (backup > 0.8 * backupLevel && pilot < 0.02) {
            if (backupWindows == 0)
                firstBackup = from;
            lastBackup = from;
            ++backupWindows;
        }
        if (pilot > 0.15 && backup < 0.01) {
            ++streamWindows;
            if (backupWindows == 0)
                lastStream = from;
            if (backupWindows > 0 && !streamAfterBackup)
                firstStreamBack = from;
            streamAfterBackup = streamAfterBackup || backupWindows > 0;
        }
    }
    std::cout << fmt::format(
        "{} windows of 50 ms: {} of the stream, {} of the backup\n", x.size() / window, streamWindows, backupWindows);
    EXPECT_GE(backupWindows, 20) << "a second of the backup at least:\n" << log();
    EXPECT_TRUE(streamAfterBackup) << "the stream back after the backup:\n" << log();
    EXPECT_GE(streamWindows, 60);

    // No click: no step between samples beyond the programme's own (the first 2 s are the stream),
    // and no gap: every millisecond carries signal. A sound-card underflow (a period the loaded
    // machine did not deliver in time) breaks the signal wherever it falls, whatever the sources
    // do: when the decoder logged any, the signal is judged where the sources changed hands (a
    // quarter of a second around each change), at a change around which none was counted (from
    // 3 s before it to the once-a-second count after it), not over the whole recording.
    const std::string all = log();
    const float ownStep = largestStep(x, 0, static_cast<std::size_t>(2 * rate_hz));
    const auto quietest = [&](std::size_t from, std::size_t to) {
        const auto ms = static_cast<std::size_t>(rate_hz / 1000);
        double least = 1.0;
        for (std::size_t at = from; at + ms <= to; at += ms) {
            double energy = 0.0;
            for (std::size_t i = at; i < at + ms; ++i)
                energy += static_cast<double>(x[i]) * x[i];
            least = std::min(least, std::sqrt(energy / static_cast<double>(ms)));
        }
        return least;
    };
    // The changes are told after the stream first played: a stream that comes later than the
    // backup's timeout after the start (a busy machine starts the sender late) is a start too.
    const std::size_t playing = all.find("Receiving packets.");
    ASSERT_NE(playing, std::string::npos) << all;
    if (zoztest::outputUnderflowsIn(all) == 0) {
        EXPECT_LE(largestStep(x, 0, x.size()), 1.2f * ownStep);
        EXPECT_GT(quietest(0, x.size()), 0.03) << "a millisecond without signal";
    } else {
        const auto margin = static_cast<std::size_t>(0.25 * rate_hz);
        const std::vector<double> underflows = zoztest::underflowTimes(all);
        const struct {
            const char* line;
            std::size_t from, to;
            const char* where;
        } changes[] = {{"Started backup file player", lastStream, firstBackup + window, "at the change to the backup"},
            {"Stopped backup file player", lastBackup, firstStreamBack + window, "at the change back"}};
        for (const auto& change : changes) {
            const std::optional<double> told = zoztest::timeOfLine(all, playing, change.line);
            ASSERT_TRUE(told.has_value()) << change.line << ":\n" << all;
            if (std::any_of(underflows.begin(), underflows.end(),
                    [&](double t) { return t >= *told - 3.0 && t <= *told + 1.5; })) {
                std::cout << change.where << ": not judged, the sound card missed periods around it\n";
                continue;
            }
            const std::size_t from = change.from > margin ? change.from - margin : 0;
            const std::size_t to = std::min(x.size(), change.to + margin);
            EXPECT_LE(largestStep(x, from, to), 1.2f * ownStep) << change.where << "; " << conditions.describe();
            EXPECT_GT(quietest(from, to), 0.03) << "a millisecond without signal " << change.where;
        }
    }
    // One takeover once the stream played, and one hand-back after it. A backup that played before
    // the stream first came (the sender started late) hands back as the stream arrives: that
    // hand-back is the start's, not the loss's.
    const std::string played = all.substr(playing);
    EXPECT_EQ(countOf(played, "Started backup file player"), 1u) << all;
    const std::size_t takeover = played.find("Started backup file player");
    EXPECT_EQ(takeover == std::string::npos ? 0 : countOf(played.substr(takeover), "Stopped backup file player"), 1u)
        << all;
}

// Ancillary bytes that the sender puts into its reset packets reach the row "Last received ancillary
// data" of the running program, read through the JSON API: the packet's timestamp, then the bytes.
TEST_F(SettingsEndToEndTest, AncillaryBytesFromTheSenderShowInTheirRowThroughTheJsonApi)
{
    writeSettings(streamKey);
    ASSERT_FALSE(startDecoder().empty()) << log();
    constexpr int resetEvery = 24;
    sender = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZOZ_TESTSEND_PROGRAM, "--seconds", "60", "--port", std::to_string(streamPort), "--key",
            streamKey, "--reset-every", std::to_string(resetEvery), "--ancillary", "01abFF7e"},
        environment, home / "sender.out");
    ASSERT_TRUE(sender->started());

    const std::string request = "/json-1/" + urlEncode("{\"14619\":{}}");
    const std::regex shown("\"value\": \"([0-9]+) 01 AB FF 7E \"");
    std::string reply;
    std::smatch found;
    EXPECT_TRUE(eventually(
        [&] {
            reply = httpGet(webPort, request);
            return std::regex_search(reply, found, shown);
        },
        20s))
        << reply << "\n"
        << log();
    if (!found.empty()) {
        // The sender's stream starts at timestamp 0, 2,040 samples a packet at 192 kHz: every reset
        // packet starts a multiple of the reset interval in.
        const std::uint64_t timestamp = std::stoull(found[1].str());
        EXPECT_EQ(timestamp % (resetEvery * 2'040), 0U) << timestamp;
    }
    sender->terminate(5s);
    EXPECT_EQ(decoder->terminate(15s), std::optional<int>(0)) << log();
}

// One JACK server, "Demodulate output" on and the monitor's device set to the server, where the FM
// output plays as the system's default output: what reaches the transmitter (every port connected to the server's
// first playback port, mixed as the server mixes them) is the MPX alone, with the left tone in
// the mono sum and the stereo subcarrier at the ratio the multiplex gives it, and the operator is
// told once why the monitor plays nothing.
TEST_F(SettingsEndToEndTest, TheMonitorIsRefusedTheFmOutputsServerSoTheFeedCarriesOnlyMpx)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    std::ofstream(home / "zozuzori-decoder.ini", std::ios::binary)
        << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.1\r\n"
        << "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" << streamPort << "\r\n"
        << "[Demodulated output sound card]\r\nDemodulate output=1\r\n"
        << "Device ID=system (JACK Audio Connection Kit)\r\n";
    const std::string port = startDecoder();
    ASSERT_FALSE(port.empty()) << "the decoder registered no JACK output port:\n" << log();
    // The sender's tones: 997 Hz on the left channel, 1,499 Hz on the right.
    sender = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZOZ_TESTSEND_PROGRAM, "--seconds", "60", "--port", std::to_string(streamPort)},
        environment, home / "sender.out");
    ASSERT_TRUE(eventually([&] { return log().find("blocks decoded") != std::string::npos; }, 20s)) << log();
    std::this_thread::sleep_for(3s); // the output buffer fills, the monitor's thread makes several passes

    // The decoder's only port on the server is the FM output's, and only it feeds the playback
    // ports.
    const std::set<std::string> decoderPorts = zoztest::jackPortsOf(decoder->pid());
    EXPECT_EQ(decoderPorts, std::set<std::string>{port});
    // Of the program's ports: a server already in use may have other clients of its own there.
    const auto programs = [&](const std::set<std::string>& ports) {
        std::set<std::string> own;
        std::set_intersection(
            ports.begin(), ports.end(), decoderPorts.begin(), decoderPorts.end(), std::inserter(own, own.begin()));
        return own;
    };
    const std::set<std::string> feed = programs(jackConnections("system:playback_1"));
    EXPECT_EQ(feed, std::set<std::string>{port});
    EXPECT_EQ(programs(jackConnections("system:playback_2")), (std::set<std::string>{}));
    ASSERT_FALSE(feed.empty());

    const std::string recording = home / "feed.wav";
    constexpr int recordSeconds = 4;
    const std::vector<std::string> record
        = zoztest::recorderCommand(recording, recordSeconds, std::vector<std::string>(feed.begin(), feed.end()));
    const double recordingFrom = zoztest::logClockNow();
    ChildProcess recorder(record, environment, home / "recorder.out");
    ASSERT_TRUE(recorder.wait(std::chrono::seconds(recordSeconds + 20)).has_value()) << readFile(home / "recorder.out");
    const double recordingTo = zoztest::logClockNow();
    sender->terminate(5s);
    EXPECT_EQ(decoder->terminate(15s), std::optional<int>(0)) << log();
    EXPECT_EQ(countOf(log(), "Demodulated output refused: its sound card is the FM output's"), 1u) << log();

    zoztools::SndFileReader wav;
    std::string error;
    ASSERT_TRUE(wav.read(recording, error)) << error;
    ASSERT_EQ(wav.sampleRate_hz, 192'000);
    ASSERT_GT(wav.channels, 0);
    const auto channels = static_cast<std::size_t>(wav.channels);
    std::vector<float> mixed(wav.samples.size() / channels);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        for (std::size_t c = 0; c < channels; ++c)
            mixed[i] += wav.samples[i * channels + c];
    // At most a second of the longest stretch that played on without a break: a splice of the
    // recording inside the window would move the tone and its sidebands by different fractions of
    // a cycle and unbalance their levels. A quarter of a second still tells the tones, 500 Hz
    // apart, and the sidebands around 38 kHz. A left tone of amplitude a is a/2 in the mono sum and
    // a/4 in each sideband; the monitor's left channel on the same port would add its tone to the
    // mono sum alone.
    const auto second = static_cast<std::size_t>(rate_hz);
    ASSERT_GE(mixed.size(), 2 * second);
    const zoztest::FeedBreaks breaks = zoztest::feedBreaks(mixed, rate_hz);
    // A move of the pilot's phase by other than whole server periods is the decoder's where the
    // machine kept time; a period the decoder's client finished late may reach the recording half
    // written, which moves it by anything. So a move is the decoder's fault only where no underflow
    // was counted around it (the status line counts one up to a second late; what follows one
    // settles within seconds).
    const std::vector<double> underflows = zoztest::underflowTimes(log());
    std::vector<std::size_t> unexplained;
    for (const std::size_t at : breaks.foreign) {
        const double time = recordingFrom + static_cast<double>(at) / rate_hz;
        if (std::none_of(underflows.begin(), underflows.end(),
                [&](double counted) { return counted >= time - 5.0 && counted <= time + 1.5; }))
            unexplained.push_back(at);
    }
    EXPECT_EQ(unexplained, std::vector<std::size_t>{})
        << "samples where the pilot's phase moved by other than whole server periods, with no underflow counted "
           "around (of "
        << breaks.foreign.size() << " such moves); " << conditions.describe();
    // The levels are judged where the machine kept time: after an underflow the output's rate loop
    // moves the playing speed for seconds, which smears the subcarrier's sidebands (twice the
    // pilot's drift) and not the tone, and a period the server dropped breaks the analysis. With
    // underflows counted while recording, the ports above say what reaches the feed.
    if (breaks.length < second / 4 || std::any_of(underflows.begin(), underflows.end(), [&](double t) {
            return t >= recordingFrom - 3.0 && t <= recordingTo + 1.5;
        })) {
        std::cout << "the feed's levels not judged: the sound card missed periods while recording (the longest "
                  << "stretch played through " << breaks.length * 1'000 / second << " ms); " << conditions.describe()
                  << "\n";
        return;
    }
    const std::size_t window = std::min(breaks.length, second);
    const std::size_t from = breaks.from + breaks.length - window;
    // The output's rate loop may play the card up to 1.5 Hz of the pilot fast or slow for a few
    // seconds after an underflow: the sidebands then lie 3 Hz away from where they would be and
    // fall out of a one-hertz analysis. Every frequency is taken at the speed the pilot shows.
    double pilot_hz = 19'000.0;
    double pilotLevel = 0.0;
    for (double f = 18'997.0; f <= 19'003.0; f += 0.05) {
        const double level = toneLevel(mixed, from, window, f);
        if (level > pilotLevel) {
            pilotLevel = level;
            pilot_hz = f;
        }
    }
    const double speed = pilot_hz / 19'000.0;
    const double mono = toneLevel(mixed, from, window, 997.0 * speed);
    const double upper = toneLevel(mixed, from, window, (38'000.0 + 997.0) * speed);
    const double lower = toneLevel(mixed, from, window, (38'000.0 - 997.0) * speed);
    std::cout << fmt::format("{} ms from {} ms on: pilot at {:.2f} Hz; feed at 997 Hz {:.4f}, at 38 kHz -+ 997 Hz "
                             "{:.4f} and {:.4f}\n",
        window * 1'000 / second, from * 1'000 / second, pilot_hz, mono, lower, upper);
    ASSERT_GT(mono, 0.01) << "the programme plays";
    EXPECT_NEAR(20.0 * std::log10(mono / upper), 20.0 * std::log10(2.0), 0.5);
    EXPECT_NEAR(20.0 * std::log10(mono / lower), 20.0 * std::log10(2.0), 0.5);
}

// A quit that arrives while the program is still starting (before or during the settings load)
// ends it cleanly once the start-up is through, and a file nobody changed is not rewritten.
TEST_F(SettingsEndToEndTest, AQuitDuringStartUpEndsCleanly)
{
    writeSettings(streamKey);
    const std::string before = readFile(home / "zozuzori-decoder.ini");
    decoder = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZOZ_DECODER_PROGRAM}, environment, home / "decoder.out");
    // The banner comes after the quit signals are taken over, before anything is built.
    ASSERT_TRUE(eventually([&] { return log().find("This is Zozuzori") != std::string::npos; }, 10s));
    EXPECT_EQ(decoder->terminate(15s), std::optional<int>(0)) << log();
    EXPECT_NE(log().find("Zozuzori stopping."), std::string::npos) << log();
    EXPECT_EQ(readFile(home / "zozuzori-decoder.ini"), before);
}

} // namespace
