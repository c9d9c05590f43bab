#include "tests/mpx/MpxChain.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using mpxtest::pi;

// The largest level of the last 12 blocks (a period without blocks counting 1.0), at least 0.
TEST(MpxOutputStep, peakLimitOfTheLast12Blocks)
{
    mpxtest::Chain chain;
    std::uint64_t ts = 0;
    const auto send = [&](float level) {
        chain.send(ts, 100, level);
        ts += 100;
        return chain.step->peakLevel();
    };
    EXPECT_EQ(chain.step->peakLevel(), 1.0f); // before any block
    EXPECT_EQ(send(0.5f), 0.5f);
    EXPECT_EQ(send(0.2f), 0.5f);
    EXPECT_EQ(send(0.1f), 0.5f);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(send(0.1f), 0.5f);
    EXPECT_EQ(send(0.1f), 0.2f); // the 0.5 has been overwritten
    send(0.3f);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(send(0.0f), 0.3f);
    for (int i = 0; i < 12; ++i)
        send(-1.0f);
    EXPECT_EQ(chain.step->peakLevel(), 0.0f);
}

// Room for an overriding RDS signal: gain = 1 / (1 + x), with x by the override mode; with the
// stream's RDS gain 0.05 and an override level of 0.08.
TEST(MpxOutputStep, compositeGainByOverrideMode)
{
    mpxtest::Chain chain;
    chain.settings.rdsOverrideLevel = 0.08f;
    DecodedBlockRecord block;
    block.rdsGain = 0.05f;
    struct Case {
        std::int32_t mode;
        std::uint32_t bits;
        float x;
    };
    for (const Case c : {Case{0, 0, 0.0f}, Case{2, 5, 0.0f}, Case{3, 0, 0.05f}, Case{3, 5, 0.039375f},
             Case{4, 0, 0.03f}, Case{5, 0, 0.08f}, Case{5, 5, 0.063f}, Case{7, 5, 0.0f}}) {
        chain.settings.rdsOverrideMode = c.mode;
        block.rdsBits.bitCount = c.bits;
        EXPECT_FLOAT_EQ(chain.step->compositeGain(block), 1.0f / (1.0f + c.x)) << c.mode << " " << c.bits;
    }
    chain.settings.rdsOverrideMode = 5;
    chain.settings.rdsOverrideLevel = 0.01f;
    block.rdsGain = 0.01f;
    block.rdsBits.bitCount = 0;
    EXPECT_FLOAT_EQ(chain.step->compositeGain(block), 1.0f / 1.025f);
}

// The stream's flag chooses the modulator; both keep their RDS alignment quiet for the block of
// the switch and the next one.
TEST(MpxOutputStep, theVariantFollowsTheStreamFlag)
{
    mpxtest::Chain chain;
    std::uint64_t ts = 0;
    std::vector<bool> quiet;
    std::vector<bool> large;
    const bool flags[] = {false, false, false, true, true, true, false};
    for (const bool f : flags) {
        chain.settings.enhancedStream = f;
        chain.send(ts, 500);
        ts += 500;
        quiet.push_back(chain.m1024->quietAfterSwitch);
        EXPECT_EQ(chain.m8192->quietAfterSwitch, chain.m1024->quietAfterSwitch);
        large.push_back(chain.step->useModulator8192());
    }
    // The player starts on the large modulator, so the first plain block is a switch already.
    EXPECT_EQ(quiet, (std::vector<bool>{true, true, false, true, true, false, true}));
    EXPECT_EQ(large, (std::vector<bool>{false, false, false, true, true, true, false}));
}

// The first output after a modulator restart fades from a pure pilot (the pilot gain times the
// carrier table at the delivered phases) into the MPX over one modulator frame; the line "Stream
// reset - Resuming playback" is logged once; later blocks are not faded.
TEST(MpxOutputStep, resumingFadesInFromThePilot)
{
    for (const bool enhanced : {false, true}) {
        mpxtest::Chain chain;
        auto capture = zoztest::attachCapture(chain.config.logger);
        chain.settings.enhancedStream = enhanced;
        chain.rdsGain = 0.0f;
        chain.step->outputBlock(DecodedBlockRecord{}, chain.planes.data()); // settles the variant choice
        chain.codec[0] = [](double t) { return 0.5 * std::sin(2.0 * pi * 3'000.0 * t); };
        chain.codec[1] = [](double t) { return 0.5 * std::sin(2.0 * pi * 3'000.0 * t); };
        const std::uint64_t start = 90'000;
        chain.stream(start, 0.3);
        const std::uint32_t frame = enhanced ? 8'192 : 1'024;
        std::vector<float> mpx, phase;
        ASSERT_TRUE(chain.read(start, 3 * frame, mpx, phase));
        const float gain = 0.09f;
        // The first sample is the pilot alone, within the table's interpolation error.
        EXPECT_NEAR(mpx[0], gain * std::sin(2.0 * pi * phase[0]), 1e-6);
        // Over the frame the MPX takes over; from the frame on nothing is faded: the stereo
        // material (L = R: mono only) is at full level, 0.5 at 3 kHz.
        const mpxtest::Tone late = mpxtest::measureTone(mpx.data() + frame, 1'920, 3'000.0 / 192'000.0);
        EXPECT_NEAR(late.amplitude, 0.5, 0.01);
        // No sample of the fade goes beyond what its two ends allow.
        for (std::uint32_t i = 0; i < frame; ++i)
            ASSERT_LE(std::abs(mpx[i]), 0.5f + gain + 1e-3f) << i;
        chain.config.logger.shutdown();
        const auto messages = capture->messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stream reset - Resuming playback"), 1) << enhanced;
        EXPECT_FALSE(chain.m1024->streamResetPending && !enhanced);
    }
}

// Packets may carry up to 4,096 codec samples: 20,480 samples at 192 kHz. Such blocks go
// through in steps: every sample reaches the output buffer, in order, with nothing left behind
// but the modulator's own latency.
TEST(MpxOutputStep, blocksLongerThan8192SamplesGoThroughWhole)
{
    for (const bool enhanced : {false, true}) {
        mpxtest::Chain chain;
        chain.settings.enhancedStream = enhanced;
        chain.codec[0] = [](double t) { return 0.3 * std::sin(2.0 * pi * 440.0 * t); };
        const std::uint64_t start = 4'294'900'000u; // across the 32-bit wrap as well
        std::uint64_t ts = start;
        for (int b = 0; b < 8; ++b) {
            chain.send(ts & 0xffff'ffffu, 20'480);
            ts += 20'480;
        }
        const std::uint32_t latency = enhanced ? 8'192 : 1'024;
        std::vector<float> mpx, phase;
        ASSERT_TRUE(chain.read(start, static_cast<std::uint32_t>(ts - start - latency), mpx, phase)) << enhanced;
        for (float x : mpx)
            ASSERT_TRUE(std::isfinite(x));
        const mpxtest::Tone tone = mpxtest::measureTone(mpx.data() + 100'000, 19'200 * 2, 440.0 / 192'000.0);
        EXPECT_NEAR(tone.amplitude, 0.15, 0.0015) << enhanced; // (L + R) / 2
    }
}

// After warm-up a block step allocates nothing, at either modulator size and with long blocks.
TEST(MpxOutputStep, blockStepsAllocateNothing)
{
    mpxtest::Chain chain;
    chain.codec[0] = [](double t) { return 0.3 * std::sin(2.0 * pi * 440.0 * t); };
    std::uint64_t ts = chain.stream(0, 0.2);
    chain.settings.enhancedStream = true;
    ts = chain.stream(ts, 0.2);
    zoztest::AllocationScope scope;
    chain.send(ts, 20'480);
    ts += 20'480;
    chain.settings.enhancedStream = false;
    ts = chain.stream(ts + 5'000, 0.1);
    EXPECT_EQ(scope.count(), 0u);
}

// A loud stream (the limiter at work) with a gap, switches between the modulators and a jump to a
// far position. Everything in the output buffer stays finite and under the peak limit the blocks
// carry, and between neighbouring samples it changes no faster than the same stream without the
// events does, plus what fading from the pilot into the MPX over the shortest first read-out
// (512 samples) adds: at most the distance between the two, 2 x the peak limit, over 512. (A
// full-scale click after a restart would jump by about 1.)
TEST(MpxOutputStep, restartsGapsAndSwitchesStayCleanOnAir)
{
    const float limit = 0.8f;
    const auto setUp = [](mpxtest::Chain& chain) {
        chain.codec[0] = [](double t) { return 0.9 * std::sin(2.0 * pi * 1'100.0 * t); };
        chain.codec[1] = [](double t) { return -0.7 * std::sin(2.0 * pi * 2'900.0 * t); };
        chain.codec[2] = [](double t) { return 0.05 * std::sin(2.0 * pi * 700.0 * t); };
    };
    const auto slopeOf = [](const std::vector<float>& x) {
        float s = 0.0f;
        for (std::size_t i = 1; i < x.size(); ++i)
            s = std::max(s, std::abs(x[i] - x[i - 1]));
        return s;
    };

    // The same material without events, in both modulators.
    float reference = 0.0f;
    for (const bool enhanced : {false, true}) {
        mpxtest::Chain steady;
        setUp(steady);
        steady.settings.enhancedStream = enhanced;
        steady.stream(0, 0.6, limit);
        std::vector<float> mpx, phase;
        ASSERT_TRUE(steady.read(20'000, 80'000, mpx, phase));
        reference = std::max(reference, slopeOf(mpx));
    }

    mpxtest::Chain chain;
    setUp(chain);
    std::size_t checked = 0;
    float peak = 0.0f;
    // Checks the span just sent, in runs of consecutive stamps (a switch leaves the old modulator's
    // unfinished frame out), before a later span can reuse its part of the ring.
    const auto check = [&](std::uint64_t from, std::uint64_t to) {
        std::vector<float> run;
        const auto finish = [&]() {
            if (run.size() > 1) {
                EXPECT_LE(slopeOf(run), reference + 2.0f * limit / 512.0f) << "span from " << from;
            }
            checked += run.size();
            run.clear();
        };
        for (std::uint64_t p = from; p < to; ++p) {
            const auto e = chain.buffer->entry(
                static_cast<std::uint32_t>((p + chain.buffer->writeOffset()) % chain.buffer->ringLength()));
            if (e.stamp != (p & 0xffff'ffffu)) {
                finish();
                continue;
            }
            ASSERT_TRUE(std::isfinite(e.mpx)) << p;
            // The window products of two overlapping frames add to one within single-precision
            // rounding; the pilot and RDS stay far below the limit.
            ASSERT_LE(std::abs(e.mpx), limit * (1.0f + 1e-5f)) << p;
            peak = std::max(peak, std::abs(e.mpx));
            run.push_back(e.mpx);
        }
        finish();
        EXPECT_GT(peak, 0.95f * limit) << "span from " << from; // limited, not silenced
        peak = 0.0f;
    };
    std::uint64_t ts = 10'000;
    const auto run = [&](double seconds) {
        const std::uint64_t from = ts;
        ts = chain.stream(ts, seconds, limit);
        check(from, ts);
    };
    run(0.3);
    ts += 3 * chain.config.packetSamples; // lost packets
    run(0.3);
    chain.settings.enhancedStream = true;
    run(0.3);
    chain.settings.enhancedStream = false;
    run(0.3);
    // A jump to another stream position, as the receiver makes it: the buffer places the block
    // afresh (the reader, here, has played everything).
    ts = 3'000'000'000u;
    chain.buffer->readPos.store(chain.buffer->lastWritePosition());
    chain.buffer->moveWritePos.store(true);
    run(0.3);
    // Each span loses at most one frame of the larger modulator to the latency of a restart.
    EXPECT_GE(checked, 5 * (28 * 2'040 - 8'192));
}

// A lost block costs its own stream time and nothing more: everything before the gap reaches the
// output buffer (faded out over the last frame overlap), the gap carries the pilot alone at its
// continuing phase, and the programme comes back after it at its level, without a tick. A gap no
// longer than the modulator's frame is bridged without a restart.
TEST(MpxOutputStep, aLostBlockCostsOnlyItsOwnStreamTime)
{
    struct Case {
        bool enhanced;
        std::uint32_t lostBlocks;
    };
    for (const Case c : {Case{true, 1}, Case{true, 8}, Case{false, 1}, Case{false, 8}}) {
        SCOPED_TRACE(testing::Message() << "enhanced " << c.enhanced << ", lost blocks " << c.lostBlocks);
        mpxtest::Chain chain;
        auto capture = zoztest::attachCapture(chain.config.logger);
        chain.settings.enhancedStream = c.enhanced;
        chain.rdsGain = 0.0f; // the pilot alone in the gap
        chain.codec[0] = [](double t) { return 0.5 * std::sin(2.0 * pi * 1'000.0 * t); };
        chain.codec[1] = [](double t) { return 0.5 * std::sin(2.0 * pi * 1'000.0 * t); };
        const std::uint32_t frame = c.enhanced ? 8'192 : 1'024;
        const std::uint32_t packet = chain.config.packetSamples;
        const std::uint64_t start = 50'000;
        const std::uint64_t gapStart = chain.stream(start, 0.4);
        const std::uint64_t gapEnd = gapStart + std::uint64_t{c.lostBlocks} * packet;
        const std::uint64_t end = chain.stream(gapEnd, 0.4);

        // Everything before the gap is there, up to its very end.
        std::vector<float> mpx, phase;
        ASSERT_TRUE(chain.read(start + frame, static_cast<std::uint32_t>(gapStart - start - frame), mpx, phase));
        const mpxtest::Tone before = mpxtest::measureTone(mpx.data(), 9'600, 1'000.0 / 192'000.0);
        EXPECT_NEAR(before.amplitude, 0.5, 0.01);

        // In the gap (past the band filter's spread of the fade-out) only the pilot, at the phase
        // the sender's pilot has there.
        const float gain = 0.09f;
        std::uint32_t present = 0;
        for (std::uint64_t p = gapStart + 256; p < gapEnd; ++p) {
            std::vector<float> one, onePhase;
            if (!chain.read(p, 1, one, onePhase))
                continue;
            ++present;
            ASSERT_NEAR(one[0], gain * std::sin(2.0 * pi * onePhase[0]), 2e-3) << p;
            ASSERT_NEAR(std::remainder(onePhase[0] - chain.senderPhase(p), 1.0), 0.0, 0.01) << p;
        }
        EXPECT_GT(present, 0u); // the modulator's held-back part of the stream came out

        // After the gap (and the restart's fade-in over one frame when there was one) the
        // programme is back at its level, and from the gap on nothing is missing.
        ASSERT_TRUE(chain.read(gapEnd, static_cast<std::uint32_t>(end - gapEnd - frame), mpx, phase));
        const mpxtest::Tone after = mpxtest::measureTone(mpx.data() + frame, 9'600, 1'000.0 / 192'000.0);
        EXPECT_NEAR(after.amplitude, 0.5, 0.01);
        for (std::size_t i = 0; i < phase.size(); ++i)
            ASSERT_NEAR(std::remainder(phase[i] - chain.senderPhase(gapEnd + i), 1.0), 0.0, 0.01) << i;
        // No tick: from one sample to the next the output never moves further than the tone and
        // the pilot can (2 pi f / rate times their amplitudes), with the band filter's ripple.
        const double slope = 2.0 * pi * (1'000.0 * 0.5 + 19'000.0 * gain + 38'000.0 * 0.01) / 192'000.0;
        ASSERT_TRUE(
            chain.read(gapStart - 20'000, static_cast<std::uint32_t>(gapStart - (gapStart - 20'000)), mpx, phase));
        for (std::size_t i = 1; i < mpx.size(); ++i)
            ASSERT_LE(std::abs(mpx[i] - mpx[i - 1]), 1.2 * slope) << "before the gap, sample " << i;
        ASSERT_TRUE(chain.read(gapEnd, 20'000, mpx, phase));
        for (std::size_t i = 1; i < mpx.size(); ++i)
            ASSERT_LE(std::abs(mpx[i] - mpx[i - 1]), 1.2 * slope) << "after the gap, sample " << i;

        chain.config.logger.shutdown();
        // The first block restarts the modulator in any case (it expected position 0).
        const bool bridged = c.lostBlocks * packet <= frame;
        EXPECT_EQ(capture->messagesContaining("Received unexpected timestamp").size(), bridged ? 1u : 2u);
        // Bridged or not, the writes after the gap count as not continuing the stream (besides the
        // first block, which is placed), so that the fill's dip while the output thread waited
        // for the lost block is not taken for a shortfall of the buffer: the bridge, and after a
        // gap longer than it the restart too.
        EXPECT_EQ(chain.buffer->writeRecord() / MpxOutputBuffer::discontinuedWrite, bridged ? 2u : 3u);
    }
}

// Gaps of every length between half a block and ten blocks, one after another with RDS running:
// the output stays finite, within the peak limit, and the programme keeps coming back.
TEST(MpxOutputStep, gapsOfEveryLengthKeepTheOutputClean)
{
    for (const bool enhanced : {false, true}) {
        SCOPED_TRACE(enhanced);
        mpxtest::Chain chain;
        chain.settings.enhancedStream = enhanced;
        chain.codec[0] = [](double t) { return 0.5 * std::sin(2.0 * pi * 1'000.0 * t); };
        chain.codec[1] = [](double t) { return 0.5 * std::sin(2.0 * pi * 1'500.0 * t); };
        const std::uint32_t packet = chain.config.packetSamples;
        std::uint64_t ts = 100'000;
        float peak = 0.0f;
        std::uint64_t entries = 0;
        for (std::uint32_t round = 0; round < 40; ++round) {
            const std::uint64_t from = ts;
            for (int b = 0; b < 10; ++b, ts += packet)
                chain.send(ts, packet, 0.8f);
            std::vector<float> mpx, phase;
            for (std::uint64_t p = from; p < ts; ++p) {
                if (!chain.read(p, 1, mpx, phase))
                    continue;
                ASSERT_TRUE(std::isfinite(mpx[0])) << p;
                peak = std::max(peak, std::abs(mpx[0]));
                ++entries;
            }
            ts += (round % 20 + 1) * packet / 2; // lost: half a block to ten blocks
        }
        EXPECT_LE(peak, 0.8f * (1.0f + 1e-5f));
        EXPECT_GT(entries, 40u * 5 * packet);
        // And after all of them the programme is what was sent: both tones at their level in the
        // mono sum, the pilot at its own, nothing left over from the gaps.
        const std::uint64_t from = ts;
        ts = chain.stream(ts, 0.3, 0.8f);
        std::vector<float> mpx, phase;
        ASSERT_TRUE(chain.read(from + 8'192, 38'400, mpx, phase));
        EXPECT_NEAR(mpxtest::measureTone(mpx.data(), 38'400, 1'000.0 / 192'000.0).amplitude, 0.25, 0.01);
        EXPECT_NEAR(mpxtest::measureTone(mpx.data(), 38'400, 1'500.0 / 192'000.0).amplitude, 0.25, 0.01);
        EXPECT_NEAR(mpxtest::measureTone(mpx.data(), 38'400, 19'000.0 / 192'000.0).amplitude, 0.09, 0.005);
        double energy = 0.0;
        for (const float v : mpx)
            energy += static_cast<double>(v) * v;
        // Mono 0.25 + 0.25, stereo difference 0.25 + 0.25 on the subcarrier (half power each),
        // pilot 0.09, RDS 0.05 peak: about 0.36 rms.
        EXPECT_LT(std::sqrt(energy / static_cast<double>(mpx.size())), 0.45);
    }
}

} // namespace
