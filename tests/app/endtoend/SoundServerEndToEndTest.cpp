// The program as it ships, when the box around it misbehaves: the JACK server goes away while the
// decoder plays and comes back, the decoder is stopped during such an outage, it starts on a box
// without any sound card or before its sound server, a second decoder is started on the same port,
// and the demodulated output is set to the card the FM output plays on. The decoder and the
// test sender run as child processes; the JACK server is the test's own (its own server name), so
// that stopping it disturbs no other test. Skipped without jackd unless ZOZ_REQUIRE_JACK=1.
#include "tests/app/endtoend/ChildProcess.h"
#include "tests/app/endtoend/Ports.h"
#include "tests/app/endtoend/RunConditions.h"
#include "tests/support/HttpGet.h"
#include "tests/support/JackServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/SndFileReader.h"
#include "tools/feedcheck/FeedCheck.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <jack/jack.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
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

constexpr int decoderPort = 8854; // the program's default: the tests run it as it ships
constexpr double rate_hz = 192'000.0;
constexpr double pilot_hz = 19'000.0;
// The test sender's reset packet carries pilot gain byte 255, which stands for 0.18 of full scale.
constexpr double pilotLevel = 0.18;

using zoztest::jackRequired;

// Skips a case without jackd, or fails it where the test command requires JACK.
#define ZOZ_SKIP_WITHOUT_JACKD()                                                                                       \
    do {                                                                                                               \
        if (!OwnJackServer::installed()) {                                                                             \
            if (jackRequired())                                                                                        \
                FAIL() << "jackd is not installed";                                                                    \
            GTEST_SKIP() << "jackd is not installed";                                                                  \
        }                                                                                                              \
    } while (false)

// A JACK server of the test's own (see zoztest::JackServer), stopped and started by the test as
// an operator or a package upgrade does.
class OwnJackServer : public zoztest::JackServer {
public:
    using JackServer::JackServer;

    std::set<std::string> ports() const { return jackPorts(name()); }

    // The decoder's output port (PortAudio's JACK client registers "<client>:out_0"), if any.
    std::string outputPort() const
    {
        for (const std::string& p : ports())
            if (p.ends_with(":out_0"))
                return p;
        return {};
    }

    // Waits (at most 10 s) until any listing of the devices that the test's own port lists may
    // have caused has begun and its copy's client has left the server. Such a lister is a client
    // that may outlive the decoder's confirmation of an arrival on a busy machine, and a server
    // that goes (stopped, or killed while frozen) in the moment a listing starts its copy of the
    // library costs that copy (the library aborts its start, which the decoder survives): a test
    // that ends the server meets the playing stream alone.
    bool awaitNoListing()
    {
        std::this_thread::sleep_for(1s);
        return eventually(
            [&] {
                const std::set<std::string> now = clients();
                return std::none_of(
                    now.begin(), now.end(), [](const std::string& c) { return c.starts_with("Zozuzori-list"); });
            },
            10s);
    }
};

// Amplitude of the strongest component within 19 kHz ± 6 Hz in x[from, from + n), Hann windowed:
// for a sine of amplitude a at a searched frequency the window's sum W gives |X| = a W / 2. The
// search covers the output's rate conversion, which moves every frequency by well under 1e-4.
double pilotAmplitude(const std::vector<float>& x, std::size_t from, std::size_t n)
{
    constexpr double pi = 3.141592653589793;
    double best = 0.0;
    for (double f = pilot_hz - 6.0; f <= pilot_hz + 6.0; f += 0.25) {
        std::complex<double> sum = 0.0;
        const std::complex<double> step = std::polar(1.0, -2.0 * pi * f / rate_hz);
        std::complex<double> rotor = 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
            sum += w * static_cast<double>(x[from + i]) * rotor;
            rotor *= step;
            if ((i & 1023) == 1023)
                rotor /= std::abs(rotor);
        }
        best = std::max(best, 2.0 * std::abs(sum) / (static_cast<double>(n) / 2.0));
    }
    return best;
}

// Lines of the console output with the time stamp cut off and every digit turned into '#', so
// that a line repeated with another number or time counts as the same line.
std::map<std::string, int> lineShapes(const std::string& output)
{
    std::map<std::string, int> shapes;
    std::istringstream in(output);
    std::string line;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +)");
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        line = std::regex_replace(line, stamp, "");
        for (char& c : line)
            if (c >= '0' && c <= '9')
                c = '#';
        ++shapes[line];
    }
    return shapes;
}

std::size_t lineCount(const std::string& output)
{
    std::size_t n = 0;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        n += line.empty() ? 0 : 1;
    return n;
}

// What the sound-card libraries print by themselves when they are not kept from the console.
const std::vector<std::string> libraryNoise{"ALSA lib", "Cannot connect to server", "jack server is not running",
    "JackShmReadWritePtr", "Cannot open", "JackSocket"};

class SoundServerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!udpPortFree(decoderPort))
            GTEST_SKIP() << "UDP port " << decoderPort << " is in use (a decoder running on this machine?)";
    }

    // No settings or log file of the test reaches the user's or the machine's folders.
    std::vector<std::string> decoderEnvironment(const std::string& home, std::vector<std::string> more) const
    {
        more.push_back("HOME=" + home);
        more.push_back("ZOZUZORI_COMMON_DIR=" + home);
        return environmentWith(more);
    }

    // Writes the settings file: the web interface on a port of its own for 127.0.0.1, and `more`
    // after it. Returns the port.
    int writeSettings(const std::string& more = {})
    {
        const int webPort = zoztest::freePort(SOCK_STREAM);
        std::ofstream ini(folder / "zozuzori-decoder.ini", std::ios::binary);
        ini << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.1\r\n" << more;
        return webPort;
    }

    // The decoder on `server`, its console in decoder.out; and the test sender's stream for
    // `seconds`.
    std::unique_ptr<ChildProcess> startDecoder(const OwnJackServer& server) const
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{ZOZ_DECODER_PROGRAM},
            decoderEnvironment(folder.path(), server.environment()), folder / "decoder.out");
    }
    std::unique_ptr<ChildProcess> startSender(const OwnJackServer& server, int seconds) const
    {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ZOZ_TESTSEND_PROGRAM, "--seconds", std::to_string(seconds)},
            decoderEnvironment(folder.path(), server.environment()), folder / "sender.out");
    }

    // A station as these cases meet it: a JACK server of the test's own run as a station runs it,
    // the decoder on it and the test sender's stream for `senderSeconds`.
    // Its settings file sets the web interface's port (writeSettings).
    struct Station {
        int webPort = 0;
        std::unique_ptr<OwnJackServer> server;
        std::unique_ptr<ChildProcess> decoder;
        std::unique_ptr<ChildProcess> sender;
    };
    void startStation(Station& station, int senderSeconds)
    {
        station.webPort = writeSettings();
        station.server = std::make_unique<OwnJackServer>(serverName, folder / "jackd.out");
        station.server->runLikeAStation(4096);
        ASSERT_TRUE(station.server->start()) << station.server->describe();
        station.decoder = startDecoder(*station.server);
        station.sender = startSender(*station.server, senderSeconds);
    }

    zoztest::TemporaryFolder folder;
    zoztest::RunConditions conditions{folder.path()};
    const std::string serverName = fmt::format("zoztest-{}", ::getpid());
};

TEST_F(SoundServerEndToEndTest, PlaysAgainAfterTheSoundServerReturnsAndStopsPromptlyDuringAnOutage)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    ZOZ_SKIP_WITHOUT_JACKD();
    OwnJackServer server(serverName, folder / "jackd.out");
    ASSERT_TRUE(server.start()) << server.describe();
    const auto environment = decoderEnvironment(folder.path(), server.environment());
    const std::string decoderOutput = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment, decoderOutput);
    ASSERT_TRUE(decoder.started());
    auto log = [&] { return readFile(decoderOutput); };
    ASSERT_TRUE(eventually([&] { return !server.outputPort().empty() || !decoder.running(); }, 20s)) << log();
    ASSERT_TRUE(decoder.running()) << log();

    ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "120"}, environment, folder / "sender.out");
    ASSERT_TRUE(sender.started());
    const std::regex decoded(R"(sender restart, [1-9][0-9]* blocks decoded)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(log(), decoded); }, 20s)) << log();

    // The server goes away for longer than the output's watchdog (5 s) and the library's close
    // deadline (1.5 s) together, so that the decoder has given the dead stream up before it returns.
    const std::size_t logBefore = log().size();
    ASSERT_TRUE(server.awaitNoListing()) << server.describe();
    ASSERT_TRUE(server.stop());
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(decoder.running()) << log();
    ASSERT_TRUE(server.start()) << server.describe();
    const auto back = std::chrono::steady_clock::now();

    // Playing again: the decoder's port is there again, and the recording from it shows the pilot.
    std::string port;
    ASSERT_TRUE(eventually(
        [&] {
            port = server.outputPort();
            return !port.empty();
        },
        10s))
        << log();
    const double portAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    const std::string recording = folder / "after.wav";
    constexpr int recordSeconds = 4;
    ChildProcess recorder(
        zoztest::recorderCommand(recording, recordSeconds, {port}), environment, folder / "recorder.out");
    ASSERT_TRUE(recorder.wait(std::chrono::seconds(recordSeconds + 15)).has_value())
        << readFile(folder / "recorder.out");

    zoztools::SndFileReader wav;
    std::string error;
    ASSERT_TRUE(wav.read(recording, error)) << error;
    ASSERT_EQ(wav.sampleRate_hz, 192'000);
    // Sixteenth-second blocks: a 16 Hz bin, fine enough to tell when the pilot came back, and short
    // enough that a machine that misses several periods a second leaves most blocks whole.
    const std::size_t block = 12'000;
    const double blockSeconds = static_cast<double>(block) / rate_hz;
    int firstBack = -1;
    int blocksBack = 0;
    std::vector<double> levels;
    for (std::size_t from = 0; from + block <= wav.samples.size(); from += block) {
        const double level = pilotAmplitude(wav.samples, from, block);
        levels.push_back(level);
        // The generated pilot at the stream's level within 0.5 dB: far beyond any leakage of the
        // other components, well within a block that an xrun of the dummy driver spoils.
        if (std::abs(20.0 * std::log10(level / pilotLevel)) < 0.5) {
            ++blocksBack;
            if (firstBack < 0)
                firstBack = static_cast<int>(levels.size()) - 1;
        }
    }
    const double playingAfter = portAfter + blockSeconds * (firstBack + 1);
    // An xrun spoils the block it falls in and, on a boundary, the next one; the pilot stays in
    // every other block from its return on.
    const std::size_t underflows = zoztest::outputUnderflowsIn(log().substr(logBefore));
    const int missing = static_cast<int>(levels.size()) - std::max(firstBack, 0) - blocksBack;
    std::cout << fmt::format("output port back {:.2f} s after the server; pilot back {:.2f} s after it; {} of {} "
                             "blocks with the pilot, {} without it since; {} sound-card underflows logged\n",
        portAfter, playingAfter, blocksBack, levels.size(), missing, underflows);
    ASSERT_GE(firstBack, 0) << conditions.describe() << "\n" << log();
    EXPECT_LE(playingAfter, 10.0) << conditions.describe();
    EXPECT_LE(missing, static_cast<int>(2 * underflows)) << "the pilot stays; " << conditions.describe();

    // The loss and the return are told once each, and nothing of the libraries' own output.
    const std::string outage = log().substr(logBefore);
    EXPECT_EQ(countOf(outage, "Audio callback watchdog timeout"), 1u) << outage;
    EXPECT_EQ(countOf(outage, "Successfully opened sound card"), 1u) << outage;
    EXPECT_LE(countOf(outage, "Failed to open soundcard after"), 1u) << outage;
    for (const std::string& noise : libraryNoise)
        EXPECT_EQ(countOf(log(), noise), 0u) << noise;

    // A stop during the next outage ends the program promptly and in order.
    ASSERT_TRUE(server.awaitNoListing()) << server.describe();
    ASSERT_TRUE(server.stop());
    std::this_thread::sleep_for(1s);
    const auto stopping = std::chrono::steady_clock::now();
    const std::optional<int> status = decoder.terminate(10s);
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    std::cout << fmt::format("stopped {:.2f} s after SIGTERM during the outage\n", stopSeconds);
    EXPECT_EQ(status, std::optional<int>(0)) << log();
    EXPECT_LE(stopSeconds, 5.0) << conditions.describe();
    EXPECT_EQ(countOf(log(), "Received SIGTERM, shutting down"), 1u);
    sender.terminate(5s);
}

// What /proc tells of a process's memory, in kB, and its thread count.
struct ProcessFigures {
    long rss_kB = 0; // all resident pages
    long anon_kB = 0; // private memory
    long file_kB = 0; // file pages mapped, shared with the page cache
    long shmem_kB = 0; // shared memory
    long threads = 0;
    long owned_kB() const { return anon_kB + shmem_kB; }
};

ProcessFigures processFigures(pid_t pid)
{
    ProcessFigures f;
    std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value))
            continue;
        if (key == "VmRSS:")
            f.rss_kB = value;
        else if (key == "RssAnon:")
            f.anon_kB = value;
        else if (key == "RssFile:")
            f.file_kB = value;
        else if (key == "RssShmem:")
            f.shmem_kB = value;
        else if (key == "Threads:")
            f.threads = value;
    }
    return f;
}

// Each time the JACK server goes, the copy of the sound-card library that served it is given up
// (it cannot be closed without its server) and a fresh copy plays once the server is back. What
// a given-up copy keeps must stay small: the server's shared memory it mapped (about 105 MB at
// 192 kHz) is let go, its threads end (JACK's process and message threads, the request thread)
// and the pages of the library files it mapped again stop counting as the program's. All that
// is resident counts, private memory, shared memory and mapped files alike.
TEST_F(SoundServerEndToEndTest, TenLossesOfTheSoundServerCostLittleMemory)
{
    ZOZ_SKIP_WITHOUT_JACKD();
    OwnJackServer server(serverName, folder / "jackd.out");
    ASSERT_TRUE(server.start()) << server.describe();
    const auto environment = decoderEnvironment(folder.path(), server.environment());
    const std::string decoderOutput = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment, decoderOutput);
    ASSERT_TRUE(decoder.started());
    auto log = [&] { return readFile(decoderOutput); };
    ASSERT_TRUE(eventually([&] { return !server.outputPort().empty() || !decoder.running(); }, 20s)) << log();
    ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "280"}, environment, folder / "sender.out");
    const std::regex decoded(R"(sender restart, [1-9][0-9]* blocks decoded)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(log(), decoded); }, 20s)) << log();
    std::this_thread::sleep_for(2s);

    const ProcessFigures before = processFigures(decoder.pid());
    std::cout << fmt::format("before: resident {} kB (private {}, files {}, shared {}), {} threads\n", before.rss_kB,
        before.anon_kB, before.file_kB, before.shmem_kB, before.threads);
    // Under a sanitizer its shadow memory and caches count as resident, so the bounds below are the
    // plain build's to check. There three losses take a loss's road (a copy given up, a fresh one
    // opened) under the sanitizer's checks as ten do, in a third of the two minutes ten take; the
    // restart test below takes it twice more.
    const int losses = zoztest::residentMemoryIsTheProgramsOwn ? 10 : 3;
    ProcessFigures after = before;
    long mostThreads = before.threads;
    const std::string failedOpen = "Failed to open soundcard - attempt #";
    for (int loss = 1; loss <= losses; ++loss) {
        const std::size_t failedOpensBefore = countOf(log(), failedOpen);
        ASSERT_TRUE(server.awaitNoListing()) << server.describe();
        const auto stopping = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.stop());
        const auto stopped = std::chrono::steady_clock::now();
        // The server stays away until the decoder has given the dead stream up: its watchdog (5 s)
        // has fired, the library has closed the stream (within 1.5 s) and the first open attempt
        // of the outage has failed, which is told once per outage.
        ASSERT_TRUE(
            eventually([&] { return countOf(log(), failedOpen) > failedOpensBefore || !decoder.running(); }, 20s))
            << "loss " << loss << "\n"
            << log();
        const auto givenUp = std::chrono::steady_clock::now();
        ASSERT_TRUE(decoder.running()) << log();
        ASSERT_TRUE(server.start()) << server.describe();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return !server.outputPort().empty(); }, 15s)) << "loss " << loss << "\n" << log();
        const auto playing = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        // The card is opened again as soon as the server answers, so the threads that let the
        // given-up copy go may still be ending a second later; what a loss leaves behind stays.
        eventually(
            [&] {
                after = processFigures(decoder.pid());
                return after.threads - before.threads <= 1;
            },
            5s);
        mostThreads = std::max(mostThreads, after.threads);
        const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
        std::cout << fmt::format(
            "after loss {:2}: resident {} kB (private {}, files {}, shared {}), {} threads; server "
            "stopped in {:.1f} s, stream given up {:.1f} s later, server started in {:.1f} s, "
            "port back {:.1f} s later\n",
            loss, after.rss_kB, after.anon_kB, after.file_kB, after.shmem_kB, after.threads, seconds(stopping, stopped),
            seconds(stopped, givenUp), seconds(givenUp, started), seconds(started, playing));
    }
    const double grown_MB = static_cast<double>(after.owned_kB() - before.owned_kB()) / 1024.0;
    const double residentGrown_MB = static_cast<double>(after.rss_kB - before.rss_kB) / 1024.0;
    std::cout << fmt::format("{} losses: private and shared memory {:+.1f} MB, resident {:+.1f} MB, threads {:+}\n",
        losses, grown_MB, residentGrown_MB, after.threads - before.threads);
    if (zoztest::residentMemoryIsTheProgramsOwn) {
        EXPECT_LT(grown_MB, 50.0);
        EXPECT_LT(residentGrown_MB, 50.0);
    }
    // The threads of a given-up copy end: a loss leaves none behind. A thread that lets a copy
    // go may still be ending when the figures are read.
    EXPECT_LE(mostThreads - before.threads, 1) << "threads after a loss, at most";
    EXPECT_GE(countOf(log(), "of shared memory of a sound server that has gone"), 1u) << log();
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << log();
    sender.terminate(5s);
}

// The JACK files that `pid` still maps although their server removed them: the shared memory of
// servers that have gone, which a given-up copy of the library must not keep. Answers their bytes;
// `lines`, when given, gets their lines of the process's map.
std::size_t goneServerBytesMapped(pid_t pid, std::string* lines = nullptr)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::size_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        if (line.find("/dev/shm/jack") != std::string::npos && line.ends_with(" (deleted)")
            && std::sscanf(line.c_str(), "%llx-%llx", &begin, &end) == 2) {
            bytes += static_cast<std::size_t>(end - begin);
            if (lines != nullptr)
                *lines += line + "\n";
        }
    }
    return bytes;
}

// What goneServerBytesMapped counts, for a failure's output: the bytes and the lines of the map.
std::string goneServerMappingsReport(pid_t pid)
{
    std::string lines;
    const std::size_t bytes = goneServerBytesMapped(pid, &lines);
    return fmt::format("{} bytes of removed JACK files still mapped:\n{}", bytes, lines);
}

// A server restarted within the output's watchdog (a package upgrade, say) no longer knows the
// decoder's client: the dead stream is left at once, without a call that hangs, and the decoder
// plays on the new server with the threads it had. What it mapped of each server that went (about
// 105 MB at 192 kHz; a page of a client's file may stay) is let go, by JACK itself when the
// given-up copy's client is closed or by the program after it, and said when it is. A copy is
// let go on a thread of its own beside the new copy's start, and a busy machine may hold that
// thread up, so the release is awaited rather than read at a fixed moment; files that are removed
// only after that are let go within seconds of their removal and said apart.
TEST_F(SoundServerEndToEndTest, AServerRestartedWithinTheWatchdogIsPlayedOnWithoutAHungCall)
{
    ZOZ_SKIP_WITHOUT_JACKD();
    OwnJackServer server(serverName, folder / "jackd.out");
    ASSERT_TRUE(server.start()) << server.describe();
    const std::string decoderOutput = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, decoderEnvironment(folder.path(), server.environment()), decoderOutput);
    auto log = [&] { return readFile(decoderOutput); };
    ASSERT_TRUE(eventually([&] { return !server.outputPort().empty() || !decoder.running(); }, 20s)) << log();
    ASSERT_TRUE(eventually([&] { return countOf(log(), "Successfully opened sound card") == 1; }, 10s)) << log();
    // Counted once start-up is over: the program starts other threads (the web server's, for one)
    // beside the sound card's, later on a slow or loaded machine, and those are not the library's.
    long threadsBefore = processFigures(decoder.pid()).threads;
    for (int second = 0; second < 20; ++second) {
        std::this_thread::sleep_for(1s);
        const long threads = processFigures(decoder.pid()).threads;
        if (threads == threadsBefore)
            break;
        threadsBefore = threads;
    }

    for (int restart = 1; restart <= 2; ++restart) {
        ASSERT_TRUE(server.awaitNoListing()) << server.describe();
        ASSERT_TRUE(server.stop());
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(server.start()) << server.describe();
        ASSERT_TRUE(eventually(
            [&] {
                return countOf(log(), "Successfully opened sound card") == static_cast<std::size_t>(restart) + 1
                    && !server.outputPort().empty();
            },
            20s))
            << "restart " << restart << "\n"
            << log();
    }
    std::this_thread::sleep_for(1s);
    const long threadsAfter = processFigures(decoder.pid()).threads;
    EXPECT_TRUE(eventually(
        [&] {
            return goneServerBytesMapped(decoder.pid()) < 1'000'000
                && countOf(log(), "of shared memory of a sound server that has gone") >= 2;
        },
        20s))
        << goneServerMappingsReport(decoder.pid()) << log();
    const std::string text = log();
    EXPECT_EQ(countOf(text, "Audio callback watchdog timeout"), 2u) << text;
    EXPECT_EQ(countOf(text, "The sound server of the sound-card library has gone"), 2u) << text;
    EXPECT_EQ(countOf(text, "did not answer"), 0u) << text;
    EXPECT_LE(countOf(text, "of shared memory of a sound server that has gone"), 4u)
        << "at most twice a server: when its copy was let go, and once more for files removed later\n"
        << text;
    EXPECT_LE(threadsAfter - threadsBefore, 1) << text;
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << text;
}

// The lines of a JACK server's log (from `from` on) in which it says that one of the decoder's
// clients had not finished a period when the period was due: the periods it missed on the
// decoder's account. A client left on the server unanswered has every one of them.
std::size_t periodsMissedForTheDecoder(const std::string& serverLog, std::size_t from)
{
    std::size_t missed = 0;
    std::istringstream lines(serverLog.substr(std::min(from, serverLog.size())));
    const std::regex unfinished(R"(JackEngine::XRun: client = (PortAudio|Zozuzori)\S* was not finished)");
    for (std::string line; std::getline(lines, line);)
        missed += std::regex_search(line, unfinished) ? 1 : 0;
    return missed;
}

// A server frozen for longer than the output's watchdog and the library's deadlines (stopped, as
// a box starved for seconds or a hung driver does to it) is there all the while: the decoder
// waits for it rather than leave its client on it unanswered, which would make the server miss
// every period, for every client, from then on. The server then keeps time with one client of the
// decoder on it. A server killed while frozen (as a supervisor ends one that hangs) ends nothing:
// the decoder makes no call that waits on a frozen server, whose end would end the process inside
// the library; it feeds the transmitter again once the server is back.
TEST_F(SoundServerEndToEndTest, AServerFrozenPastTheWatchdogKeepsTimeAndAKillDuringAFreezeEndsNothing)
{
    constexpr int periodFrames = 4096;
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    ZOZ_SKIP_WITHOUT_JACKD();
    OwnJackServer server(serverName, folder / "jackd.out");
    server.runLikeAStation(periodFrames);
    ASSERT_TRUE(server.start()) << server.describe();
    const auto environment = decoderEnvironment(folder.path(), server.environment());
    const std::string decoderOutput = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment, decoderOutput);
    auto log = [&] { return readFile(decoderOutput); };
    auto serverLog = [&] { return readFile(folder / "jackd.out"); };
    ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "90"}, environment, folder / "sender.out");
    ASSERT_TRUE(eventually([&] { return countOf(log(), "Successfully opened sound card") == 1; }, 20s)) << log();
    std::this_thread::sleep_for(1s);
    // A client of the test's own counts the periods the server misses, from before the freeze to
    // the end of the measure, so that no client joins the server in what is measured (an arrival
    // has the decoder list the devices beside its stream).
    zoztools::FeedRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start(serverName, "system:playback_1", 60.0, 10.0, error)) << error;
    std::this_thread::sleep_for(2s);
    // The periods missed in the next `seconds` of recording.
    auto missedPeriods = [&](double seconds) -> std::optional<std::size_t> {
        const std::uint64_t from = recorder.recordedSamples();
        const auto until = from + static_cast<std::uint64_t>(seconds * rate_hz);
        if (!eventually([&] { return recorder.recordedSamples() >= until; }, 30s)) {
            ADD_FAILURE() << "the recorder did not record";
            return std::nullopt;
        }
        // The server tells one stall to every client, and may tell it more than once: counted
        // once per place in the recording.
        std::set<std::uint64_t> places;
        for (const std::uint64_t at : recorder.xruns())
            if (at >= from && at < until)
                places.insert(at);
        std::cout << "periods missed at (s):";
        for (const std::uint64_t at : places)
            std::cout << fmt::format(" {:.2f}", static_cast<double>(at) / rate_hz);
        std::cout << "\n";
        return places.size();
    };
    // What this machine costs the server before the freeze, for comparison.
    std::size_t logAt = log().size();
    const std::optional<std::size_t> xrunsBefore = missedPeriods(5.0);
    const std::size_t underflowsBefore = zoztest::outputUnderflowsIn(log().substr(logAt));
    ASSERT_TRUE(xrunsBefore.has_value());

    ASSERT_TRUE(server.signal(SIGSTOP));
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(server.signal(SIGCONT));
    std::this_thread::sleep_for(1s);
    // From the first second on.
    logAt = log().size();
    const std::size_t serverLogAt = serverLog().size();
    const zoztest::ProcessorWait waitBefore(decoder.pid());
    const std::optional<std::size_t> xruns = missedPeriods(10.0);
    const double waited = zoztest::ProcessorWait(decoder.pid()).secondsSince(waitBefore);
    const std::size_t decoderMissed = periodsMissedForTheDecoder(serverLog(), serverLogAt);
    const std::size_t underflows = zoztest::outputUnderflowsIn(log().substr(logAt));
    recorder.stop();
    ASSERT_TRUE(xruns.has_value());
    std::set<std::string> clients = server.clients();
    std::cout << fmt::format("{} periods missed in the 10 s after the first second ({} on the decoder's account), {} "
                             "in 5 s before the freeze; the decoder's threads waited {:.3f} s for a processor; "
                             "clients:",
        *xruns, decoderMissed, *xrunsBefore, waited);
    for (const std::string& client : clients)
        std::cout << " " << client;
    std::cout << "\n";
    ASSERT_TRUE(decoder.running()) << log();
    EXPECT_EQ(countOf(log(), "Audio callback watchdog timeout"), 1u) << log();
    EXPECT_EQ(countOf(log(), "The sound server does not run: the output waits for it"), 1u) << log();
    // Each client registers its output port under its own name: one port, one client.
    std::set<std::string> decoderPorts;
    for (const std::string& port : server.ports())
        if (!port.starts_with("system:"))
            decoderPorts.insert(port);
    EXPECT_EQ(decoderPorts.size(), 1u) << log();
    EXPECT_EQ(clients.size(), 1u) << server.describe();
    // A client left unanswered makes the server miss most periods on its account (300 of the 468
    // in 10 s), and the decoder's own client behind it logs over a hundred underflows a second.
    // A machine busy with other tests costs a server a period now and then, and may delay the
    // decoder's client for one: a period missed on the decoder's account is its own where the
    // machine kept time for the server and the decoder (the server missed no period on another's
    // account, nor any before the freeze, and the decoder's threads hardly waited for a
    // processor), and not judged, with the machine's figures, where it did not.
    const bool machineKeptTime = *xruns <= decoderMissed && *xrunsBefore == 0 && waited <= 0.2;
    std::cout << fmt::format(
        "{} output underflows logged in those 10 s, {} in the 5 s before the freeze\n", underflows, underflowsBefore);
    if (decoderMissed > 0 && !machineKeptTime)
        std::cout << fmt::format("periods missed on the decoder's account not judged: the machine did not keep time "
                                 "(the server missed {} periods, {} before the freeze; the decoder waited {:.3f} s "
                                 "for a processor); {}\n",
            *xruns, *xrunsBefore, waited, conditions.describe());
    else
        EXPECT_EQ(decoderMissed, 0u) << server.describe() << "\n" << conditions.describe();
    EXPECT_LT(underflows, 100u) << conditions.describe();
    EXPECT_EQ(countOf(log(), "did not answer"), 0u) << log();

    // Frozen again past the watchdog, and killed while frozen: the decoder is alive and feeds the
    // transmitter again once the server is back. The freeze meets the playing stream alone.
    ASSERT_TRUE(server.awaitNoListing()) << server.describe();
    ASSERT_TRUE(server.signal(SIGSTOP));
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(server.signal(SIGKILL));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(decoder.running()) << log();
    ASSERT_TRUE(server.start()) << server.describe();
    std::string port;
    EXPECT_TRUE(eventually(
        [&] {
            port = server.outputPort();
            return !port.empty()
                && zoztest::jackConnections(port, serverName) == std::set<std::string>{"system:playback_1"};
        },
        20s))
        << log();
    ASSERT_TRUE(decoder.running()) << log();
    EXPECT_EQ(countOf(log(), "did not answer"), 0u) << log();
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << log();
    sender.terminate(5s);
}

// Whether the machine kept time for the sound server and the decoder over a stretch of a case:
// the periods the server missed, as a client of the test's own sees them (the server tells every
// client of each period it missed), and how long the decoder's threads waited for a processor. A
// time that a case's claim bounds is judged where the machine kept time over it (no period missed,
// and the decoder's threads waited for a processor for less than a fifth of the bound, as the GPS
// switch's case judges it); where it did not, the case says so instead. The client has no ports:
// it is neither a device nor a feed.
class TimeKept {
public:
    TimeKept() = default;
    ~TimeKept()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    TimeKept(const TimeKept&) = delete;
    TimeKept& operator=(const TimeKept&) = delete;

    // Joins the server `server` as soon as it answers (within `patience`), and watches `decoder`.
    bool start(const std::string& server, pid_t decoder, std::chrono::seconds patience)
    {
        decoder_ = decoder;
        // JACK tells standard error of every try that finds no server yet.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const auto until = std::chrono::steady_clock::now() + patience;
        while (client_ == nullptr && std::chrono::steady_clock::now() < until) {
            jack_status_t status{};
            client_ = jack_client_open("zoztest-xruns", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                &status, server.c_str());
            if (client_ == nullptr)
                std::this_thread::sleep_for(20ms);
        }
        if (client_ == nullptr)
            return false;
        jack_set_xrun_callback(client_, &TimeKept::onXrun, this);
        if (jack_activate(client_) != 0)
            return false;
        mark();
        return true;
    }
    // From now on.
    void mark()
    {
        from_ = missed_.load();
        waited_.emplace(decoder_);
    }
    std::size_t missedSinceMark() const { return missed_.load() - from_; }
    double waitedSinceMark() const { return waited_ ? zoztest::ProcessorWait(decoder_).secondsSince(*waited_) : 0.0; }
    bool keptTimeFor(double boundSeconds) const
    {
        return missedSinceMark() == 0 && waitedSinceMark() <= boundSeconds / 5.0;
    }
    std::string describe() const
    {
        return fmt::format("since the mark the server missed {} periods and the decoder's threads waited {:.3f} s "
                           "for a processor",
            missedSinceMark(), waitedSinceMark());
    }

private:
    // The server may tell one missed period more than once: counted once per period.
    static int onXrun(void* self)
    {
        auto& watch = *static_cast<TimeKept*>(self);
        const auto frame = static_cast<std::uint32_t>(jack_last_frame_time(watch.client_));
        if (watch.lastFrame_.exchange(frame) != frame)
            ++watch.missed_;
        return 0;
    }

    jack_client_t* client_ = nullptr;
    pid_t decoder_ = 0;
    std::atomic<std::size_t> missed_{0};
    std::atomic<std::uint32_t> lastFrame_{0xffffffffu};
    std::size_t from_ = 0;
    std::optional<zoztest::ProcessorWait> waited_;
};

// A server killed while the decoder plays and started again 8 s later is played on again as soon
// as it answers: both lists name it and the FM output feeds the transmitter's port within 2 s,
// also while another client opens and closes on it five times a second (a port lister polling).
TEST_F(SoundServerEndToEndTest, AKilledServerIsFedAgainWithinTwoSecondsOfItsReturn)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    ZOZ_SKIP_WITHOUT_JACKD();
    Station station;
    ASSERT_NO_FATAL_FAILURE(startStation(station, 60));
    auto log = [&] { return readFile(folder / "decoder.out"); };
    const std::string device = "system (JACK Audio Connection Kit)";
    const std::string offered = ">" + device + "</option>";
    auto listed = [&](const char* page, const char* widget) {
        const std::string text = zoztest::httpGet(station.webPort, page);
        const std::size_t at = text.find(widget);
        return at != std::string::npos && text.substr(at, text.find("') ", at) - at).find(offered) != std::string::npos;
    };
    auto bothListed
        = [&] { return listed("/right/10191", "WidgetEnum(9048, '") && listed("/right/11495", "WidgetEnum(6673, '"); };
    auto fed = [&] {
        const std::string port = station.server->outputPort();
        return !port.empty()
            && zoztest::jackConnections(port, serverName) == std::set<std::string>{"system:playback_1"};
    };
    ASSERT_TRUE(eventually([&] { return (fed() && bothListed()) || !station.decoder->running(); }, 20s)) << log();

    // Another client opens and closes on the server five times a second throughout.
    std::atomic<bool> polling{true};
    std::thread lister([&] {
        while (polling.load()) {
            station.server->answers();
            std::this_thread::sleep_for(200ms);
        }
    });
    ASSERT_TRUE(station.server->signal(SIGKILL));
    std::this_thread::sleep_for(8s);
    // A client of the test's own joins the new server first, and tells what the machine did.
    TimeKept machine;
    bool watching = false;
    std::thread joining([&] { watching = machine.start(serverName, station.decoder->pid(), 20s); });
    ASSERT_TRUE(station.server->start()) << station.server->describe();
    const auto back = std::chrono::steady_clock::now();
    joining.join();
    ASSERT_TRUE(watching) << station.server->describe();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count(); };
    const bool feeding = eventually(fed, 10s);
    const double fedAfter = since();
    const std::string whileFed = machine.describe();
    const bool keptTimeWhileFed = machine.keptTimeFor(2.0);
    const bool named = eventually(bothListed, 10s);
    const double namedAfter = since();
    const bool keptTime = machine.keptTimeFor(2.0);
    polling.store(false);
    lister.join();
    std::cout << fmt::format("fed again {:.2f} s and named by both lists {:.2f} s after the server answered; {}\n",
        fedAfter, namedAfter, machine.describe());
    ASSERT_TRUE(feeding) << log();
    ASSERT_TRUE(named) << log();
    // What it takes to find the ports and the connection, and the pages, is within the bound where
    // the machine kept time for the server and the decoder.
    if (fedAfter > 2.0 && !keptTimeWhileFed)
        std::cout << "the feed's time not judged: the machine did not keep time (" << whileFed << ")\n";
    else
        EXPECT_LE(fedAfter, 2.0) << whileFed << "; " << conditions.describe() << "\n" << log();
    if (namedAfter > 2.0 && !keptTime)
        std::cout << "the lists' time not judged: the machine did not keep time\n";
    else
        EXPECT_LE(namedAfter, 2.0) << machine.describe() << "; " << conditions.describe() << "\n" << log();
    EXPECT_EQ(station.decoder->terminate(10s), std::optional<int>(0)) << log();
    station.sender->terminate(5s);
}

// A client of the test's own with two input ports, as a recorder or another program's feed has,
// which the sound-card library lists as an output device named after it; with output ports too
// (a card with inputs, as GPS mode's pulse input needs), also as an input device.
class TwoInputClient {
public:
    TwoInputClient() = default;
    ~TwoInputClient() { leave(); }
    TwoInputClient(const TwoInputClient&) = delete;
    TwoInputClient& operator=(const TwoInputClient&) = delete;

    bool join(const std::string& server, const std::string& name, int outputs = 0)
    {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(),
            static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName), &status,
            server.c_str());
        if (client_ == nullptr)
            return false;
        for (const char* port : {"in_1", "in_2"})
            if (jack_port_register(client_, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0) == nullptr)
                return false;
        for (int i = 1; i <= outputs; ++i)
            if (jack_port_register(
                    client_, ("out_" + std::to_string(i)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0)
                == nullptr)
                return false;
        return jack_activate(client_) == 0;
    }
    void leave()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
        client_ = nullptr;
    }

private:
    jack_client_t* client_ = nullptr;
};

// A JACK client that joins the station's server 5 s after the decoder started is offered by the
// lists of both rows (the FM output's and the monitor's) within 2 s, its arrival seen from the file
// the server keeps for it, and leaves them when it leaves. While the FM output plays, it is listed
// beside the playing stream, through a copy of the library whose client is on the server for that
// listing alone: the FM output keeps feeding the transmitter's port without a reopen. With no
// stream open (the decoder switched off) the library lists afresh, its one client leaving the
// server and joining it again for the listing. A port lister polling the server five times a
// second beside it throughout offers no device; on a busy machine one of its clients may outlive
// the quarter of a second that confirms an arrival, which costs a listing more and no device.
// GPS mode that the settings file asks for, refused on a server whose own device has one input, is
// taken up within 2 s when the FM output is moved to the client that joined with two (its row reads
// YES): it is judged on that card, not on the one left. The times are judged where the machine
// kept time for the server and the decoder.
struct JoinCase {
    const char* name;
    bool decoderOn; // the FM output plays
    bool gpsHeld = false; // GPS mode on in the file, one input on the server's own device
};

void PrintTo(const JoinCase& c, std::ostream* out)
{
    *out << c.name;
}

class AJoiningClientTest : public SoundServerEndToEndTest, public ::testing::WithParamInterface<JoinCase> { };

TEST_P(AJoiningClientTest, IsOfferedByBothListsWithinTwoSeconds)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    ZOZ_SKIP_WITHOUT_JACKD();
    const bool decoderOn = GetParam().decoderOn;
    const bool gpsHeld = GetParam().gpsHeld;
    std::string more;
    if (!decoderOn || gpsHeld)
        more += "[Zeltra Zozuzori Decoder]\r\n";
    if (!decoderOn)
        more += "Zeltra Zozuzori Enabled=0\r\n";
    if (gpsHeld)
        more += "Enable GPS synchronization=1\r\n";
    const int webPort = writeSettings(more);
    OwnJackServer server(serverName, folder / "jackd.out");
    server.runLikeAStation(4096);
    if (gpsHeld)
        server.captureChannels(1);
    ASSERT_TRUE(server.start()) << server.describe();
    const auto environment = decoderEnvironment(folder.path(), server.environment());
    const std::string decoderOutput = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment, decoderOutput);
    const auto decoderStarted = std::chrono::steady_clock::now();
    auto log = [&] { return readFile(decoderOutput); };
    // On the server before the decoder looks at it: no arrival of its own.
    TimeKept machine;
    ASSERT_TRUE(machine.start(serverName, decoder.pid(), 10s)) << server.describe();
    std::unique_ptr<ChildProcess> sender;
    if (decoderOn)
        sender = std::make_unique<ChildProcess>(
            std::vector<std::string>{ZOZ_TESTSEND_PROGRAM, "--seconds", "30"}, environment, folder / "sender.out");

    const std::string joining = "late-arrival";
    const std::string offered = ">" + joining + " (JACK Audio Connection Kit)</option>";
    auto listed = [&](const char* page, const char* widget) {
        const std::string text = zoztest::httpGet(webPort, page);
        const std::size_t at = text.find(widget);
        return at != std::string::npos && text.substr(at, text.find("') ", at) - at).find(offered) != std::string::npos;
    };
    auto fmListed = [&] { return listed("/right/10191", "WidgetEnum(9048, '"); };
    auto monitorListed = [&] { return listed("/right/11495", "WidgetEnum(6673, '"); };
    // The devices a row's list offers.
    auto offers = [&](const char* page, const char* widget) {
        const std::string text = zoztest::httpGet(webPort, page);
        const std::size_t at = text.find(widget);
        std::set<std::string> devices;
        if (at == std::string::npos)
            return devices;
        const std::string list = text.substr(at, text.find("') ", at) - at);
        const std::regex option(R"(>([^<]*)</option>)");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), option); it != std::sregex_iterator(); ++it)
            devices.insert((*it)[1].str());
        return devices;
    };
    auto fed = [&] {
        const std::string port = server.outputPort();
        return !port.empty()
            && zoztest::jackConnections(port, serverName) == std::set<std::string>{"system:playback_1"};
    };
    auto pageUp = [&] { return !zoztest::httpGet(webPort, "/right/10191").empty(); };
    ASSERT_TRUE(eventually([&] { return ((!decoderOn || fed()) && pageUp()) || !decoder.running(); }, 20s)) << log();
    ASSERT_TRUE(decoder.running()) << log();

    // The clients of the program on the server, every 50 ms, by the files the server keeps.
    std::atomic<bool> watching{true};
    std::mutex samplesMutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::set<std::string>>> samples;
    std::thread watcher([&] {
        while (watching.load()) {
            std::set<std::string> own;
            for (const std::string& client : server.clients())
                if (client.starts_with("PortAudio") || client.starts_with("Zozuzori") || client.starts_with("zozuzori"))
                    own.insert(client);
            {
                std::lock_guard lock(samplesMutex);
                samples.emplace_back(std::chrono::steady_clock::now(), std::move(own));
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Another client opens and closes on the server five times a second throughout.
    std::atomic<bool> polling{true};
    std::thread lister([&] {
        while (polling.load()) {
            server.answers();
            std::this_thread::sleep_for(200ms);
        }
    });
    // The output's port; a look whose listing got no answer is made again.
    std::string port;
    if (decoderOn)
        eventually([&] { return !(port = server.outputPort()).empty(); }, 10s);
    std::this_thread::sleep_until(decoderStarted + 5s);
    const std::size_t opensBefore = countOf(log(), "Opening output device");
    EXPECT_FALSE(fmListed()) << "listed before it joined";
    // GPS mode's row as the pages read it.
    const std::string gpsRow = "/json-1/%7B%226679%22%3A%7B%7D%7D";
    auto gpsReads = [&](const char* value) {
        return zoztest::httpGet(webPort, gpsRow).find(fmt::format("\"value\": \"{}\"", value)) != std::string::npos;
    };
    const std::string refused = "GPS synchronization cannot be switched on: its sound card \"system\" has 1 input";
    if (gpsHeld) {
        EXPECT_EQ(countOf(log(), refused), 1u) << log();
        EXPECT_TRUE(gpsReads("0"));
    }

    const std::set<std::string> fmBefore = offers("/right/10191", "WidgetEnum(9048, '");
    const std::set<std::string> monitorBefore = offers("/right/11495", "WidgetEnum(6673, '");

    TwoInputClient client;
    machine.mark();
    ASSERT_TRUE(client.join(serverName, joining, gpsHeld ? 2 : 0)) << server.describe();
    const auto joined = std::chrono::steady_clock::now();
    const std::size_t joinedAt = log().size();
    auto since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    const bool offeredByBoth = eventually([&] { return fmListed() && monitorListed(); }, 10s);
    const double offeredAfter = since(joined);
    const bool keptTimeWhileOffered = machine.keptTimeFor(2.0);
    const std::string whileOffered = machine.describe();
    // The one device more, and no other.
    std::set<std::string> fmExpected = fmBefore;
    fmExpected.insert(joining + " (JACK Audio Connection Kit)");
    std::set<std::string> monitorExpected = monitorBefore;
    monitorExpected.insert(joining + " (JACK Audio Connection Kit)");
    EXPECT_EQ(offers("/right/10191", "WidgetEnum(9048, '"), fmExpected);
    EXPECT_EQ(offers("/right/11495", "WidgetEnum(6673, '"), monitorExpected);
    // Whether the FM output still feeds the transmitter's port, judged on a listing that answered:
    // the port lister is a client of the server as well, and on a busy machine one may get no
    // answer within its bound. Such a look is made again (for up to 10 s), not taken for a feed
    // that stopped; a listing that answered is judged as it stands.
    std::string feedSeen = "no listing of the server answered within 10 s";
    std::string fedPort;
    auto fedOnAListing = [&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        do {
            if (const auto listing = zoztest::jackListing(serverName)) {
                for (const auto& [listed, connected] : *listing) {
                    if (listed.ends_with(":out_0")) {
                        fedPort = listed;
                        feedSeen = fmt::format("{} connected to {}", listed, fmt::join(connected, " "));
                        return connected == std::set<std::string>{"system:playback_1"};
                    }
                }
                feedSeen = "no output port of the program listed";
                return false;
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    };
    const bool stillFed = !decoderOn || fedOnAListing();
    // Chosen for the FM output, it is played on: the library lists it itself once the output has
    // closed for the change, and the output opens it by its name.
    machine.mark();
    const auto chosen = std::chrono::steady_clock::now();
    const std::size_t loggedBeforeChoice = log().size();
    bool playsOnIt = true;
    double playsAfter = 0.0;
    if (decoderOn && offeredByBoth) {
        const std::string choice
            = fmt::format("{{\"9048\":{{\"new_value\":\"{} (JACK Audio Connection Kit)\"}}}}", joining);
        std::string encoded;
        for (const unsigned char c : choice)
            encoded += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
        EXPECT_FALSE(zoztest::httpGet(webPort, "/json-1/" + encoded).empty()) << log();
        playsOnIt = eventually(
            [&] {
                const std::string playing = server.outputPort();
                return !playing.empty()
                    && zoztest::jackConnections(playing, serverName) == std::set<std::string>{joining + ":in_1"};
            },
            10s);
        playsAfter = since(chosen);
    }
    // GPS mode held for the card before is taken up on the one chosen.
    bool gpsTakenUp = true;
    double gpsAfter = 0.0;
    std::string afterChoice;
    bool keptTimeWhileChosen = true;
    std::string whileChosen;
    if (gpsHeld) {
        gpsTakenUp = eventually([&] { return gpsReads("1"); }, 10s);
        gpsAfter = since(chosen);
        keptTimeWhileChosen = machine.keptTimeFor(2.0);
        whileChosen = machine.describe();
        afterChoice = log().substr(loggedBeforeChoice);
    }
    machine.mark();
    client.leave();
    const auto left = std::chrono::steady_clock::now();
    const bool dropped = eventually([&] { return !fmListed() && !monitorListed(); }, 10s);
    const double droppedAfter = since(left);
    const bool keptTimeWhileDropped = machine.keptTimeFor(2.0);
    const std::string whileDropped = machine.describe();
    polling.store(false);
    lister.join();
    watching.store(false);
    watcher.join();

    const std::string text = log();
    std::smatch listing;
    const bool listedBeside
        = std::regex_search(text, listing, std::regex(R"(listed beside the streams that play in ([0-9.]+) s)"));
    std::cout << fmt::format("offered by both lists {:.2f} s after it joined, dropped {:.2f} s after it left{}\n",
        offeredAfter, droppedAfter,
        listedBeside ? fmt::format("; the listing beside the playing stream took {} s", listing[1].str()) : "");
    // The road of the arrival in the decoder's log, for the times above.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Joined the sound server") != std::string::npos
            || line.find("listed beside the streams") != std::string::npos
            || line.find("Sound cards: ") != std::string::npos || line.find("no longer there") != std::string::npos)
            std::cout << "  " << line << "\n";
    ASSERT_TRUE(offeredByBoth) << text;
    if (offeredAfter > 2.0 && !keptTimeWhileOffered)
        std::cout << "the offer's time not judged: the machine did not keep time (" << whileOffered << ")\n";
    else
        EXPECT_LE(offeredAfter, 2.0) << whileOffered << "; " << conditions.describe() << "\n" << text;
    EXPECT_TRUE(dropped) << text;
    if (droppedAfter > 2.0 && !keptTimeWhileDropped)
        std::cout << "the drop's time not judged: the machine did not keep time (" << whileDropped << ")\n";
    else
        EXPECT_LE(droppedAfter, 2.0) << whileDropped << "; " << conditions.describe() << "\n" << text;
    // Told as it joined, however many listings a slow lister's clients cost.
    EXPECT_GE(countOf(text.substr(joinedAt), joining), 1u) << text;
    EXPECT_EQ(listedBeside, decoderOn) << text;
    // Each listing after the arrival (for it, or for a lister's client that lived past the
    // confirmation) brings one client of the program onto the server for its time.
    const std::size_t listings = countOf(text.substr(joinedAt), "Joined the sound server: ");
    const std::size_t listingsBefore = countOf(text.substr(0, joinedAt), "Joined the sound server: ");

    // The program's own clients: one before the arrival; after it, at most one more at a time
    // (the listing copy's, or the copy in use joining again for a listing), one join per listing.
    std::set<std::string> before;
    std::size_t most = 0;
    std::size_t joinsAfter = 0;
    std::set<std::string> previous;
    bool first = true;
    for (const auto& [at, own] : samples) {
        if (at >= chosen)
            break; // the choice lists the devices anew on purpose
        if (at < joined) {
            // The program's one client. A listing that a slow lister's client caused before the
            // arrival (the log tells of it) brings the listing copy's client beside it for its
            // moment, or, with no stream open, has the library's own client leave and join again.
            std::set<std::string> playing;
            for (const std::string& name : own)
                if (!name.starts_with("Zozuzori-list"))
                    playing.insert(name);
            if (listingsBefore == 0)
                EXPECT_EQ(own.size(), 1u) << fmt::format("{}", fmt::join(own, " "));
            else
                EXPECT_LE(playing.size(), 1u) << fmt::format("{}", fmt::join(own, " "));
            if (playing.size() == 1)
                before = playing;
        } else {
            most = std::max(most, own.size());
            for (const std::string& name : own)
                joinsAfter += !first && !previous.contains(name) ? 1 : 0;
        }
        previous = own;
        first = false;
    }
    EXPECT_LE(most, 2u);
    EXPECT_LE(joinsAfter, listings);
    if (decoderOn) {
        // The FM output's client stayed, fed the transmitter's port throughout, and was not reopened.
        ASSERT_EQ(before.size(), 1u);
        for (const auto& [at, own] : samples) {
            if (at < chosen) {
                EXPECT_TRUE(own.contains(*before.begin())) << "the FM output's client left the server";
            }
        }
        EXPECT_TRUE(stillFed) << feedSeen << "\n" << text;
        EXPECT_EQ(fedPort, port);
        EXPECT_EQ(countOf(text.substr(0, loggedBeforeChoice), "Opening output device"), opensBefore) << text;
        std::cout << fmt::format("chosen for the FM output, played on {:.2f} s later\n", playsAfter);
        EXPECT_TRUE(playsOnIt) << text;
    }
    if (gpsHeld) {
        std::cout << fmt::format("GPS mode taken up {:.2f} s after the choice\n", gpsAfter);
        EXPECT_TRUE(gpsTakenUp) << text;
        if (gpsAfter > 2.0 && !keptTimeWhileChosen)
            std::cout << "GPS mode's time not judged: the machine did not keep time (" << whileChosen << ")\n";
        else
            EXPECT_LE(gpsAfter, 2.0) << whileChosen << "; " << conditions.describe() << "\n" << text;
        EXPECT_EQ(countOf(afterChoice, refused), 0u) << "judged on the card left:\n" << text;
        EXPECT_EQ(countOf(text, "GPS synchronization taken up: the FM output's sound card can play it"), 1u) << text;
    }
    EXPECT_EQ(countOf(text, " critical: "), 0u) << text;
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << text;
    if (sender)
        sender->terminate(5s);
}

INSTANTIATE_TEST_SUITE_P(Cases, AJoiningClientTest,
    ::testing::Values(JoinCase{"WhileTheFmOutputPlays", true}, JoinCase{"WithNoStreamOpen", false},
        JoinCase{"WithGpsModeHeldForTheServersOneInput", true, true}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

// The reply to one command line on the program's control socket at `path`, and how long it took;
// empty when none came within 5 s.
std::pair<std::string, double> controlSocketReply(const std::string& path, const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            reply += c;
    }
    ::close(fd);
    return {reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// While the station's sound server stalls, the web interface, the JSON API and the control socket
// answer as usual: a page of each interface, a JSON read and the control socket's "status", also
// while a change of GPS mode and one of the card, which need the sound-card library and so the
// server, wait for it; the changes' replies say that they wait. The stall costs no copy of the
// library, and once the server runs again the changes are made (the FM output plays in GPS mode,
// its pulse input opened, on the card chosen) with one client of the decoder on the server.
TEST_F(SoundServerEndToEndTest, RequestsDuringAStallAreAnsweredAndItsChangesMadeAfterIt)
{
    ZOZ_SKIP_WITHOUT_JACKD();
    Station station;
    ASSERT_NO_FATAL_FAILURE(startStation(station, 60));
    auto log = [&] { return readFile(folder / "decoder.out"); };
    // Fed by a port of the decoder, whichever (the GPS mode's stream has two).
    auto fed = [&] {
        for (const std::string& port : zoztest::jackConnections("system:playback_1", serverName))
            if (port.starts_with("PortAudio:") || port.starts_with("Zozuzori-"))
                return true;
        return false;
    };
    auto json = [&](const std::string& entry) {
        std::string encoded;
        for (const unsigned char c : entry)
            encoded += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
        const auto start = std::chrono::steady_clock::now();
        std::string reply = zoztest::httpGet(station.webPort, "/json-1/" + encoded);
        return std::pair{reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    ASSERT_TRUE(eventually(
        [&] { return (fed() && !zoztest::httpGet(station.webPort, "/").empty()) || !station.decoder->running(); }, 20s))
        << log();
    std::smatch control;
    const std::string started = log();
    ASSERT_TRUE(std::regex_search(started, control, std::regex(R"(Control socket: (\S+))"))) << started;
    const std::string controlPath = control[1].str();
    // The sender starts after the decoder: on a loaded machine its first packets may come after
    // the output plays.
    ASSERT_TRUE(
        eventually([&] { return controlSocketReply(controlPath, "status").first == "ok: stream received"; }, 20s))
        << controlSocketReply(controlPath, "status").first << "\n"
        << log();

    ASSERT_TRUE(station.server->signal(SIGSTOP));
    // Past the output's watchdog, which then waits for the station.server->
    std::this_thread::sleep_for(6s);
    const zoztest::ProcessorWait waitBefore(station.decoder->pid());
    const auto [gpsReply, gpsSeconds] = json(R"({"6679":{"new_value":"1"}})");
    const auto [cardReply, cardSeconds] = json(R"x({"9048":{"new_value":"system (JACK Audio Connection Kit)"}})x");
    std::cout << fmt::format("during the stall: GPS mode change answered in {:.3f} s: {}\ncard change answered in "
                             "{:.3f} s: {}\n",
        gpsSeconds, gpsReply.substr(std::min(gpsReply.find('{'), gpsReply.size())), cardSeconds,
        cardReply.substr(std::min(cardReply.find('{'), cardReply.size())));
    EXPECT_NE(gpsReply.find(R"("value": "1")"), std::string::npos) << gpsReply;
    EXPECT_NE(gpsReply.find(R"("waits": ")"), std::string::npos) << gpsReply;
    EXPECT_NE(cardReply.find(R"x("value": "system (JACK Audio Connection Kit)")x"), std::string::npos) << cardReply;
    EXPECT_NE(cardReply.find(R"("waits": ")"), std::string::npos) << cardReply;
    double longest = std::max(gpsSeconds, cardSeconds);
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        const std::string classic = zoztest::httpGet(station.webPort, "/right/10191");
        const double classicSeconds = seconds();
        const std::string application = zoztest::httpGet(station.webPort, "/");
        const double applicationSeconds = seconds() - classicSeconds;
        const auto [read, readSeconds] = json(R"({"9048":{}})");
        const auto [status, statusSeconds] = controlSocketReply(controlPath, "status");
        std::cout << fmt::format("round {}: classic page {:.3f} s, application's page {:.3f} s, JSON read {:.3f} s, "
                                 "control socket {:.3f} s (\"{}\")\n",
            round, classicSeconds, applicationSeconds, readSeconds, statusSeconds, status);
        EXPECT_NE(classic.find("WidgetEnum(9048, '"), std::string::npos) << classic.substr(0, 200);
        EXPECT_TRUE(application.starts_with("HTTP/1.1 200") || application.starts_with("HTTP/1.0 200"))
            << application.substr(0, 200);
        EXPECT_NE(read.find(R"x("value": "system (JACK Audio Connection Kit)")x"), std::string::npos) << read;
        EXPECT_TRUE(status.starts_with("ok")) << status;
        longest = std::max({longest, classicSeconds, applicationSeconds, readSeconds, statusSeconds});
        std::this_thread::sleep_for(1s);
    }
    const double waited = zoztest::ProcessorWait(station.decoder->pid()).secondsSince(waitBefore);
    ASSERT_TRUE(station.server->signal(SIGCONT));
    // As usual: within the second that a person or a script waits for any of them, unless the
    // decoder's threads waited for a processor for a fifth of it meanwhile.
    if (longest > 1.0 && waited > 0.2)
        std::cout << fmt::format("the answers' times not judged: the decoder's threads waited {:.3f} s for a "
                                 "processor; {}\n",
            waited, conditions.describe());
    else
        EXPECT_LE(longest, 1.0) << "the decoder's threads waited " << waited << " s for a processor; "
                                << conditions.describe();

    // The server runs again: the changes are made, and the FM output plays in GPS mode.
    const std::size_t thawedAt = log().size();
    EXPECT_TRUE(eventually(
        [&] { return fed() && countOf(log().substr(thawedAt), "Opening input device #0 (\"system\"") == 1; }, 20s))
        << log();
    EXPECT_TRUE(eventually(
        [&] { return countOf(log(), "The sound server answers again: the FM output took the change") == 1; }, 10s))
        << log();
    EXPECT_EQ(countOf(log(), "did not answer"), 0u) << log();
    EXPECT_EQ(countOf(log(), "Starting a fresh copy"), 0u) << log();
    // A listing of the devices that the test's own port lister caused brings the listing copy's
    // client beside the playing one for its moment: the decoder's clients are counted after it.
    EXPECT_TRUE(station.server->awaitNoListing()) << station.server->describe();
    EXPECT_EQ(station.server->clients().size(), 1u) << station.server->describe();
    EXPECT_EQ(controlSocketReply(controlPath, "status").first, "ok: stream received");
    ASSERT_TRUE(station.decoder->running()) << log();
    EXPECT_EQ(station.decoder->terminate(10s), std::optional<int>(0)) << log();
    station.sender->terminate(5s);
}

// The FM output chosen on a JACK client ("txlink", the input of a transmitter link); the server is
// killed (the client with it) and started again; the client joins the new server under its name,
// and the server takes over the file that the killed one left for it. Meanwhile the FM output
// plays the default output; once the client is back, both rows' lists offer it within 2 s and the
// FM output feeds it again within 2 s of its joining (judged where the machine kept time).
TEST_F(SoundServerEndToEndTest, AClientBackOnARestartedServerUnderItsNameIsOfferedAndFedAgain)
{
    ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
    ZOZ_SKIP_WITHOUT_JACKD();
    const std::string device = "txlink (JACK Audio Connection Kit)";
    const int webPort = writeSettings("[FM output sound card]\r\nDevice ID=" + device + "\r\n");
    OwnJackServer server(serverName, folder / "jackd.out");
    server.runLikeAStation(4096);
    ASSERT_TRUE(server.start()) << server.describe();
    TwoInputClient txlink;
    ASSERT_TRUE(txlink.join(serverName, "txlink")) << server.describe();
    const auto decoder = startDecoder(server);
    auto log = [&] { return readFile(folder / "decoder.out"); };
    const auto sender = startSender(server, 60);
    auto feeds = [&](const std::string& target) {
        const std::string port = server.outputPort();
        return !port.empty() && zoztest::jackConnections(port, serverName) == std::set<std::string>{target};
    };
    const std::string offered = ">" + device + "</option>";
    auto listed = [&](const char* page, const char* widget) {
        const std::string text = zoztest::httpGet(webPort, page);
        const std::size_t at = text.find(widget);
        return at != std::string::npos && text.substr(at, text.find("') ", at) - at).find(offered) != std::string::npos;
    };
    auto bothListed
        = [&] { return listed("/right/10191", "WidgetEnum(9048, '") && listed("/right/11495", "WidgetEnum(6673, '"); };
    ASSERT_TRUE(eventually([&] { return (feeds("txlink:in_1") && bothListed()) || !decoder->running(); }, 20s))
        << log();

    ASSERT_TRUE(server.signal(SIGKILL));
    txlink.leave();
    std::this_thread::sleep_for(2s);
    TimeKept machine;
    bool watching = false;
    std::thread joining([&] { watching = machine.start(serverName, decoder->pid(), 20s); });
    ASSERT_TRUE(server.start()) << server.describe();
    joining.join();
    ASSERT_TRUE(watching) << server.describe();
    // The choice missing, the FM output plays the default output meanwhile.
    EXPECT_TRUE(eventually([&] { return feeds("system:playback_1"); }, 10s)) << log();
    std::this_thread::sleep_for(2s);

    machine.mark();
    ASSERT_TRUE(txlink.join(serverName, "txlink")) << server.describe();
    const auto back = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count(); };
    const bool named = eventually(bothListed, 10s);
    const double namedAfter = since();
    const bool feeding = eventually([&] { return feeds("txlink:in_1"); }, 10s);
    const double fedAfter = since();
    const bool keptTime = machine.keptTimeFor(2.0);
    std::cout << fmt::format("back under its name: offered by both lists {:.2f} s and fed {:.2f} s after it joined; "
                             "{}\n",
        namedAfter, fedAfter, machine.describe());
    ASSERT_TRUE(named) << log();
    ASSERT_TRUE(feeding) << log();
    if (std::max(namedAfter, fedAfter) > 2.0 && !keptTime)
        std::cout << "the times not judged: the machine did not keep time\n";
    else {
        EXPECT_LE(namedAfter, 2.0) << machine.describe() << "; " << conditions.describe() << "\n" << log();
        EXPECT_LE(fedAfter, 2.0) << machine.describe() << "; " << conditions.describe() << "\n" << log();
    }
    EXPECT_EQ(countOf(log(), " critical: "), 0u) << log();
    EXPECT_EQ(decoder->terminate(10s), std::optional<int>(0)) << log();
    sender->terminate(5s);
}

TEST_F(SoundServerEndToEndTest, StartsQuietlyWithoutAnySoundCard)
{
    // No JACK server under this name, and (on a test machine) no ALSA card.
    const std::string output = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM},
        decoderEnvironment(folder.path(), {"JACK_DEFAULT_SERVER=" + serverName + "-none", "JACK_NO_START_SERVER=1"}),
        output);
    ASSERT_TRUE(decoder.started());
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(decoder.running()) << readFile(output);
    const std::string console = readFile(output);
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0));

    std::cout << "console after 10 s without a sound card:\n" << console;
    // Banner, start, the control socket, the settings file, the port, the web interface, the tray
    // state, the missing card once with its first series, the missing stream: a screenful at
    // most, and nothing that comes back every second.
    EXPECT_LE(lineCount(console), 20u) << console;
    for (const auto& [shape, times] : lineShapes(console))
        EXPECT_LE(times, 2) << shape;
    for (const std::string& noise : libraryNoise)
        EXPECT_EQ(countOf(console, noise), 0u) << noise;
}

TEST_F(SoundServerEndToEndTest, ASecondDecoderOnTheSamePortSaysSoAndTheFirstKeepsTheStream)
{
    const std::vector<std::string> noServer{"JACK_DEFAULT_SERVER=" + serverName + "-none", "JACK_NO_START_SERVER=1"};
    zoztest::TemporaryFolder secondHome;
    const std::string firstOutput = folder / "first.out";
    const std::string secondOutput = secondHome / "second.out";
    ChildProcess first({ZOZ_DECODER_PROGRAM}, decoderEnvironment(folder.path(), noServer), firstOutput);
    ASSERT_TRUE(eventually([&] { return countOf(readFile(firstOutput), "Now listening on port 8854") == 1; }, 20s))
        << readFile(firstOutput);
    ChildProcess second({ZOZ_DECODER_PROGRAM}, decoderEnvironment(secondHome.path(), noServer), secondOutput);
    const std::string inUse = "UDP port 8854 is already in use by another program";
    ASSERT_TRUE(eventually([&] { return countOf(readFile(secondOutput), inUse) == 1; }, 20s)) << readFile(secondOutput);

    ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "4"}, environmentWith({}), folder / "sender.out");
    const std::regex received(R"(Receiver: [1-9][0-9]* packets received)");
    EXPECT_TRUE(eventually([&] { return std::regex_search(readFile(firstOutput), received); }, 20s))
        << readFile(firstOutput);
    sender.wait(20s);
    EXPECT_FALSE(std::regex_search(readFile(secondOutput), received)) << readFile(secondOutput);
    EXPECT_EQ(countOf(readFile(firstOutput), inUse), 0u);
    EXPECT_EQ(countOf(readFile(secondOutput), inUse), 1u) << "said once, not at every retry";
    EXPECT_EQ(second.terminate(10s), std::optional<int>(0));
    EXPECT_EQ(first.terminate(10s), std::optional<int>(0));
}

// One JACK server, whose device is the only card. The FM output plays there as the system's
// default output: with no card chosen (the road a newcomer takes: the decoder started before the
// server, so its list was empty and its "Device ID" left at -1), or with a chosen card that is not
// there. The demodulated output is on and set to the server's device. No port of the program but
// the FM output's is on the server, so none is connected to a port that the FM output's port
// feeds, and the operator is told once why the monitor plays nothing. In the newcomer's order the
// FM output's list names the server's device within 10 s of the server's start; once the server
// has gone, neither output's list offers it after 2 s.
struct MonitorCase {
    const char* name;
    const char* fmDevice; // the FM output's "Device ID" in the settings file; none when null
    bool serverFirst;
};

void PrintTo(const MonitorCase& c, std::ostream* out)
{
    *out << c.name;
}

class MonitorOnTheFmOutputsServerTest : public ::testing::TestWithParam<MonitorCase> {
protected:
    zoztest::TemporaryFolder folder;
    zoztest::RunConditions conditions{folder.path()};
    const std::string serverName = fmt::format("zoztest-{}", ::getpid());
    const int streamPort = zoztest::freePort(SOCK_DGRAM);
    const int webPort = zoztest::freePort(SOCK_STREAM);
};

TEST_P(MonitorOnTheFmOutputsServerTest, TheMonitorGetsNoPortTheOperatorIsToldOnceAndTheListsFollowTheServer)
{
    const MonitorCase& c = GetParam();
    ZOZ_SKIP_WITHOUT_JACKD();
    const std::string device = "system (JACK Audio Connection Kit)";
    {
        std::ofstream ini(folder / "zozuzori-decoder.ini", std::ios::binary);
        ini << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.1\r\n"
            << "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" << streamPort << "\r\n"
            << "[Demodulated output sound card]\r\nDemodulate output=1\r\nDevice ID=" << device << "\r\n";
        if (c.fmDevice != nullptr)
            ini << "[FM output sound card]\r\nDevice ID=" << c.fmDevice << "\r\n";
    }
    OwnJackServer server(serverName, folder / "jackd.out");
    if (c.serverFirst) {
        ASSERT_TRUE(server.start()) << server.describe();
    }
    const std::string decoderOutput = folder / "decoder.out";
    ChildProcess decoder({ZOZ_DECODER_PROGRAM},
        environmentWith({"HOME=" + folder.path(), "ZOZUZORI_COMMON_DIR=" + folder.path(),
            "JACK_DEFAULT_SERVER=" + serverName, "JACK_NO_START_SERVER=1"}),
        decoderOutput);
    auto log = [&] { return readFile(decoderOutput); };
    // An output's choices as its settings page offers them: the FM output's and the monitor's.
    auto choices = [&](const char* page, const char* widget) {
        const std::string text = zoztest::httpGet(webPort, page);
        const std::size_t at = text.find(widget);
        return at == std::string::npos ? std::string() : text.substr(at, text.find("') ", at) - at);
    };
    auto fmChoices = [&] { return choices("/right/10191", "WidgetEnum(9048, '"); };
    auto monitorChoices = [&] { return choices("/right/11495", "WidgetEnum(6673, '"); };
    if (!c.serverFirst) {
        ASSERT_TRUE(eventually([&] { return !fmChoices().empty() || !decoder.running(); }, 20s)) << log();
        EXPECT_NE(fmChoices().find("No sound cards found"), std::string::npos) << fmChoices();
        ASSERT_TRUE(server.start()) << server.describe();
        const auto started = std::chrono::steady_clock::now();
        const bool listed = eventually([&] { return fmChoices().find(device) != std::string::npos; }, 15s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << fmt::format("the FM output's list named the server's device {:.1f} s after it started\n", seconds);
        ASSERT_TRUE(listed) << fmChoices() << "\n" << log();
        EXPECT_LE(seconds, 10.0) << conditions.describe();
    }

    // The program's ports on the server.
    auto programs = [&] {
        std::set<std::string> ports;
        for (const std::string& port : server.ports())
            if (!port.starts_with("system:"))
                ports.insert(port);
        return ports;
    };
    // Until the monitor was refused, or has a port there.
    std::string fmPort;
    ASSERT_TRUE(eventually(
        [&] {
            fmPort = server.outputPort();
            return (!fmPort.empty() && countOf(log(), "Demodulated output refused") > 0) || programs().size() > 1
                || !decoder.running();
        },
        20s))
        << log();
    ASSERT_TRUE(decoder.running()) << log();
    std::this_thread::sleep_for(2s); // the monitor's card keeps trying, and its player keeps telling

    const std::set<std::string> ports = programs();
    EXPECT_EQ(ports, std::set<std::string>{fmPort}) << log();
    const std::set<std::string> fed = zoztest::jackConnections(fmPort, serverName);
    EXPECT_EQ(fed, std::set<std::string>{"system:playback_1"}) << log();
    for (const std::string& port : fed) {
        std::set<std::string> feeding;
        for (const std::string& p : zoztest::jackConnections(port, serverName))
            if (ports.contains(p))
                feeding.insert(p);
        EXPECT_EQ(feeding, std::set<std::string>{fmPort}) << port;
    }

    // The server goes; the library keeps its listing (its streams are open), yet neither list
    // offers the device any more (a choice of it still shows, as not detected). It goes beside the
    // playing streams alone.
    const std::string offered = ">" + device + "</option>";
    ASSERT_NE(fmChoices().find(offered), std::string::npos) << fmChoices();
    ASSERT_NE(monitorChoices().find(offered), std::string::npos) << monitorChoices();
    ASSERT_TRUE(server.awaitNoListing()) << server.describe();
    ASSERT_TRUE(server.stop());
    const auto stopped = std::chrono::steady_clock::now();
    const bool unlisted = eventually(
        [&] {
            return fmChoices().find(offered) == std::string::npos
                && monitorChoices().find(offered) == std::string::npos;
        },
        15s);
    const double unlistedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::cout << fmt::format("both lists dropped the server's device {:.2f} s after it ended\n", unlistedAfter);
    EXPECT_TRUE(unlisted) << fmChoices() << "\n" << monitorChoices() << "\n" << log();
    // The presence check's period (0.5 s), the main loop's tick that lists the devices anew (1 s),
    // and the pages asked twice per look. The instrumented program on a machine running other test
    // programs beside it was seen to take a tick longer (2.15 s once in 36 runs, six at a time).
    const double unlistedBound = zoztest::addressSanitizerBuild || zoztest::threadSanitizerBuild ? 3.0 : 2.0;
    EXPECT_LE(unlistedAfter, unlistedBound) << fmChoices() << "\n" << monitorChoices() << "\n" << conditions.describe();

    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << log();
    const std::string text = log();
    EXPECT_EQ(countOf(text, "Demodulated output refused: its sound card is the FM output's"), 1u) << text;
    EXPECT_EQ(countOf(text, "Output device \"system\" @ JACK Audio Connection Kit carries the MPX"), 1u) << text;
    // The server's end costs the outputs their device, which they try again: nothing is given up.
    EXPECT_EQ(countOf(text, " critical: "), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorOnTheFmOutputsServerTest,
    ::testing::Values(MonitorCase{"NoCardChosenAndTheServerStartedLater", nullptr, false},
        MonitorCase{"AChosenCardThatIsNotThere", "HDA Intel PCH: ALC892 Analog (hw:3,0) (ALSA)", true}),
    [](const ::testing::TestParamInfo<MonitorCase>& info) { return std::string(info.param.name); });

// What the transmitter hears, recorded on the server's system:playback_1 from its first second: the
// stream is a tone on the left channel alone, whose MPX holds its mono part at 6.02 dB above each
// stereo sideband, with the pilot; the monitor's demodulated left channel is that tone without
// either, so any sample of it on the port breaks the ratio or plays without pilot. The FM output's
// choice is written into the settings file: no card chosen, or a card that is missing.
struct FeedCase {
    const char* name;
    const char* fmDevice; // the FM output's "Device ID"
};

void PrintTo(const FeedCase& c, std::ostream* out)
{
    *out << c.name;
}

class TransmitterFeedTest : public ::testing::TestWithParam<FeedCase> {
protected:
    void SetUp() override
    {
        // The road they take (the decoder first, the monitor on the server's device, the FM
        // output's fallback, GPS mode's rebuild) runs under AddressSanitizer in
        // MonitorOnTheFmOutputsServerTest and in the stream's and the controller's unit tests.
        ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS();
        if (!OwnJackServer::installed()) {
            if (jackRequired())
                FAIL() << "jackd is not installed";
            GTEST_SKIP() << "jackd is not installed";
        }
        std::ofstream ini(folder / "zozuzori-decoder.ini", std::ios::binary);
        ini << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.1\r\n"
            << "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" << streamPort << "\r\n"
            << "[Demodulated output sound card]\r\nDemodulate output=1\r\nDevice ID=system (JACK Audio Connection "
               "Kit)\r\n"
            << "[FM output sound card]\r\nDevice ID=" << GetParam().fmDevice << "\r\n";
    }

    std::vector<std::string> environment() const
    {
        return environmentWith({"HOME=" + folder.path(), "ZOZUZORI_COMMON_DIR=" + folder.path(),
            "JACK_DEFAULT_SERVER=" + serverName, "JACK_NO_START_SERVER=1"});
    }

    std::unique_ptr<ChildProcess> startSender(int seconds)
    {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ZOZ_TESTSEND_PROGRAM, "--port", std::to_string(streamPort), "--seconds",
                std::to_string(seconds), "--freq1", "0", "--no-aux"},
            environmentWith({}), folder / "sender.out");
    }

    // Starts the recorder, which waits for the server, and then the server; from then on notes
    // how far the recording has come at which moment of the log's clock.
    void startServerWithRecorder(OwnJackServer& server, double seconds)
    {
        std::string error;
        bool recording = false;
        std::thread opening([&] { recording = recorder.start(serverName, "system:playback_1", seconds, 20.0, error); });
        const bool started = server.start();
        opening.join();
        ASSERT_TRUE(started) << server.describe();
        ASSERT_TRUE(recording) << error;
        clock = std::jthread([this](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                const std::uint64_t samples = recorder.recordedSamples();
                const double now = zoztest::logClockNow();
                {
                    std::lock_guard lock(clockMutex);
                    clockPoints.emplace_back(samples, now);
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }

    // At least a second of the programme at its ratio was judged, unless the machine lost periods
    // (or made the output move) so often that fewer than half of the recording's windows could be
    // judged at all: then it is said, and the windows judged still had to carry nothing else.
    void expectProgrammeJudged(const zoztools::FeedCheck& check)
    {
        const auto windows = static_cast<std::size_t>(
            static_cast<double>(recorder.recordedSamples()) / (zoztools::FeedPurityOptions{}.window_s * rate_hz));
        if (2 * check.purity.windows.size() < windows) {
            std::cout << fmt::format("programme not judged: the machine left {} of the {} windows judgeable; {}\n",
                check.purity.windows.size(), windows, conditions.describe());
            return;
        }
        EXPECT_GE(check.purity.programme, 20) << check.report;
    }

    void stopRecording()
    {
        recorder.stop();
        clock.request_stop();
        if (clock.joinable())
            clock.join();
    }

    // The moves of its own delay that the output made for the machine (a step to its target, a
    // return from running dry, a jump of the card's time, each logged where sound-card underflows
    // explain it), placed in the recording. A move that nothing explains stays judged.
    std::vector<std::uint64_t> machineMoves(const std::string& log)
    {
        std::vector<std::pair<std::uint64_t, double>> points;
        {
            std::lock_guard lock(clockMutex);
            points = clockPoints;
        }
        std::vector<std::uint64_t> moves;
        for (const char* text : {"Output buffer shortened", "Output buffer lengthened", "Setting readpos to",
                 "Time jump seen in sound card callback"}) {
            for (const double time : zoztest::timesExplainedByUnderflows(log, 0, text)) {
                const auto after = std::find_if(
                    points.begin(), points.end(), [&](const auto& point) { return point.second >= time; });
                if (after == points.begin() || after == points.end())
                    continue; // outside the recording
                const auto& [fromSample, fromTime] = *std::prev(after);
                const double share = after->second > fromTime ? (time - fromTime) / (after->second - fromTime) : 0.0;
                moves.push_back(
                    fromSample + static_cast<std::uint64_t>(share * static_cast<double>(after->first - fromSample)));
            }
        }
        return moves;
    }

    // Sets GPS mode through the JSON API, as the operator's page does.
    void setGps(bool on)
    {
        const std::string reply = zoztest::httpGet(
            webPort, fmt::format("/json-1/%7B%226679%22:%7B%22new_value%22:%22{}%22%7D%7D", on ? 1 : 0));
        ASSERT_FALSE(reply.empty());
    }

    zoztest::TemporaryFolder folder;
    zoztest::RunConditions conditions{folder.path()};
    const std::string serverName = fmt::format("zoztest-{}", ::getpid());
    const int streamPort = zoztest::freePort(SOCK_DGRAM);
    const int webPort = zoztest::freePort(SOCK_STREAM);
    zoztools::FeedRecorder recorder;
    std::mutex clockMutex;
    std::vector<std::pair<std::uint64_t, double>> clockPoints; // samples recorded, the log's clock
    std::jthread clock; // ends before the recorder goes
};

// The newcomer's order: the decoder first, the server later. The monitor opens nothing before the
// FM output has chosen the server's device, which it is then refused: no port but the FM output's
// ever feeds the transmitter's port, and no window of the recording holds anything else.
// benchmarks/feed/check-monitor-order.sh makes the same run five times per case.
TEST_P(TransmitterFeedTest, TheMonitorNeverFeedsTheTransmitterWhenTheServerStartsAfterTheDecoder)
{
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment(), folder / "decoder.out");
    auto log = [&] { return readFile(folder / "decoder.out"); };
    auto sender = startSender(60);
    // The decoder has met no sound card: its first series of opens has failed.
    ASSERT_TRUE(
        eventually([&] { return countOf(log(), "Failed to open soundcard after") > 0 || !decoder.running(); }, 20s))
        << log();
    OwnJackServer server(serverName, folder / "jackd.out");
    ASSERT_NO_FATAL_FAILURE(startServerWithRecorder(server, 15.0));
    ASSERT_TRUE(eventually([&] { return recorder.recordedSamples() >= 15 * 192'000u || !decoder.running(); }, 40s))
        << log();
    stopRecording();
    ASSERT_TRUE(decoder.running()) << log();
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << log();
    const zoztools::FeedCheck check = zoztools::checkRecordedFeed(recorder, {}, machineMoves(log()));
    std::cout << check.report;
    EXPECT_EQ(check.feeds.size(), 1u) << check.report;
    EXPECT_TRUE(check.purity.faults.empty()) << check.report;
    expectProgrammeJudged(check);
    EXPECT_EQ(countOf(log(), "Demodulated output refused: its sound card is the FM output's"), 1u) << log();
    // The failed opens before the server came were followed by more: nothing was given up.
    EXPECT_EQ(countOf(log(), " critical: "), 0u) << log();
    sender->terminate(5s);
}

// GPS mode opens the device the FM output plays on (the default output, for no card chosen or a
// missing one) for its pulse input too: switched on and off, the transmitter's port is fed again
// within 0.5 s of each switch, and with the pilot throughout. The bound is the program's where the
// machine kept time for it: a switch that took longer while the server missed periods, or while
// the decoder's threads waited for a processor for more than a fifth of the bound, is not judged
// (and said so).
TEST_P(TransmitterFeedTest, SwitchingGpsModeFeedsTheTransmitterAgainWithinHalfASecond)
{
    OwnJackServer server(serverName, folder / "jackd.out");
    ASSERT_NO_FATAL_FAILURE(startServerWithRecorder(server, 14.0));
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment(), folder / "decoder.out");
    auto log = [&] { return readFile(folder / "decoder.out"); };
    auto sender = startSender(60);
    ASSERT_TRUE(eventually([&] { return !recorder.events().empty() || !decoder.running(); }, 20s)) << log();
    std::this_thread::sleep_for(2s); // the programme plays
    // Each switch followed every 50 ms: how far the recording had come, and how long the decoder's
    // threads had waited for a processor.
    struct Moment {
        std::uint64_t sample;
        zoztest::ProcessorWait waited;
    };
    std::vector<std::vector<Moment>> switches;
    for (bool on : {true, false}) {
        std::vector<Moment> moments{{recorder.recordedSamples(), zoztest::ProcessorWait(decoder.pid())}};
        ASSERT_NO_FATAL_FAILURE(setGps(on));
        for (int step = 0; step < 60; ++step) {
            std::this_thread::sleep_for(50ms);
            moments.push_back({recorder.recordedSamples(), zoztest::ProcessorWait(decoder.pid())});
        }
        switches.push_back(std::move(moments));
    }
    ASSERT_TRUE(eventually([&] { return recorder.recordedSamples() >= 14 * 192'000u || !decoder.running(); }, 30s))
        << log();
    stopRecording();
    ASSERT_TRUE(decoder.running()) << log();
    EXPECT_EQ(decoder.terminate(10s), std::optional<int>(0)) << log();
    const zoztools::FeedCheck check = zoztools::checkRecordedFeed(recorder, {}, machineMoves(log()));
    std::cout << check.report;
    // Periods missed: the server's notices of xruns, which may come late, and the cycles the
    // recorder itself met late.
    std::vector<std::uint64_t> xruns = recorder.xruns();
    const std::vector<std::uint64_t> late = recorder.lateCycles();
    xruns.insert(xruns.end(), late.begin(), late.end());
    int judged = 0;
    for (const std::vector<Moment>& moments : switches) {
        const std::uint64_t at = moments.front().sample;
        const auto fed = std::find_if(check.events.begin(), check.events.end(),
            [&](const zoztools::FeedRecorder::Event& e) { return e.connected && e.sample >= at; });
        ASSERT_NE(fed, check.events.end()) << "fed no more after the switch at " << at / 192'000.0 << " s\n"
                                           << check.report << log();
        const double seconds = static_cast<double>(fed->sample - at) / 192'000.0;
        // What the machine did until the feed came back, or for the bound when it came later.
        const std::uint64_t until = std::max(fed->sample, at + 96'000);
        const auto then
            = std::find_if(moments.begin(), moments.end(), [&](const Moment& m) { return m.sample >= until; });
        const double waited
            = (then != moments.end() ? *then : moments.back()).waited.secondsSince(moments.front().waited);
        const auto missed
            = std::count_if(xruns.begin(), xruns.end(), [&](std::uint64_t x) { return x >= at && x <= until; });
        const std::string machine = fmt::format("the server missed periods {} times meanwhile, the decoder's threads "
                                                "waited {:.3f} s for a processor; {}",
            missed, waited, conditions.describe());
        std::cout << fmt::format("fed again {:.3f} s after the switch; {}\n", seconds, machine);
        if (seconds > 0.5 && (missed > 0 || waited > 0.1)) {
            std::cout << "not judged: the machine did not keep time for the decoder during this switch\n";
            continue;
        }
        ++judged;
        EXPECT_LE(seconds, 0.5) << machine << "\n" << check.report;
    }
    EXPECT_TRUE(check.purity.faults.empty()) << check.report;
    expectProgrammeJudged(check);
    EXPECT_EQ(countOf(log(), "No sound card is available"), 0u) << log();
    EXPECT_EQ(countOf(log(), "GPS synchronization cannot be switched on"), 0u) << log();
    EXPECT_EQ(countOf(log(), " critical: "), 0u) << log();
    sender->terminate(5s);
    if (judged == 0)
        GTEST_SKIP() << "every switch took longer than the bound while the machine did not keep time for the "
                        "decoder, so none tells how it switches: "
                     << conditions.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, TransmitterFeedTest,
    ::testing::Values(FeedCase{"NoCardChosen", "-1"},
        FeedCase{"AChosenCardThatIsNotThere", "HDA Intel PCH: ALC892 Analog (hw:3,0) (ALSA)"}),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

} // namespace
