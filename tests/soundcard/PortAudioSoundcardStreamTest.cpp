#include "soundcard/PortAudioSoundcardStream.h"

#include "foundation/CountingSignal.h"
#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/soundcard/SoundcardTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::eventually;
using zoztest::FakeClock;
using zoztest::messagesWithAnyOf;
using zoztest::postedMessages;
using zoztest::ScriptedPortaudio;
using namespace ZozuzoriLogger;

// Opens the stream's protected steps to the tests.
class TestStream : public PortAudioSoundcardStream {
public:
    using PortAudioSoundcardStream::closeStream;
    using PortAudioSoundcardStream::openStream;
    using PortAudioSoundcardStream::PortAudioSoundcardStream;

    int block(const float* input, float* output, unsigned long frames, PaStreamCallbackFlags flags = 0,
        double currentTime = 0.0)
    {
        PaStreamCallbackTimeInfo times{0.0, currentTime, 0.0};
        return paCallback(input, output, frames, &times, flags);
    }
};

class SoundcardStreamTest : public ::testing::Test {
protected:
    static constexpr int jackSystem = 0;
    static constexpr int alsaHardware = 1;
    static constexpr int alsaPlug = 2;

    void SetUp() override
    {
        FakeClock::nanoseconds = 1'000'000'000'000;
        const int jack = library.addHostApi("JACK Audio Connection Kit", paJACK);
        const int alsa = library.addHostApi("ALSA", paALSA);
        library.addDevice({"system", jack});
        library.addDevice({"HDA Intel PCH: ALC892 Analog (hw:0,0)", alsa});
        library.addDevice({"default", alsa, 32, 32});
        wrapper.start(&config);
    }

    std::unique_ptr<TestStream> makeStream(int channels = 1, int device = jackSystem,
        int direction = PortAudioSoundcardStream::outputOnly, bool carriesMpx = true)
    {
        SoundcardStreamOptions options;
        options.waitSeconds = 0.005; // many passes per test; the watchdog runs on the fake clock
        options.clock = FakeClock::now;
        options.carriesMpx = carriesMpx;
        return std::make_unique<TestStream>(channels, 192000, &config, device, direction, options, wrapper);
    }

    bool logged(const std::string& text, std::size_t times = 1)
    {
        return eventually([&] { return capture->messagesContaining(text).size() >= times; });
    }

    // Passes of the sound-card thread are not observable when nothing happens; this lets a good
    // number of them go by. Assertions after it hold whether or not they all ran.
    static void letPassesGoBy() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    PortaudioWrapper wrapper{library};
};

const std::vector<std::string> lifeCycle{"Opening", "Successfully opened", "attempt", "Soundcard callback stopped",
    "Closing soundcard stream", "Soundcard callback loop stopped", "Failed to open soundcard after",
    "Attempting to re-initialize", "Exiting Zozuzori"};

TEST_F(SoundcardStreamTest, ADeviceThatOpensAtOnceIsReportedOnceWithoutAttemptWarnings)
{
    auto stream = makeStream();
    stream->start();
    ASSERT_TRUE(logged("Successfully opened sound card"));
    stream->stop();
    config.logger.shutdown();

    EXPECT_EQ(messagesWithAnyOf(*capture, lifeCycle),
        (std::vector<std::string>{"Opening output device #0 (\"system\" @ JACK Audio Connection Kit)",
            "Successfully opened sound card", "Soundcard callback stopped", "Closing soundcard stream...",
            "Soundcard callback loop stopped"}));
    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_FALSE(opens[0].hasInput);
    EXPECT_EQ(opens[0].output.device, jackSystem);
    EXPECT_EQ(opens[0].output.channelCount, 1);
    EXPECT_EQ(opens[0].output.sampleFormat, paFloat32);
    EXPECT_EQ(opens[0].sampleRate, 192000.0);
    EXPECT_EQ(library.openStreamCount(), 0);
    EXPECT_FALSE(stream->started());
}

// A stream stopped and started again opens its device again, whether or not the library told the
// end of its last run: a run whose stream ended without its finished callback (or whose open was
// recorded after that callback, as a stop right after the open may make it) left nothing asking
// for an open, and the stream started again played nothing.
TEST_F(SoundcardStreamTest, AStreamStartedAgainOpensItsDeviceWhetherOrNotItsEndWasTold)
{
    for (const bool endTold : {true, false}) {
        SCOPED_TRACE(endTold ? "the end told" : "the end not told");
        auto stream = makeStream();
        library.failFinishedCallbackRegistrations = endTold ? 0 : 1;
        const int before = library.openCalls.load();
        stream->start();
        ASSERT_TRUE(eventually([&] { return stream->isOpen(); }));
        stream->stop();
        ASSERT_FALSE(stream->isOpen());
        stream->start();
        EXPECT_TRUE(eventually([&] { return stream->isOpen(); })) << "the stream started again opens nothing";
        stream->stop();
        EXPECT_EQ(library.openCalls.load() - before, 2);
        EXPECT_EQ(library.openStreamCount(), 0);
    }
}

TEST_F(SoundcardStreamTest, AnOutputWithoutAChosenCardPlaysOnTheDefaultOutputOfTheMomentItOpens)
{
    // The program starts before any card is there and keeps the index -1; once the system has a
    // default output, the next open plays on it.
    library.setDefaultOutputDevice(alsaHardware);
    auto stream = makeStream(1, -1);
    stream->start();
    ASSERT_TRUE(logged("Successfully opened sound card"));
    stream->stop();
    config.logger.shutdown();

    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].output.device, alsaHardware);
    EXPECT_EQ(stream->deviceIndex(), -1);
    EXPECT_EQ(capture->messagesContaining("using the default output device #1").size(), 1u);
    EXPECT_TRUE(capture->messagesContaining("Invalid device index").empty());
}

// The MPX output plays the system's default output when no card is chosen or the chosen number
// names no device now (a card gone, or the library's table of a sound server that left), in
// either mode: GPS mode opens the same device for the pulse input as for the output.
TEST_F(SoundcardStreamTest, TheMpxOutputWithoutItsCardPlaysTheDefaultOutputInEitherMode)
{
    library.setDefaultOutputDevice(alsaHardware);
    struct Case {
        int device;
        int direction;
    };
    for (const Case& c :
        {Case{-1, PortAudioSoundcardStream::outputOnly}, Case{-1, PortAudioSoundcardStream::inputAndOutput},
            Case{9, PortAudioSoundcardStream::outputOnly}, Case{9, PortAudioSoundcardStream::inputAndOutput}}) {
        const int channels = c.direction == PortAudioSoundcardStream::outputOnly ? 1 : 2;
        auto stream = makeStream(channels, c.device, c.direction);
        EXPECT_TRUE(stream->openStream()) << c.device << " " << c.direction;
        stream->closeStream();
    }
    config.logger.shutdown();
    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 4u);
    for (const auto& open : opens) {
        EXPECT_EQ(open.output.device, alsaHardware);
        if (open.hasInput)
            EXPECT_EQ(open.input.device, alsaHardware);
    }
    EXPECT_EQ(opens[1].hasInput, true);
    EXPECT_EQ(opens[3].hasInput, true);
    EXPECT_EQ(capture->messagesContaining("No soundcard chosen, using the default output device #1").size(), 2u);
    EXPECT_EQ(
        capture->messagesContaining("Soundcard #9 is not there now, using the default output device #1").size(), 2u);
    EXPECT_TRUE(capture->messagesContaining("Invalid device index").empty());
    EXPECT_TRUE(capture->messagesContaining("No sound card is available").empty());
}

// In a program with an MPX output, no other stream opens before the MPX output has chosen its
// device on the library's listing: a monitor started first (the order a decoder started before
// its sound server takes) waits, and then is refused the MPX output's device or opens its own,
// after the MPX output opened. Waiting is no failed attempt and no refusal.
TEST_F(SoundcardStreamTest, AStreamStartedBeforeTheMpxOutputOpensOnlyAfterItHasChosen)
{
    library.setDefaultOutputDevice(jackSystem);
    struct Case {
        int monitorDevice;
        bool refused;
    };
    std::size_t waited = 0;
    for (const Case& c : {Case{jackSystem, true}, Case{alsaHardware, false}}) {
        // Each case on a listing of its own, as after the library looked for cards again: what
        // the MPX output settled on before holds for the listing before.
        wrapper.reinitialize();
        const std::size_t opensBefore = library.opens().size();
        // The program expects its MPX output from the start; the output is built and started later.
        wrapper.claims().expectFeed();
        auto feed = makeStream(1, -1);
        auto monitor = makeStream(2, c.monitorDevice, PortAudioSoundcardStream::outputOnly, false);
        monitor->start();
        // The monitor has come to the point where it waits (on a busy machine its thread may not
        // have run at all yet), and goes on waiting.
        ASSERT_TRUE(logged("is opened once the output to the transmitter has opened its own", ++waited))
            << c.monitorDevice;
        letPassesGoBy();
        EXPECT_FALSE(monitor->isOpen()) << c.monitorDevice;
        EXPECT_FALSE(monitor->deviceRefused()) << c.monitorDevice;
        EXPECT_EQ(library.opens().size(), opensBefore);
        feed->start();
        ASSERT_TRUE(eventually([&] { return feed->isOpen() && (monitor->isOpen() || monitor->deviceRefused()); }));
        letPassesGoBy();
        EXPECT_EQ(monitor->isOpen(), !c.refused);
        EXPECT_EQ(monitor->deviceRefused(), c.refused);
        const auto opens = library.opens();
        ASSERT_EQ(opens.size(), opensBefore + (c.refused ? 1 : 2));
        EXPECT_EQ(opens[opensBefore].output.channelCount, 1) << "the MPX output opens first";
        EXPECT_EQ(opens[opensBefore].output.device, jackSystem);
        monitor->stop();
        feed->stop();
    }
    config.logger.shutdown();
    EXPECT_TRUE(messagesWithAnyOf(*capture, {"attempt", "re-initialize"}).empty());
    EXPECT_EQ(
        capture->messagesContaining("is opened once the output to the transmitter has opened its own").size(), 2u);
}

// A stream never waits for an MPX output that will not choose: one that is built but will not
// start (the decoder switched off), or one that has stopped. It finds on its own listing the
// device that output would play on, and is refused that one: the transmitter's card is kept while
// the MPX output is silent, also when a new listing makes another device the default.
TEST_F(SoundcardStreamTest, AStreamWaitsForNoSilentMpxOutputAndStaysOffTheCardItWouldPlayOn)
{
    library.setDefaultOutputDevice(jackSystem);
    // Built and never started: the program's expectation is withdrawn after the settings load.
    wrapper.claims().expectFeed();
    auto feed = makeStream(1, -1);
    auto monitor = makeStream(2, jackSystem, PortAudioSoundcardStream::outputOnly, false);
    monitor->start();
    letPassesGoBy();
    ASSERT_FALSE(monitor->isOpen()) << "waits while the output is expected";
    wrapper.claims().feedStopped(-1);
    EXPECT_TRUE(eventually([&] { return monitor->deviceRefused(); }));
    auto elsewhere = makeStream(2, alsaHardware, PortAudioSoundcardStream::outputOnly, false);
    elsewhere->start();
    EXPECT_TRUE(eventually([&] { return elsewhere->isOpen(); }));
    elsewhere->stop();
    monitor->stop();

    // Started and stopped; then a listing on which the default output is the ALSA card.
    feed->start();
    ASSERT_TRUE(eventually([&] { return feed->isOpen(); }));
    feed->stop();
    library.setDefaultOutputDevice(alsaHardware);
    wrapper.reinitialize();
    auto onTheNewDefault = makeStream(2, alsaHardware, PortAudioSoundcardStream::outputOnly, false);
    onTheNewDefault->start();
    EXPECT_TRUE(eventually([&] { return onTheNewDefault->deviceRefused(); }));
    auto onJack = makeStream(2, jackSystem, PortAudioSoundcardStream::outputOnly, false);
    onJack->start();
    EXPECT_TRUE(eventually([&] { return onJack->isOpen(); }));
    EXPECT_FALSE(onTheNewDefault->isOpen());
}

TEST_F(SoundcardStreamTest, ADeviceThatOpensAtTheThirdAttemptTellsTheFirstFailureOnlyThenCountsTheAttempts)
{
    library.failOpens = 2;
    auto stream = makeStream();
    stream->start();
    ASSERT_TRUE(logged("Successfully opened sound card"));
    stream->stop();
    config.logger.shutdown();

    EXPECT_EQ(messagesWithAnyOf(*capture, {"attempt"}),
        (std::vector<std::string>{"Failed to open soundcard - attempt #1", "Failed to open soundcard - attempt #2",
            "Successfully opened sound card in 3 attempts"}));
    // The outage is told once with its cause; the attempts after it go to the debug level.
    EXPECT_EQ(zoztest::levelOf(*capture, "Failed to open soundcard - attempt #1"), LOG_WARNING);
    EXPECT_EQ(zoztest::levelOf(*capture, "Failed to open soundcard - attempt #2"), LOG_DEBUG);
    EXPECT_EQ(zoztest::levelOf(*capture, "Successfully opened sound card in 3 attempts"), LOG_INFO);
    const std::string openFailure
        = std::string("Failed to open soundcard stream: ") + Pa_GetErrorText(paDeviceUnavailable);
    // An error, not a critical line: the stream goes on trying.
    EXPECT_EQ(zoztest::levelOf(*capture, openFailure), LOG_ERROR);
    EXPECT_EQ(capture->messagesContaining(openFailure).size(), 2u);
    const auto posted = postedMessages(config);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), std::pair<int, std::string>{STATUS_ERROR, openFailure}), 1);
}

TEST_F(SoundcardStreamTest, ADeviceThatNeverOpensReinitialisesTheLibraryAndTellsTheFirstSeriesOnly)
{
    library.failOpens = -1;
    auto stream = makeStream();
    stream->start();
    // Three series: the outage is told in the first, the later ones stay at the debug level.
    ASSERT_TRUE(eventually([&] { return library.openCalls.load() >= 12; }));
    // Taken at once: the operator's ring keeps only the 16 newest messages.
    const auto posted = postedMessages(config);
    // A stream that never opened has no blocks to miss: no watchdog report however long it fails.
    FakeClock::advanceSeconds(6.0);
    letPassesGoBy();
    stream->stop();
    config.logger.shutdown();

    const auto sequence = messagesWithAnyOf(*capture, {"attempt", "Attempting to re-initialize"});
    ASSERT_GE(sequence.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 7),
        (std::vector<std::string>{"Failed to open soundcard - attempt #1", "Failed to open soundcard - attempt #2",
            "Failed to open soundcard - attempt #3", "Failed to open soundcard - attempt #4",
            "Failed to open soundcard after 4 attempts", "Attempting to re-initialize soundcards",
            "Failed to open soundcard - attempt #1"}));
    // Above the debug level: one failed attempt with its cause, one failed series, one
    // re-initialisation, whatever the number of series.
    std::vector<std::string> told;
    for (const auto& e : capture->entries())
        if (e.level > LOG_DEBUG)
            told.push_back(e.message);
    const std::string openFailure
        = std::string("Failed to open soundcard stream: ") + Pa_GetErrorText(paDeviceUnavailable);
    EXPECT_TRUE(capture->messagesContaining("watchdog").empty());
    std::vector<std::string> toldOutage;
    for (const std::string& m : told)
        if (m.find("attempt") != std::string::npos || m.find("re-initialize") != std::string::npos
            || m.find("Failed to open") != std::string::npos || m.find("watchdog") != std::string::npos)
            toldOutage.push_back(m);
    EXPECT_EQ(toldOutage,
        (std::vector<std::string>{openFailure, "Failed to open soundcard - attempt #1",
            "Failed to open soundcard after 4 attempts", "Attempting to re-initialize soundcards"}));
    // A critical line means the program has given up; this series is followed by another.
    EXPECT_EQ(zoztest::levelOf(*capture, "Failed to open soundcard after 4 attempts"), LOG_ERROR);
    EXPECT_EQ(zoztest::levelOf(*capture, "Attempting to re-initialize soundcards"), LOG_INFO);
    EXPECT_GE(library.initializeCalls.load(), 3);
    EXPECT_EQ(library.initializationDepth(), 1) << "a re-initialisation releases the initialisation before it";

    const auto has = [&](int kind, const std::string& text) {
        return std::count(posted.begin(), posted.end(), std::pair<int, std::string>{kind, text});
    };
    EXPECT_EQ(has(STATUS_ERROR, "Failed to open soundcard after 4 attempts"), 1);
    EXPECT_EQ(has(STATUS_INFO, "Attempting to re-initialize soundcards"), 1);
    EXPECT_EQ(has(STATUS_ERROR, openFailure), 1);
    for (const zoztest::CapturedEntry& e : capture->entries())
        EXPECT_LT(e.level, LOG_CRITICAL) << e.message;
}

TEST_F(SoundcardStreamTest, WithExitOnFailureAFailedSeriesEndsTheControlThreadAndTheStreamThread)
{
    library.failOpens = -1;
    std::atomic<bool> controlRunning{true};
    CountingSignal controlSignal;
    std::thread control([&] {
        while (controlRunning.load())
            controlSignal.wait();
    });

    auto stream = makeStream();
    stream->setExitOnFailure(true);
    stream->setControlThread(&controlRunning, &controlSignal);
    stream->start();
    const bool controlEnded = eventually([&] { return !controlRunning.load(); });
    if (!controlEnded) {
        controlRunning = false;
        controlSignal.stop();
    }
    control.join();
    ASSERT_TRUE(controlEnded);
    ASSERT_TRUE(logged("Soundcard callback loop stopped"));
    EXPECT_TRUE(stream->started());
    EXPECT_FALSE(stream->running());
    EXPECT_EQ(library.openCalls.load(), 4);
    EXPECT_EQ(library.initializeCalls.load(), 1) << "no re-initialisation on the exit path";
    EXPECT_EQ(capture->messagesContaining("Failed to open soundcard - attempt #").size(), 4u);
    EXPECT_EQ(messagesWithAnyOf(*capture, {"after 4 attempts", "Exiting", "loop stopped", "re-initialize"}),
        (std::vector<std::string>{"Failed to open soundcard after 4 attempts",
            "Exiting Zozuzori because soundcard failed to open...", "Soundcard callback loop stopped"}));

    // A later restart of the started stream runs a new thread that opens the device.
    library.failOpens = 0;
    stream->restart();
    ASSERT_TRUE(logged("Successfully opened sound card"));
    EXPECT_TRUE(stream->running());
    EXPECT_TRUE(library.hasRunningStream());
}

TEST_F(SoundcardStreamTest, TheWatchdogReopensADeviceWhoseBlocksStopped)
{
    library.blockOnStart = true; // a reopened device calls back at once
    auto stream = makeStream(); // no callback: blocks still count as data flow
    stream->start();
    ASSERT_TRUE(logged("Successfully opened sound card"));

    for (int second = 0; second < 10; ++second) {
        FakeClock::advanceSeconds(1.0);
        std::vector<float> out;
        ASSERT_TRUE(library.deliverBlock(256, 0, 0.0, 0.0, 0.0, &out));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }))
            << "a block without a callback is silence, not whatever the buffer held";
        letPassesGoBy();
    }
    EXPECT_TRUE(capture->messagesContaining("watchdog").empty());
    EXPECT_EQ(library.opens().size(), 1u);

    FakeClock::advanceSeconds(6.0);
    ASSERT_TRUE(logged("Audio callback watchdog timeout. No data flow detected for 6 seconds."));
    // The reopen is attempt 1 of a new series.
    ASSERT_TRUE(logged("Successfully opened sound card", 2));
    letPassesGoBy();
    stream->stop();
    config.logger.shutdown();

    EXPECT_EQ(library.opens().size(), 2u);
    EXPECT_EQ(messagesWithAnyOf(*capture, {"watchdog", "Successfully", "attempt"}),
        (std::vector<std::string>{"Successfully opened sound card",
            "Audio callback watchdog timeout. No data flow detected for 6 seconds.", "Successfully opened sound card"}))
        << "one report, and quiet once blocks flow again";
    EXPECT_EQ(
        zoztest::levelOf(*capture, "Audio callback watchdog timeout. No data flow detected for 6 seconds."), LOG_ERROR);
    const auto posted = postedMessages(config);
    EXPECT_NE(std::find(posted.begin(), posted.end(),
                  std::pair<int, std::string>{
                      STATUS_ERROR, "Audio callback watchdog timeout. No data flow detected for 6 seconds."}),
        posted.end());
}

// A JACK server that stalls (stopped, or starved) is still there with the stream's client on it:
// the stream makes no library call on it (a stop or a close would wait for the server inside the
// library, and a server ended meanwhile would end the process there). Its watchdog waits for it, a
// change of device or the owner's stop waits until it runs again, and at the process's end the
// stream is left to it; the wait is told and counted while it lasts. A server that goes during
// the stall has the stream reopened as any lost device has.
TEST_F(SoundcardStreamTest, AStreamOnAJackServerThatStallsWaitsForItWithoutALibraryCall)
{
    enum class During { nothing, deviceChange, ownerStop, processEnd, serverGoes };
    struct Case {
        const char* name;
        During during;
        double silentSeconds; // of the stall before what happens during it
    };
    const Case cases[] = {
        {"past the watchdog", During::nothing, 6.0},
        {"a change of device", During::deviceChange, 1.0},
        {"the owner's stop", During::ownerStop, 1.0},
        {"the process's end", During::processEnd, 6.0},
        {"the server goes", During::serverGoes, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        const auto told = [&](const std::string& text) {
            return eventually([&] { return capture->messagesContaining(text).size() == 1; });
        };
        ScriptedPortaudio library;
        const int jack = library.addHostApi("JACK Audio Connection Kit", paJACK);
        library.addDevice({"system", jack});
        library.addDevice({"txlink", jack});
        PortaudioWrapper wrapper{library};
        wrapper.start(&config);
        SoundcardStreamOptions options;
        options.waitSeconds = 0.005;
        options.clock = FakeClock::now;
        auto stream = std::make_unique<TestStream>(
            1, 192000, &config, 0, PortAudioSoundcardStream::outputOnly, options, wrapper);
        stream->start();
        ASSERT_TRUE(eventually([&] { return library.hasRunningStream(); }));
        ASSERT_TRUE(library.deliverBlock(64));

        // The server stalls with the stream's client on it.
        library.holdsClient = true;
        FakeClock::advanceSeconds(c.silentSeconds);
        std::thread stopping;
        switch (c.during) {
        case During::nothing: break;
        case During::deviceChange:
            stream->setDeviceIndex(1);
            stream->restart();
            break;
        case During::ownerStop: stopping = std::thread([&] { stream->stop(); }); break;
        case During::processEnd: wrapper.prepareProcessEnd(); break;
        case During::serverGoes: library.holdsClient = false; break;
        }
        if (c.during == During::processEnd) {
            ASSERT_TRUE(eventually([&] { return wrapper.waitsForServer(); }));
            stream->stop();
            EXPECT_EQ(library.stopCalls.load(), 0) << "left to the server";
            EXPECT_EQ(library.closeCalls.load(), 0) << "left to the server";
            EXPECT_FALSE(wrapper.waitsForServer());
            EXPECT_TRUE(told("The sound server does not run: its stream is left to it as the program ends"));
            continue;
        }
        if (c.during == During::serverGoes) {
            // Reopened as a lost device is, on a library that lets its stream go.
            ASSERT_TRUE(eventually([&] { return library.opens().size() == 2; }));
            EXPECT_FALSE(wrapper.waitsForServer());
            stream->stop();
            continue;
        }
        ASSERT_TRUE(eventually([&] { return wrapper.waitsForServer(); }));
        letPassesGoBy();
        EXPECT_EQ(library.stopCalls.load(), 0);
        EXPECT_EQ(library.closeCalls.load(), 0);
        EXPECT_EQ(library.opens().size(), 1u);
        EXPECT_TRUE(stream->isOpen());
        EXPECT_TRUE(told("The sound server does not run: the output waits for it"));

        // The server runs again: the stream plays on, or what waited is made now.
        FakeClock::advanceSeconds(0.1);
        ASSERT_TRUE(library.deliverBlock(64));
        switch (c.during) {
        case During::nothing:
            ASSERT_TRUE(eventually([&] { return !wrapper.waitsForServer(); }));
            EXPECT_TRUE(told("The sound server runs again after"));
            letPassesGoBy();
            EXPECT_EQ(library.opens().size(), 1u) << "played on, not reopened";
            stream->stop();
            break;
        case During::deviceChange:
            ASSERT_TRUE(eventually([&] { return library.opens().size() == 2 && library.hasRunningStream(); }));
            EXPECT_EQ(library.opens().back().output.device, 1);
            EXPECT_TRUE(eventually([&] { return !wrapper.waitsForServer(); }));
            stream->stop();
            break;
        case During::ownerStop:
            stopping.join();
            EXPECT_EQ(library.openStreamCount(), 0);
            EXPECT_FALSE(wrapper.waitsForServer());
            break;
        default: break;
        }
        config.logger.shutdown();
        EXPECT_EQ(capture->messagesContaining("watchdog").size(), c.silentSeconds > 5.0 ? 1u : 0u);
    }
}

TEST_F(SoundcardStreamTest, StopDuringPlaybackCompletesTheStreamAndAStartReopensIt)
{
    auto stream = makeStream();
    std::atomic<int> blocks{0};
    stream->setCallback([&](const float*, float* out, std::uint32_t frames) -> std::int64_t {
        std::fill_n(out, frames, 0.5f);
        ++blocks;
        return frames;
    });
    stream->start();
    ASSERT_TRUE(eventually([&] { return library.hasRunningStream(); }));
    std::vector<float> out;
    ASSERT_TRUE(library.deliverBlock(128, 0, 0.0, 0.0, 0.0, &out));
    EXPECT_EQ(out, std::vector<float>(128, 0.5f));

    stream->stop();
    EXPECT_EQ(library.lastCallbackResult(), paComplete) << "the block after the stop ends the stream";
    EXPECT_EQ(blocks.load(), 2);
    EXPECT_EQ(library.openStreamCount(), 0);
    EXPECT_TRUE(stream->restartRequested());
    ASSERT_TRUE(logged("Soundcard callback loop stopped"));
    EXPECT_EQ(zoztest::levelOf(*capture, "Soundcard callback stopped"), LOG_WARNING);
    EXPECT_EQ(messagesWithAnyOf(*capture, {"stopped", "Closing"}),
        (std::vector<std::string>{
            "Soundcard callback stopped", "Closing soundcard stream...", "Soundcard callback loop stopped"}));

    stream->start();
    ASSERT_TRUE(eventually([&] { return library.hasRunningStream(); }));
    EXPECT_EQ(library.opens().size(), 2u);
    ASSERT_TRUE(library.deliverBlock(64));
    EXPECT_EQ(library.lastCallbackResult(), paContinue);
    stream->stop();
}

TEST_F(SoundcardStreamTest, RestartOpensTheNewDeviceOnARunningStreamAndWaitsForStartOnAStoppedOne)
{
    auto stream = makeStream();
    stream->setDeviceIndex(alsaHardware);
    stream->restart();
    letPassesGoBy();
    EXPECT_FALSE(stream->started());
    EXPECT_EQ(library.openCalls.load(), 0) << "a stopped stream opens nothing on restart";

    stream->start();
    ASSERT_TRUE(eventually([&] { return library.hasRunningStream(); }));
    stream->setDeviceIndex(jackSystem);
    stream->restart();
    ASSERT_TRUE(eventually([&] { return library.opens().size() == 2 && library.hasRunningStream(); }));
    stream->stop();

    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].output.device, alsaHardware);
    EXPECT_EQ(opens[0].framesPerBuffer, 4096u) << "ALSA gets fixed 4,096-frame blocks";
    EXPECT_EQ(opens[1].output.device, jackSystem);
    EXPECT_EQ(opens[1].framesPerBuffer, static_cast<unsigned long>(paFramesPerBufferUnspecified));
    EXPECT_EQ(library.openStreamCount(), 0);
}

// A device change that arrives while the thread is still opening the old device: that open
// succeeds, and the restart asked for meanwhile must still run after it.
TEST_F(SoundcardStreamTest, ARestartAskedForDuringAnOpenRunsAfterIt)
{
    auto stream = makeStream(1, alsaHardware);
    library.hangOpens = 1;
    stream->start();
    ASSERT_TRUE(eventually([&] { return library.hangingCalls.load() == 1; }));
    stream->setDeviceIndex(jackSystem);
    stream->restart();
    library.releaseHangs();
    ASSERT_TRUE(eventually([&] { return library.opens().size() == 2 && library.hasRunningStream(); }));
    stream->stop();

    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].output.device, alsaHardware);
    EXPECT_EQ(opens[1].output.device, jackSystem);
}

TEST_F(SoundcardStreamTest, DestroyingAStartedStreamClosesTheDeviceBeforeTheDestructorReturns)
{
    auto stream = makeStream();
    stream->start();
    ASSERT_TRUE(eventually([&] { return library.hasRunningStream(); }));
    stream.reset();
    EXPECT_FALSE(library.hasRunningStream());
    EXPECT_EQ(library.openStreamCount(), 0);
    EXPECT_GE(library.stopCalls.load(), 1);
}

TEST_F(SoundcardStreamTest, OverAndUnderflowsAreCountedWarnedOncePerKindAndSecondAndFlagTheNextBlockOnly)
{
    using Counts = PortAudioSoundcardStream::XrunCounts;
    auto stream = makeStream(2, jackSystem, PortAudioSoundcardStream::inputAndOutput);
    std::vector<bool> hickupSeen;
    stream->setCallback([&](const float*, float*, std::uint32_t) -> std::int64_t {
        hickupSeen.push_back(stream->hasHadHickup());
        return 0;
    });
    std::vector<float> in(2 * 64);
    std::vector<float> out(2 * 64);
    const std::int64_t t0 = FakeClock::nanoseconds;
    stream->block(in.data(), out.data(), 64, paInputOverflow | paOutputUnderflow, 12.5);
    stream->block(in.data(), out.data(), 64);
    stream->block(in.data(), out.data(), 64);
    EXPECT_EQ(hickupSeen, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(stream->xrunCounts(), (Counts{1, 0, 0, 1}));

    // Every flag alone, and a flag that is not reported: a kind not yet warned about is warned at
    // once, a kind warned within the last second is only counted.
    for (const PaStreamCallbackFlags flag :
        {paInputUnderflow, paInputOverflow, paOutputUnderflow, paOutputOverflow, paPrimingOutput})
        stream->block(in.data(), out.data(), 64, flag, 3.25);
    // A device in trouble for half a second: counted, not logged block by block.
    FakeClock::nanoseconds = t0 + 500'000'000;
    for (int k = 0; k < 100; ++k)
        stream->block(in.data(), out.data(), 64, paOutputUnderflow, 5.0);
    const Counts halfway = stream->xrunCounts();
    EXPECT_EQ(halfway, (Counts{2, 1, 1, 102}));
    FakeClock::nanoseconds = t0 + 1'000'000'000;
    stream->block(in.data(), out.data(), 64, paOutputUnderflow, 7.0);
    config.logger.shutdown();
    EXPECT_EQ(messagesWithAnyOf(*capture, {"detected"}),
        (std::vector<std::string>{"Soundcard input overflow detected @ 12.5",
            "Soundcard output underflow detected @ 12.5", "Soundcard input underflow detected @ 3.25",
            "Soundcard output overflow detected @ 3.25", "Soundcard output underflow detected @ 7"}));
    EXPECT_EQ(zoztest::levelOf(*capture, "Soundcard input overflow detected @ 12.5"), LOG_WARNING);

    // What the status tick reports: the differences since its previous reading; a reading of a new
    // stream, whose counts start again, counts from zero.
    EXPECT_EQ(stream->xrunCounts().since(halfway), (Counts{0, 0, 0, 1}));
    EXPECT_EQ(halfway.since(Counts{}), halfway);
    EXPECT_EQ((Counts{1, 0, 3, 2}).since(halfway), (Counts{1, 0, 2, 2}));
    EXPECT_EQ(halfway.total(), 106u);
}

TEST_F(SoundcardStreamTest, AnOutputOnlyStreamIgnoresTheInputFlagsThatTheLibrarySetsOnAnXrun)
{
    // The JACK interface marks every xrun as an input overflow too, also on a stream without input:
    // reporting it would name a fault that cannot exist.
    auto stream = makeStream();
    std::vector<bool> hickupSeen;
    stream->setCallback([&](const float*, float*, std::uint32_t) -> std::int64_t {
        hickupSeen.push_back(stream->hasHadHickup());
        return 0;
    });
    std::vector<float> out(64);
    stream->block(nullptr, out.data(), 64, paInputOverflow | paInputUnderflow, 1.5);
    stream->block(nullptr, out.data(), 64, paInputOverflow | paOutputUnderflow, 2.5);
    stream->block(nullptr, out.data(), 64);
    config.logger.shutdown();
    EXPECT_EQ(hickupSeen, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(messagesWithAnyOf(*capture, {"detected"}),
        std::vector<std::string>{"Soundcard output underflow detected @ 2.5"});
    EXPECT_EQ(stream->xrunCounts(), (PortAudioSoundcardStream::XrunCounts{0, 0, 0, 1}));
}

TEST_F(SoundcardStreamTest, TheCallbackPathStampsClearsAndReturnsWithoutAllocating)
{
    auto stream = makeStream(2, jackSystem, PortAudioSoundcardStream::inputAndOutput);
    std::vector<float> in(2 * 256, 0.1f);
    std::vector<float> out(2 * 256, 7.0f);

    FakeClock::advanceSeconds(3.0);
    const PaStreamCallbackFlags flags = paInputOverflow | paOutputUnderflow;
    int result = 0;
    {
        zoztest::AllocationScope scope;
        result = stream->block(in.data(), out.data(), 256, flags, 1.0);
        result = stream->block(in.data(), out.data(), 256, 0, 1.0);
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_EQ(result, paComplete) << "a stream that is not running asks the library to end it";
    EXPECT_EQ(stream->lastCallbackTime(), FakeClock::now());
    EXPECT_FALSE(stream->isFirstCallback());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
}

struct OpenCase {
    const char* name;
    int direction;
    int device;
    int channels;
    double latency;
    bool input;
    bool output;
    double expectedLatency;
    unsigned long framesPerBuffer;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamOpenCases : public SoundcardStreamTest, public ::testing::WithParamInterface<OpenCase> { };

TEST_P(StreamOpenCases, ResolvesTheDeviceIntoStreamParameters)
{
    const OpenCase& c = GetParam();
    auto stream = makeStream(c.channels, c.device, c.direction);
    stream->setSuggestedLatency(c.latency);
    ASSERT_TRUE(stream->openStream());
    stream->closeStream();

    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 1u);
    const auto& o = opens[0];
    EXPECT_EQ(o.hasInput, c.input);
    EXPECT_EQ(o.hasOutput, c.output);
    for (const auto& [present, side] : {std::pair{c.input, o.input}, std::pair{c.output, o.output}}) {
        if (!present)
            continue;
        EXPECT_EQ(side.device, c.device);
        EXPECT_EQ(side.channelCount, c.channels);
        EXPECT_EQ(side.sampleFormat, paFloat32);
        EXPECT_DOUBLE_EQ(side.suggestedLatency, c.expectedLatency);
        EXPECT_EQ(side.hostApiSpecificStreamInfo, nullptr);
    }
    EXPECT_EQ(o.framesPerBuffer, c.framesPerBuffer);
    EXPECT_EQ(o.sampleRate, 192000.0);
}

// Device defaults of the scripted table: high input latency 0.040 s, high output latency 0.080 s.
INSTANTIATE_TEST_SUITE_P(Directions, StreamOpenCases,
    ::testing::Values(OpenCase{"outputDefaultLatency", 0, 0, 1, -1.0, false, true, 0.080, 0},
        OpenCase{"outputZeroLatency", 0, 0, 1, 0.0, false, true, 0.080, 0},
        OpenCase{"outputGivenLatency", 0, 0, 1, 0.5, false, true, 0.5, 0},
        OpenCase{"inputOnAlsa", 1, 1, 2, -1.0, true, false, 0.040, 4096},
        // Both sides of a duplex stream take the device's input latency.
        OpenCase{"duplexOnAlsa", 2, 1, 2, -1.0, true, true, 0.040, 4096},
        OpenCase{"duplexOnJack", 2, 0, 2, 0.25, true, true, 0.25, 0}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A stream that does not carry the MPX plays its own choice or nothing.
TEST_F(SoundcardStreamTest, AnUnknownDeviceFailsAtTheFirstSideBeforeAnythingIsOpened)
{
    auto duplex = makeStream(2, 9, PortAudioSoundcardStream::inputAndOutput, false);
    EXPECT_FALSE(duplex->openStream());
    auto input = makeStream(2, 9, PortAudioSoundcardStream::inputOnly, false);
    EXPECT_FALSE(input->openStream());
    library.addDevice({"orphan", 7});
    auto orphan = makeStream(1, 3, PortAudioSoundcardStream::outputOnly, false);
    EXPECT_FALSE(orphan->openStream());
    config.logger.shutdown();

    EXPECT_EQ(library.openCalls.load(), 0);
    EXPECT_EQ(capture->messages(),
        (std::vector<std::string>{"Invalid sound device requested - device not found",
            "Invalid device index for output: 9", "Invalid sound device requested - device not found",
            "Invalid device index for input: 9", "Invalid sound device requested - unknown host API",
            "Invalid host api for device #3"}));
    EXPECT_EQ(zoztest::levelOf(*capture, "Invalid sound device requested - device not found"), LOG_ERROR);
    EXPECT_EQ(zoztest::levelOf(*capture, "Invalid device index for output: 9"), LOG_ERROR);
    EXPECT_EQ(postedMessages(config),
        (std::vector<std::pair<int, std::string>>{{STATUS_ERROR, "Invalid sound device requested - device not found"},
            {STATUS_ERROR, "Invalid sound device requested - device not found"},
            {STATUS_ERROR, "Invalid sound device requested - unknown host API"}}));
}

TEST_F(SoundcardStreamTest, OpenFailuresAreReportedAndAFailedStartLeavesTheStreamForTheCallerToClose)
{
    auto stream = makeStream();
    const std::string unavailable = Pa_GetErrorText(paDeviceUnavailable);

    library.failOpens = 1;
    EXPECT_FALSE(stream->openStream());
    EXPECT_FALSE(stream->isOpen());

    library.failStarts = 1;
    EXPECT_FALSE(stream->openStream());
    EXPECT_TRUE(stream->isOpen());
    stream->closeStream();
    EXPECT_FALSE(stream->isOpen());
    stream->closeStream(); // closed already: nothing happens, nothing is logged

    library.failFinishedCallbackRegistrations = 1;
    EXPECT_TRUE(stream->openStream()) << "a stream without a finished callback still plays";
    EXPECT_TRUE(stream->isFirstCallback());
    stream->closeStream();
    config.logger.shutdown();

    const auto failures = messagesWithAnyOf(*capture, {"Failed", "Closing"});
    EXPECT_EQ(failures,
        (std::vector<std::string>{"Failed to open soundcard stream: " + unavailable,
            "Failed to start soundcard stream: " + unavailable, "Closing soundcard stream...",
            "Failed to correctly setup soundcard connection, soundcard handling may not work as expected",
            std::string("Failed to register stream finished callback: ") + Pa_GetErrorText(paInternalError),
            "Closing soundcard stream..."}));
    EXPECT_EQ(zoztest::levelOf(*capture, "Failed to start soundcard stream: " + unavailable), LOG_ERROR);
    EXPECT_EQ(postedMessages(config),
        (std::vector<std::pair<int, std::string>>{{STATUS_ERROR, "Failed to open soundcard stream: " + unavailable},
            {STATUS_ERROR, "Failed to start soundcard stream: " + unavailable},
            {STATUS_WARNING,
                "Failed to correctly setup soundcard connection, soundcard handling may not work as expected"}}));
}

TEST_F(SoundcardStreamTest, AnAlsaPlugDeviceForTheMpxOutputIsWarnedAbout)
{
    const std::string warning = "Using ALSA device \"default\" - This is NOT a direct hardware device! ALSA will "
                                "resample the output at 192000Hz which will damage the FM MPX signal! Please choose "
                                "a hw: device.";
    struct Case {
        int device;
        bool carriesMpx;
        bool warned;
    };
    for (const Case& c : {Case{alsaPlug, true, true}, Case{alsaHardware, true, false}, Case{alsaPlug, false, false},
             Case{jackSystem, true, false}}) {
        auto stream = makeStream(1, c.device, PortAudioSoundcardStream::outputOnly, c.carriesMpx);
        ASSERT_TRUE(stream->openStream());
        stream->closeStream();
    }
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("NOT a direct hardware device"), std::vector<std::string>{warning});
    EXPECT_EQ(zoztest::levelOf(*capture, warning), LOG_WARNING);
    EXPECT_EQ(postedMessages(config), (std::vector<std::pair<int, std::string>>{{STATUS_WARNING, warning}}));
}

// A new number for the device that plays (no card chosen now, the default output being that
// card; or the same card numbered anew) leaves the stream playing: reopening would only break the
// output. A number that names another device reopens.
TEST_F(SoundcardStreamTest, ARestartToANumberNamingThePlayingDeviceKeepsItPlaying)
{
    library.setDefaultOutputDevice(alsaHardware);
    auto stream = makeStream(1, alsaHardware);
    stream->start();
    ASSERT_TRUE(eventually([&] { return stream->isOpen(); }));
    stream->setDeviceIndex(-1);
    stream->restart();
    ASSERT_TRUE(logged("Soundcard index -1 names the device that plays: kept open"));
    EXPECT_TRUE(stream->isOpen());
    EXPECT_FALSE(stream->restartRequested());

    stream->setDeviceIndex(jackSystem);
    stream->restart();
    ASSERT_TRUE(eventually([&] { return library.opens().size() == 2 && stream->isOpen(); }));
    stream->stop();
    const auto opens = library.opens();
    EXPECT_EQ(opens[0].output.device, alsaHardware);
    EXPECT_EQ(opens[1].output.device, jackSystem);
    EXPECT_EQ(library.closeCalls.load(), 2);
}

// The MPX output without a chosen card plays on the default output; the monitoring stream, chosen
// onto that device by its number, is refused it: no open, no failed attempt, no re-initialisation.
// Once the MPX output moves to another card, the monitor opens its own.
TEST_F(SoundcardStreamTest, AStreamWithoutTheMpxIsRefusedTheDeviceTheMpxOutputFellBackTo)
{
    library.setDefaultOutputDevice(alsaHardware);
    auto feed = makeStream(1, -1);
    feed->start();
    ASSERT_TRUE(logged("Successfully opened sound card"));
    auto monitor = makeStream(2, alsaHardware, PortAudioSoundcardStream::outputOnly, false);
    monitor->start();
    ASSERT_TRUE(eventually([&] { return monitor->deviceRefused(); }));
    letPassesGoBy();
    EXPECT_FALSE(monitor->isOpen());
    EXPECT_EQ(library.opens().size(), 1u);

    feed->setDeviceIndex(jackSystem);
    feed->restart();
    ASSERT_TRUE(eventually([&] { return monitor->isOpen(); }));
    EXPECT_FALSE(monitor->deviceRefused());
    monitor->stop();
    feed->stop();
    config.logger.shutdown();

    // The MPX output's second open and the monitor's first come in either order; the monitor's
    // comes after the MPX output closed the card.
    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 3u);
    const auto monitorOpen
        = std::find_if(opens.begin() + 1, opens.end(), [](const auto& open) { return open.output.channelCount == 2; });
    ASSERT_NE(monitorOpen, opens.end());
    EXPECT_EQ(monitorOpen->output.device, alsaHardware);
    EXPECT_EQ(std::count(monitorOpen->devicesOpen.begin(), monitorOpen->devicesOpen.end(), alsaHardware), 0);
    const auto feedOpen = monitorOpen == opens.begin() + 1 ? opens.begin() + 2 : opens.begin() + 1;
    EXPECT_EQ(feedOpen->output.device, jackSystem);
    EXPECT_EQ(capture->messagesContaining("carries the MPX to the transmitter: not opened here").size(), 1u);
    EXPECT_TRUE(messagesWithAnyOf(*capture, {"attempt", "re-initialize"}).empty());
    EXPECT_EQ(library.fullInitializations.load(), 1);
}

// The MPX output claims the device the monitoring stream plays on: the monitor closes it before
// the MPX output opens it, and stays off it.
TEST_F(SoundcardStreamTest, TheMpxOutputTakesItsDeviceBackFromAStreamPlayingThere)
{
    auto monitor = makeStream(2, alsaHardware, PortAudioSoundcardStream::outputOnly, false);
    monitor->start();
    ASSERT_TRUE(eventually([&] { return monitor->isOpen(); }));
    auto feed = makeStream(1, alsaHardware);
    feed->start();
    ASSERT_TRUE(eventually([&] { return feed->isOpen() && monitor->deviceRefused(); }));
    letPassesGoBy();
    EXPECT_FALSE(monitor->isOpen());
    monitor->stop();
    feed->stop();

    const auto opens = library.opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].output.device, alsaHardware);
    EXPECT_EQ(opens[1].output.channelCount, 1);
    EXPECT_TRUE(opens[1].devicesOpen.empty()) << "the monitor's stream was still open";
}

// On JACK a device's ports are found by the pattern "<device>:.*", unanchored: the MPX output on
// "system" may also feed the first port of a device named "mysystem". A stream on a device whose
// ports the MPX output's pattern finds, or whose pattern finds the MPX output's ports, is refused.
TEST_F(SoundcardStreamTest, OnJackAStreamIsRefusedAnyDeviceThatCanFeedThePortsOfTheMpxOutput)
{
    const int jack = 0; // the fixture's first host interface
    const int mysystem = library.addDevice({"mysystem", jack});
    const int sys = library.addDevice({"sys", jack});
    const int other = library.addDevice({"other", jack});
    auto feed = makeStream(1, jackSystem);
    feed->start();
    ASSERT_TRUE(logged("Successfully opened sound card"));
    struct Case {
        int device;
        bool refused;
    };
    for (const Case& c : {Case{mysystem, true}, Case{jackSystem, true}, Case{sys, false}, Case{other, false}}) {
        auto monitor = makeStream(2, c.device, PortAudioSoundcardStream::outputOnly, false);
        monitor->start();
        EXPECT_TRUE(eventually([&] { return monitor->isOpen() || monitor->deviceRefused(); })) << c.device;
        EXPECT_EQ(monitor->deviceRefused(), c.refused) << c.device;
        monitor->stop();
    }
    feed->stop();
    EXPECT_EQ(library.opens().size(), 3u);
}

} // namespace

namespace {

// A stream on a wrapper with short deadlines whose library hangs in a close, as PortAudio does for
// ten minutes when the JACK server of a playing stream has gone; fresh copies of the library have
// the same devices.
class SoundServerLossTest : public ::testing::Test {
protected:
    static void populate(ScriptedPortaudio& l)
    {
        l.addDevice({"system", l.addHostApi("JACK Audio Connection Kit", paJACK)});
        l.blockOnStart = true;
    }

    void SetUp() override
    {
        FakeClock::nanoseconds = 1'000'000'000'000;
        populate(library);
        wrapper.start(&config);
    }

    void TearDown() override
    {
        library.releaseHangs();
        wrapper.shutdown();
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
    }

    static PortaudioDeadlines shortDeadlines()
    {
        PortaudioDeadlines d;
        d.requestSeconds = 0.5;
        d.openSeconds = 0.5;
        d.stopSeconds = 0.2;
        d.initializeSeconds = 1.0;
        d.shutdownSeconds = 0.5;
        return d;
    }

    bool logged(const std::string& text, std::size_t times = 1)
    {
        return eventually([&] { return capture->messagesContaining(text).size() >= times; });
    }

    // Called on the wrapper's thread while the test's thread looks for the first copy.
    PortaudioLibrary* freshCopy(std::string&)
    {
        auto copy = std::make_unique<ScriptedPortaudio>();
        populate(*copy);
        std::lock_guard lock(copiesMutex);
        copies.push_back(std::move(copy));
        return copies.back().get();
    }

    ScriptedPortaudio* copy(std::size_t n)
    {
        std::lock_guard lock(copiesMutex);
        return n < copies.size() ? copies[n].get() : nullptr;
    }

    std::unique_ptr<TestStream> makeStream()
    {
        SoundcardStreamOptions options;
        options.waitSeconds = 0.005;
        options.clock = FakeClock::now;
        return std::make_unique<TestStream>(
            1, 192000, &config, 0, PortAudioSoundcardStream::outputOnly, options, wrapper);
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    std::mutex copiesMutex;
    std::vector<std::unique_ptr<ScriptedPortaudio>> copies;
    PortaudioWrapper wrapper{library, shortDeadlines(), [this](std::string& error) { return freshCopy(error); }};
};

TEST_F(SoundServerLossTest, AStreamWhoseCloseHangsIsGivenUpAndPlaysAgainOnAFreshCopyOfTheLibrary)
{
    auto stream = makeStream();
    std::atomic<int> blocks{0};
    stream->setCallback([&](const float*, float* out, std::uint32_t frames) -> std::int64_t {
        std::fill_n(out, frames, 0.5f);
        ++blocks;
        return frames;
    });
    stream->start();
    ASSERT_TRUE(eventually([&] { return library.hasRunningStream(); }));
    ASSERT_TRUE(library.deliverBlock(64));

    // The server goes: no more blocks, and the library never returns from a close.
    library.hangCloses = -1;
    FakeClock::advanceSeconds(6.0);
    ASSERT_TRUE(eventually([&] { return copy(0) != nullptr && copy(0)->hasRunningStream(); }));
    EXPECT_EQ(stream->abandonedStreams(), 1);
    ASSERT_TRUE(copy(0)->deliverBlock(64));
    EXPECT_EQ(copy(0)->lastCallbackResult(), paContinue);

    // The given-up stream's library still calls back now and then: it reaches silence and an end,
    // not the stream object, which may be gone meanwhile.
    const int played = blocks.load();
    std::vector<float> out;
    ASSERT_TRUE(library.deliverBlock(64, 0, 0.0, 0.0, 0.0, &out));
    EXPECT_EQ(library.lastCallbackResult(), paAbort);
    EXPECT_EQ(out, std::vector<float>(64, 0.0f));
    EXPECT_EQ(blocks.load(), played);

    ASSERT_TRUE(logged("Successfully opened sound card"));
    stream->stop();
    stream.reset();
    config.logger.shutdown();
    // Lost once, given up once, back once.
    EXPECT_EQ(messagesWithAnyOf(*capture, {"watchdog", "did not answer", "Successfully", "attempt"}),
        (std::vector<std::string>{"Successfully opened sound card",
            "Audio callback watchdog timeout. No data flow detected for 6 seconds.",
            "The sound-card library did not answer a close request within 0.2 s: it is given up and started afresh",
            "Successfully opened sound card"}));
}

TEST_F(SoundServerLossTest, StoppingAStreamWhoseStopHangsEndsWithinTheDeadline)
{
    auto stream = makeStream();
    stream->start();
    // The start's own block played first: a block still under way when the stop begins ends the
    // stream by itself, and the late block below would then find nothing to run.
    ASSERT_TRUE(eventually([&] { return library.hasRunningStream() && library.lastCallbackResult() == paContinue; }));
    library.hangStops = -1;
    library.hangCloses = -1;
    const auto start = std::chrono::steady_clock::now();
    stream->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One stop deadline (0.2 s); the close is not tried on a library given up.
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(library.closeCalls.load(), 0);
    EXPECT_EQ(stream->abandonedStreams(), 1);
    EXPECT_FALSE(stream->isOpen());
    stream.reset();
    // Late blocks of the given-up stream find no stream object.
    ASSERT_TRUE(library.deliverBlock(64));
    EXPECT_EQ(library.lastCallbackResult(), paAbort);
}

} // namespace
