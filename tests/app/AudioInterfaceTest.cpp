/*
 * Runs the audio interface against a recording sink, scripted in place of a real sound card, and a
 * real UDP port on the loopback. A test changes the shared settings record, calls applySettings()
 * to transfer it, and then compares the recorded sink events, the receiver's state and the values
 * held by the running chain. Effects that the control thread carries out are awaited with
 * settled() before they are checked. Each recorder.take() covers only what happened since the
 * previous one, so the tests read it at the end of each step.
 */
#include "app/AudioInterface.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "params/SettingsPaths.h"
#include "playout/ZozuzoriPlayer.h"
#include "settings/DecoderSettings.h"
#include "tests/app/SinkRecorder.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/LoopbackSender.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using zoztest::eventually;
using Events = std::vector<std::string>;

// The interface is given the addresses of the settings and the configuration, so both must outlive
// it. Members are destroyed in reverse order of declaration, which is why the interface stands
// last.
class AudioInterfaceTest : public ::testing::Test {
protected:
    AudioInterfaceTest()
    {
        paths.logBase = folder / "zozuzori-decoder.log";
        config.logger.sinks.push_back(capture); // enabled by the interface with its own sinks
        // This index comes back in the expected events as "card 5".
        settings.soundcardIndex = 5;
        // Only the first port is set, so the tests expect exactly one destination.
        settings.port[0] = port;
        audio = std::make_unique<AudioInterface>(&settings, paths, &config, recorder.factory());
        // Also while the controller is being destroyed, when audio->controller is empty already.
        TRPReceiver* r = &receiver();
        // The recorder uses this to add "(receiver on)" or "(receiver off)" to its events, which
        // lets the tests check the order of receiver and sink steps.
        recorder.receiverRunning = [r] { return r->running(); };
    }

    ZozuzoriStandaloneDecoderController& controller() { return *audio->controller; }
    TRPReceiver& receiver() { return *audio->controller->receiver; }

    // Requests have been acted on: the control thread sleeps again with nothing pending.
    bool settled()
    {
        // Both conditions are needed: an empty queue alone does not show that the last request has
        // been finished.
        return eventually(
            [&] { return controller().controlSignal.pendingCount() == 0 && controller().controlSignal.isWaiting(); });
    }

    // One datagram to the decoder's port reaches its socket thread.
    bool datagramArrives()
    {
        // The count is compared with its value on entry, so datagrams from an earlier call cannot
        // satisfy this one.
        const std::uint64_t before = receiver().counters().datagrams.load();
        zoztest::LoopbackSender sender(false, port);
        // Every poll sends again, because UDP may drop a datagram; the count may therefore grow by
        // more than one.
        return eventually([&] {
            sender.send({0x01, 0x02, 0x03});
            return receiver().counters().datagrams.load() > before;
        });
    }

    zoztest::TemporaryFolder folder;
    SettingsPaths paths;
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = std::make_shared<zoztest::CapturingLogSink>();
    zoztest::SinkRecorder recorder;
    DecoderSettings settings;
    // Initialised before the constructor body, which copies it into the settings.
    const std::int32_t port = zoztest::freeUdpPort();
    std::unique_ptr<AudioInterface> audio;
};

TEST_F(AudioInterfaceTest, TheFirstTransferStartsTheDecoderWithItsDefaultsAndASecondChangesNothing)
{
    EXPECT_FALSE(audio->transfer().decoderOn());
    audio->applySettings();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(receiver().running());
    // Both parts of the sink are built before either starts, and both start while the receiver is
    // still off.
    EXPECT_EQ(recorder.take(),
        (Events{"stream built: 1 channel(s), direction 0, card 5", "stream-locked stage built",
            "stream start (receiver off)", "stage start (receiver off)"}));
    EXPECT_EQ(receiver().destinationCount(), 1u);
    EXPECT_EQ(audio->transfer().ports()[0].appliedPort, port);
    EXPECT_GE(audio->transfer().ports()[0].destination, 0);
    EXPECT_LT(audio->transfer().ports()[1].destination, 0) << "one port in use";
    EXPECT_TRUE(datagramArrives());

    ZozuzoriPlayer& player = *controller().player;
    EXPECT_EQ(player.chain().settings().bufferSeconds.load(), 1.0f);
    EXPECT_EQ(player.outputSettings().outputVolume.load(), 1.0f);
    EXPECT_EQ(player.outputSettings().outputTiltOn.load(), false);
    EXPECT_EQ(player.chain().settings().highTiltRc.load(), 0.0f);

    // The same settings again must cause no sink event and no second destination.
    audio->applySettings();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(receiver().destinationCount(), 1u);
    audio.reset(); // drains the log
    EXPECT_TRUE(capture->messagesContaining("Changing soundcard").empty());
    EXPECT_EQ(capture->messagesContaining("Now listening on port").size(), 1u);
}

TEST_F(AudioInterfaceTest, AChangedSettingReachesTheRunningChain)
{
    audio->applySettings();
    ASSERT_TRUE(settled());
    // Discards the start-up events, so that the final comparison sees only what the changes
    // caused.
    recorder.take();
    ZozuzoriPlayer& player = *controller().player;
    struct Case {
        const char* name;
        std::function<void(DecoderSettings&)> change;
        std::function<bool()> arrived;
    };
    // The changes add up in one settings record: when the sound card moves to 7, the delay is
    // still 2.5 and the volume 0.5.
    const std::vector<Case> cases = {
        {"delay", [](DecoderSettings& s) { s.delay = 2.5f; },
            [&] { return player.chain().settings().bufferSeconds.load() == 2.5f; }},
        {"volume", [](DecoderSettings& s) { s.outputVolume = 0.5f; },
            [&] { return player.outputSettings().outputVolume.load() == 0.5f; }},
        {"tilt", [](DecoderSettings& s) { s.tiltOn = true, s.tiltRc = -2.0f; },
            [&] {
                return player.outputSettings().outputTiltOn.load()
                    && player.outputSettings().outputTiltRc.load() == -2.0f;
            }},
        {"high tilt", [](DecoderSettings& s) { s.highTiltOn = true, s.highTiltRc = 3.0f; },
            [&] {
                return player.chain().settings().highTiltOn.load() && player.chain().settings().highTiltRc == 3.0f;
            }},
        {"GPS fine delay", [](DecoderSettings& s) { s.gpsPreciseDelay = 0.0005f; },
            [&] { return config.gpsPreciseDelay.load() == 0.0005f; }},
        {"sound card", [](DecoderSettings& s) { s.soundcardIndex = 7; },
            [&] { return controller().sinkStream()->deviceIndex() == 7; }},
    };
    for (const Case& c : cases) {
        // Guards against a case whose target value is already in place, which would pass without
        // any transfer.
        EXPECT_FALSE(c.arrived()) << c.name;
        c.change(settings);
        audio->applySettings();
        // Checked without waiting, so each value must have arrived by the time applySettings()
        // returns.
        EXPECT_TRUE(c.arrived()) << c.name;
    }
    ASSERT_TRUE(settled());
    // The sound card moved within the sink; nothing was rebuilt or stopped.
    EXPECT_EQ(recorder.take(), (Events{"stream restart on 7"}));
}

// Switching the decoder off gives its ports up; switching it on again listens on them again.
TEST_F(AudioInterfaceTest, OffAndOnAgainListensOnThePortsAgain)
{
    audio->applySettings();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(datagramArrives());

    settings.enabled = false;
    audio->applySettings();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(receiver().running());
    // With the decoder off the receiver keeps no destination, and the port's entry in the transfer
    // goes back to -1.
    EXPECT_EQ(receiver().destinationCount(), 0u);
    EXPECT_EQ(audio->transfer().ports()[0].destination, -1);

    settings.enabled = true;
    audio->applySettings();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(receiver().running());
    EXPECT_EQ(receiver().destinationCount(), 1u);
    // A datagram that gets through shows the port is really open again, which the running flag and
    // the count alone would not prove.
    EXPECT_TRUE(datagramArrives());
}

// GPS on at the first transfer: the sound-card step builds the GPS sink on the card at once; a
// later change of the GPS mode rebuilds the sink on the card passed on last.
TEST_F(AudioInterfaceTest, GpsModeBuildsTheSinkOfItsKind)
{
    settings.gpsEnabled = true;
    // With the decoder off the sink is built but not started, so the events hold no start lines.
    settings.enabled = false;
    audio->applySettings();
    EXPECT_TRUE(config.gpsEnabled.load());
    EXPECT_EQ(recorder.take(), (Events{"stream built: 2 channel(s), direction 2, card 5", "GPS-locked stage built"}));

    settings.gpsEnabled = false;
    audio->applySettings();
    EXPECT_FALSE(config.gpsEnabled.load());
    // The old stream and stage are both destroyed before the new ones are built, so two sinks
    // never hold card 5 together.
    EXPECT_EQ(recorder.take(),
        (Events{"stream stop (receiver off)", "stream destroyed (receiver off)", "stage stop (receiver off)",
            "stage destroyed", "stream built: 1 channel(s), direction 0, card 5", "stream-locked stage built"}));
}

TEST_F(AudioInterfaceTest, DestructionStopsTheChainAndThenTheLogger)
{
    audio->applySettings();
    ASSERT_TRUE(settled());
    recorder.take();
    audio.reset();
    // The stops come while the receiver still runs and the destruction after it has ended, unlike
    // the rebuild above, where the receiver was off throughout.
    EXPECT_EQ(recorder.take(),
        (Events{"stream stop (receiver on)", "stage stop (receiver on)", "stream destroyed (receiver off)",
            "stage destroyed"}));
    // The logger is shut down: nothing logged from here on is kept.
    const std::size_t lines = capture->size();
    // The logger belongs to the fixture's configuration, so it can still be called after the
    // interface is gone.
    config.logger.log(ZozuzoriLogger::LOG_CRITICAL, "after the end");
    EXPECT_EQ(capture->size(), lines);
}

} // namespace
