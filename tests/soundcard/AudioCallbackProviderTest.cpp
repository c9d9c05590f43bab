/*
 * Runs single audio blocks through runCallback by hand and checks what is left in the output
 * buffer, what the callback gets to see and which state changes around it. A test installs a
 * callback with setCallback, fills a buffer with a marker value and calls runCallback, so no audio
 * device is needed. The provider subclass makes the flag setters callable from the tests and takes
 * its time from a fake clock, which lets a time stamp be compared exactly.
 */
#include "soundcard/AudioCallbackProvider.h"

#include "tests/soundcard/ScriptedPortaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

using zoztest::FakeClock;

// Drives the per-block step directly, as a test driver of the output stages would.
class DrivenProvider : public AudioCallbackProvider {
public:
    DrivenProvider(int channels)
        : AudioCallbackProvider(channels, 192000, FakeClock::now)
    {
    }
    using AudioCallbackProvider::setFirstCallback;
    using AudioCallbackProvider::setHadHickup;
};

TEST(AudioCallbackProvider, TheOutputBlockIsSilenceWhereverTheCallbackDoesNotWrite)
{
    struct Case {
        const char* name;
        AudioCallback callback;
    };
    const std::vector<Case> cases{
        {"no callback", nullptr},
        {"writes the first half",
            [](const float*, float* out, std::uint32_t frames) -> std::int64_t {
                std::fill_n(out, frames, 1.0f); // 2 channels: half of the samples
                return frames;
            }},
        {"throws after writing",
            [](const float*, float* out, std::uint32_t frames) -> std::int64_t {
                // All 200 samples are written before the throw, so the zeros expected below can
                // only come from clearing the block after the exception, which must not leave
                // runCallback.
                std::fill_n(out, 2 * frames, 1.0f);
                throw std::runtime_error("broken stage");
            }},
    };
    for (const Case& c : cases) {
        DrivenProvider provider(2);
        provider.setCallback(c.callback);
        // 7.0 is written by no callback here and is not silence, so a sample that nobody touched
        // shows up in the checks.
        std::vector<float> out(2 * 100, 7.0f);
        provider.runCallback(nullptr, out.data(), 100);
        // The case is picked by its name: renaming it in the table without changing this text
        // would make it expect 0.
        const auto firstHalfExpected = std::string(c.name) == "writes the first half" ? 1.0f : 0.0f;
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 100, [&](float x) { return x == firstHalfExpected; }))
            << c.name;
        EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](float x) { return x == 0.0f; })) << c.name;
    }
}

TEST(AudioCallbackProvider, ACallbackThatWritesTheWholeBlockGetsItUnzeroedButStillFailsToSilence)
{
    DrivenProvider provider(2);
    std::vector<float> out(2 * 100, 7.0f);
    std::vector<float> seen;
    bool fail = false;
    provider.setCallback(
        [&](const float*, float* block, std::uint32_t frames) -> std::int64_t {
            // The copy is taken before the fill, as it must show the block as it was handed over.
            seen.assign(block, block + 2 * frames);
            std::fill_n(block, 2 * frames, 0.5f);
            if (fail)
                throw std::runtime_error("broken stage");
            return frames;
        },
        CallbackOutput::whole);
    provider.runCallback(nullptr, out.data(), 100);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](float x) { return x == 7.0f; }))
        << "the block reaches the callback as the device left it";
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.5f; }));

    fail = true;
    provider.runCallback(nullptr, out.data(), 100);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; })) << "a throwing callback";

    // Without a callback nothing writes the block, whatever the installer said.
    provider.setCallback(AudioCallback{}, CallbackOutput::whole);
    // The throwing run left zeros behind; without this refill the check would pass even if nothing
    // cleared the block.
    std::fill(out.begin(), out.end(), 7.0f);
    provider.runCallback(nullptr, out.data(), 100);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; })) << "no callback";
}

TEST(AudioCallbackProvider, EachBlockIsStampedAndClearsTheFlagsAfterTheCallbackSawThem)
{
    DrivenProvider provider(1);
    std::vector<std::pair<bool, bool>> seen;
    provider.setCallback([&](const float* in, float* out, std::uint32_t frames) -> std::int64_t {
        // Input and output share one buffer here, so clearing the output before the call would
        // wipe the input and in[0] would read 0 instead of 0.75.
        EXPECT_EQ(in, out) << "an input block that is also the output block is handed over as it is";
        EXPECT_EQ(in[0], 0.75f);
        seen.emplace_back(provider.isFirstCallback(), provider.hasHadHickup());
        return frames;
    });
    std::vector<float> buffer(16, 0.75f);
    provider.setFirstCallback(true);
    provider.setHadHickup(true);
    // Moves the clock on from the time of construction, so that an older stamp would not match.
    FakeClock::advanceSeconds(2.0);
    provider.runCallback(buffer.data(), buffer.data(), 16);
    EXPECT_EQ(provider.lastCallbackTime(), FakeClock::now());
    provider.runCallback(buffer.data(), buffer.data(), 16);
    // The test sets the flags once: the first block still sees both, the second sees neither.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

} // namespace
