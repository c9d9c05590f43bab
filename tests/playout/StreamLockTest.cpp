#include "foundation/InstanceConfig.h"
#include "foundation/SpeedMeter.h"
#include "mpx/MpxChain.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "tests/soundcard/ManualStream.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using soundcardtest::ManualStream;

// The FM output locked to a sender whose clock runs `ppm` off the sound card's, for a simulated
// hour. On one simulated clock the sender's packets enter the player's output buffer at the
// sender's rate (and feed a packet-speed meter as the receiver's output thread does), and the
// card calls the stage for a block of 1,024 frames at exactly its nominal rate.
//
// What must hold: the buffer stays near its target of one second, the card never runs the
// buffer dry nor the writer overflows it, and once both clocks are measured the playback speed
// is the sender's. With the level loop alone (before the packet speed is known, about 23 minutes
// in) a 100 ppm offset settles where the loop's gain, 0.001 per unit of level at a one-second
// buffer, makes up for it: at 1 +- 0.1 of the target. The level is sampled after each block, so
// it also moves by a packet and a block (2 %).
//
// Cost: an hour at 192 kHz is 691 million samples through writer, reader and resampler. The
// resampler runs a 5-tap kernel here instead of 13, which keeps each direction around five
// seconds (a minute under AddressSanitizer, where the kernel's loop is most of the time, which
// therefore runs half the hour); the kernel's width does not enter the control loop.
class StreamLockTest : public testing::TestWithParam<double> { };

TEST_P(StreamLockTest, HoldsTheBufferAtItsTargetForAnHour)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    const double ppm = GetParam();
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_INFO);
    auto player = std::make_shared<ZozuzoriPlayer>(config);
    MpxOutputBuffer& buffer = player->outputBuffer();
    const std::uint32_t rate = config.sampleRate;
    player->chain().settings().bufferSeconds = 1.0f;
    const std::uint32_t target = buffer.targetLevel();

    constexpr std::uint32_t frames = 1'024;
    ManualStream stream(1, rate, frames);
    std::unique_ptr<StreamSyncedSoundcardOutput> stage(new StreamSyncedSoundcardOutput(&stream, player, &config));
    stage->synchronizer().resampler().baseHalfWidth = 2;
    stage->start();
    auto packetMeter = std::make_unique<SpeedMeter<65'536>>();

    constexpr std::uint32_t packet = 2'040;
    const std::vector<float> mpx(packet, 0.1f);
    const std::vector<float> phase(packet, 0.0f);
    const double senderRate = rate * (1.0 + ppm * 1e-6); // stream samples per simulated second
    std::uint64_t written = 0;

    // Under the sanitizers half the hour: the packet speed is known from about 23 minutes in, so
    // the level loop alone and the playback that follows the measured speed both run there.
    const std::uint64_t seconds = zoztest::shortSimulations ? 1'800 : 3'600;
    const std::uint64_t callbacks = seconds * rate / frames;
    const std::uint64_t settling = 2ull * rate / frames; // the first packet and its placement
    double minLevel = 2.0;
    double maxLevel = 0.0;
    std::uint64_t dryBlocks = 0;
    for (std::uint64_t k = 0; k < callbacks; ++k) {
        const double now = static_cast<double>(k) * frames * 1e9 / rate;
        for (;;) {
            const double arrival = static_cast<double>(written + packet) / senderRate * 1e9;
            if (arrival > now)
                break;
            buffer.write(written & 0xffff'ffffu, mpx.data(), phase.data(), packet);
            written += packet;
            const std::int64_t previous = packetMeter->lastClock();
            packetMeter->setLastClock(static_cast<std::int64_t>(arrival));
            packetMeter->addInterval(static_cast<double>(static_cast<float>(packet) / static_cast<float>(rate)),
                static_cast<double>(static_cast<std::int64_t>(arrival) - previous) / 1e9);
            player->chain().packetSpeed.store(packetMeter->update());
        }
        stream.block(frames, static_cast<std::int64_t>(now), k == 0);
        if (k < settling)
            continue;
        const double level = static_cast<double>(player->outputBufferFill()) / target;
        minLevel = std::min(minLevel, level);
        maxLevel = std::max(maxLevel, level);
        if (!stage->hasStreamData())
            ++dryBlocks;
    }

    EXPECT_EQ(dryBlocks, 0u);
    EXPECT_GT(minLevel, 0.85);
    EXPECT_LT(maxLevel, 1.15);
    const double finalLevel = static_cast<double>(player->outputBufferFill()) / target;
    EXPECT_NEAR(finalLevel, 1.0, 0.05);
    // Packet durations are single precision (relative error below 6e-8).
    EXPECT_NEAR(player->packetSpeed(), 1.0 + ppm * 1e-6, 1e-7);
    // Followed within 2 parts in 10^5 (0.4 Hz at the pilot) while the level loop still trims.
    EXPECT_NEAR(player->outputSettings().currentSpeedRatio.load(), 1.0 + ppm * 1e-6, 2e-5);

    config.logger.shutdown();
    EXPECT_TRUE(capture->messagesContaining("Buffer out of range").empty());
    EXPECT_TRUE(capture->messagesContaining("MPX Output buffer full").empty());
    // Only the start of the stream counts as a jump.
    EXPECT_LE(capture->messagesContaining("Time jump seen").size(), 1u);
    EXPECT_TRUE(capture->messagesContaining("too fast or too slow").empty());
}

INSTANTIATE_TEST_SUITE_P(SenderClock, StreamLockTest, testing::Values(100.0, -100.0),
    [](const testing::TestParamInfo<double>& info) { return info.param > 0 ? "Fast" : "Slow"; });

} // namespace
