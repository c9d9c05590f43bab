#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The receiver's output thread measures the incoming stream's speed from the blocks it outputs
// (their stream time against their arrival times) and publishes it in the chain for the sound
// card's rate control. Blocks are stored in the decoded-audio ring as the block decoder would and
// taken by the output thread's first pass after each start; short blocks keep the MPX rebuilding
// cheap, so that the meter's two windows of 65,536 fill in a few seconds.
class ReceiverPacketSpeedTest : public testing::Test {
protected:
    static constexpr std::uint32_t samples = 8; // per block
    static constexpr double ppm = 50.0; // the sender's clock is this much fast
    static constexpr std::uint64_t firstTimestamp = 5'000;

    // Stores blocks from `next` on until the ring is full or `until` is reached.
    void store(std::uint64_t until)
    {
        const double seconds = static_cast<double>(samples) / config.sampleRate / (1.0 + ppm * 1e-6);
        for (; next < until; ++next) {
            DecodedBlockRecord block;
            block.timestamp = (firstTimestamp + gap + next * samples) & 0xffff'ffffu;
            block.sampleCount = samples;
            block.endTimestamp = (block.timestamp + samples) & 0xffff'ffffu;
            // One block in a thousand was rebuilt from recovery rows: it has no arrival time of its
            // own and counts as on time.
            block.recovered = next % 1'000 == 999;
            block.arrivalTime = block.recovered ? 0 : 1'000'000 + std::llround(next * seconds * 1e9);
            if (!rig->decoding->decodedAudio().append(block))
                break;
        }
    }

    // One output pass over everything stored.
    void output()
    {
        rig->start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rig->decoding->decodedAudio().recordCount() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        rig->stop();
    }

    ZozuzoriInstanceConfig config;
    StreamKeyTexts texts;
    MpxChain chain{config};
    std::unique_ptr<zoztest::ReceiverRig> rig = zoztest::ReceiverRig::make(config, texts, ReceptionSettings{}, &chain);
    std::uint64_t next = 0;
    std::uint64_t gap = 0;
};

TEST_F(ReceiverPacketSpeedTest, PublishesTheSendersSpeedOnceBothWindowsHaveFilled)
{
    EXPECT_EQ(chain.packetSpeed.load(), -1.0);
    // The first block is a skip from position 0, which restarts the meter: it drops that block
    // and 127 more, fills its interval window with 65,536 (the last of them enters the first
    // ratio) and its ratio ring with 65,535 more.
    const std::uint64_t needed = 128 + 65'536 + 65'535;
    while (next < needed - 1) {
        store(needed - 1);
        output();
        ASSERT_EQ(chain.packetSpeed.load(), -1.0) << "after " << next << " blocks";
    }
    store(needed);
    output();
    ASSERT_EQ(rig->output->outputBlockCount(), needed);
    // Block durations are single precision (relative error below 6e-8); recovered blocks advance
    // the meter's clock by a whole count of nanoseconds (2/3 ns short for these, 66 of them in a
    // window of 2.7 s: 2e-8).
    EXPECT_NEAR(chain.packetSpeed.load(), 1.0 + ppm * 1e-6, 2e-7);

    // A skip over missing stream time restarts the measurement.
    gap = 1'000;
    store(next + 1);
    rig->output->onReadPosition(0, 0, false); // the sound card ran dry: skipping is allowed
    output();
    EXPECT_EQ(chain.packetSpeed.load(), -1.0);
}

} // namespace
