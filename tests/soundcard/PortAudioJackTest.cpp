// The sound-card stream on the real library, against a JACK server of the test's own with its
// dummy driver (a real clock, no hardware). Skipped without jackd unless ZOZ_REQUIRE_JACK=1.
#include "soundcard/PortAudioSoundcardStream.h"
#include "soundcard/PortaudioLibrary.h"
#include "soundcard/SoundcardEnumerator.h"

#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/JackServer.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zoztest::eventually;

// What the callback saw, in counters the callback thread updates without locks.
struct BlockCounters {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> withInput{0};
    std::atomic<std::uint64_t> withoutOutput{0};
    std::atomic<std::uint32_t> largest{0};
    std::atomic<std::uint32_t> smallest{~0u};

    AudioCallback callback(int channels)
    {
        return [this, channels](const float* in, float* out, std::uint32_t n) -> std::int64_t {
            ++blocks;
            frames += n;
            if (in != nullptr)
                ++withInput;
            if (out == nullptr)
                ++withoutOutput;
            else
                std::fill_n(out, std::size_t{n} * static_cast<std::size_t>(channels), 0.0f);
            largest = std::max(largest.load(), n);
            smallest = std::min(smallest.load(), n);
            return n;
        };
    }
};

class JackPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZOZ_REQUIRE_JACK_SERVER();
        PortaudioWrapper::instance().start(&config);
        std::vector<SoundcardEntry> outputs;
        SoundcardEnumerator enumerator(&config);
        enumerator.listSoundcards(outputs, SoundcardEnumerator::output);
        const auto jack = std::find_if(outputs.begin(), outputs.end(),
            [](const SoundcardEntry& e) { return e.label == "system (JACK Audio Connection Kit)"; });
        ASSERT_NE(jack, outputs.end()) << "the library shows no JACK device although a server runs";
        device = jack->value;
    }

    void TearDown() override { PortaudioWrapper::instance().detachConfig(&config); }

    std::unique_ptr<PortAudioSoundcardStream> makeStream(int channels, int direction)
    {
        return std::make_unique<PortAudioSoundcardStream>(channels, 192000, &config, device, direction);
    }

    bool logged(const std::string& text, std::size_t times = 1)
    {
        return eventually([&] { return capture->messagesContaining(text).size() >= times; });
    }

    // The log so far, for a failure's output.
    std::string logText() const
    {
        std::string text;
        for (const std::string& line : capture->messages())
            text += line + "\n";
        return text;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    int device = -1;
};

TEST_F(JackPlaybackTest, TheJackDeviceIsTheDefaultOutput)
{
    EXPECT_EQ(SoundcardEnumerator(&config).findDefaultOutputDevice(), device);
}

TEST_F(JackPlaybackTest, AMonoOutputStreamPlaysAtTheDeviceClockAndStopsCleanly)
{
    BlockCounters seen;
    auto stream = makeStream(1, PortAudioSoundcardStream::outputOnly);
    stream->setCallback(seen.callback(1));
    stream->start();
    ASSERT_TRUE(eventually([&] { return seen.blocks.load() > 0; }));
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t f1 = seen.frames.load();
    ASSERT_TRUE(logged("Successfully opened sound card")); // the thread's pass after the open
    // That pass can come within one period of the first block, and on a loaded machine the
    // server's next period later still: wait for it rather than assume it came. The frames are
    // read before the time, so that the rate check below bounds what had come by then.
    EXPECT_TRUE(eventually([&] { return seen.frames.load() > f1; })) << "blocks keep coming";
    const std::uint64_t f2 = seen.frames.load();
    const auto t2 = std::chrono::steady_clock::now();
    stream->stop();
    config.logger.shutdown();

    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    // The dummy driver plays in real time; allow for a period in flight at each end.
    EXPECT_LE(static_cast<double>(f2 - f1), 192000.0 * seconds + 2 * 16384);
    EXPECT_GT(seen.smallest.load(), 0u);
    EXPECT_LE(seen.largest.load(), 16384u);
    EXPECT_EQ(seen.withInput.load(), 0u);
    EXPECT_EQ(seen.withoutOutput.load(), 0u);
    const auto messages = capture->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                  "Opening output device #" + std::to_string(device) + " (\"system\" @ JACK Audio Connection Kit)"),
        messages.end());
    EXPECT_TRUE(capture->messagesContaining("Failed").empty());
    const auto tail = std::vector<std::string>(messages.end() - 3, messages.end());
    EXPECT_EQ(tail,
        (std::vector<std::string>{
            "Soundcard callback stopped", "Closing soundcard stream...", "Soundcard callback loop stopped"}));
}

TEST_F(JackPlaybackTest, ATwoChannelDuplexStreamDeliversInput)
{
    BlockCounters seen;
    auto stream = makeStream(2, PortAudioSoundcardStream::inputAndOutput);
    stream->setCallback(seen.callback(2));
    stream->start();
    ASSERT_TRUE(eventually([&] { return seen.withInput.load() >= 10; }));
    stream->stop();
    EXPECT_EQ(seen.withInput.load(), seen.blocks.load());
    EXPECT_EQ(seen.withoutOutput.load(), 0u);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Opening input device").size(), 1u);
    EXPECT_EQ(capture->messagesContaining("Opening output device").size(), 1u);
    EXPECT_TRUE(capture->messagesContaining("Failed").empty());
}

TEST_F(JackPlaybackTest, StartAfterStopReopensTheDevice)
{
    BlockCounters seen;
    auto stream = makeStream(1, PortAudioSoundcardStream::outputOnly);
    stream->setCallback(seen.callback(1));
    stream->start();
    ASSERT_TRUE(eventually([&] { return seen.blocks.load() > 0; }));
    stream->stop();
    const std::uint64_t afterStop = seen.blocks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.blocks.load(), afterStop) << "no block after the device was closed";

    stream->start();
    ASSERT_TRUE(eventually([&] { return seen.blocks.load() > afterStop; })) << "the log:\n" << logText();
    stream->stop();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Opening output device").size(), 2u);
    EXPECT_EQ(capture->messagesContaining("Soundcard callback loop stopped").size(), 2u);
    EXPECT_TRUE(capture->messagesContaining("Failed").empty());
    // A stop or close on a server that runs is made: the copy in use stays (one whose server has
    // gone is left without the call).
    EXPECT_EQ(PortaudioWrapper::instance().freshCopies(), 0u);
    EXPECT_TRUE(capture->messagesContaining("has gone").empty());
}

// A client of the server that leaves while the library keeps its listing (it looks for devices
// only when it starts afresh): its device leaves the list within the request thread's check, and
// the server's own device stays. Measured from the client's close to the list without it.
TEST(JackListingTest, AClientThatLeftLeavesTheListWithinOneCheck)
{
    ZOZ_REQUIRE_JACK_SERVER();
    ZozuzoriInstanceConfig config;
    const std::string name = "zoztest-leaving-" + std::to_string(::getpid());
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    ASSERT_NE(client, nullptr) << "status " << status;
    // An input port: the library lists the client as a device that can be played on.
    ASSERT_NE(jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0), nullptr);
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    wrapper.start(&config);
    wrapper.reinitialize(); // a listing with the client, also after another test of this process
    const auto listed = [&] {
        std::vector<SoundcardEntry> outputs;
        SoundcardEnumerator(&config).listSoundcards(outputs, SoundcardEnumerator::output);
        std::vector<std::string> labels;
        for (const SoundcardEntry& e : outputs)
            labels.push_back(e.label);
        return labels;
    };
    const auto has = [](const std::vector<std::string>& labels, const std::string& label) {
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    };
    const std::string device = name + " (JACK Audio Connection Kit)";
    const std::string system = "system (JACK Audio Connection Kit)";
    ASSERT_TRUE(has(listed(), device));
    ASSERT_TRUE(has(listed(), system));
    const std::uint64_t scans = wrapper.deviceScans();

    ASSERT_EQ(jack_client_close(client), 0);
    const auto closed = std::chrono::steady_clock::now();
    std::vector<std::string> after;
    const bool left = eventually(
        [&] {
            after = listed();
            return !has(after, device);
        },
        10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    std::cout << "the device of the client that left was listed " << seconds << " s after it left\n";
    ASSERT_TRUE(left) << "still listed 10 s after the client left";
    // One period of the check (0.5 s), the listing, and a second for a thread woken late on a busy
    // machine.
    std::ifstream load("/proc/loadavg");
    std::string loadAverage;
    std::getline(load, loadAverage);
    EXPECT_LE(seconds, 1.5) << "load average " << loadAverage;
    EXPECT_TRUE(has(after, system));
    EXPECT_EQ(wrapper.deviceScans(), scans) << "no new listing: the other devices keep their numbers";
    wrapper.detachConfig(&config);
}

// The clients that come to and leave a JACK server, as a client of it is told (every client of
// the server is, and the server waits for each one's answer).
class ClientComings {
public:
    explicit ClientComings(const std::string& name)
    {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr) {
            ADD_FAILURE() << "cannot open " << name << ", status " << status;
            return;
        }
        jack_set_client_registration_callback(client_, &ClientComings::told, this);
        if (jack_activate(client_) != 0)
            ADD_FAILURE() << "cannot activate " << name;
    }
    ~ClientComings()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    ClientComings(const ClientComings&) = delete;
    ClientComings& operator=(const ClientComings&) = delete;

    // "+name" for each client that came, "-name" for each that left, since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    static void told(const char* name, int registered, void* self)
    {
        auto* comings = static_cast<ClientComings*>(self);
        std::lock_guard lock(comings->mutex_);
        comings->seen_.push_back((registered != 0 ? "+" : "-") + std::string(name));
    }

    jack_client_t* client_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The lists follow the server without any client of the program's own coming and going on it:
// each one would make the server notify every client of the station twice, and the program's own
// client was seen deaf for good after such comings and goings (see PortaudioLibrary). Over five
// periods of the check, only a client that leaves is seen leave, and it leaves the list.
TEST(JackListingTest, TheChecksBringNoClientToTheServer)
{
    ZOZ_REQUIRE_JACK_SERVER();
    ZozuzoriInstanceConfig config;
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    ClientComings comings("zoztest-watcher");
    const std::string name = "zoztest-leaving";
    jack_status_t status{};
    jack_client_t* leaving = jack_client_open(name.c_str(), JackNoStartServer, &status);
    ASSERT_NE(leaving, nullptr) << "status " << status;
    ASSERT_NE(jack_port_register(leaving, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0), nullptr);
    wrapper.start(&config);
    wrapper.reinitialize(); // a listing with the client, also after another test of this process
    std::vector<SoundcardEntry> outputs;
    SoundcardEnumerator(&config).listSoundcards(outputs, SoundcardEnumerator::output);
    const std::string device = name + " (JACK Audio Connection Kit)";
    ASSERT_TRUE(
        std::any_of(outputs.begin(), outputs.end(), [&](const SoundcardEntry& e) { return e.label == device; }));
    // The library's own client came (and, after another test of this process, went) with the
    // initialisation.
    std::this_thread::sleep_for(500ms);
    comings.take();

    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(comings.take(), std::vector<std::string>{}) << "clients that came or left during five checks";
    ASSERT_EQ(jack_client_close(leaving), 0);
    const bool left = eventually(
        [&] {
            std::vector<SoundcardEntry> now;
            SoundcardEnumerator(&config).listSoundcards(now, SoundcardEnumerator::output);
            return std::none_of(now.begin(), now.end(), [&](const SoundcardEntry& e) { return e.label == device; });
        },
        10s);
    EXPECT_TRUE(left) << "still listed 10 s after the client left";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(comings.take(), std::vector<std::string>{"-" + name}) << "only the client that left";
    wrapper.detachConfig(&config);
}

// A JACK server that goes while the library initialises on it, after the library's client joined
// and before its activation, makes PortAudio abort (it asserts that it could close that client).
// Killed as a crash kills it, at moments after the copy's client came that cover that stretch: the
// process lives on through every round, and one round at least met the abort.
TEST(PortAudioJackInitialisationTest, AServerKilledWhileTheLibraryJoinsItCostsTheCopyAndNotTheProcess)
{
    if (zoztest::threadSanitizerBuild)
        GTEST_SKIP() << "under ThreadSanitizer a copy of the library loaded beside the program's cannot start its "
                        "JACK client's threads (\"Cannot create thread res = 22\"), so it never joins a server";
    ZOZ_REQUIRE_JACK_SERVER();
    // As the program does: a write to a killed server's socket is an error, not the process's end.
    ::signal(SIGPIPE, SIG_IGN);
    std::string why;
    zoztest::JackServer* server = zoztest::ProgramJackServer::instance().get(why);
    ASSERT_NE(server, nullptr) << why;
    const auto copyJoined = [&] {
        for (const std::string& client : server->clients())
            if (client.starts_with("Zozuzori-list"))
                return true;
        return false;
    };
    constexpr int delays_ms[] = {10, 20, 30, 45, 60, 80, 100, 130};
    std::string outcomes;
    int aborted = 0;
    for (int round = 0; round < 16 && aborted < 2; ++round) {
        ASSERT_TRUE(server->start()) << server->describe();
        std::string error;
        PortaudioLibrary* copy = PortaudioLibrary::loadListingCopy(error);
        // Each round costs a copy, and a process holds about a dozen (each brings a C library,
        // which needs static TLS): where rounds on a loaded machine missed the abort's stretch, the
        // copies can run out first. The program then starts afresh; the rounds end there.
        if (copy == nullptr && round > 0) {
            outcomes += " no copy more (" + error + ");";
            break;
        }
        ASSERT_NE(copy, nullptr) << error;
        std::atomic<bool> done{false};
        bool abortedHere = false;
        PaError result = paNoError;
        std::thread initialising([&] {
            // As the program initialises a copy: the libraries' messages go to its own handler,
            // not to the copy's standard error, whose lock a JACK thread cancelled while it prints
            // there would leave held for the process's end to wait on.
            copy->prepareThread();
            copy->routeDiagnostics();
            result = initializeSurvivingAbort(*copy, abortedHere);
            done = true;
        });
        const int delay_ms = delays_ms[round % std::size(delays_ms)];
        eventually([&] { return done.load() || copyJoined(); }, 10s);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        server->signal(SIGKILL);
        initialising.join();
        ASSERT_TRUE(eventually([&] { return !server->running(); }, 10s));
        aborted += abortedHere ? 1 : 0;
        outcomes += " " + std::to_string(delay_ms) + " ms: "
            + (abortedHere                ? "aborted"
                    : result == paNoError ? "initialised"
                                          : "failed")
            + ";";
    }
    EXPECT_GE(aborted, 1) << "no round met the abort; killed after the copy's client came," << outcomes;
}

} // namespace
