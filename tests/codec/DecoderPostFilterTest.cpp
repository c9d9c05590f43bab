#include "codec/DecoderPostFilter.h"
#include "platform/FloatingPointMode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(DecoderPostFilterTest, AlternatingInputIsExpandedAsWorkedOut)
{
    DecoderPostFilter filter;
    float x[4] = {0.5f, -0.5f, 0.5f, -0.5f};
    filter.process(x, 4);
    EXPECT_EQ(x[0], 0.5f);
    EXPECT_EQ(x[1], -1.0168864727020264f);
    EXPECT_EQ(x[2], 1.7868473529815674f);
    EXPECT_EQ(x[3], -2.138103485107422f);

    std::vector<float> longer(4000);
    for (std::size_t i = 0; i < longer.size(); ++i)
        longer[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    DecoderPostFilter settled;
    settled.process(longer.data(), static_cast<std::uint32_t>(longer.size()));
    EXPECT_NEAR(std::fabs(longer.back()), 2.51f, 0.02f);
}

TEST(DecoderPostFilterTest, SilenceAndConstantsPassUnchanged)
{
    DecoderPostFilter filter;
    std::vector<float> silence(256, 0.0f);
    filter.process(silence.data(), 256);
    for (float v : silence)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(filter.highEnvelope, 0.0f);
    EXPECT_EQ(filter.bandEnvelope, 0.0f);

    DecoderPostFilter constant;
    std::vector<float> c(512, 0.3f);
    constant.process(c.data(), 512);
    for (float v : c)
        EXPECT_EQ(v, 0.3f);
}

TEST(DecoderPostFilterTest, GuardsResetRunawayStateAtTheNextCall)
{
    struct Case {
        double in, out;
    } cases[] = {{5e27, 0.0}, {-5e27, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}, {-3.95e27, -3.9e27},
        {3.95e27, 3.95e27}};
    for (const Case& c : cases) {
        DecoderPostFilter filter;
        filter.previousInput = static_cast<float>(c.in);
        filter.highPassState[1] = c.in;
        filter.process(nullptr, 0);
        EXPECT_EQ(filter.previousInput, static_cast<float>(c.out)) << c.in;
        EXPECT_EQ(filter.highPassState[1], c.out) << c.in;
    }
}

TEST(DecoderPostFilterTest, BlockSizesDoNotChangeTheOutput)
{
    std::vector<float> input(3000);
    std::uint32_t seed = 12345;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed >> 8) % 20000) / 20000.0f;
    }
    std::vector<float> whole = input;
    DecoderPostFilter a;
    a.process(whole.data(), static_cast<std::uint32_t>(whole.size()));

    std::vector<float> chunked = input;
    DecoderPostFilter b;
    const std::uint32_t sizes[] = {1, 7, 64, 0, 333, 5};
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < chunked.size(); ++k) {
        const std::uint32_t n = std::min<std::uint32_t>(sizes[k % 6], static_cast<std::uint32_t>(chunked.size() - pos));
        b.process(chunked.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(whole, chunked);
}

TEST(DecoderPostFilterTest, ResetThenFeedMatchesAFreshFilter)
{
    std::vector<float> input(2000);
    std::uint32_t seed = 777;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed >> 8) % 20000) / 10000.0f - 1.0f;
    }
    DecoderPostFilter used;
    std::vector<float> first = input;
    used.process(first.data(), 1000); // leaves every member of the state non-zero
    ASSERT_NE(used.bandOutputs[0], 0.0);
    used.reset();

    DecoderPostFilter fresh;
    std::vector<float> a = input, b = input;
    used.process(a.data(), static_cast<std::uint32_t>(a.size()));
    fresh.process(b.data(), static_cast<std::uint32_t>(b.size()));
    EXPECT_EQ(a, b);
}

TEST(DecoderPostFilterTest, SamplesNearTheFloatLimitStayFinite)
{
    // Steps between samples of opposite sign near the float limit overflow; the output is held
    // at the limit and never becomes an infinity or a NaN, in this block or the next.
    const float big = 3.0e38f;
    std::vector<float> block = {big, -big, big, -big, 1.0f, 0.0f, -big, 0.5f};
    DecoderPostFilter filter;
    for (int round = 0; round < 2; ++round) {
        std::vector<float> out = block;
        filter.process(out.data(), static_cast<std::uint32_t>(out.size()));
        for (float v : out)
            EXPECT_TRUE(std::isfinite(v)) << round << " " << v;
    }
}

// Bit patterns, so that -0 against +0 or a changed NaN payload counts as a difference.
std::vector<std::uint64_t> stateBits(const DecoderPostFilter& f)
{
    std::vector<std::uint64_t> bits
        = {std::bit_cast<std::uint32_t>(f.previousInput), std::bit_cast<std::uint32_t>(f.highEnvelope),
            std::bit_cast<std::uint32_t>(f.bandEnvelope), std::bit_cast<std::uint64_t>(f.highPassState[0]),
            std::bit_cast<std::uint64_t>(f.highPassState[1]), f.ringPosition};
    for (int k = 0; k < 4; ++k) {
        bits.push_back(std::bit_cast<std::uint64_t>(f.bandInputs[k]));
        bits.push_back(std::bit_cast<std::uint64_t>(f.bandOutputs[k]));
    }
    return bits;
}

std::vector<std::uint32_t> sampleBits(const std::vector<float>& v)
{
    std::vector<std::uint32_t> bits;
    for (float x : v)
        bits.push_back(std::bit_cast<std::uint32_t>(x));
    return bits;
}

TEST(DecoderPostFilterTest, PairMatchesTwoSingleFiltersBitForBit)
{
    const float top = std::numeric_limits<float>::max();
    struct Signal {
        const char* name;
        std::function<float(std::uint32_t)> at;
    };
    std::uint32_t seed = 12345;
    const Signal signals[] = {
        {"silence", [](std::uint32_t) { return 0.0f; }},
        {"loud", [](std::uint32_t n) { return 30000.0f * std::sin(0.37f * static_cast<float>(n)); }},
        {"near-overflow steps", [top](std::uint32_t n) { return (n / 3) % 2 == 0 ? 0.9f * top : -0.9f * top; }},
        {"alternating", [](std::uint32_t n) { return n % 2 == 0 ? 0.5f : -0.5f; }},
        {"extremes",
            [top](std::uint32_t n) {
                const float values[] = {top, -top, std::numeric_limits<float>::denorm_min(), -0.0f,
                    std::numeric_limits<float>::min(), 1e-30f, -top, 0.0f, 1.0f};
                return values[n % 9];
            }},
        {"noise",
            [&seed](std::uint32_t) {
                seed = seed * 1664525u + 1013904223u;
                return static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
            }},
        {"quiet ramp", [](std::uint32_t n) { return 1e-3f * static_cast<float>(n % 50) - 0.02f; }},
    };
    const std::uint32_t blocks[] = {1, 7, 64, 3, 200, 2};
    constexpr int signalCount = sizeof signals / sizeof signals[0];
    for (int first = 0; first < signalCount; ++first) {
        for (int shift = 0; shift < 4; ++shift) {
            const int second = (first + 1 + shift) % signalCount;
            SCOPED_TRACE(std::string(signals[first].name) + " beside " + signals[second].name + ", ring "
                + std::to_string(shift));
            DecoderPostFilter single[2];
            DecoderPostFilter paired[2];
            // The second channel starts at another ring position, as a filter that has run before.
            for (int k = 0; k < shift; ++k) {
                single[1].filter(0.25f * static_cast<float>(k + 1));
                paired[1].filter(0.25f * static_cast<float>(k + 1));
            }
            std::uint32_t n = 0;
            for (std::uint32_t length : blocks) {
                std::vector<float> x[2];
                for (std::uint32_t i = 0; i < length; ++i, ++n) {
                    x[0].push_back(signals[first].at(n));
                    x[1].push_back(signals[second].at(n));
                }
                std::vector<float> y[2] = {x[0], x[1]};
                for (int c = 0; c < 2; ++c)
                    single[c].process(x[c].data(), length);
                paired[0].beginBlock();
                paired[1].beginBlock();
                DecoderPostFilterPair pair(paired[0], paired[1]);
                for (std::uint32_t i = 0; i < length; ++i)
                    pair.filter(y[0][i], y[1][i]);
                pair.store(paired[0], paired[1]);
                for (int c = 0; c < 2; ++c) {
                    EXPECT_EQ(sampleBits(y[c]), sampleBits(x[c])) << "channel " << c << ", block " << length;
                    EXPECT_EQ(stateBits(paired[c]), stateBits(single[c])) << "channel " << c << ", block " << length;
                }
            }
        }
    }
}

TEST(DecoderPostFilterTest, PairDropsRunawayStateAsSingleFiltersDo)
{
    // Corrupt state left by an earlier block is dropped by beginBlock before the pair takes it.
    const double states[] = {5e27, -3.95e27, std::numeric_limits<double>::quiet_NaN(), 1e20};
    for (double state : states) {
        DecoderPostFilter single[2];
        DecoderPostFilter paired[2];
        for (DecoderPostFilter* f : {&single[0], &paired[0]}) {
            f->previousInput = static_cast<float>(state);
            f->highPassState[1] = state;
            f->bandOutputs[2] = state;
        }
        for (DecoderPostFilter* f : {&single[1], &paired[1]})
            f->highEnvelope = static_cast<float>(state);
        std::vector<float> x[2] = {{0.1f, -0.2f, 0.3f, 0.0f, 1.0f}, {-1.0f, 0.5f, 0.5f, -0.25f, 0.0f}};
        std::vector<float> y[2] = {x[0], x[1]};
        for (int c = 0; c < 2; ++c)
            single[c].process(x[c].data(), 5);
        paired[0].beginBlock();
        paired[1].beginBlock();
        DecoderPostFilterPair pair(paired[0], paired[1]);
        for (std::uint32_t i = 0; i < 5; ++i)
            pair.filter(y[0][i], y[1][i]);
        pair.store(paired[0], paired[1]);
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(sampleBits(y[c]), sampleBits(x[c])) << state << ", channel " << c;
            EXPECT_EQ(stateBits(paired[c]), stateBits(single[c])) << state << ", channel " << c;
        }
    }
}

// The filter's step as plain IEEE operations, written out from its formulas: the reference for
// the integer model that takes over in the quiet state.
float plainStep(DecoderPostFilter& f, float s)
{
    const float floor = 0.001f;
    const float inputWeight = std::bit_cast<float>(0x3C23D700u);
    const float ratioWeight = std::bit_cast<float>(0x3FE8BA2Eu);
    const float memory = 0.99f;
    const float fe = 1.0f / (f.bandEnvelope > floor ? f.bandEnvelope : floor);
    const float k = (fe * ratioWeight) * f.highEnvelope;
    float d = 1.0f;
    if (!(k < 1.0f)) {
        const float m = ((18.0f + k) + k) / (k * 11.0f + 9.0f);
        d = m + (1.0f - m) * m;
    }
    float y = (s - f.previousInput) / d + f.previousInput;
    if (!(std::fabs(y) <= std::numeric_limits<float>::max()))
        y = y > 0.0f ? std::numeric_limits<float>::max() : y < 0.0f ? -std::numeric_limits<float>::max() : 0.0f;
    f.previousInput = s;
    const double j = static_cast<double>(y) / 1.644764842;
    const double i = (f.highPassState[1] * 0.2159792992) + (j - f.highPassState[0]);
    f.highPassState[0] = j;
    f.highPassState[1] = i;
    const float highIn = std::fabs(static_cast<float>(i)) * inputWeight + f.highEnvelope * memory;
    f.highEnvelope = highIn < 1.0f ? highIn : 1.0f;
    const std::uint32_t r = f.ringPosition;
    const double q = static_cast<double>(y) / 28.70646992;
    double p = f.bandInputs[r] - f.bandInputs[(r + 2) & 3] * 2.0;
    p = p + f.bandOutputs[r] * -0.548193795;
    p = p + f.bandOutputs[(r + 1) & 3] * 2.465807258;
    p = p + f.bandOutputs[(r + 2) & 3] * -4.2731170649;
    p = p + f.bandOutputs[(r + 3) & 3] * 3.3547207868;
    p = p + q;
    f.bandInputs[r] = q;
    f.bandOutputs[r] = p;
    const float bandIn = std::fabs(static_cast<float>(p)) * inputWeight + f.bandEnvelope * memory;
    f.bandEnvelope = bandIn < 1.0f ? bandIn : 1.0f;
    f.ringPosition = (r + 1) & 3;
    return y;
}

// Random states of the quiet range, in which the band-pass rings among the subnormal numbers
// after a decay into digital silence and the filter steps through an integer model instead of
// the processor's slow subnormal arithmetic.
class QuietStates {
public:
    explicit QuietStates(std::uint64_t seed)
        : random(seed)
    {
    }

    DecoderPostFilter next()
    {
        DecoderPostFilter filter;
        filter.previousInput = silence();
        filter.highEnvelope = tinyFloat();
        filter.bandEnvelope = tinyFloat();
        filter.highPassState[0] = tinyDouble();
        filter.highPassState[1] = tinyDouble();
        for (int k = 0; k < 4; ++k) {
            filter.bandInputs[k] = tinyDouble();
            filter.bandOutputs[k] = tinyDouble();
        }
        filter.ringPosition = static_cast<std::uint32_t>(random() % 4);
        return filter;
    }

    float silence() { return random() % 2 == 0 ? 0.0f : -0.0f; }

    std::mt19937_64 random;

private:
    // Subnormal counts: zeros of either sign, a few units (ties and roundings to zero), and up to
    // the quiet range's bound, where a step can leave it.
    std::int64_t count(int bits)
    {
        switch (random() % 4) {
        case 0: return 0;
        case 1: return static_cast<std::int64_t>(random() % 8);
        case 2: return static_cast<std::int64_t>(random() % 4096);
        default: return static_cast<std::int64_t>(random() % (1ull << bits));
        }
    }

    double tinyDouble()
    {
        const auto c = static_cast<std::uint64_t>(count(48));
        return std::bit_cast<double>(c | (random() % 2 == 0 ? 0 : 1ull << 63));
    }

    // The envelopes' decay factor has two trailing zero bits: counts of 2^21 times an odd number
    // fall exactly halfway and round to even.
    float tinyFloat()
    {
        const auto c = random() % 5 == 0 ? (1u + 2u * static_cast<std::uint32_t>(random() % 2)) << 21
                                         : static_cast<std::uint32_t>(count(23));
        return std::bit_cast<float>(c);
    }
};

bool quietStep(const DecoderPostFilter& f, float s)
{
    return s == 0.0f && f.previousInput == 0.0f && f.quietState();
}

// A tone that stops after `length` samples: its decay reaches the subnormal numbers and the quiet
// state by itself.
float toneThatStops(std::uint32_t n, std::uint32_t length, float step)
{
    return n < length ? 0.5f * std::sin(step * static_cast<float>(n)) : 0.0f;
}

// Its outputs and every state bit (signed zeros included) must be the plain operations' own,
// through the ringing, its rounding ties and its way out of the quiet range.
TEST(DecoderPostFilterTest, QuietStateStepsExactlyAsThePlainOperations)
{
    platform::SubnormalsKept kept;
    QuietStates states(41);
    int quietSteps = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        DecoderPostFilter filter = states.next();
        ASSERT_TRUE(filter.quietState());
        DecoderPostFilter reference = filter;
        for (int n = 0; n < 300; ++n) {
            // Mostly silence of either sign; now and then a sound, which ends the quiet state.
            const float s = n == 250 && trial % 3 == 0 ? 1e-30f : states.silence();
            quietSteps += quietStep(filter, s) ? 1 : 0;
            const float y = filter.filter(s);
            const float expected = plainStep(reference, s);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(expected))
                << "trial " << trial << ", step " << n;
            ASSERT_EQ(stateBits(filter), stateBits(reference)) << "trial " << trial << ", step " << n;
        }
    }
    EXPECT_GT(quietSteps, 100000);

    DecoderPostFilter filter;
    DecoderPostFilter reference;
    bool reachedQuiet = false;
    for (std::uint32_t n = 0; n < 200000; ++n) {
        const float s = toneThatStops(n, 2000, 0.05f);
        reachedQuiet = reachedQuiet || quietStep(filter, s);
        const float y = filter.filter(s);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(plainStep(reference, s))) << n;
        ASSERT_EQ(stateBits(filter), stateBits(reference)) << n;
    }
    EXPECT_TRUE(reachedQuiet);
}

// The pair hands lanes whose side chain has decayed into the subnormal numbers to single filters
// and takes them back when sound returns: the outputs and the state stored at each block's end
// must still be the plain operations' own, whether one lane or both are quiet, and across the
// hand-overs within a block and at its edges.
TEST(DecoderPostFilterTest, PairStepsQuietStatesExactlyAsThePlainOperations)
{
    platform::SubnormalsKept kept;
    QuietStates states(4141);
    const std::uint32_t blocks[] = {1, 7, 64, 3, 150, 2, 75};
    int quietSteps[2] = {0, 0};
    for (int trial = 0; trial < 600; ++trial) {
        // Every third trial one lane starts from a sounding state, as a channel that goes on while
        // the other is silent.
        DecoderPostFilter paired[2] = {states.next(), states.next()};
        const int sounding = trial % 3 == 0 ? trial % 2 : -1;
        if (sounding >= 0) {
            for (int n = 0; n < 40; ++n)
                paired[sounding].filter(0.3f * std::sin(0.7f * static_cast<float>(n)));
        }
        if (trial % 8 == 5) {
            // Envelopes just above the subnormal numbers, that decay into them within the block
            // from step 75, after the pair has run some steps as lanes and before the clicks at
            // steps 90 and 130 take the filters back out.
            for (DecoderPostFilter& f : paired) {
                const double steps = 80.0 + static_cast<double>(states.random() % 35);
                f.highEnvelope = static_cast<float>(std::numeric_limits<float>::min() / std::pow(0.99, steps));
                f.bandEnvelope = static_cast<float>(std::numeric_limits<float>::min() / std::pow(0.99, steps + 3.0));
            }
        }
        DecoderPostFilter reference[2] = {paired[0], paired[1]};
        std::uint32_t n = 0;
        for (std::uint32_t length : blocks) {
            paired[0].beginBlock();
            paired[1].beginBlock();
            reference[0].beginBlock();
            reference[1].beginBlock();
            DecoderPostFilterPair pair(paired[0], paired[1]);
            for (std::uint32_t i = 0; i < length; ++i, ++n) {
                float s[2];
                for (int c = 0; c < 2; ++c) {
                    // Mostly silence of either sign; the sounding lane sounds on, and now and
                    // then a short sound ends a quiet lane's quiet state.
                    const bool click = (n == 90u + 40u * static_cast<std::uint32_t>(c) && trial % 4 == 1)
                        || (n == 200 && trial % 5 == 2);
                    s[c] = c == sounding ? 0.2f * std::sin(0.3f * static_cast<float>(n))
                        : click          ? 1e-30f
                                         : states.silence();
                    quietSteps[c] += quietStep(reference[c], s[c]) ? 1 : 0;
                }
                float y[2] = {s[0], s[1]};
                pair.filter(y[0], y[1]);
                for (int c = 0; c < 2; ++c) {
                    ASSERT_EQ(
                        std::bit_cast<std::uint32_t>(y[c]), std::bit_cast<std::uint32_t>(plainStep(reference[c], s[c])))
                        << "trial " << trial << ", step " << n << ", channel " << c;
                }
            }
            pair.store(paired[0], paired[1]);
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(stateBits(paired[c]), stateBits(reference[c]))
                    << "trial " << trial << ", step " << n << ", channel " << c;
        }
    }
    EXPECT_GT(quietSteps[0], 60000);
    EXPECT_GT(quietSteps[1], 60000);

    // Two tones that stop at different times, through their whole decay into the quiet state,
    // in blocks of a packet's length and odd ones; then sound again on one channel.
    DecoderPostFilter paired[2];
    DecoderPostFilter reference[2];
    bool reachedQuiet[2] = {false, false};
    const std::uint32_t lengths[] = {408, 408, 17, 408, 1, 300};
    for (std::uint32_t n = 0, k = 0; n < 200000; ++k) {
        paired[0].beginBlock();
        paired[1].beginBlock();
        DecoderPostFilterPair pair(paired[0], paired[1]);
        for (std::uint32_t i = 0; i < lengths[k % 6]; ++i, ++n) {
            const float s[2] = {n < 190000 ? toneThatStops(n, 2000, 0.05f) : 0.1f, toneThatStops(n, 9000, 0.011f)};
            float y[2] = {s[0], s[1]};
            pair.filter(y[0], y[1]);
            for (int c = 0; c < 2; ++c) {
                reachedQuiet[c] = reachedQuiet[c] || quietStep(reference[c], s[c]);
                ASSERT_EQ(
                    std::bit_cast<std::uint32_t>(y[c]), std::bit_cast<std::uint32_t>(plainStep(reference[c], s[c])))
                    << n << ", channel " << c;
            }
        }
        pair.store(paired[0], paired[1]);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(stateBits(paired[c]), stateBits(reference[c])) << n << ", channel " << c;
    }
    EXPECT_TRUE(reachedQuiet[0]);
    EXPECT_TRUE(reachedQuiet[1]);
}

} // namespace
