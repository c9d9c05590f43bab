#include "dsp/Tilt.h"
#include "foundation/InstanceConfig.h"
#include "platform/PopupSlot.h"
#include "playout/MPXSoundcardOutput.h"
#include "playout/SoundcardOutputSettings.h"
#include "tests/soundcard/ManualStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using soundcardtest::ManualStream;

constexpr float processRate = 192'000.0f;

// The coefficients of the inverse of an RC high-pass, from the time constant (the oracle).
struct Coefficients {
    double a;
    double b;
};
Coefficients expectedCoefficients(double rc, double sampleRate)
{
    if (!(std::fabs(rc) <= 4.5))
        return {0.0, 0.0};
    const double w = 1.0 / (1.0 + std::fabs(rc) * sampleRate);
    return {1.0 - 0.5 * w, rc < 0.0 ? -w : w};
}

TEST(TiltTest, CoefficientsInvertTheRcHighPass)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[] = {0.0f, 0.1f, -0.1f, 1.0f, -1.0f, 4.5f, 4.6f, 5.0f, -5.0f, nan};
    for (const float rc : cases) {
        Tilt tilt;
        tilt.sampleRate = processRate;
        tilt.rc = rc;
        tilt.update();
        const Coefficients expected = expectedCoefficients(rc, processRate);
        EXPECT_NEAR(tilt.a(), expected.a, 1e-12) << "RC " << rc;
        EXPECT_NEAR(tilt.b(), expected.b, 1e-12) << "RC " << rc;
    }
}

TEST(TiltTest, DcGainIsThreeMinusWAndTheFirstSampleIsUnchanged)
{
    struct Case {
        float rc;
        int samples; // enough for the slowest pole, 1 - w/2, to settle
    };
    for (const Case c : {Case{0.0f, 200}, Case{0.1f, 1'000'000}}) {
        Tilt tilt;
        tilt.sampleRate = processRate;
        tilt.rc = c.rc;
        tilt.update();
        std::vector<float> block(static_cast<std::size_t>(c.samples), 1.0f);
        tilt.process(block.data(), static_cast<std::uint32_t>(c.samples), 1);
        const double w = 1.0 / (1.0 + c.rc * processRate);
        EXPECT_EQ(block.front(), 1.0f) << "RC " << c.rc;
        // The filter runs in single precision. For RC 0.1, 1 - a = w / 2 = 2.6e-5: rounding a to
        // 2^-24 moves the gain by up to 0.35 %, and the state's own rounding (half an ulp of 2
        // per sample against a drain of 2.6e-5 of it) holds it anywhere within 0.46 % of its
        // exact fixed point. A wrong sign or leak would miss by a third or more.
        const double tolerance = c.rc == 0.0f ? 1e-6 : 0.01 * (3.0 - w);
        EXPECT_NEAR(block.back(), 3.0 - w, tolerance) << "RC " << c.rc;
    }
}

TEST(TiltTest, ChannelsAreCorrectedIndependently)
{
    Tilt mono;
    Tilt stereo;
    for (Tilt* t : {&mono, &stereo}) {
        t->sampleRate = processRate;
        t->rc = 0.001f;
        t->update();
    }
    std::vector<float> left(500);
    std::vector<float> interleaved(1'000);
    for (int i = 0; i < 500; ++i) {
        left[i] = std::sin(0.01f * i);
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = i % 7 == 0 ? 1.0f : -0.5f; // a different signal in channel 1
    }
    mono.process(left.data(), 500, 1);
    stereo.process(interleaved.data(), 500, 2);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(interleaved[2 * i], left[i]) << "frame " << i;
}

TEST(TiltTest, UpdateClearsAStateThatIsNotANumber)
{
    Tilt tilt;
    tilt.sampleRate = processRate;
    tilt.rc = 0.5f;
    tilt.update();
    float poisoned[2] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    tilt.process(poisoned, 2, 1);
    ASSERT_TRUE(std::isnan(tilt.state(0)));
    tilt.update();
    EXPECT_EQ(tilt.state(0), 0.0f);
    float block[3] = {0.25f, 0.25f, 0.25f};
    tilt.process(block, 3, 1);
    EXPECT_EQ(block[0], 0.25f);
    EXPECT_TRUE(std::isfinite(block[2]));
}

// A sample that is not a number or lies beyond 4e9 raises the operator's alert; samples up to
// that magnitude do not.
TEST(TiltTest, AStrayInputSampleRaisesTheAlert)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sample;
        bool alert;
    } cases[] = {{0.5f, false}, {-4e9f, false}, {4e9f, false}, {4.1e9f, true}, {-4.1e9f, true}, {nan, true},
        {inf, true}, {-inf, true}};
    for (const auto& c : cases) {
        platform::clearPopupSlot();
        Tilt tilt;
        tilt.sampleRate = processRate;
        tilt.rc = 0.5f;
        tilt.update();
        float block[4] = {0.0f, 0.1f, c.sample, 0.2f}; // the stray sample in channel 0 of frame 1
        tilt.process(block, 2, 2);
        const platform::PopupSnapshot popup = platform::popupSnapshot();
        if (c.alert) {
            EXPECT_EQ(popup.kind, platform::PopupKind::alert) << c.sample;
            EXPECT_EQ(popup.text, "TILT: GOT NAN INPUT.") << c.sample;
        } else {
            EXPECT_EQ(popup.kind, platform::PopupKind::none) << c.sample;
        }
    }
}

// The display tap as the web displays' hook sees it.
struct RecordingHook : SampleHook {
    void process(const float* samples, std::uint32_t count) noexcept override
    {
        calls.emplace_back(samples, samples + count);
    }
    std::vector<std::vector<float>> calls;
};

// A stage that plays nothing of its own: the post-processing alone.
class BareStage final : public MPXSoundcardOutput {
public:
    using MPXSoundcardOutput::MPXSoundcardOutput;
    std::int64_t process(const float*, float* output, std::uint32_t frames) noexcept override
    {
        ++blocks;
        return frames;
    }
    int blocks = 0;
};

class OutputPostProcessTest : public testing::Test {
protected:
    ZozuzoriInstanceConfig config;
    SoundcardOutputSettings settings;
    std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
};

TEST_F(OutputPostProcessTest, VolumeIsClampedToZeroToOneOnEveryChannel)
{
    ManualStream stream(2, 192'000);
    BareStage stage(&stream, &config, &settings);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float volume;
        float gain;
    };
    for (const Case c : {Case{0.5f, 0.5f}, Case{1.5f, 1.0f}, Case{2.0f, 1.0f}, Case{-0.2f, 0.0f}, Case{nan, 0.0f}}) {
        settings.outputVolume = c.volume;
        float block[6] = {0.8f, -0.4f, 0.2f, 0.6f, -1.0f, 0.1f};
        const float input[6] = {0.8f, -0.4f, 0.2f, 0.6f, -1.0f, 0.1f};
        stage.postProcess(block, 3);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(block[i], input[i] * c.gain) << "volume " << c.volume << " sample " << i;
    }
}

// No sample leaves beyond full scale, whatever reaches the stage; one that is not a number is
// silence, not a converter's wrapped extreme.
TEST_F(OutputPostProcessTest, NoSampleLeavesBeyondFullScale)
{
    ManualStream stream(1, 192'000);
    BareStage stage(&stream, &config, &settings);
    settings.outputVolume = 1.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    float block[8] = {1.0104f, -1.02f, 0.999f, -1.0f, nan, inf, -inf, 0.5f};
    const float expected[8] = {1.0f, -1.0f, 0.999f, -1.0f, 0.0f, 1.0f, -1.0f, 0.5f};
    stage.postProcess(block, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(block[i], expected[i]) << i;
}

TEST_F(OutputPostProcessTest, TapGetsChannelZeroAfterTheVolumeInChunksOf2048)
{
    ManualStream stream(2, 192'000);
    BareStage stage(&stream, &config, &settings);
    settings.outputSampleHook.store(hook);
    settings.outputVolume = 0.5f;
    std::vector<float> block(2 * 5'000);
    for (int i = 0; i < 5'000; ++i) {
        block[2 * i] = static_cast<float>(i) / 5'000.0f; // within full scale, which the stage keeps to
        block[2 * i + 1] = -1.0f;
    }
    stage.postProcess(block.data(), 5'000);
    ASSERT_EQ(hook->calls.size(), 3u);
    EXPECT_EQ(hook->calls[0].size(), 2'048u);
    EXPECT_EQ(hook->calls[1].size(), 2'048u);
    EXPECT_EQ(hook->calls[2].size(), 904u);
    int frame = 0;
    for (const auto& call : hook->calls)
        for (float x : call)
            ASSERT_EQ(x, 0.5f * (static_cast<float>(frame++) / 5'000.0f));

    hook->calls.clear();
    stage.postProcess(block.data(), 0); // zero frames: nothing tapped
    EXPECT_TRUE(hook->calls.empty());
}

TEST_F(OutputPostProcessTest, RcChangesTakeEffectOnlyWhileTheCorrectionIsOn)
{
    ManualStream stream(1, 192'000);
    settings.outputTiltRc = 5.0f;
    BareStage stage(&stream, &config, &settings);
    ASSERT_EQ(stage.tilt().a(), 0.0); // 5 s: off

    // Off: the output is the input times the volume, and a new RC is not even looked at.
    settings.outputTiltRc = 0.1f;
    float block[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    stage.postProcess(block, 4);
    EXPECT_EQ(block[3], 1.0f);
    EXPECT_EQ(stage.tilt().a(), 0.0);

    // On: the first block computes the coefficients of the new RC.
    settings.outputTiltOn = true;
    float corrected[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    stage.postProcess(corrected, 4);
    EXPECT_NEAR(stage.tilt().a(), expectedCoefficients(0.1, processRate).a, 1e-12);
    EXPECT_EQ(corrected[0], 0.5f);
    EXPECT_GT(corrected[3], 0.5f);

    // An RC that is not a number counts as changed and switches the correction off.
    settings.outputTiltRc = std::numeric_limits<float>::quiet_NaN();
    float passed[2] = {0.3f, 0.3f};
    stage.postProcess(passed, 2);
    EXPECT_EQ(stage.tilt().a(), 0.0);
}

TEST_F(OutputPostProcessTest, StageIsTheStreamsCallbackFromTheFirstBlock)
{
    ManualStream stream(1, 192'000);
    BareStage stage(&stream, &config, &settings);
    ASSERT_TRUE(stream.hasCallback());
    stream.block(256, 0, true); // before start()
    EXPECT_EQ(stage.blocks, 1);
    EXPECT_FALSE(stage.running());
    stage.stop(); // never started: nothing happens
    EXPECT_FALSE(stage.running());
    stage.start();
    EXPECT_TRUE(stage.running());
    stage.stop();
    EXPECT_FALSE(stage.running());
    EXPECT_EQ(stage.updateSpeed(1'024), -1.0f);
    EXPECT_EQ(stage.updateSpeed(0), -1.0f);
}

} // namespace
