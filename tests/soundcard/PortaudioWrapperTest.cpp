#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundLibraryDiagnostics.h"

#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/soundcard/SoundcardTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::ScriptedPortaudio;

using zoztest::messagesWithAnyOf;
using zoztest::postedMessages;

class PortaudioWrapperTest : public ::testing::Test {
protected:
    // Opens a mono output on device 0 through the wrapper, with a callback that only continues.
    PaError openMonoOutput(PaStream** stream) { return openMonoOutput(wrapper, stream); }
    static PaError openMonoOutput(PortaudioWrapper& wrapper, PaStream** stream)
    {
        PaStreamParameters out{0, 1, paFloat32, 0.05, nullptr};
        return wrapper.openStream(
            stream, nullptr, &out, 192000.0, 0, paNoFlag,
            [](const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
                return static_cast<int>(paContinue);
            },
            nullptr);
    }

    void SetUp() override
    {
        for (int i = 0; i < 6; ++i)
            library.addDevice({"device " + std::to_string(i), library.addHostApi("JACK", paJACK)});
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    PortaudioWrapper wrapper{library};
};

TEST_F(PortaudioWrapperTest, ConcurrentCallersEachGetTheAnswerToTheirOwnRequest)
{
    // Two threads hammer the single request block with different questions: an answer meant for
    // the other caller (a block filled by one and executed for the other) shows as a wrong name.
    wrapper.start(&config);
    auto ask = [&](int device) {
        int wrong = 0;
        for (int i = 0; i < 2000; ++i) {
            const PaDeviceInfo* info = wrapper.getDeviceInfo(device);
            if (info == nullptr || std::string(info->name) != "device " + std::to_string(device))
                ++wrong;
            if (wrapper.getDeviceCount() != 6)
                ++wrong;
        }
        return wrong;
    };
    auto first = std::async(std::launch::async, ask, 1);
    auto second = std::async(std::launch::async, ask, 4);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
}

TEST_F(PortaudioWrapperTest, UnknownRequestCodesClearTheWholeBlockAndAreAnswered)
{
    wrapper.start(&config);
    PaStream* handle = nullptr;
    PaStreamParameters parameters{};
    for (const std::int32_t code : {0, 13, -1}) {
        PortaudioRequest r;
        r.code = code;
        r.index = 5;
        r.streamOut = &handle;
        r.inputParameters = &parameters;
        r.outputParameters = &parameters;
        r.sampleRate = 192000.0;
        r.framesPerBuffer = 4096;
        r.streamFlags = paClipOff;
        r.stream = &handle;
        const PortaudioRequest answer = wrapper.post(r);
        EXPECT_TRUE(answer.answered) << code;
        EXPECT_EQ(answer.index, 0) << code;
        EXPECT_EQ(answer.streamOut, nullptr) << code;
        EXPECT_EQ(answer.inputParameters, nullptr) << code;
        EXPECT_EQ(answer.outputParameters, nullptr) << code;
        EXPECT_EQ(answer.sampleRate, 0.0) << code;
        EXPECT_EQ(answer.framesPerBuffer, 0u) << code;
        EXPECT_EQ(answer.streamFlags, 0u) << code;
        EXPECT_EQ(answer.stream, nullptr) << code;
        EXPECT_EQ(answer.pointerResult, nullptr) << code;
        EXPECT_EQ(answer.result, 0) << code;
    }
    EXPECT_EQ(library.openCalls.load(), 0);
    EXPECT_EQ(wrapper.getDeviceCount(), 6) << "the thread serves on after them";
}

TEST_F(PortaudioWrapperTest, ReinitialisingAnInitialisedLibraryKeepsOpenStreamsOpen)
{
    wrapper.start(&config);
    PaStream* stream = nullptr;
    ASSERT_EQ(openMonoOutput(&stream), paNoError);

    wrapper.reinitialize();

    // The new initialisation came before the old termination, so the library never reached zero.
    EXPECT_EQ(library.initializeCalls.load(), 2);
    EXPECT_EQ(library.fullInitializations.load(), 1);
    EXPECT_EQ(library.terminateCalls.load(), 1);
    EXPECT_EQ(library.initializationDepth(), 1);
    EXPECT_EQ(library.openStreamCount(), 1);
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    EXPECT_EQ(wrapper.deviceScans(), 1u) << "the device list stays as it was";
    EXPECT_EQ(wrapper.closeStream(stream), paNoError);
}

TEST_F(PortaudioWrapperTest, ReinitialisingWithNoStreamOpenStartsTheLibraryAfreshSoItLooksForDevicesAgain)
{
    // A card or sound server that appears after start-up is only found by an initialisation from
    // scratch; with every stream closed nothing can be left holding a handle.
    wrapper.start(&config);
    PaStream* stream = nullptr;
    ASSERT_EQ(openMonoOutput(&stream), paNoError);
    ASSERT_EQ(wrapper.closeStream(stream), paNoError);

    wrapper.reinitialize();

    EXPECT_EQ(library.initializeCalls.load(), 2);
    EXPECT_EQ(library.terminateCalls.load(), 1);
    EXPECT_EQ(library.fullInitializations.load(), 2);
    EXPECT_EQ(library.initializationDepth(), 1);
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    EXPECT_EQ(wrapper.deviceScans(), 2u) << "the device list may have changed";
}

TEST_F(PortaudioWrapperTest, AFailedInitialisationIsReportedAndAReinitialisationRepairsIt)
{
    library.failInitializations = 1;
    wrapper.start(&config);

    EXPECT_LT(wrapper.getDeviceCount(), 0) << "every call fails while the library is not initialised";
    EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);
    EXPECT_EQ(wrapper.deviceScans(), 0u);

    wrapper.reinitialize();
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    EXPECT_EQ(wrapper.deviceScans(), 1u);
    ASSERT_NE(wrapper.getDeviceInfo(2), nullptr);
    EXPECT_STREQ(wrapper.getDeviceInfo(2)->name, "device 2");
    // The failed initialisation is never terminated.
    EXPECT_EQ(library.terminateCalls.load(), 0);

    const std::string failure
        = std::string("Failed to initialize portaudio: ") + Pa_GetErrorText(paUnanticipatedHostError);
    const auto posted = postedMessages(config);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], (std::pair<int, std::string>{STATUS_ERROR, failure}));
    EXPECT_EQ(posted[1], (std::pair<int, std::string>{STATUS_WARNING, "Cannot list audio devices..."}));
    config.logger.shutdown();
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{failure, "Cannot list audio devices..."}));
    const auto entries = capture->entries();
    // The re-initialisation tries again: an error, not the critical line of a program that gave up.
    EXPECT_EQ(entries[0].level, ZozuzoriLogger::LOG_ERROR);
    EXPECT_EQ(entries[1].level, ZozuzoriLogger::LOG_WARNING);
}

TEST_F(PortaudioWrapperTest, ARequestPostedBeforeStartIsServedOnceTheThreadRuns)
{
    auto count = std::async(std::launch::async, [&] { return wrapper.getDeviceCount(); });
    EXPECT_EQ(count.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    wrapper.start(&config);
    EXPECT_EQ(count.get(), 6);
}

TEST_F(PortaudioWrapperTest, ASecondStartIsRefusedAndStartsNoSecondThread)
{
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    wrapper.start(&config);
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    EXPECT_EQ(library.initializeCalls.load(), 1);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Starting portaudiowrapper, but already started!").size(), 1u);
}

TEST_F(PortaudioWrapperTest, AfterTheThreadHasEndedRequestsReturnAtOnceWithoutClaimingSuccess)
{
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    wrapper.shutdown();

    EXPECT_EQ(library.terminateCalls.load(), 1);
    EXPECT_EQ(library.initializationDepth(), 0);
    EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);
    EXPECT_EQ(wrapper.getHostApiInfo(0), nullptr);
    EXPECT_EQ(wrapper.getDeviceCount(), 0);
    // Unanswered requests must not read as device 0 or as a successful library call.
    EXPECT_EQ(wrapper.getDefaultOutputDevice(), paNoDevice);
    EXPECT_EQ(wrapper.getDefaultInputDevice(), paNoDevice);
    PaStream* stream = nullptr;
    PaStreamParameters out{0, 1, paFloat32, 0.05, nullptr};
    EXPECT_NE(wrapper.openStream(&stream, nullptr, &out, 192000.0, 0, paNoFlag, nullptr, nullptr), paNoError);
    EXPECT_NE(wrapper.startStream(stream), paNoError);
    EXPECT_NE(wrapper.isFormatSupported(nullptr, &out, 192000.0), paFormatIsSupported);
    EXPECT_EQ(library.openCalls.load(), 0);

    // A new start serves again.
    wrapper.start(&config);
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
}

TEST_F(PortaudioWrapperTest, AFailedTerminationIsLoggedAsAnError)
{
    library.failTerminations = 1;
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    wrapper.shutdown();
    config.logger.shutdown();
    const auto entries = capture->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, ZozuzoriLogger::LOG_ERROR);
    EXPECT_EQ(entries[0].message, std::string("Failed to terminate portaudio: ") + Pa_GetErrorText(paInternalError));
}

TEST(PortaudioWrapper, ADetachedConfigurationIsNotUsedWhenTheLibraryIsTerminatedAfterIt)
{
    // The wrapper outlives the configuration it was started with (it lives until process exit);
    // its last report must not reach a configuration that is gone. AddressSanitizer shows a use.
    ScriptedPortaudio library;
    library.failTerminations = 1;
    PortaudioWrapper wrapper(library);
    auto config = std::make_unique<ZozuzoriInstanceConfig>();
    wrapper.start(config.get());
    ASSERT_EQ(wrapper.getDeviceCount(), 0);
    wrapper.detachConfig(config.get());
    config.reset();
    wrapper.shutdown();
    EXPECT_EQ(library.terminateCalls.load(), 1);
}

TEST_F(PortaudioWrapperTest, FindsTheWspDeviceByItsExactName)
{
    wrapper.start(&config);
    EXPECT_EQ(wrapper.findWspDevice(), -1);
    library.addDevice({"snd_rpi_wsp_2", 0});
    EXPECT_EQ(wrapper.findWspDevice(), -1);
    const int wsp = library.addDevice({"snd_rpi_wsp", 0});
    EXPECT_EQ(wrapper.findWspDevice(), wsp);
}

} // namespace

namespace {

using zoztest::eventually;

// A wrapper with short deadlines over a library that can hang as PortAudio does when a sound server
// goes away, with a supply of fresh copies of the same device table.
class HangingLibraryTest : public ::testing::Test {
protected:
    static PortaudioDeadlines shortDeadlines()
    {
        PortaudioDeadlines d;
        d.requestSeconds = 0.2;
        d.openSeconds = 0.2;
        d.stopSeconds = 0.2;
        d.initializeSeconds = 1.0;
        d.shutdownSeconds = 0.3;
        d.slowServerCheckSeconds = 0.05;
        return d;
    }

    static void populate(ScriptedPortaudio& l)
    {
        for (int i = 0; i < 6; ++i)
            l.addDevice({"device " + std::to_string(i), l.addHostApi("JACK", paJACK)});
    }

    void SetUp() override { populate(library); }

    void TearDown() override
    {
        // Given-up threads come back once their call returns; nothing may be destroyed under them.
        library.releaseHangs();
        for (auto& copy : copies)
            copy->releaseHangs();
        wrapper.shutdown();
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
    }

    PortaudioLibrary* freshCopy(std::string& error)
    {
        if (static_cast<int>(copies.size()) >= copiesAvailable) {
            error = "no namespace left";
            return nullptr;
        }
        copies.push_back(std::make_unique<ScriptedPortaudio>());
        populate(*copies.back());
        return copies.back().get();
    }

    PaError openMonoOutput(PaStream** stream) { return openMonoOutput(wrapper, stream); }
    static PaError openMonoOutput(PortaudioWrapper& wrapper, PaStream** stream, PaDeviceIndex device = 0)
    {
        PaStreamParameters out{device, 1, paFloat32, 0.05, nullptr};
        return wrapper.openStream(
            stream, nullptr, &out, 192000.0, 0, paNoFlag,
            [](const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
                return static_cast<int>(paContinue);
            },
            nullptr);
    }

    static double secondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    std::vector<std::unique_ptr<ScriptedPortaudio>> copies;
    int copiesAvailable = 4;
    PortaudioWrapper wrapper{library, shortDeadlines(), [this](std::string& error) { return freshCopy(error); }};
};

TEST_F(HangingLibraryTest, AStopThatHangsIsGivenUpAtItsDeadlineAndTheNextRequestRunsOnAFreshCopy)
{
    wrapper.start(&config);
    PaStream* stream = nullptr;
    ASSERT_EQ(openMonoOutput(&stream), paNoError);
    ASSERT_EQ(wrapper.startStream(stream), paNoError);

    library.hangStops = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wrapper.stopStream(stream), paTimedOut);
    const double waited = secondsSince(start);
    // The stop deadline is 0.2 s; the rest is scheduling on a loaded machine.
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(wrapper.abandonedThreads(), 1u);

    const int givenUpCalls = library.calls.load();
    // The handle belongs to the copy given up: no other copy may see it, and that copy is never
    // called again. Closing it needs no fresh copy either (a stop on the way out must not wait
    // for one to start).
    EXPECT_EQ(wrapper.closeStream(stream), paBadStreamPtr);
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]->deviceCountCalls.load(), 1);
    EXPECT_EQ(copies[0]->closeCalls.load(), 0);
    EXPECT_EQ(wrapper.freshCopies(), 1u);
    EXPECT_EQ(wrapper.deviceScans(), 2u) << "a fresh copy looked for devices";

    // When the hung call returns at last, its thread ends without terminating the given-up copy.
    library.releaseHangs();
    ASSERT_TRUE(library.waitUntilNoneHangs());
    EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 1; }));
    EXPECT_EQ(library.calls.load(), givenUpCalls);
    EXPECT_EQ(library.terminateCalls.load(), 0);

    config.logger.shutdown();
    const std::string givenUp
        = "The sound-card library did not answer a stop request within 0.2 s: it is given up and started afresh";
    EXPECT_EQ(capture->messagesContaining("did not answer"), std::vector<std::string>{givenUp});
    // The program goes on with a fresh copy: an error, not the critical line of a program that gave up.
    EXPECT_EQ(zoztest::levelOf(*capture, givenUp), ZozuzoriLogger::LOG_ERROR);
    EXPECT_EQ(postedMessages(config), (std::vector<std::pair<int, std::string>>{{STATUS_ERROR, givenUp}}));
}

// A close that waits on a sound server that is still there (stopped, or starved) is waited for
// however long the server stalls, so that the copy keeps its one client on the server and takes
// it off once the server runs again: a copy given up then would leave that client on the server,
// unanswered. A server that goes meanwhile has the copy given up as before, and so does the
// process's end, which waits for nothing.
TEST_F(HangingLibraryTest, ACloseOnAStalledServerIsWaitedForWhileTheServerIsThere)
{
    enum class Then { answers, goes, processEnds };
    struct Case {
        const char* name;
        Then then;
        double after; // seconds; what happens then
        PaError result;
        std::uint32_t abandoned;
        const char* told; // the line that ends the wait
    };
    const Case cases[] = {
        {"answers again", Then::answers, 0.6, paNoError, 0, "The sound server answered the close request after"},
        // Forty times the request's own deadline, as a stall of a quarter of an hour is to the 1.5 s
        // that a close is given.
        {"answers after a long stall", Then::answers, 8.0, paNoError, 0,
            "The sound server answered the close request after"},
        {"goes meanwhile", Then::goes, 0.5, paTimedOut, 1,
            "The sound-card library did not answer a close request within 0."},
        {"the process ends", Then::processEnds, 0.5, paTimedOut, 1,
            "The sound-card library did not answer a close request within 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        ScriptedPortaudio library;
        populate(library);
        std::vector<std::unique_ptr<ScriptedPortaudio>> copies;
        PortaudioWrapper wrapper{library, shortDeadlines(), [&copies](std::string&) {
                                     copies.push_back(std::make_unique<ScriptedPortaudio>());
                                     populate(*copies.back());
                                     return copies.back().get();
                                 }};
        wrapper.start(&config);
        PaStream* stream = nullptr;
        ASSERT_EQ(openMonoOutput(wrapper, &stream), paNoError);
        ASSERT_EQ(wrapper.startStream(stream), paNoError);

        library.serverThere = true;
        library.hangCloses = 1;
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> waitTold{false};
        std::thread server([&] {
            // The wait is told to those who must not wait for the server (see waitsForServer).
            waitTold = eventually([&] { return wrapper.waitsForServer(); });
            std::this_thread::sleep_for(std::chrono::duration<double>(c.after));
            switch (c.then) {
            case Then::answers: library.releaseHangs(); break;
            case Then::goes: library.serverThere = false; break;
            case Then::processEnds: wrapper.prepareProcessEnd(); break;
            }
        });
        EXPECT_EQ(wrapper.closeStream(stream), c.result);
        const double waited = secondsSince(start);
        server.join();
        EXPECT_TRUE(waitTold.load());
        EXPECT_FALSE(wrapper.waitsForServer()) << "the wait is over";
        EXPECT_GE(waited, c.after);
        EXPECT_LT(waited, c.after + 1.5);
        EXPECT_EQ(wrapper.abandonedThreads(), c.abandoned);
        // The copy of the start answers on when its server did; otherwise a fresh one does.
        if (c.then != Then::processEnds) {
            EXPECT_EQ(wrapper.getDeviceCount(), 6);
            EXPECT_EQ(copies.size(), c.abandoned);
        }
        EXPECT_EQ(library.openStreamCount(), c.then == Then::answers ? 0 : 1);

        library.releaseHangs();
        wrapper.shutdown();
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
        config.logger.shutdown();
        EXPECT_EQ(
            capture->messagesContaining("does not answer a close request within 0.2 s: waiting for it").size(), 1u);
        EXPECT_EQ(capture->messagesContaining(c.told).size(), 1u);
        EXPECT_EQ(capture->messagesContaining("did not answer").size(), c.abandoned);
    }
}

// JACK cancels a client's notification thread wherever it is when the client closes; cancelled
// while it handled another client's arrival or departure, it leaves the library's lock held for
// good, and the close waits on it for ever (seen in a re-initialisation for a client that came
// and went, while the program started). That wait is not a stalled server: the copy is given up at
// the request's deadline although its server is still there, and a fresh copy answers.
TEST_F(HangingLibraryTest, ACallThatWaitsOnALockAnEndedThreadHoldsIsGivenUpThoughTheServerIsThere)
{
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    library.serverThere = true;
    library.hangOnLockOfEndedThread = true;
    library.hangTerminations = 1;
    const auto start = std::chrono::steady_clock::now();
    wrapper.reinitialize(); // no stream open: the copy terminates, and the termination hangs
    const double waited = secondsSince(start);
    // The re-initialisation's deadline is 1 s; a check of the server every 0.05 s after it.
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(library.hangingCalls.load(), 1) << "the given-up copy still waits on the lock";
    EXPECT_EQ(wrapper.abandonedThreads(), 1u);
    EXPECT_FALSE(wrapper.waitsForServer());
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]->fullInitializations.load(), 1);
    EXPECT_EQ(wrapper.freshCopies(), 1u);

    config.logger.shutdown();
    EXPECT_EQ(capture
                  ->messagesContaining("The sound-card library cannot answer a re-initialisation request: it waits "
                                       "on a lock that one of its own threads left held when it ended")
                  .size(),
        1u);
    EXPECT_EQ(capture->messagesContaining("did not answer a re-initialisation request within").size(), 1u);
    EXPECT_TRUE(capture->messagesContaining("waiting for it, as it is still there").empty())
        << "not taken for a server that does not answer";
}

// A sound server that starts while the library has no stream open is looked for at once (the
// lists offer it, an output waiting for a card opens on it); while a stream is open the library
// cannot look again without closing it, and does not.
TEST_F(HangingLibraryTest, ASoundServerThatStartsIsLookedForAtOnceWhileNoStreamIsOpen)
{
    for (const bool streamOpen : {false, true}) {
        SCOPED_TRACE(streamOpen ? "a stream open" : "no stream open");
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        ScriptedPortaudio library;
        populate(library);
        PortaudioDeadlines deadlines = shortDeadlines();
        deadlines.presenceSeconds = 0.02;
        PortaudioWrapper wrapper{library, deadlines};
        wrapper.start(&config);
        PaStream* stream = nullptr;
        if (streamOpen) {
            ASSERT_EQ(openMonoOutput(wrapper, &stream), paNoError);
        }
        ASSERT_EQ(wrapper.getDeviceCount(), 6);
        const std::uint64_t scans = wrapper.deviceScans();
        const int initialisations = library.fullInitializations.load();
        library.serversArriving = 1;
        if (!streamOpen) {
            EXPECT_TRUE(eventually([&] { return wrapper.deviceScans() == scans + 1; }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(150)); // several checks
        }
        EXPECT_EQ(wrapper.deviceScans(), scans + (streamOpen ? 0 : 1));
        EXPECT_EQ(library.fullInitializations.load(), initialisations + (streamOpen ? 0 : 1));
        EXPECT_EQ(library.initializationDepth(), 1);
        EXPECT_EQ(library.openStreamCount(), streamOpen ? 1 : 0);
        wrapper.shutdown();
        config.logger.shutdown();
        EXPECT_EQ(capture->messagesContaining("A sound server has started").size(), streamOpen ? 0u : 1u);
    }
}

TEST_F(HangingLibraryTest, AnOpenThatHangsNeverWritesIntoTheCallersMemoryAfterItsDeadline)
{
    // The caller's handle and parameters live on its stack in the program; here on the heap, so
    // that AddressSanitizer sees a late write into them.
    wrapper.start(&config);
    library.hangOpens = 1;
    auto handle = std::make_unique<PaStream*>(nullptr);
    auto parameters = std::make_unique<PaStreamParameters>(PaStreamParameters{0, 1, paFloat32, 0.05, nullptr});
    EXPECT_EQ(wrapper.openStream(handle.get(), nullptr, parameters.get(), 192000.0, 0, paNoFlag, nullptr, nullptr),
        paTimedOut);
    EXPECT_EQ(*handle, nullptr);
    handle.reset();
    parameters.reset();
    library.releaseHangs();
    ASSERT_TRUE(library.waitUntilNoneHangs());
    // The late open went through with the thread's own copy of the parameters.
    ASSERT_TRUE(eventually([&] { return library.opens().size() == 1u; }));
    EXPECT_EQ(library.opens()[0].output.channelCount, 1);
    EXPECT_EQ(wrapper.getDeviceCount(), 6) << "answered by a fresh copy";
    EXPECT_EQ(copies.size(), 1u);
}

TEST_F(HangingLibraryTest, AReinitialisationThatCannotTerminateMovesToAFreshCopyWithoutTerminating)
{
    // PortAudio aborts the process when it terminates a JACK client whose server has gone.
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    library.safeToTerminate = false;
    wrapper.reinitialize();
    EXPECT_EQ(library.terminateCalls.load(), 0);
    EXPECT_EQ(library.initializationDepth(), 1) << "left as it is";
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]->fullInitializations.load(), 1);
    EXPECT_EQ(wrapper.abandonedThreads(), 0u) << "the thread ended in order";

    // The fresh copy can be terminated: the shutdown does.
    wrapper.shutdown();
    EXPECT_EQ(copies[0]->terminateCalls.load(), 1);
    EXPECT_EQ(library.terminateCalls.load(), 0);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("sound server of the sound-card library has gone").size(), 1u);
}

// A copy given up because its server went keeps that server's shared memory mapped: the wrapper
// lets go of it once the server removed it, and not before, whichever way the copy was given up:
// at the next initialisation, or within seconds while the output plays on without one (a server
// that removes its files only after the copy gave it up). The memory then reads as zeros and takes
// no room.
TEST_F(HangingLibraryTest, TheSharedMemoryOfAGivenUpCopysServerIsLetGoOnceTheServerRemovedIt)
{
    for (const auto& [hangs, reinitialises] : {std::pair{false, true}, std::pair{true, true}, std::pair{true, false}}) {
        SCOPED_TRACE(hangs ? "a stop that hangs" : "a reinitialisation that cannot terminate");
        SCOPED_TRACE(reinitialises ? "initialised again" : "not initialised again");
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        ScriptedPortaudio library;
        populate(library);
        const std::string prefix = fmt::format("/dev/shm/zoztest-{}-server-", ::getpid());
        library.serverMemoryPrefix = prefix;
        std::vector<std::unique_ptr<ScriptedPortaudio>> fresh;
        PortaudioDeadlines deadlines = shortDeadlines();
        deadlines.presenceSeconds = 0.05;
        PortaudioWrapper wrapper{library, deadlines, [&](std::string&) {
                                     fresh.push_back(std::make_unique<ScriptedPortaudio>());
                                     populate(*fresh.back());
                                     return fresh.back().get();
                                 }};
        constexpr std::size_t bytes = 1u << 20;
        const std::string file = prefix + "segment";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, bytes), 0);
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* segment = static_cast<std::uint8_t*>(mapped);
        std::fill_n(segment, bytes, std::uint8_t{0x5a});

        wrapper.start(&config);
        ASSERT_EQ(wrapper.getDeviceCount(), 6);
        if (hangs) {
            PaStream* stream = nullptr;
            ASSERT_EQ(openMonoOutput(wrapper, &stream), paNoError);
            library.hangStops = 1;
            EXPECT_EQ(wrapper.stopStream(stream), paTimedOut);
        } else {
            library.safeToTerminate = false;
            wrapper.reinitialize();
        }
        // The fresh copy starts while the server's file is still there: nothing is let go.
        ASSERT_EQ(wrapper.getDeviceCount(), 6);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(segment[bytes - 1], 0x5a);

        if (!reinitialises) {
            // The given-up copy let go while the file was there, before it was removed.
            ASSERT_TRUE(eventually([&] { return library.letGoCalls.load() == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ::unlink(file.c_str());
        if (reinitialises)
            wrapper.reinitialize(); // the fresh copy's next initialisation
        // Or the end of letting the given-up copy go, which may come a moment later, or a look
        // between requests. Its report comes after the pages were replaced: the segment is read
        // only then, as nothing may read memory while another thread maps over it.
        EXPECT_TRUE(eventually([&] { return !capture->messagesContaining("Released").empty(); }));
        EXPECT_EQ(segment[0], 0u);
        EXPECT_EQ(segment[bytes - 1], 0u);
        wrapper.reinitialize();
        library.releaseHangs();
        wrapper.shutdown();
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
        ::munmap(mapped, bytes);
        config.logger.shutdown();
        EXPECT_EQ(capture->messagesContaining("Released"),
            std::vector<std::string>{"Released 1.0 MB of shared memory of a sound server that has gone"})
            << "once, when it went";
    }
}

// PortAudio waits ten minutes in a stop or close of a JACK stream whose server has gone: the call
// is not made, the copy is left, and the next request runs on a fresh copy. A stream on another
// host interface is stopped and closed as ever, since its device stays busy until it is closed.
TEST_F(HangingLibraryTest, AStopOrCloseOfAJackStreamWhoseServerHasGoneIsNotMade)
{
    struct Case {
        const char* name;
        bool jackDevice;
        bool serverThere;
        bool close;
        bool made;
    };
    const Case cases[] = {
        {"stop, JACK, server gone", true, false, false, false},
        {"close, JACK, server gone", true, false, true, false},
        {"close, JACK, server there", true, true, true, true},
        {"close, ALSA, JACK server gone", false, false, true, true},
        {"stop, ALSA, JACK server gone", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        ScriptedPortaudio library;
        populate(library);
        const int alsa = library.addDevice({"hw", library.addHostApi("ALSA", paALSA)});
        std::vector<std::unique_ptr<ScriptedPortaudio>> fresh;
        PortaudioWrapper wrapper{library, shortDeadlines(), [&](std::string&) {
                                     fresh.push_back(std::make_unique<ScriptedPortaudio>());
                                     populate(*fresh.back());
                                     return fresh.back().get();
                                 }};
        wrapper.start(&config);
        PaStream* stream = nullptr;
        ASSERT_EQ(openMonoOutput(wrapper, &stream, c.jackDevice ? 0 : alsa), paNoError);
        ASSERT_EQ(wrapper.startStream(stream), paNoError);
        library.safeToTerminate = c.serverThere;

        const auto start = std::chrono::steady_clock::now();
        const PaError error = c.close ? wrapper.closeStream(stream) : wrapper.stopStream(stream);
        EXPECT_LT(secondsSince(start), 0.2) << "answered at once, not at the deadline";
        EXPECT_EQ(library.closeCalls.load() + library.stopCalls.load(), c.made ? 1 : 0);
        EXPECT_EQ(error, c.made ? paNoError : paTimedOut);
        EXPECT_EQ(wrapper.abandonedThreads(), 0u) << "no thread is left in the library";
        EXPECT_EQ(wrapper.getDeviceCount(), c.made ? 7 : 6);
        EXPECT_EQ(fresh.size(), c.made ? 0u : 1u);
        EXPECT_TRUE(eventually([&] { return library.letGoCalls.load() == (c.made ? 0 : 1); }));
        wrapper.shutdown();
        EXPECT_EQ(library.terminateCalls.load(), c.serverThere ? 1 : 0) << "terminated only with its server there";
        EXPECT_EQ(wrapper.requestThreadsAlive(), 0);
        config.logger.shutdown();
        EXPECT_EQ(
            capture->messagesContaining("sound server of the sound-card library has gone").size(), c.made ? 0u : 1u);
    }
}

// At the process's end a stream on a JACK device is stopped but neither closed nor terminated with
// the library: closing it unregisters its ports, which libjack's own thread could be walking (a
// crash at the end). A stream on another host interface is closed and the library terminated as
// ever; before the end a JACK stream is closed as ever too.
TEST_F(HangingLibraryTest, AtTheProcessEndAJackStreamIsStoppedButNeverClosed)
{
    struct Case {
        const char* name;
        bool jackDevice;
        bool ending;
        bool closed;
    };
    const Case cases[] = {
        {"JACK, process ending", true, true, false},
        {"ALSA, process ending", false, true, true},
        {"JACK, running", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZozuzoriInstanceConfig config;
        ScriptedPortaudio library;
        populate(library);
        const int alsa = library.addDevice({"hw", library.addHostApi("ALSA", paALSA)});
        int freshAsked = 0;
        PortaudioWrapper wrapper{library, shortDeadlines(), [&](std::string& error) -> PortaudioLibrary* {
                                     ++freshAsked;
                                     error = "none in this test";
                                     return nullptr;
                                 }};
        wrapper.start(&config);
        PaStream* stream = nullptr;
        ASSERT_EQ(openMonoOutput(wrapper, &stream, c.jackDevice ? 0 : alsa), paNoError);
        ASSERT_EQ(wrapper.startStream(stream), paNoError);
        if (c.ending)
            wrapper.prepareProcessEnd();

        EXPECT_EQ(wrapper.stopStream(stream), paNoError);
        EXPECT_EQ(wrapper.closeStream(stream), c.closed ? paNoError : paTimedOut);
        EXPECT_EQ(library.stopCalls.load(), 1) << "stopped in every case: its ports leave their connections";
        EXPECT_EQ(library.closeCalls.load(), c.closed ? 1 : 0);
        wrapper.shutdown();
        EXPECT_EQ(library.terminateCalls.load(), c.closed ? 1 : 0) << "a termination would close it after all";
        EXPECT_EQ(library.letGoCalls.load(), 0);
        EXPECT_EQ(freshAsked, 0) << "the copy is not given up";
        EXPECT_EQ(wrapper.requestThreadsAlive(), 0);
    }
}

// A copy given up keeps its JACK client's threads and the server's memory until it is let go of,
// whichever way it was given up; the copy in use is never let go of.
TEST_F(HangingLibraryTest, EveryCopyGivenUpIsLetGoOfOnceAndTheCopyInUseNever)
{
    enum class Way { stopHangs, cannotTerminate, serverGoneAtClose };
    for (const Way way : {Way::stopHangs, Way::cannotTerminate, Way::serverGoneAtClose}) {
        SCOPED_TRACE(static_cast<int>(way));
        ZozuzoriInstanceConfig config;
        ScriptedPortaudio library;
        populate(library);
        std::vector<std::unique_ptr<ScriptedPortaudio>> fresh;
        PortaudioWrapper wrapper{library, shortDeadlines(), [&](std::string&) {
                                     fresh.push_back(std::make_unique<ScriptedPortaudio>());
                                     populate(*fresh.back());
                                     return fresh.back().get();
                                 }};
        wrapper.start(&config);
        PaStream* stream = nullptr;
        ASSERT_EQ(openMonoOutput(wrapper, &stream), paNoError);
        switch (way) {
        case Way::stopHangs:
            library.hangStops = 1;
            EXPECT_EQ(wrapper.stopStream(stream), paTimedOut);
            break;
        case Way::cannotTerminate:
            ASSERT_EQ(wrapper.closeStream(stream), paNoError);
            library.safeToTerminate = false;
            wrapper.reinitialize();
            break;
        case Way::serverGoneAtClose:
            library.safeToTerminate = false;
            EXPECT_EQ(wrapper.closeStream(stream), paTimedOut);
            break;
        }
        ASSERT_EQ(wrapper.getDeviceCount(), 6);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_TRUE(eventually([&] { return library.letGoCalls.load() == 1; }));
        wrapper.reinitialize();
        library.releaseHangs();
        wrapper.shutdown();
        EXPECT_EQ(library.letGoCalls.load(), 1);
        EXPECT_EQ(fresh[0]->letGoCalls.load(), 0);
        EXPECT_EQ(fresh[0]->terminateCalls.load(), 2) << "terminated at its reinitialisation and at the end";
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
    }
}

// PortAudio aborts the process when its JACK server goes between its client's open and its
// activation. Wherever the library is initialised (at the start, at a re-initialisation, at a
// rescan for a sound server that started), the process lives on: the copy is never called again,
// its requests fail at once as on a library that is not initialised, and the next
// re-initialisation (which a stream's failed series asks for) moves on to a fresh copy that plays.
TEST_F(HangingLibraryTest, AnInitialisationThatAbortsCostsTheCopyAndNotTheProcess)
{
    enum class Where { atTheStart, atAReinitialisation, atARescan };
    for (const Where where : {Where::atTheStart, Where::atAReinitialisation, Where::atARescan}) {
        SCOPED_TRACE(static_cast<int>(where));
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        ScriptedPortaudio library;
        populate(library);
        std::vector<std::unique_ptr<ScriptedPortaudio>> fresh;
        PortaudioDeadlines deadlines = shortDeadlines();
        deadlines.presenceSeconds = 0.02;
        PortaudioWrapper wrapper{library, deadlines, [&](std::string&) {
                                     fresh.push_back(std::make_unique<ScriptedPortaudio>());
                                     populate(*fresh.back());
                                     return fresh.back().get();
                                 }};
        const auto told = [&] { return capture->messagesContaining("aborted its initialisation").size(); };
        if (where == Where::atTheStart)
            library.abortInitializations = 1;
        wrapper.start(&config);
        if (where != Where::atTheStart) {
            ASSERT_EQ(wrapper.getDeviceCount(), 6);
            library.abortInitializations = 1;
        }
        if (where == Where::atAReinitialisation) {
            wrapper.reinitialize();
        } else {
            if (where == Where::atARescan)
                library.serversArriving = 1;
            ASSERT_TRUE(eventually([&] { return told() == 1; }));
            const int calls = library.calls.load();
            EXPECT_EQ(wrapper.getDeviceCount(), paNotInitialized);
            EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);
            PaStream* refused = nullptr;
            EXPECT_EQ(openMonoOutput(wrapper, &refused), paNotInitialized);
            EXPECT_EQ(library.calls.load(), calls) << "the aborted copy was called again";
            EXPECT_TRUE(fresh.empty()) << "moved on before a re-initialisation";
            wrapper.reinitialize();
        }
        const int calls = library.calls.load();
        EXPECT_EQ(wrapper.getDeviceCount(), 6);
        ASSERT_EQ(fresh.size(), 1u);
        PaStream* stream = nullptr;
        ASSERT_EQ(openMonoOutput(wrapper, &stream), paNoError);
        EXPECT_EQ(fresh[0]->openStreamCount(), 1);
        ASSERT_EQ(wrapper.closeStream(stream), paNoError);
        wrapper.shutdown();
        EXPECT_EQ(library.calls.load(), calls) << "the aborted copy was called again";
        EXPECT_EQ(library.terminateCalls.load(), where == Where::atTheStart ? 0 : 1) << "only before the abort";
        EXPECT_EQ(fresh[0]->initializationDepth(), 0);
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
        config.logger.shutdown();
        EXPECT_EQ(told(), 1u);
    }
}

// PortAudio aborts the process, too, when its JACK server goes after the check that the server
// still holds the library's client and before the termination closed it. At a re-initialisation
// with no stream open and at the end of the request thread alike, the process lives on, the copy
// is never called again, and the wrapper plays on through a fresh copy.
TEST_F(HangingLibraryTest, ATerminationThatAbortsCostsTheCopyAndNotTheProcess)
{
    enum class Where { atAReinitialisation, atTheEnd };
    for (const Where where : {Where::atAReinitialisation, Where::atTheEnd}) {
        SCOPED_TRACE(static_cast<int>(where));
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        ScriptedPortaudio library;
        populate(library);
        std::vector<std::unique_ptr<ScriptedPortaudio>> fresh;
        PortaudioWrapper wrapper{library, shortDeadlines(), [&](std::string&) {
                                     fresh.push_back(std::make_unique<ScriptedPortaudio>());
                                     populate(*fresh.back());
                                     return fresh.back().get();
                                 }};
        const auto told = [&] { return capture->messagesContaining("aborted its termination").size(); };
        wrapper.start(&config);
        ASSERT_EQ(wrapper.getDeviceCount(), 6);
        library.abortTerminations = 1;
        if (where == Where::atAReinitialisation) {
            wrapper.reinitialize();
        } else {
            wrapper.shutdown();
            wrapper.start(&config);
        }
        const int calls = library.calls.load();
        EXPECT_EQ(wrapper.getDeviceCount(), 6);
        ASSERT_EQ(fresh.size(), 1u);
        PaStream* stream = nullptr;
        ASSERT_EQ(openMonoOutput(wrapper, &stream), paNoError);
        EXPECT_EQ(fresh[0]->openStreamCount(), 1);
        ASSERT_EQ(wrapper.closeStream(stream), paNoError);
        wrapper.shutdown();
        EXPECT_EQ(library.calls.load(), calls) << "the aborted copy was called again";
        EXPECT_EQ(library.terminateCalls.load(), 1);
        EXPECT_EQ(fresh[0]->initializationDepth(), 0);
        EXPECT_TRUE(eventually([&] { return wrapper.requestThreadsAlive() == 0; }));
        config.logger.shutdown();
        EXPECT_EQ(told(), 1u);
    }
}

TEST_F(HangingLibraryTest, ShutdownEndsWithinItsDeadlineWhenTheTerminationHangs)
{
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    library.hangTerminations = 1;
    const auto start = std::chrono::steady_clock::now();
    wrapper.shutdown();
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(wrapper.abandonedThreads(), 1u);
    config.logger.shutdown();
    EXPECT_EQ(
        capture->messagesContaining("The sound-card library did not end within 0.3 s: it is left behind").size(), 1u);
}

TEST_F(HangingLibraryTest, WithoutAFreshCopyTheWrapperSaysSoOnceAndAnswersAtOnce)
{
    copiesAvailable = 0;
    std::atomic<int> exhausted{0};
    wrapper.setOnLibraryExhausted([&] { ++exhausted; });
    wrapper.start(&config);
    PaStream* stream = nullptr;
    ASSERT_EQ(openMonoOutput(&stream), paNoError);
    library.hangCloses = 1;
    EXPECT_EQ(wrapper.closeStream(stream), paTimedOut);
    EXPECT_EQ(exhausted.load(), 0) << "told only once a fresh copy was asked for and could not be had";

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(wrapper.getDeviceCount(), 0);
        EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);
        EXPECT_EQ(wrapper.getDefaultOutputDevice(), paNoDevice);
    }
    EXPECT_LT(secondsSince(start), 0.2) << "no request waits for a library that is not there";
    EXPECT_EQ(exhausted.load(), 1) << "the application is told once, so that it can restart the process";
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("cannot be started afresh (no namespace left)").size(), 1u);
}

TEST_F(HangingLibraryTest, TheLibrariesOwnMessagesGoToTheDebugLevelOnceAndNeverToTheConsole)
{
    library.printsOnInitialize = true;
    wrapper.start(&config);
    ASSERT_EQ(wrapper.getDeviceCount(), 6);
    // Every initialisation prints the same lines again; the log takes them once.
    wrapper.reinitialize();
    wrapper.reinitialize();
    EXPECT_EQ(library.initializeCalls.load(), 3);
    EXPECT_GE(library.routeCalls.load(), 6) << "routed before and after every initialisation";

    // A message from a thread of the library's own (a real-time one, say) is not formatted or
    // logged, only counted.
    const std::uint64_t droppedBefore = SoundLibraryDiagnostics::droppedMessages();
    std::thread([] { SoundLibraryDiagnostics::jackHandler("JackSocketClientChannel read fail"); }).join();
    EXPECT_EQ(SoundLibraryDiagnostics::droppedMessages(), droppedBefore + 1);

    config.logger.shutdown();
    const std::vector<std::string> expected{"ALSA confmisc.c:855 (parse_card): cannot find card '0'",
        "ALSA conf.c:5180 (_snd_config_evaluate): function snd_func_card_inum returned error (error -2)",
        "JACK: jack server is not running or cannot be started"};
    EXPECT_EQ(messagesWithAnyOf(*capture, {"ALSA", "JACK"}), expected);
    for (const std::string& line : expected)
        EXPECT_EQ(zoztest::levelOf(*capture, line), ZozuzoriLogger::LOG_DEBUG) << line;
}

} // namespace
