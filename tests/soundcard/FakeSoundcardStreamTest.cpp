/*
 * Runs the fake stream on a clock that moves without real waiting, so ten seconds of audio can be
 * checked to the nanosecond. The stream calls the test's callback, which records what it sees. The
 * test waits on an atomic, stops the stream, and only then reads the plain variables the callback
 * filled.
 */
#include "soundcard/FakeSoundcardStream.h"

#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

using zoztest::eventually;
using zoztest::FakeClock;

TEST(FakeSoundcardStream, PlaysTwoChannelBlocksAtThePaceOfItsRateAndReadsBackWhatItWrote)
{
    // On the fake clock a sleep lasts exactly as long as asked, so every block must start when
    // the frames before it are due: block k at k * 1,024 / 192,000 s, 187.5 blocks per second.
    FakeClock::nanoseconds = 1'000'000'000'000;
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    FakeSoundcardStream stream(2, 192000, &config, FakeClock::now, FakeClock::sleep);

    constexpr std::size_t blocksIn10Seconds = 1875;
    std::vector<std::int64_t> starts;
    // Room for blocks 0 to 1,875, so the callback's push_back never reallocates.
    starts.reserve(blocksIn10Seconds + 1);
    int notReadBack = 0;
    std::atomic<bool> done{false};
    stream.setCallback([&](const float* in, float* out, std::uint32_t frames) -> std::int64_t {
        // With 1,876 starts recorded, the next call only sets the flag and returns 0 frames, so
        // the vector stays at the size checked below.
        if (starts.size() > blocksIn10Seconds) {
            done = true;
            return 0;
        }
        const auto k = static_cast<float>(starts.size());
        // Block k must receive the k - 1 that the block before it wrote; block 0 has no
        // predecessor. With 1,024 frames the samples compared are 0 and 2,047. Whole numbers this
        // small are exact in a float, so != is reliable.
        if (!starts.empty() && (in[0] != k - 1 || in[2 * frames - 1] != k - 1))
            ++notReadBack;
        starts.push_back(FakeClock::now());
        // Both channels of every frame: 2,048 samples.
        std::fill_n(out, 2 * std::size_t{frames}, k);
        return frames;
    });
    stream.start();
    EXPECT_TRUE(stream.started());
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    stream.stop();
    EXPECT_FALSE(stream.started());

    ASSERT_EQ(starts.size(), blocksIn10Seconds + 1);
    EXPECT_EQ(notReadBack, 0);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const double due_ns = static_cast<double>(k) * 1024.0 / 192000.0 * 1e9;
        ASSERT_LE(std::fabs(static_cast<double>(starts[k] - starts[0]) - due_ns), 2.0) << "block " << k;
    }
    // 1,875 blocks in 10 s: 187.5 per second (a sleep rounds down to whole nanoseconds).
    EXPECT_NEAR(static_cast<double>(starts.back() - starts[0]), 10e9, 2.0);

    config.logger.shutdown();
    EXPECT_EQ(capture->messages(),
        (std::vector<std::string>{
            "Running fake soundcard - you won't hear any audio.", "THIS IS FOR DEBUGGING PURPOSES ONLY."}));
    EXPECT_EQ(capture->entries()[1].level, ZozuzoriLogger::LOG_WARNING);
}

TEST(FakeSoundcardStream, RunsWithoutACallbackAndStartsAgainAfterAStop)
{
    ZozuzoriInstanceConfig config;
    FakeSoundcardStream stream(1, 192000, &config, FakeClock::now, FakeClock::sleep);
    const std::int64_t before = stream.lastCallbackTime();
    // Moves the clock past the time just read, so that even a block run immediately after start()
    // counts as later.
    FakeClock::advanceSeconds(1.0);
    stream.start();
    ASSERT_TRUE(eventually([&] { return stream.lastCallbackTime() > before; }));
    stream.stop();

    std::atomic<int> blocks{0};
    // Set between stop() and start(), so the second run has it from its first block.
    stream.setCallback([&](const float*, float*, std::uint32_t frames) -> std::int64_t {
        ++blocks;
        return frames;
    });
    stream.start();
    ASSERT_TRUE(eventually([&] { return blocks.load() > 3; }));
    stream.stop();
}

} // namespace
