#include "dsp/Audio.h"
#include "dsp/Emphasis.h"
#include "dsp/OldSamples.h"
#include "dsp/Tilt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

struct Framing {
    int order, size, sizeMask, half, halfMask, hop, historyBlock, ringLength;
};

Framing framingOf(const Audio& a)
{
    return {a.order, a.size, a.sizeMask, a.half, a.halfMask, a.hop, a.historyBlock, a.ringLength};
}

bool operator==(const Framing& x, const Framing& y)
{
    return x.order == y.order && x.size == y.size && x.sizeMask == y.sizeMask && x.half == y.half
        && x.halfMask == y.halfMask && x.hop == y.hop && x.historyBlock == y.historyBlock
        && x.ringLength == y.ringLength;
}

std::ostream& operator<<(std::ostream& os, const Framing& f)
{
    return os << f.order << "/" << f.size << "/" << f.sizeMask << "/" << f.half << "/" << f.halfMask << "/" << f.hop
              << "/" << f.historyBlock << "/" << f.ringLength;
}

TEST(Audio, freshFramingAndTheTwoReframings)
{
    Audio fresh;
    // The construction set is not the full re-framing of order 13: its hop is 1,024, not 4,096.
    EXPECT_EQ(framingOf(fresh), (Framing{13, 8'192, 8'191, 4'096, 4'095, 1'024, 14'336, 14'338}));
    EXPECT_EQ(fresh.writeIndex, 0);
    EXPECT_EQ(fresh.overlapShift, 0);
    EXPECT_EQ(fresh.sampleRate, 0.0f);

    struct Case {
        int shift;
        int order;
        Framing full;
    };
    for (const Case c : {Case{0, 11, {11, 2'048, 2'047, 1'024, 1'023, 1'024, 2'048, 2'050}},
             Case{1, 11, {11, 2'048, 2'047, 1'024, 1'023, 512, 3'072, 3'074}}, Case{0, 1, {1, 2, 1, 1, 0, 1, 2, 4}}}) {
        Audio a;
        a.writeIndex = 7;
        a.overlapShift = c.shift;
        a.frameFull(c.order);
        EXPECT_EQ(framingOf(a), c.full) << c.shift << " " << c.order;
        EXPECT_EQ(a.writeIndex, 0);
    }

    // Transform-only: the history framing and the write position stay.
    Audio t;
    t.writeIndex = 5;
    t.frameTransform(10);
    EXPECT_EQ(framingOf(t), (Framing{10, 1'024, 1'023, 512, 511, 1'024, 14'336, 14'338}));
    EXPECT_EQ(t.writeIndex, 5);
}

TEST(Audio, contextPlacesTheScratchArraysAtTheirOffsets)
{
    Audio a;
    a.frameFull(11);
    const Framing before = framingOf(a);
    int work = 0;
    a.attachContext({nullptr, &work});
    EXPECT_EQ(a.scratchA, nullptr);
    EXPECT_EQ(a.scratchB, nullptr);
    EXPECT_EQ(a.workBuffer, &work);

    std::vector<std::byte> block(1'100'000);
    a.attachContext({block.data(), nullptr});
    EXPECT_EQ(reinterpret_cast<std::byte*>(a.scratchA) - block.data(), 528'384);
    EXPECT_EQ(reinterpret_cast<std::byte*>(a.scratchB) - block.data(), 790'592);
    EXPECT_EQ(a.workBuffer, nullptr);
    EXPECT_EQ(framingOf(a), before);
}

TEST(Audio, baseProcessAppendsPairsWrappingAfterEverySample)
{
    std::array<float, 6> ring{};
    const std::array<float, 4> first{1, 2, 3, 4};
    const std::array<float, 4> second{5, 6, 7, 8};
    Audio a;
    a.historyBlock = 4;
    a.ringLength = 6;
    a.ring = ring.data();
    a.input = first.data();
    a.process();
    EXPECT_EQ(a.writeIndex, 4);
    a.input = second.data();
    a.process();
    // Four on: 5 and 6 at the end, 7 and 8 from the start again.
    EXPECT_EQ(a.writeIndex, 2);
    EXPECT_EQ(ring, (std::array<float, 6>{7, 8, 3, 4, 5, 6}));

    // A pair straddles the end: its first sample goes last, its second first.
    a.writeIndex = 5;
    a.historyBlock = 2;
    a.input = first.data();
    a.process();
    EXPECT_EQ(ring[5], 1.0f);
    EXPECT_EQ(ring[0], 2.0f);
    EXPECT_EQ(a.writeIndex, 1);

    // No history block: nothing moves; reset keeps everything.
    a.historyBlock = 0;
    a.process();
    a.reset();
    EXPECT_EQ(a.writeIndex, 1);
    EXPECT_EQ(ring, (std::array<float, 6>{2, 8, 3, 4, 5, 1}));
}

// The blocks of the family, handled through the base: each starts from its own framing and rate,
// and a reset through the base reaches the block's own state.
TEST(Audio, theFamilyResetsThroughTheBaseAndKeepsItsFraming)
{
    const Framing construction{13, 8192, 8191, 4096, 4095, 1024, 14336, 14338};

    std::unique_ptr<Emphasis> emphasis(new Emphasis(10, 192'000.0f));
    Audio& e = *emphasis;
    EXPECT_EQ(framingOf(e), (Framing{10, 1024, 1023, 512, 511, 1024, 14336, 14338})) << "transform-only framing";
    EXPECT_EQ(e.sampleRate, 192'000.0f);
    emphasis->timeConstant = 50.0f;
    e.reset();
    EXPECT_EQ(emphasis->timeConstant, 25.0f);

    Tilt tilt;
    Audio& t = tilt;
    EXPECT_EQ(framingOf(t), construction);
    EXPECT_EQ(t.sampleRate, 192'000.0f);
    tilt.rc = 0.01f;
    tilt.update();
    float samples[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    tilt.process(samples, 4, 1);
    ASSERT_NE(tilt.state(0), 0.0f);
    t.reset();
    EXPECT_EQ(tilt.rc, 5.0f);
    EXPECT_EQ(tilt.state(0), 0.0f);

    std::unique_ptr<OldSamples> history(new OldSamples(4096, false));
    Audio& h = *history;
    EXPECT_EQ(framingOf(h), construction);
    h.reset(); // the base's: the history keeps its samples and framing
    EXPECT_EQ(framingOf(h), construction);
}

} // namespace
