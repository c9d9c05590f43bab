#include "soundcard/PortaudioWrapper.h"

#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/soundcard/SoundcardTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::ScriptedPortaudio;

using zoztest::postedMessages;

class PortaudioWrapperTest : public ::testing::Test {
protected:
    // Opens a mono output on device 0 through the wrapper, with a callback that only continues.
    PaError openMonoOutput(PaStream** stream)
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
}

TEST_F(PortaudioWrapperTest, AFailedInitialisationIsReportedAndAReinitialisationRepairsIt)
{
    library.failInitializations = 1;
    wrapper.start(&config);

    EXPECT_LT(wrapper.getDeviceCount(), 0) << "every call fails while the library is not initialised";
    EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);

    wrapper.reinitialize();
    EXPECT_EQ(wrapper.getDeviceCount(), 6);
    ASSERT_NE(wrapper.getDeviceInfo(2), nullptr);
    EXPECT_STREQ(wrapper.getDeviceInfo(2)->name, "device 2");
    // The failed initialisation is never terminated.
    EXPECT_EQ(library.terminateCalls.load(), 0);

    const std::string failure
        = std::string("Failed to initialize portaudio: ") + Pa_GetErrorText(paUnanticipatedHostError);
    const auto posted = postedMessages(config);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], (std::pair<int, std::string>{STATUS_CRITICAL, failure}));
    EXPECT_EQ(posted[1], (std::pair<int, std::string>{STATUS_WARNING, "Cannot list audio devices..."}));
    config.logger.shutdown();
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{failure, "Cannot list audio devices..."}));
    const auto entries = capture->entries();
    EXPECT_EQ(entries[0].level, ZozuzoriLogger::LOG_CRITICAL);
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
