#include "app/Version.h"
#include "app/ZozuzoriStandaloneDecoderController.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "platform/SystemFeatures.h"
#include "playout/GpsSyncedSoundcardOutput.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "soundcard/PortAudioSoundcardStream.h"
#include "tests/app/SinkRecorder.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/soundcard/SoundcardTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::eventually;
using Events = std::vector<std::string>;

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() { build(recorder.factory()); }

    void build(ZozuzoriStandaloneDecoderController::SinkFactory sinks)
    {
        controller.reset(new ZozuzoriStandaloneDecoderController(&config, std::move(sinks)));
        ASSERT_NE(controller, nullptr);
        // Also while the controller is being destroyed, when `controller` is empty already.
        TRPReceiver* receiver = controller->receiver.get();
        recorder.receiverRunning = [receiver] { return receiver->running(); };
    }

    // Every request so far has been taken and acted on: the control thread sleeps again with
    // nothing pending.
    bool settled()
    {
        return eventually(
            [&] { return controller->controlSignal.pendingCount() == 0 && controller->controlSignal.isWaiting(); });
    }

    bool logged(const std::string& text)
    {
        return eventually([&] { return !capture->messagesContaining(text).empty(); });
    }

    std::size_t countOf(const std::string& text) { return capture->messagesContaining(text).size(); }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    zoztest::SinkRecorder recorder;
    std::unique_ptr<ZozuzoriStandaloneDecoderController> controller;
};

TEST_F(ControllerTest, ConstructionAnnouncesTheInstanceOnceAndLeavesTheChainStopped)
{
    EXPECT_FALSE(controller->receiver->running());
    EXPECT_EQ(controller->sinkStream(), nullptr);
    EXPECT_EQ(controller->sinkOutput(), nullptr);
    EXPECT_TRUE(recorder.events().empty());

    controller.reset();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Starting Zozuzori"),
        (Events{
            fmt::format("Starting Zozuzori {} / build {}, sample rate 192000 Hz", app::versionText, app::buildId)}));
}

// The recovery rows are judged against the delay the operator sets on the output buffer, also
// when it changes while the decoder runs.
TEST_F(ControllerTest, TheReceiverJudgesTheRecoveryRowsAgainstTheOutputDelaySetting)
{
    for (const float seconds : {2.5f, 0.3f}) {
        controller->player->chain().settings().bufferSeconds = seconds;
        EXPECT_EQ(controller->receiver->redundancy().decoderDelay(), seconds);
    }
}

// The controller asks the processor what its vector kernels may use; the answer is this machine's.
TEST_F(ControllerTest, ConstructionDetectsTheProcessorsVectorFeatures)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    EXPECT_EQ(platform::useSse2(), __builtin_cpu_supports("sse2") != 0);
    // The compiler's own test also asks whether the system saves the AVX registers.
    EXPECT_EQ(platform::useAvx2(), __builtin_cpu_supports("avx2") != 0);
#else
    GTEST_SKIP() << "the vector features are those of x86 processors";
#endif
}

TEST_F(ControllerTest, EnableAndDisableActOnStreamStageAndReceiverInThatOrder)
{
    controller->setSoundcardIndex(3);
    EXPECT_EQ(
        recorder.take(), (Events{"stream built: 1 channel(s), direction 0, card 3", "stream-locked stage built"}));
    controller->startControlThread();

    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(controller->receiver->running());
    EXPECT_EQ(recorder.take(), (Events{"stream start (receiver off)", "stage start (receiver off)"}));

    controller->requestEnabled(false);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(controller->receiver->running());
    EXPECT_EQ(recorder.take(), (Events{"stream stop (receiver on)", "stage stop (receiver on)"}));

    // A wake without a change of the wish does nothing.
    controller->requestEnabled(false);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(ControllerTest, OnThenOffBeforeTheThreadWakesLeavesTheChainAlone)
{
    controller->setSoundcardIndex(0);
    recorder.take();
    controller->requestEnabled(true);
    controller->requestEnabled(false);
    controller->startControlThread();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_FALSE(controller->receiver->running());

    // The thread is alive: the next wish is acted on.
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    EXPECT_EQ(recorder.take(), (Events{"stream start (receiver off)", "stage start (receiver off)"}));
}

// Without a sink an on request only logs; the chain starts as soon as a sink exists, receiver
// included, rather than leaving the sink running without input.
TEST_F(ControllerTest, AnOnRequestWithoutASinkStartsNothingUntilTheSinkIsBuilt)
{
    controller->startControlThread();
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(logged("Attempt to enable Zozuzori without setting sink mode!"));
    EXPECT_FALSE(controller->receiver->running());
    EXPECT_TRUE(recorder.events().empty());

    controller->setSoundcardIndex(2);
    ASSERT_TRUE(eventually([&] { return controller->receiver->running(); }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(recorder.take(),
        (Events{"stream built: 1 channel(s), direction 0, card 2", "stream-locked stage built",
            "stream start (receiver off)", "stage start (receiver off)"}));
}

TEST_F(ControllerTest, DestructionWhileRunningStopsTheChainBeforeDestroyingIt)
{
    controller->setSoundcardIndex(1);
    controller->startControlThread();
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    recorder.take();

    controller.reset();
    EXPECT_EQ(recorder.take(),
        (Events{"stream stop (receiver on)", "stage stop (receiver on)", "stream destroyed (receiver off)",
            "stage destroyed"}));
    config.logger.shutdown();
    EXPECT_EQ(countOf("Failed to join thread"), 0u);
    EXPECT_EQ(countOf("without setting sink mode"), 0u);
}

// A new card in the same mode only moves the stream; a change of the GPS mode rebuilds the sink
// (stream before stage) and, while the chain runs, starts the new one at once.
TEST_F(ControllerTest, TheSinkFollowsTheCardAndIsRebuiltForAnotherGpsMode)
{
    controller->setSoundcardIndex(1);
    controller->startControlThread();
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    recorder.take();

    AudioCallbackProvider* stream = controller->sinkStream();
    controller->setSoundcardIndex(4);
    EXPECT_EQ(controller->sinkStream(), stream);
    EXPECT_EQ(stream->deviceIndex(), 4);
    EXPECT_EQ(recorder.take(), (Events{"stream restart on 4"}));
    EXPECT_TRUE(logged("Changing soundcard to index 4"));

    config.gpsEnabled = true;
    controller->setSoundcardIndex(4);
    EXPECT_TRUE(controller->sinkGpsSyncedNow());
    EXPECT_EQ(controller->sinkStream()->channelCount(), 2);
    EXPECT_EQ(recorder.take(),
        (Events{"stream stop (receiver on)", "stream destroyed (receiver on)", "stage stop (receiver on)",
            "stage destroyed", "stream built: 2 channel(s), direction 2, card 4", "GPS-locked stage built",
            "stream start (receiver on)", "stage start (receiver on)"}));
    EXPECT_TRUE(controller->receiver->running());
}

// GPS mode the card cannot play is refused: the sink that follows the stream plays on untouched (not
// reopened), and the reason is kept for the pages and told once. Judged again when the cards change,
// a GPS sink whose card cannot play it gives way to one that follows the stream, and one whose card
// can stays as it is.
TEST_F(ControllerTest, GpsModeTheCardCannotPlayLeavesTheSinkFollowingTheStream)
{
    std::atomic<bool> oneInput{true};
    auto sinks = recorder.factory();
    sinks.gpsRefusal = [&](ZozuzoriInstanceConfig&, int) -> std::string {
        return oneInput.load() ? "its sound card has 1 input channel(s)" : "";
    };
    controller.reset();
    build(sinks);
    const std::string told = "GPS synchronization cannot be switched on: its sound card has 1 input channel(s); the "
                             "FM output follows the stream";
    controller->setSoundcardIndex(3);
    controller->startControlThread();
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    recorder.take();

    config.gpsEnabled = true;
    controller->setSoundcardIndex(3);
    EXPECT_EQ(recorder.take(), Events{}) << "the card plays on";
    EXPECT_FALSE(controller->sinkGpsSyncedNow());
    EXPECT_EQ(controller->gpsRefusal(), "its sound card has 1 input channel(s)");
    EXPECT_EQ(zoztest::postedMessages(config).back(), std::make_pair(int{STATUS_ERROR}, told));
    config.gpsEnabled = false; // the row put back
    controller->setSoundcardIndex(3);
    EXPECT_EQ(recorder.take(), Events{});
    EXPECT_EQ(controller->gpsRefusal(), "");
    controller->judgeGpsModeAgain();
    EXPECT_EQ(recorder.take(), Events{}) << "no GPS mode to judge";

    // GPS mode taken on a card that can play it, judged again as the cards change.
    oneInput = false;
    config.gpsEnabled = true;
    controller->setSoundcardIndex(3);
    ASSERT_TRUE(controller->sinkGpsSyncedNow());
    recorder.take();
    controller->judgeGpsModeAgain();
    EXPECT_EQ(recorder.take(), Events{});
    oneInput = true;
    controller->judgeGpsModeAgain();
    EXPECT_FALSE(controller->sinkGpsSyncedNow());
    EXPECT_EQ(recorder.take(),
        (Events{"stream stop (receiver on)", "stream destroyed (receiver on)", "stage stop (receiver on)",
            "stage destroyed", "stream built: 1 channel(s), direction 0, card 3", "stream-locked stage built",
            "stream start (receiver on)", "stage start (receiver on)"}));
    EXPECT_EQ(controller->gpsRefusal(), "its sound card has 1 input channel(s)");
    config.logger.shutdown();
    EXPECT_EQ(countOf("GPS synchronization cannot be switched on"), 2u) << "once for each refusal";
}

// A change of the sink that waits for a sound server that stalls (the old stream's stop waits for
// the server to run again) holds neither the caller (a web request, the main loop) nor those who
// read the sink (the status tick, the pages): the caller goes on once GPS mode is judged, the sink
// reads as before, and the latest change asked for is made once the server runs again.
TEST_F(ControllerTest, AChangeThatWaitsForAStalledServerHoldsNeitherTheCallerNorTheSinksReaders)
{
    std::atomic<bool> stalled{false};
    auto sinks = recorder.factory();
    sinks.serverStalls = [&] { return stalled.load(); };
    controller.reset();
    build(sinks);
    controller->setSoundcardIndex(1);
    controller->startControlThread();
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    AudioCallbackProvider* playing = controller->sinkStream();
    recorder.take();
    EXPECT_FALSE(controller->sinkWaitsForServer());

    stalled = true;
    recorder.stopsWait = true;
    // Let go in any case, so that a caller held by the stop comes back and fails below.
    std::atomic<bool> ranAgain{false};
    std::thread server([&] {
        const auto until = std::chrono::steady_clock::now() + ZozuzoriStandaloneDecoderController::sinkWishWait * 2;
        while (!ranAgain.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        recorder.releaseStops();
    });
    config.gpsEnabled = true;
    const auto asked = std::chrono::steady_clock::now();
    controller->setSoundcardIndex(1);
    // Another card asked for meanwhile, behind the change that waits.
    controller->setSoundcardIndex(4);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(recorder.stopsWait.load()) << "the callers came back only once the stop returned";
    EXPECT_LT(seconds, std::chrono::duration<double>(ZozuzoriStandaloneDecoderController::sinkWishWait).count());
    EXPECT_TRUE(controller->sinkWaitsForServer());
    // The sink's readers are answered meanwhile, about the sink that still plays.
    EXPECT_EQ(controller->sinkStream(), playing);
    EXPECT_FALSE(controller->sinkGpsSyncedNow());
    EXPECT_EQ(controller->gpsRefusal(), "");
    EXPECT_FALSE(controller->sinkXrunCounts().has_value()) << "no PortAudio stream here, and no wait either";
    ASSERT_TRUE(eventually([&] { return recorder.events() == Events{"stream stop (receiver on)"}; }));
    EXPECT_EQ(controller->sinkStream(), playing);

    // The server runs again: the latest change is made.
    stalled = false;
    ranAgain = true;
    server.join();
    ASSERT_TRUE(eventually([&] { return !controller->sinkWaitsForServer(); }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(controller->sinkGpsSyncedNow());
    EXPECT_EQ(controller->sinkStream()->deviceIndex(), 4);
    EXPECT_EQ(recorder.take(),
        (Events{"stream stop (receiver on)", "stream destroyed (receiver on)", "stage stop (receiver on)",
            "stage destroyed", "stream built: 2 channel(s), direction 2, card 1", "GPS-locked stage built",
            "stream start (receiver on)", "stage start (receiver on)", "stream restart on 4"}));
}

TEST_F(ControllerTest, TheSoundcardFactoryBuildsTheStageOfTheMode)
{
    auto sinks = recorder.factory();
    sinks.stage = ZozuzoriStandaloneDecoderController::SinkFactory::soundcard().stage;
    controller.reset();
    build(sinks);

    controller->setSoundcardIndex(0);
    EXPECT_NE(dynamic_cast<StreamSyncedSoundcardOutput*>(controller->sinkOutput()), nullptr);
    config.gpsEnabled = true;
    controller->setSoundcardIndex(0);
    EXPECT_NE(dynamic_cast<GpsSyncedSoundcardOutput*>(controller->sinkOutput()), nullptr);
}

// A sink that cannot be built is reported and leaves none; switching off then still stops the
// receiver, and the next sound-card change builds the sink again.
TEST_F(ControllerTest, ASinkThatCannotBeBuiltIsRetriedAtTheNextChange)
{
    controller->setSoundcardIndex(1);
    controller->startControlThread();
    controller->requestEnabled(true);
    ASSERT_TRUE(settled());
    recorder.take();

    recorder.failStages = true;
    config.gpsEnabled = true;
    controller->setSoundcardIndex(1);
    EXPECT_EQ(controller->sinkOutput(), nullptr);
    EXPECT_EQ(controller->sinkStream(), nullptr);
    const std::string failure = "Soundcard output could not be built; it is retried at the next soundcard change";
    EXPECT_TRUE(logged(failure));
    EXPECT_EQ(zoztest::postedMessages(config).back(), std::make_pair(int{STATUS_CRITICAL}, failure));

    controller->requestEnabled(false);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logged("Attempt to disable Zozuzori without setting sink mode!"));
    EXPECT_FALSE(controller->receiver->running());

    recorder.failStages = false;
    recorder.take();
    controller->setSoundcardIndex(1);
    EXPECT_EQ(recorder.take(), (Events{"stream built: 2 channel(s), direction 2, card 1", "GPS-locked stage built"}));
}

TEST_F(ControllerTest, TheFailureModeNeedsASoundcardStream)
{
    struct Case {
        bool withSink;
        const char* message;
    };
    for (const Case c : {Case{false, "Attempt to change soundcard failure mode without setting sink mode!"},
             Case{true, "Attempt to set soundcard mode when not using a soundcard!"}}) {
        if (c.withSink)
            controller->setSoundcardIndex(0);
        const std::size_t before = countOf(c.message);
        controller->setSoundcardFailureMode(true);
        EXPECT_TRUE(eventually([&] { return countOf(c.message) == before + 1; })) << c.message;
    }
}

// With failure mode set, a sound card that cannot be opened ends the control thread: later
// requests change nothing, and destruction still stops the chain and joins the thread quietly.
TEST(ControllerFailureTest, ASoundcardThatNeverOpensEndsTheControlThread)
{
    zoztest::ScriptedPortaudio library;
    library.addDevice({"system", library.addHostApi("JACK Audio Connection Kit", paJACK)});
    library.failOpens = -1;
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    PortaudioWrapper wrapper(library);
    wrapper.start(&config);

    zoztest::SinkRecorder recorder;
    auto sinks = recorder.factory();
    sinks.stream = [&wrapper](ZozuzoriInstanceConfig& c, int channels, int direction,
                       int device) -> std::unique_ptr<AudioCallbackProvider> {
        SoundcardStreamOptions options;
        options.waitSeconds = 0.005; // four failed opens in a few milliseconds
        return std::make_unique<PortAudioSoundcardStream>(
            channels, c.sampleRate, &c, device, direction, options, wrapper);
    };
    auto controller = std::make_unique<ZozuzoriStandaloneDecoderController>(&config, sinks);
    TRPReceiver* receiver = controller->receiver.get();
    recorder.receiverRunning = [receiver] { return receiver->running(); };
    controller->setSoundcardIndex(0);
    controller->setSoundcardFailureMode(true);
    controller->startControlThread();
    controller->requestEnabled(true);

    ASSERT_TRUE(eventually([&] { return !controller->controlThreadRunning.load(); }));
    ASSERT_TRUE(eventually([&] { return !capture->messagesContaining("Soundcard callback loop stopped").empty(); }));
    EXPECT_EQ(capture->messagesContaining("Exiting Zozuzori because soundcard failed to open...").size(), 1u);
    EXPECT_TRUE(controller->receiver->running());
    const auto started = recorder.take();
    EXPECT_EQ(started, (Events{"stream-locked stage built", "stage start (receiver off)"}));

    controller->requestEnabled(false);
    // Nobody takes the count any more.
    EXPECT_TRUE(eventually([&] { return controller->controlSignal.pendingCount() >= 1; }));
    EXPECT_TRUE(recorder.events().empty());

    controller.reset();
    EXPECT_EQ(recorder.take(), (Events{"stage stop (receiver on)", "stage destroyed"}));
    config.logger.shutdown();
    EXPECT_TRUE(capture->messagesContaining("Failed to join thread").empty());
    wrapper.shutdown();
}

} // namespace
