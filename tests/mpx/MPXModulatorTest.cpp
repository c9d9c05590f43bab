#include "mpx/MPXModulator.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "tests/mpx/MpxTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using mpxtest::pi;
using mpxtest::planeStride;

// One modulator with its configuration and a capture of its log.
template <std::uint32_t N> struct Rig {
    explicit Rig(const char* configuration = "")
        : config(configuration)
        , capture(zoztest::attachCapture(config.logger))
        , m(mpxtest::make<MPXModulator<N>>(&config, &settings))
        , planes(5 * planeStride, 0.0f)
        , rds(8'192, 0.0f)
    {
    }

    std::vector<std::string> log()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    double step() const { return 19'000.0 / config.sampleRate; }

    // The sender's pilot at stream position p: 19 kHz exactly, from phase `senderStart` at 0.
    double senderPhase(std::uint64_t p) const { return std::fmod(senderStart + static_cast<double>(p) * step(), 1.0); }

    // A block of the current planes and the same span of the current RDS waveform.
    void block(std::uint64_t position, std::uint32_t count, bool withRds = true, float peakLimit = 1.0f)
    {
        const std::uint64_t end = (position + count) & 0xffff'ffffu;
        m->addAudio(position, planes.data(), count, senderPhase(end), end, peakLimit, 1.0f);
        if (withRds)
            m->addRds(rds.data(), count, position, peakLimit, 1.0f);
    }

    ZozuzoriInstanceConfig config;
    MpxSettings settings;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    std::unique_ptr<MPXModulator<N>> m;
    std::vector<float> planes;
    std::vector<float> rds;
    double senderStart = 0.0;
};

template <std::uint32_t N> void checkConstruction(const char* configuration, std::int32_t rdsLength)
{
    Rig<N> rig(configuration);
    const auto& m = *rig.m;
    EXPECT_NEAR(m.carrierTable[1'024][0], 1.0f, 1e-7f);
    EXPECT_NEAR(m.carrierTable[1'024][1], 0.0f, 1e-7f);
    EXPECT_NEAR(m.carrierTable[1'024][2], -1.0f, 1e-7f);
    EXPECT_NEAR(m.carrierTable[1'024][3], -1.0f, 1e-7f);
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(m.carrierTable[4'096][c], m.carrierTable[0][c], 1e-6f) << c;
        EXPECT_NEAR(m.carrierTable[4'097][c], m.carrierTable[1][c], 1e-6f) << c;
    }
    EXPECT_NEAR(m.carrier57ShiftedTable[0], 1.0f, 1e-7f);
    EXPECT_NEAR(m.carrier57ShiftedTable[4'097], m.carrier57ShiftedTable[1], 1e-6f);
    EXPECT_EQ(m.rdsMaskLength, rdsLength);
    EXPECT_FLOAT_EQ(m.rdsMask[0], 0.70710677f);
    EXPECT_EQ(m.pilotGain.load(), 0.09f);
    EXPECT_TRUE(m.streamResetPending);
    EXPECT_EQ(m.outputPosition(), 0u);
    EXPECT_EQ(m.mpxOutputBuffer.name, "MPXModulator.mpxOutputBuffer");
    EXPECT_EQ(m.pilot38ShiftedBuffer.name, "MPXModulator.pilot38ShiftedBuffer");
    EXPECT_EQ(m.mpxAudioFrameInputBuffer.name, "MPXModulator.mpxAudioFrameInputBuffer");
    float mpx[8];
    float phase[8];
    std::uint64_t position = 99;
    EXPECT_EQ(rig.m->readOutput(mpx, phase, &position, 8), 0u);
    EXPECT_EQ(position, 0u);
}

TEST(MPXModulator, constructionFigures)
{
    checkConstruction<1'024>("", 56);
    checkConstruction<8'192>("", 408);
    checkConstruction<1'024>("176400", 56);
    checkConstruction<8'192>("176400", 448);
}

// A frame is built once N samples are queued on both the audio and the RDS side; it completes
// N - 512 output samples and keeps the 512-sample overlap queued for the next one.
template <std::uint32_t N> void checkGate()
{
    constexpr std::uint32_t hop = N - 512;
    Rig<N> rig;
    rig.m->reset(1'000);
    rig.m->addAudio(1'000, rig.planes.data(), N, 0.0, 1'000 + N, 1.0f, 1.0f);
    rig.m->addRds(rig.rds.data(), N - 1, 1'000, 1.0f, 1.0f);
    EXPECT_EQ(rig.m->mpxOutputBuffer.available(), 0u);
    EXPECT_EQ(rig.m->rdsInputBuffer.available(), N - 1);
    rig.m->addRds(rig.rds.data(), 1, 1'000 + N - 1, 1.0f, 1.0f);
    EXPECT_EQ(rig.m->mpxOutputBuffer.available(), hop);
    EXPECT_EQ(rig.m->phaseOutputBuffer.available(), hop);
    EXPECT_EQ(rig.m->rdsInputBuffer.available(), 512u);
    EXPECT_EQ(rig.m->pilot19Buffer.available(), 512u);
    EXPECT_EQ(rig.m->mpxAudioFrameInputBuffer.available(), 512u);
    // Every further hop on both sides yields one more frame.
    rig.m->addAudio(1'000 + N, rig.planes.data(), hop, 0.0, 1'000 + N + hop, 1.0f, 1.0f);
    rig.m->addRds(rig.rds.data(), hop, 1'000 + N, 1.0f, 1.0f);
    EXPECT_EQ(rig.m->mpxOutputBuffer.available(), 2 * hop);
    EXPECT_FALSE(rig.m->modulate(1.0f, 1.0f));
}

TEST(MPXModulator, framesWaitForAWholeFrameOnBothSides)
{
    checkGate<1'024>();
    checkGate<8'192>();
}

// The pilot fades in or out over one frame when the block's pilot switch changes: the ramp is
// i/N limited to the pilot gain. At 0.09: N = 8,192 reaches it at sample 738, N = 1,024 at 93.
template <std::uint32_t N> void checkPilotRamp(std::uint32_t firstFull, std::uint32_t lastFull)
{
    constexpr std::uint32_t hop = N - 512;
    Rig<N> rig;
    const float level = 0.09f;
    std::uint64_t position = 0;
    rig.m->pilotOn = true;
    rig.block(position, N);
    position += N;
    for (std::uint32_t i = 0; i < firstFull; ++i)
        ASSERT_EQ(rig.m->pilotGainRamp[i], static_cast<float>(i) / N) << i;
    for (std::uint32_t i = firstFull; i < N; ++i)
        ASSERT_EQ(rig.m->pilotGainRamp[i], level) << i;
    rig.block(position, hop);
    position += hop;
    for (std::uint32_t i = 0; i < N; ++i)
        ASSERT_EQ(rig.m->pilotGainRamp[i], level) << i;
    rig.m->pilotOn = false;
    rig.block(position, hop);
    position += hop;
    for (std::uint32_t i = 0; i <= lastFull; ++i)
        ASSERT_EQ(rig.m->pilotGainRamp[i], level) << i;
    for (std::uint32_t i = lastFull + 1; i < N; ++i)
        ASSERT_EQ(rig.m->pilotGainRamp[i], static_cast<float>(N - i) / N) << i;
    EXPECT_EQ(rig.m->pilotGainRamp[N - 1], 1.0f / N);
    rig.block(position, hop);
    for (std::uint32_t i = 0; i < N; ++i)
        ASSERT_EQ(rig.m->pilotGainRamp[i], 0.0f) << i;
}

TEST(MPXModulator, pilotRampFigures)
{
    checkPilotRamp<8'192>(738, 7'454);
    checkPilotRamp<1'024>(93, 931);
}

// Steady pilot, no audio, no RDS: after the first frame every output sample is the pilot gain
// times sin(2 pi phase) of its delivered phase, which needs the head and tail weights of
// successive frames to add to one. The bound is the carrier table's interpolation error
// ((2 pi / 4,096)^2 / 8 of the amplitude) plus single-precision transform round-off.
template <std::uint32_t N> void checkSteadyPilot(const char* configuration)
{
    Rig<N> rig(configuration);
    rig.m->pilotOn = true;
    std::uint64_t position = 0;
    rig.block(position, N);
    position += N;
    for (int b = 0; b < 12; ++b) {
        rig.block(position, 2'000);
        position += 2'000;
    }
    std::vector<float> mpx(32'768);
    std::vector<float> phase(32'768);
    std::uint64_t first = 0;
    const std::uint32_t n = rig.m->readOutput(mpx.data(), phase.data(), &first, 32'768);
    ASSERT_GT(n, 2 * N);
    EXPECT_EQ(first, 0u);
    // From the second frame on the ramp is over and every sample is overlap-added.
    for (std::uint32_t i = N; i < n; ++i) {
        ASSERT_NEAR(mpx[i], 0.09 * std::sin(2.0 * pi * phase[i]), 2e-6) << i;
        // The delivered phases follow the sender's pilot.
        ASSERT_NEAR(std::remainder(phase[i] - rig.senderPhase(first + i), 1.0), 0.0, 1e-4) << i;
    }
}

TEST(MPXModulator, aSteadyPilotIsRebuiltSampleForSample)
{
    checkSteadyPilot<1'024>("");
    checkSteadyPilot<8'192>("");
    checkSteadyPilot<1'024>("176400");
}

// The carriers at a phase of 0.25: pilot 1, 38 kHz 0, 57 kHz -1, the shifted 38 kHz -1; with the
// 57 kHz carrier shifted, cos(6 pi 0.25) = 0.
TEST(MPXModulator, carriersFollowTheTrackedPhase)
{
    for (const bool shifted : {false, true}) {
        Rig<1'024> rig;
        rig.m->pilot57Shifted = shifted;
        rig.m->tracker.pilotPhase = 0.25;
        rig.senderStart = 0.25; // the sender agrees: no correction
        rig.block(0, 100, false);
        float v[4];
        rig.m->pilot19Buffer.read(&v[0], 1, 0);
        rig.m->pilot38Buffer.read(&v[1], 1, 0);
        rig.m->pilot57Buffer.read(&v[2], 1, 0);
        rig.m->pilot38ShiftedBuffer.read(&v[3], 1, 0);
        EXPECT_NEAR(v[0], 1.0f, 1e-6f);
        EXPECT_NEAR(v[1], 0.0f, 1e-6f);
        EXPECT_NEAR(v[2], shifted ? 0.0f : -1.0f, 1e-6f);
        EXPECT_NEAR(v[3], -1.0f, 1e-6f);
        // Every carrier sample is locked to its phase.
        std::vector<float> phases(100), p19(100), p38(100), p57(100), p38s(100);
        rig.m->pilotPhaseBuffer.read(phases.data(), 100, 0);
        rig.m->pilot19Buffer.read(p19.data(), 100, 0);
        rig.m->pilot38Buffer.read(p38.data(), 100, 0);
        rig.m->pilot57Buffer.read(p57.data(), 100, 0);
        rig.m->pilot38ShiftedBuffer.read(p38s.data(), 100, 0);
        for (int i = 0; i < 100; ++i) {
            const double x = 2.0 * pi * phases[i];
            const double tableError = 3e-7; // linear interpolation of a 4,096-step table
            ASSERT_NEAR(p19[i], std::sin(x), tableError + 1e-7) << i;
            ASSERT_NEAR(p38[i], std::sin(2.0 * x), 4.0 * tableError + 1e-7) << i;
            ASSERT_NEAR(p38s[i], std::cos(2.0 * x), 4.0 * tableError + 1e-7) << i;
            ASSERT_NEAR(p57[i], shifted ? std::cos(3.0 * x) : std::sin(3.0 * x), 9.0 * tableError + 1e-7) << i;
        }
    }
}

// The block input: the first block of a stream restarts the modulator at its position and carries
// the pilot as if the samples from 0 had been played; a gap does the same; continuous blocks, also
// across the 32-bit wrap, pass without a word.
TEST(MPXModulator, blockPositionsAndThePilotCarriedAcrossGaps)
{
    Rig<1'024> rig;
    const double step = rig.step();
    rig.block(4'294'967'040u, 512, false);
    EXPECT_EQ(rig.m->expectedAudioPosition(), 256u);
    EXPECT_EQ(rig.m->outputPosition(), 4'294'967'040u);
    float first = 0.0f;
    rig.m->pilotPhaseBuffer.read(&first, 1, 0);
    EXPECT_NEAR(first, std::fmod(4'294'967'040.0 * step, 1.0), 1e-6);
    rig.block(256, 100, false);

    // A block 1,000 samples late after the accumulator stood at 0.1: 98.958333 cycles later it
    // stands at 0.058333.
    rig.m->tracker.pilotPhase = 0.1;
    rig.senderStart = std::fmod(0.1 - 356.0 * step + 1'000.0, 1.0); // the sender agrees with 0.1 at 356
    rig.block(1'356, 100, false);
    float afterGap = 0.0f;
    rig.m->pilotPhaseBuffer.read(&afterGap, 1, 0);
    EXPECT_NEAR(afterGap, 0.058333333f, 1e-6f);
    EXPECT_EQ(rig.m->expectedAudioPosition(), 1'456u);
    EXPECT_EQ(rig.m->outputPosition(), 1'356u);

    const auto messages = rig.log();
    EXPECT_EQ(messages,
        (std::vector<std::string>{"Received unexpected timestamp 4294967040 in modulator (expected 0), resetting",
            "Received unexpected timestamp 1356 in modulator (expected 356), resetting"}));
}

// A FIFO without room for the block: the carriers stop at the first short write, the modulator
// restarts at the end of the lost block, and the next block continues without another warning.
TEST(MPXModulator, anOverflowingBlockRestartsAtItsEnd)
{
    Rig<1'024> rig;
    rig.block(0, 100, false);
    std::vector<float> fill(32'768 - 150, 0.0f);
    rig.m->pilot57Buffer.write(fill.data(), static_cast<std::uint32_t>(fill.size()));
    rig.block(100, 100, false);
    EXPECT_EQ(rig.m->expectedAudioPosition(), 200u);
    EXPECT_EQ(rig.m->pilot57Buffer.available(), 0u);
    EXPECT_EQ(rig.m->pilotPhaseBuffer.available(), 0u);
    EXPECT_EQ(rig.m->mpxAudioFrameInputBuffer.available(), 0u);
    EXPECT_EQ(rig.m->expectedRdsPosition(), 200u);
    EXPECT_TRUE(rig.m->streamResetPending);
    rig.block(200, 100, false);
    const auto messages = rig.log();
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "One or more modulator buffers too full... resetting state"), 1);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                  [](const std::string& m) { return m.rfind("Received unexpected timestamp", 0) == 0; }),
        0);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                  "Buffer too full: cannot write 100 samples @ MPXModulator.pilot57Buffer (writing 50)"),
        messages.end());
}

// The RDS input aligns the waveform with the audio by stream position: late blocks are dropped,
// the gap before an early one is filled with silence, across the 32-bit wrap by the circle rule.
TEST(MPXModulator, rdsAlignment)
{
    struct Case {
        std::uint64_t expected;
        std::uint64_t position;
        std::uint32_t count;
        std::uint32_t queued;
        std::uint64_t expectedAfter;
        std::string message;
    };
    const Case cases[] = {
        {1'000, 1'000, 100, 100, 1'100, ""},
        {1'000, 1'001, 100, 101, 1'101, "Priming RDS block 1001, expected 1000, priming 1 samples"},
        {1'000, 999, 100, 0, 1'000, "Skipping RDS block 999, expected 1000"},
        {1'000, 900, 500, 0, 1'000, "Skipping RDS block 900, expected 1000"},
        {4'294'967'000u, 200, 100, 596, 300, "Priming RDS block 200, expected 4294967000, priming 496 samples"},
        {100, 4'294'966'000u, 100, 0, 100, "Skipping RDS block 4294966000, expected 100"},
        {4'294'967'290u, 4'294'967'290u, 10, 10, 4, ""},
        {1'000, 6'000, 100, 5'100, 6'100, "Priming RDS block 6000, expected 1000, priming 5000 samples"},
        {1'000, 1'000, 0, 0, 1'000, ""},
    };
    for (const Case& c : cases) {
        Rig<1'024> rig;
        rig.m->reset(c.expected);
        rig.m->addRds(rig.rds.data(), c.count, c.position, 1.0f, 1.0f);
        EXPECT_EQ(rig.m->rdsInputBuffer.available(), c.queued) << c.position;
        EXPECT_EQ(rig.m->expectedRdsPosition(), c.expectedAfter) << c.position;
        const auto messages = rig.log();
        if (c.message.empty())
            EXPECT_TRUE(messages.empty()) << c.position;
        else
            EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.position;
    }
    // Around a switch of the modulator variant the alignment is silent.
    Rig<1'024> quiet;
    quiet.m->quietAfterSwitch = true;
    quiet.m->reset(1'000);
    quiet.m->addRds(quiet.rds.data(), 100, 999, 1.0f, 1.0f);
    quiet.m->addRds(quiet.rds.data(), 100, 1'200, 1.0f, 1.0f);
    EXPECT_EQ(quiet.m->rdsInputBuffer.available(), 300u);
    EXPECT_TRUE(quiet.log().empty());
}

// A gap larger than the RDS FIFO can take (3,000,000 samples: plain order outside the wrap
// window) or a block that does not fit restarts the modulator at the audio side's position instead
// of queueing silence for minutes or letting the RDS run early against the audio.
TEST(MPXModulator, rdsThatCannotBeQueuedRestartsTheModulator)
{
    {
        Rig<8'192> rig;
        rig.block(0, 100, false);
        rig.m->reset(0);
        rig.m->addRds(rig.rds.data(), 100, 3'000'000, 1.0f, 1.0f);
        EXPECT_EQ(rig.m->rdsInputBuffer.available(), 0u);
        EXPECT_EQ(rig.m->expectedRdsPosition(), 100u);
        const auto messages = rig.log();
        EXPECT_EQ(messages[messages.size() - 2], "Priming RDS block 3000000, expected 0, priming 3000000 samples");
        EXPECT_EQ(messages.back(), "One or more modulator buffers too full... resetting state");
    }
    {
        Rig<1'024> rig;
        rig.block(0, 100, false);
        std::vector<float> fill(32'700, 0.0f);
        rig.m->rdsInputBuffer.write(fill.data(), 32'700);
        rig.m->addRds(rig.rds.data(), 100, rig.m->expectedRdsPosition(), 1.0f, 1.0f);
        EXPECT_EQ(rig.m->rdsInputBuffer.available(), 0u);
        EXPECT_EQ(rig.m->pilot19Buffer.available(), 0u);
        EXPECT_EQ(rig.m->expectedRdsPosition(), 100u);
    }
}

// The read-out takes as many samples as both output FIFOs hold, up to the request; its first 512
// samples after a restart are brought back from the rising crossfade and limited to +-1.
TEST(MPXModulator, readOutFigures)
{
    Rig<1'024> rig;
    auto& m = *rig.m;
    std::vector<float> values(10'000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    m.reset(4'294'967'040u);
    m.mpxOutputBuffer.write(values.data(), 10'000);
    m.phaseOutputBuffer.write(values.data(), 9'000);
    std::vector<float> mpx(8'192, -9.0f);
    std::vector<float> phase(8'192, -9.0f);
    std::uint64_t position = 0;
    EXPECT_EQ(m.readOutput(mpx.data(), phase.data(), &position, 8'192), 8'192u);
    EXPECT_EQ(position, 4'294'967'040u);
    EXPECT_EQ(m.outputPosition(), 8'192u - 256u);
    for (std::uint32_t i = 0; i < 512; ++i) {
        const float expected = std::clamp(values[i] * m.frameWindow.inverseWindowProduct[i], -1.0f, 1.0f);
        ASSERT_EQ(mpx[i], expected) << i;
    }
    for (std::uint32_t i = 512; i < 8'192; ++i)
        ASSERT_EQ(mpx[i], values[i]) << i;
    for (std::uint32_t i = 0; i < 8'192; ++i)
        ASSERT_EQ(phase[i], values[i]) << i;
    EXPECT_EQ(m.mpxOutputBuffer.available(), 10'000u - 8'192u);
    EXPECT_EQ(m.phaseOutputBuffer.available(), 9'000u - 8'192u);

    // Fewer phases than samples: only pairs go out; the spare MPX samples wait.
    m.streamResetPending = false;
    EXPECT_EQ(m.readOutput(mpx.data(), phase.data(), &position, 8'192), 808u);
    EXPECT_EQ(m.mpxOutputBuffer.available(), 1'000u);
    // Empty phases: nothing, the arrays untouched, the position still reported.
    mpx[0] = -9.0f;
    const std::uint64_t before = m.outputPosition();
    EXPECT_EQ(m.readOutput(mpx.data(), phase.data(), &position, 8'192), 0u);
    EXPECT_EQ(position, before);
    EXPECT_EQ(mpx[0], -9.0f);
}

// A restart empties every FIFO, zeroes what the next frame is overlap-added onto, and so makes
// the modulator produce exactly what a fresh one produces from the same input: a restart during a
// loud stream leaves no trace of it (no clicks from stale overlap samples).
TEST(MPXModulator, aRestartedModulatorBehavesLikeAFreshOne)
{
    Rig<1'024> used;
    Rig<1'024> fresh;
    // A loud stream through the used one, without reading it out completely.
    for (std::uint32_t i = 0; i < planeStride; ++i) {
        used.planes[i] = 0.9f * static_cast<float>(std::sin(0.05 * i));
        used.planes[planeStride + i] = -0.9f * static_cast<float>(std::sin(0.031 * i));
    }
    std::uint64_t position = 0;
    for (int b = 0; b < 8; ++b) {
        used.block(position, 2'040);
        position += 2'040;
    }
    // Both continue with the same quieter stream at a new position.
    for (std::uint32_t i = 0; i < planeStride; ++i) {
        const float v = 0.3f * static_cast<float>(std::sin(0.013 * i));
        used.planes[i] = fresh.planes[i] = v;
        used.planes[planeStride + i] = fresh.planes[planeStride + i] = v;
    }
    const std::uint64_t restart = 500'000;
    used.m->reset(restart);
    EXPECT_EQ(used.m->mpxOutputBuffer.available(), 0u);
    EXPECT_EQ(used.m->rdsInputBuffer.available(), 0u);
    EXPECT_EQ(used.m->mpxAudioFrameInputBuffer.available(), 0u);
    EXPECT_EQ(used.m->expectedAudioPosition(), position); // kept: the next block decides
    fresh.block(0, 1, false); // the fresh one's first block restarts it too
    fresh.m->reset(restart);
    // Neither carries a pilot; both start the restart block from the same accumulator.
    used.m->pilotOn = fresh.m->pilotOn = false;
    for (int b = 0; b < 6; ++b) {
        const std::uint64_t p = restart + static_cast<std::uint64_t>(b) * 2'040;
        if (b == 0)
            used.m->tracker.pilotPhase = fresh.m->tracker.pilotPhase = 0.0;
        used.block(p, 2'040);
        fresh.block(p, 2'040);
    }
    std::vector<float> a(12'000), b(12'000), pa(12'000), pb(12'000);
    std::uint64_t positionA = 0;
    std::uint64_t positionB = 0;
    const std::uint32_t na = used.m->readOutput(a.data(), pa.data(), &positionA, 12'000);
    const std::uint32_t nb = fresh.m->readOutput(b.data(), pb.data(), &positionB, 12'000);
    ASSERT_EQ(na, nb);
    ASSERT_GT(na, 9'000u);
    EXPECT_EQ(positionA, restart);
    EXPECT_EQ(positionB, restart);
    for (std::uint32_t i = 0; i < na; ++i)
        ASSERT_EQ(a[i], b[i]) << i;
}

// Stateful equivalence: the same stream in blocks of 2,040 or in blocks of odd random lengths
// (RDS in other random pieces) gives the same MPX. The pilot is exactly 19 kHz, so the loop's
// corrections are zero whatever the block lengths. What remains is the rounding of each sample's
// phase: the running phase (up to about 400 cycles into blocks of up to 4,001 samples) is rounded
// to single precision before its whole cycles are dropped, half an ulp of 400 being 1.5e-5 cycles,
// and it falls differently for different block starts. Per run that moves the 38 kHz carrier by
// up to 2 pi 2 x 1.5e-5 on (L - R)/2 = 0.35, the pilot by 2 pi 1.5e-5 on 0.09 and the 57 kHz
// carrier by 2 pi 3 x 1.5e-5 on the RDS's 0.04: 8.6e-5 in all, twice that between two runs. The
// first 512 samples after the start are left out: the read-out divides them by the rising
// crossfade (up to 10^5), which lifts transform round-off there far above that.
template <std::uint32_t N> void checkChunking(bool enhanced)
{
    // Full-rate planes: the modulator's rate factor of 5 brings them to 0.4, 0.3 and 0.05, so the
    // composite stays inside the peak limit and the limiter passes it unchanged.
    const auto plane = [](int c, std::uint64_t s) {
        const double t = static_cast<double>(s) / 192'000.0;
        switch (c) {
        case 0: return 0.08f * static_cast<float>(std::sin(2.0 * pi * 997.0 * t));
        case 1: return 0.06f * static_cast<float>(std::sin(2.0 * pi * 2'311.0 * t));
        case 2: return 0.01f * static_cast<float>(std::sin(2.0 * pi * 500.0 * t));
        default: return 0.01f;
        }
    };
    auto run = [&](bool random) {
        Rig<N> rig;
        rig.settings.enhancedStream = enhanced;
        rig.m->pilotOn = true;
        std::vector<float> rdsWave(60'000);
        for (std::size_t i = 0; i < rdsWave.size(); ++i)
            rdsWave[i] = 0.04f * static_cast<float>(std::sin(2.0 * pi * 1'187.5 * i / 192'000.0));
        std::mt19937 rng(5);
        std::uniform_int_distribution<std::uint32_t> length(1, 4'001);
        const std::uint64_t start = 77'777;
        std::uint64_t audio = 0;
        std::uint64_t rds = 0;
        const std::uint64_t total = 40'000;
        std::vector<float> out;
        std::vector<float> mpx(32'768), phase(32'768);
        std::vector<float> block(5 * planeStride);
        while (audio < total) {
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(random ? (length(rng) | 1u) : 2'040u, total - audio));
            for (int c = 0; c < 5; ++c)
                for (std::uint32_t i = 0; i < n; ++i)
                    block[c * planeStride + i] = plane(c, audio + i);
            const std::uint64_t end = start + audio + n;
            rig.m->addAudio(start + audio, block.data(), n, rig.senderPhase(end), end, 1.0f, 1.0f);
            audio += n;
            while (rds < audio) {
                const auto r = static_cast<std::uint32_t>(
                    random ? std::min<std::uint64_t>(length(rng) / 2 + 1, audio + 500 - rds) : audio - rds);
                rig.m->addRds(rdsWave.data() + rds, r, start + rds, 1.0f, 1.0f);
                rds += r;
            }
            std::uint64_t p = 0;
            const std::uint32_t got = rig.m->readOutput(mpx.data(), phase.data(), &p, 32'768);
            EXPECT_EQ(p, start + out.size());
            if (got > 0)
                rig.m->streamResetPending = false; // as the block step does after the first read-out
            out.insert(out.end(), mpx.begin(), mpx.begin() + got);
        }
        return out;
    };
    const std::vector<float> whole = run(false);
    const std::vector<float> pieces = run(true);
    const std::size_t n = std::min(whole.size(), pieces.size());
    ASSERT_GT(n, 30'000u);
    for (std::size_t i = 512; i < n; ++i)
        ASSERT_NEAR(whole[i], pieces[i], 2e-4f) << "sample " << i;
}

TEST(MPXModulator, blockLengthsDoNotChangeTheOutput)
{
    checkChunking<1'024>(false);
    checkChunking<8'192>(true);
}

// The short modulator shapes a frame with few non-zero RDS samples (the regenerator's impulse
// pairs) by the shaping response in time, and a denser one through the transforms: the two must
// agree. Shaping is linear, so two sparse impulse trains give, added, what their sum gives, which
// is dense enough to take the transforms.
TEST(MPXModulator, sparseAndDenseRdsFramesAreShapedAlike)
{
    const auto run = [](bool first, bool second) {
        Rig<1'024> rig;
        const std::uint32_t total = 20'400;
        std::vector<float> wave(total, 0.0f);
        // An impulse split over two samples every 48 samples, its size following a 1 kHz tone
        // (in the RDS band): about 42 non-zero samples per frame for one train, 84 for both.
        for (std::uint32_t i = 0; i + 49 < total; i += 48) {
            const auto tone = static_cast<float>(std::sin(2.0 * pi * 1'000.0 * i / 192'000.0));
            if (first) {
                wave[i + 3] += 0.3f * tone;
                wave[i + 4] += 0.2f * tone;
            }
            if (second) {
                wave[i + 27] -= 0.1f * tone;
                wave[i + 28] += 0.4f * tone;
            }
        }
        std::vector<float> out;
        std::vector<float> mpx(32'768), phase(32'768);
        for (std::uint32_t p = 0; p < total; p += 2'040) {
            std::copy(wave.begin() + p, wave.begin() + p + 2'040, rig.rds.begin());
            rig.block(p, 2'040);
            std::uint64_t position = 0;
            const std::uint32_t got = rig.m->readOutput(mpx.data(), phase.data(), &position, 32'768);
            rig.m->streamResetPending = false;
            out.insert(out.end(), mpx.begin(), mpx.begin() + got);
        }
        return out;
    };
    const std::vector<float> a = run(true, false);
    const std::vector<float> b = run(false, true);
    const std::vector<float> both = run(true, true);
    ASSERT_EQ(a.size(), both.size());
    ASSERT_EQ(b.size(), both.size());
    ASSERT_GT(both.size(), 18'000u);
    float peak = 0.0f;
    float largestDifference = 0.0f;
    for (std::size_t i = 512; i < both.size(); ++i) {
        peak = std::max(peak, std::abs(both[i]));
        largestDifference = std::max(largestDifference, std::abs(a[i] + b[i] - both[i]));
    }
    EXPECT_GT(peak, 0.001f); // the RDS came through
    EXPECT_LT(largestDifference, 1e-5f * peak);
}

// The high-tilt correction lifts the composite by |1 + j 2 pi f tau|: at tau = 3 us the stereo
// subcarrier's sideband at 39 kHz gains 20 log10 |1 + j 0.735| = 1.88 dB (within the 0.15 dB of
// the design). Switched on with an RC of 0, below 0 or not a number it changes nothing.
TEST(MPXModulator, highTiltLiftsTheUpperBand)
{
    auto run = [](bool on, float rc) {
        Rig<8'192> rig;
        rig.settings.highTiltOn = on;
        rig.settings.highTiltRc = rc;
        rig.m->pilotOn = true;
        std::uint64_t p = 0;
        std::vector<float> out;
        std::vector<float> mpx(32'768), phase(32'768);
        for (int b = 0; b < 40; ++b) {
            // Left only, a 1 kHz tone spread out as the decoder delivers it: L - R puts sidebands at
            // 37 and 39 kHz.
            for (std::uint32_t i = 0; i < 2'040; ++i) {
                const std::uint64_t s = p + i;
                rig.planes[i]
                    = s % 5 == 0 ? 0.2f * static_cast<float>(std::sin(2.0 * pi * 1'000.0 * (s / 5) / 38'400.0)) : 0.0f;
            }
            rig.block(p, 2'040);
            p += 2'040;
            std::uint64_t first = 0;
            const std::uint32_t got = rig.m->readOutput(mpx.data(), phase.data(), &first, 32'768);
            if (got > 0)
                rig.m->streamResetPending = false; // as the block step does after the first read-out
            out.insert(out.end(), mpx.begin(), mpx.begin() + got);
        }
        return out;
    };
    const std::vector<float> plain = run(false, 3.0f);
    // 0.2 s from 0.1 s on: whole cycles of 1 kHz, 19 kHz and 39 kHz.
    const float* window = plain.data() + 19'200;
    const double plainSideband = mpxtest::measureTone(window, 38'400, 39'000.0 / 192'000.0).amplitude;
    for (const float rc : {0.0f, -2.0f, NAN}) {
        const std::vector<float> off = run(true, rc);
        ASSERT_EQ(off.size(), plain.size());
        for (std::size_t i = 0; i < off.size(); ++i)
            ASSERT_EQ(off[i], plain[i]) << rc << " " << i;
    }
    const std::vector<float> tilted = run(true, 3.0f);
    const double tiltedSideband = mpxtest::measureTone(tilted.data() + 19'200, 38'400, 39'000.0 / 192'000.0).amplitude;
    const double expected = 20.0 * std::log10(std::abs(std::complex<double>(1.0, 2.0 * pi * 39'000.0 * 3e-6)));
    EXPECT_NEAR(20.0 * std::log10(tiltedSideband / plainSideband), expected, 0.15);
}

// After warm-up the modulator's calls allocate nothing.
template <std::uint32_t N> void checkNoAllocation()
{
    Rig<N> rig;
    rig.settings.enhancedStream = true;
    rig.settings.highTiltOn = true;
    rig.settings.highTiltRc = 2.0f;
    rig.m->pilotOn = true;
    std::vector<float> mpx(8'192), phase(8'192);
    std::uint64_t p = 0;
    std::uint64_t first = 0;
    for (int b = 0; b < 8; ++b) {
        rig.block(p, 2'040);
        p += 2'040;
        rig.m->readOutput(mpx.data(), phase.data(), &first, 8'192);
    }
    zoztest::AllocationScope scope;
    for (int b = 0; b < 8; ++b) {
        rig.block(p, 2'040);
        p += 2'040;
        rig.m->readOutput(mpx.data(), phase.data(), &first, 8'192);
    }
    rig.block(p + 5'000, 2'040); // a gap: restart, priming, logging
    rig.m->readOutput(mpx.data(), phase.data(), &first, 8'192);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(MPXModulator, processingAllocatesNothing)
{
    checkNoAllocation<1'024>();
    checkNoAllocation<8'192>();
}

} // namespace
