#include "codec/CodecLpcAnalysis.h"
#include "codec/KernelSet.h"
#include "codec/TaperWindows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

struct RecursionCase {
    float r[12];
};

TEST(LevinsonFloatTest, WorkedRecursions)
{
    { // first-order process: k1 = 0.5 and nothing else
        float r[12];
        for (int i = 0; i < 12; ++i)
            r[i] = std::ldexp(1.0f, -i);
        float rows[12][12] = {};
        levinsonFloat11(r, rows);
        for (int p = 1; p < 12; ++p)
            for (int i = 1; i <= p; ++i)
                EXPECT_EQ(rows[p][i], i == 1 ? 0.5f : 0.0f) << p << "," << i;
    }
    { // all ones: k1 = 1, later divisors floored, numerators exactly 0
        float r[12];
        for (float& v : r)
            v = 1.0f;
        float rows[12][12] = {};
        levinsonFloat11(r, rows);
        for (int i = 1; i <= 11; ++i)
            EXPECT_EQ(rows[11][i], i == 1 ? 1.0f : 0.0f);
    }
    { // the reciprocal is multiplied, not divided
        float r[12] = {6.0f, 5.0f};
        float rows[12][12] = {};
        levinsonFloat11(r, rows);
        const volatile float reciprocal = 1.0f / 6.0f;
        EXPECT_EQ(rows[1][1], reciprocal * 5.0f);
        EXPECT_EQ(rows[1][1], std::nextafter(5.0f / 6.0f, 1.0f));
    }
    { // a zero energy takes the 2^-114 floor
        float r[12] = {0.0f, std::ldexp(1.0f, -120)};
        float rows[12][12] = {};
        levinsonFloat11(r, rows);
        EXPECT_EQ(rows[1][1], std::ldexp(1.0f, -6));
    }
    { // six equal samples: close to the exact row
        float r[12] = {6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0};
        float rows[12][12] = {};
        levinsonFloat11(r, rows);
        const double exact[12] = {0, 13.0 / 14, 0, 0, 0, -1.0 / 28, -0.5, 13.0 / 28, 0, 0, 0, -1.0 / 14};
        for (int i = 1; i <= 11; ++i)
            EXPECT_NEAR(rows[11][i], exact[i], 4e-7) << i;
        for (int p = 0; p < 12; ++p) {
            EXPECT_EQ(rows[p][0], 0.0f);
            for (int i = p + 1; i < 12; ++i)
                EXPECT_EQ(rows[p][i], 0.0f);
        }
    }
    { // a negative error: huge k3, then an infinite error, and the run completes
        float r[12] = {6, 5};
        float rows[12][12] = {};
        levinsonFloat11(r, rows);
        EXPECT_GT(std::fabs(rows[3][3]), 1e35f);
        EXPECT_EQ(rows[4][4], 0.0f);
        for (int p = 5; p <= 11; ++p)
            EXPECT_EQ(rows[p][p], 0.0f);
    }
}

// Literal reference of the double analysis: frame, taper, autocorrelation by lag groups and
// phases, recursion with reciprocals.
template <int H, int P> void referenceDouble(const PredictionHistory<double>& h, double (&c)[P + 1][P + 1])
{
    const auto& T = TaperWindows::doubleRows();
    double f[H + 40] = {};
    double* frame = f + 16;
    const std::uint32_t n = std::min<std::uint32_t>(h.sampleCount, H);
    for (std::uint32_t i = 0; i < n; ++i)
        frame[H - n + i] = h.samples[(h.writeIndex - n + i) % H];
    int t;
    if (H == 128)
        t = 8 + static_cast<int>(std::min<std::uint32_t>(n - 16u, 16u) / 2);
    else
        t = 3 + static_cast<int>(std::min<std::uint32_t>(n - 6u, 16u) / 2);
    for (int i = 0; i < 16; ++i)
        frame[H - n + i] *= T[t][i];
    for (int i = 0; i < 16; ++i)
        frame[H - 16 + i] *= T[t][16 + i];
    double r[P + 1];
    for (int lag = 0; lag <= P; ++lag) {
        if (H == 128) {
            double s[4] = {};
            for (int q = 0; q < 4; ++q)
                for (int i = 4 * (lag / 4) + q; i < H; i += 4)
                    s[q] += frame[i] * frame[i - lag];
            r[lag] = ((s[0] + s[1]) + s[2]) + s[3];
        } else {
            double e = 0, o = 0;
            for (int j = 0; j < H; j += 2)
                e += frame[j] * frame[j - lag];
            for (int j = 1; j < H; j += 2)
                o += frame[j] * frame[j - lag];
            r[lag] = e + o;
        }
    }
    auto g = [](double x) { return x > 0x1p-1022 ? x : 0x1p-1022; };
    double k = (1.0 / g(r[0])) * r[1];
    c[1][1] = k;
    double err = (1 - k * k) * r[0];
    for (int p = 1; p < P; ++p) {
        const double inv = 1.0 / g(err);
        double acc = 0;
        for (int j = 1; j <= p; ++j)
            acc += c[p][j] * r[p + 1 - j];
        k = (r[p + 1] - acc) * inv;
        for (int j = 1; j <= p; ++j)
            c[p + 1][j] = c[p][j] - k * c[p][p + 1 - j];
        c[p + 1][p + 1] = k;
        err = err * (1 - k * k);
    }
}

template <typename Analysis, int H, int P>
void checkAgainstReference(std::uint32_t sampleCount, std::uint32_t writeIndex)
{
    auto a = std::make_unique<Analysis>();
    auto h = std::make_unique<PredictionHistory<double>>();
    std::mt19937 rng(sampleCount * 7919u + writeIndex);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int i = 0; i < H; ++i)
        h->samples[i] = d(rng);
    h->sampleCount = sampleCount;
    h->writeIndex = writeIndex;
    a->analyse(*h);
    double c[P + 1][P + 1] = {};
    referenceDouble<H, P>(*h, c);
    for (int p = 1; p <= P; ++p)
        for (int j = 1; j <= p; ++j)
            ASSERT_EQ(a->coefficients[p][j], c[p][j]) << "count " << sampleCount << " row " << p << " col " << j;
}

TEST(DoubleAnalysisTest, MatchesLiteralReferenceBitForBit)
{
    const std::uint32_t counts[] = {0, 3, 15, 16, 17, 31, 32, 33, 100, 128, 129, 4294967295u};
    for (std::uint32_t count : counts)
        for (std::uint32_t w : {0u, 5u, 127u})
            checkAgainstReference<DoubleMainAnalysis, 128, 15>(count, w);
    const std::uint32_t auxCounts[] = {0, 1, 5, 6, 7, 21, 22, 52, 64, 65, 4294967295u};
    for (std::uint32_t count : auxCounts)
        for (std::uint32_t w : {0u, 10u, 63u})
            checkAgainstReference<DoubleAuxAnalysis, 64, 5>(count, w);
}

// The three channels analysed together give each channel's predictor row exactly as the
// literal reference does: with every kernel set this processor runs, for histories that still
// fill, are full or whose count wrapped, and for signals whose recursions end early (silence,
// a constant), stay tiny or are loud.
TEST(DoubleAnalysisTest, ChannelsTogetherMatchReferenceBitForBit)
{
    struct Signal {
        const char* name;
        double (*sample)(std::mt19937&, int);
    };
    const Signal signals[] = {
        {"noise", [](std::mt19937& g, int) { return std::uniform_real_distribution<double>(-1.0, 1.0)(g); }},
        {"silence", [](std::mt19937&, int) { return 0.0; }},
        {"constant", [](std::mt19937&, int) { return 0.25; }},
        {"tiny", [](std::mt19937& g, int) { return std::uniform_real_distribution<double>(-1.0, 1.0)(g) * 0x1p-520; }},
        {"loud tone", [](std::mt19937&, int i) { return 1.5 * std::sin(0.3 * i); }},
    };
    const std::uint32_t counts[] = {0, 5, 16, 40, 64, 100, 128, 129, 4294967295u};
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3, KernelSet::x86_64_v4}) {
        if (!selectKernelSet(set))
            continue;
        for (const Signal& signal : signals) {
            for (std::uint32_t count : counts) {
                SCOPED_TRACE(testing::Message()
                    << "kernel set " << static_cast<int>(set) << ", " << signal.name << ", count " << count);
                auto a = std::make_unique<DoubleMainAnalysis[]>(2);
                auto aux = std::make_unique<DoubleAuxAnalysis>();
                auto h = std::make_unique<PredictionHistory<double>[]>(3);
                std::mt19937 rng(count);
                for (int c = 0; c < 3; ++c) {
                    for (int i = 0; i < 128; ++i)
                        h[c].samples[i] = signal.sample(rng, i + 7 * c);
                    h[c].sampleCount = count;
                    h[c].writeIndex = (count + 11u * static_cast<std::uint32_t>(c)) % (c < 2 ? 128u : 64u);
                }
                analyseDoubleChannels(a[0], h[0], a[1], h[1], *aux, h[2]);
                for (int c = 0; c < 2; ++c) {
                    double expected[16][16] = {};
                    referenceDouble<128, 15>(h[c], expected);
                    for (int j = 1; j <= 15; ++j)
                        ASSERT_EQ(a[c].coefficients[15][j], expected[15][j]) << "channel " << c << " col " << j;
                }
                double expected[6][6] = {};
                referenceDouble<64, 5>(h[2], expected);
                for (int j = 1; j <= 5; ++j)
                    ASSERT_EQ(aux->coefficients[5][j], expected[5][j]) << "auxiliary channel col " << j;
            }
        }
    }
    selectKernelSet(chosen);
}

// A run of samples analysed with the lookahead, each history gaining one sample between two
// analyses as the decoder appends it, gives every sample's predictor rows exactly as the literal
// reference does: with every kernel set, for histories that fill during the run, stay full, or
// whose count wraps during it (the frames then fill again), to the run's last sample.
TEST(DoubleAnalysisTest, RunWithLookaheadMatchesReferenceBitForBit)
{
    struct Start {
        const char* name;
        std::uint32_t count;
    };
    const Start starts[] = {{"filling", 90}, {"full", 500}, {"wrapping", 4294967295u - 40}};
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3, KernelSet::x86_64_v4}) {
        if (!selectKernelSet(set))
            continue;
        for (const Start& start : starts) {
            for (const bool tone : {false, true}) {
                SCOPED_TRACE(testing::Message() << "kernel set " << static_cast<int>(set) << ", " << start.name
                                                << (tone ? ", loud tone" : ", noise"));
                auto a = std::make_unique<DoubleMainAnalysis[]>(2);
                auto aux = std::make_unique<DoubleAuxAnalysis>();
                auto h = std::make_unique<PredictionHistory<double>[]>(3);
                std::mt19937 rng(start.count);
                std::uniform_real_distribution<double> d(-1.0, 1.0);
                int n = 0;
                const auto sample = [&](int c) { return tone ? 1.5 * std::sin(0.3 * n + c) : d(rng); };
                const std::uint32_t lengths[3] = {128, 128, 64};
                for (int c = 0; c < 3; ++c) {
                    for (std::uint32_t i = 0; i < lengths[c]; ++i, ++n)
                        h[c].samples[i] = sample(c);
                    h[c].sampleCount = start.count;
                    h[c].writeIndex = (start.count + 11u * static_cast<std::uint32_t>(c)) % lengths[c];
                }
                DoubleLookahead ahead;
                constexpr int run = 150;
                for (int i = 0; i < run; ++i) {
                    analyseDoubleChannels(a[0], h[0], a[1], h[1], *aux, h[2], ahead, i + 1 < run);
                    for (int c = 0; c < 2; ++c) {
                        double expected[16][16] = {};
                        referenceDouble<128, 15>(h[c], expected);
                        for (int j = 1; j <= 15; ++j)
                            ASSERT_EQ(a[c].coefficients[15][j], expected[15][j])
                                << "sample " << i << ", channel " << c << " col " << j;
                    }
                    double expected[6][6] = {};
                    referenceDouble<64, 5>(h[2], expected);
                    for (int j = 1; j <= 5; ++j)
                        ASSERT_EQ(aux->coefficients[5][j], expected[5][j]) << "sample " << i << ", auxiliary col " << j;
                    for (int c = 0; c < 3; ++c, ++n) {
                        h[c].samples[h[c].writeIndex] = sample(c);
                        h[c].writeIndex = h[c].writeIndex + 1 == lengths[c] ? 0 : h[c].writeIndex + 1;
                        ++h[c].sampleCount;
                    }
                }
            }
        }
    }
    selectKernelSet(chosen);
}

TEST(DoubleAnalysisTest, SilenceGivesZeroPredictor)
{
    auto a = std::make_unique<DoubleMainAnalysis>();
    PredictionHistory<double> h;
    h.sampleCount = 16;
    h.writeIndex = 16;
    a->analyse(h);
    for (int j = 1; j <= 15; ++j)
        EXPECT_EQ(a->coefficients[15][j], 0.0);
    EXPECT_EQ(a->predict(h), 0.0);
}

// The float analysis slides its middle sums; the result must stay the tapered frame's full
// autocorrelation, whose predictor a direct double computation gives within float rounding.
TEST(FloatAnalysisTest, SlidingSumsTrackTheFullAutocorrelation)
{
    auto a = std::make_unique<FloatMainAnalysis>();
    auto h = std::make_unique<PredictionHistory<float>>();
    h->sampleCount = 12;
    h->writeIndex = 12;
    for (int i = 0; i < 12; ++i)
        h->samples[i] = 0.01f * static_cast<float>(i);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    float x1 = 0, x2 = 0;
    for (int step = 0; step < 1500; ++step) {
        a->analyse(*h);
        // an AR(2) signal with a clear spectral peak
        const float v = 1.6f * x1 - 0.8f * x2 + noise(rng);
        x2 = x1;
        x1 = v;
        h->samples[h->writeIndex] = v;
        h->writeIndex = (h->writeIndex + 1) % 320;
        ++h->sampleCount;
    }
    a->analyse(*h);
    EXPECT_EQ(h->recomputeSums, 0);
    // Reference: the whole tapered window in double.
    const auto& T = TaperWindows::floatRows();
    double f[320];
    const std::uint32_t start = h->writeIndex;
    for (int j = 0; j < 320; ++j)
        f[j] = h->samples[(start + j) % 320];
    for (int j = 0; j < 8; ++j) {
        f[j] *= T[8][j];
        f[312 + j] *= T[8][24 + j];
    }
    float r[12];
    for (int lag = 0; lag < 12; ++lag) {
        double s = 0;
        for (int u = lag; u < 320; ++u)
            s += f[u] * f[u - lag];
        r[lag] = static_cast<float>(s);
    }
    float rows[12][12] = {};
    levinsonFloat11(r, rows);
    for (int i = 1; i <= 11; ++i)
        EXPECT_NEAR(a->coefficients[11][i], rows[11][i], 2e-3) << i;
    EXPECT_NEAR(a->coefficients[11][1], 1.6f, 0.15f);
}

TEST(FloatAnalysisTest, AuxiliaryAnalysisOfAFreshHistoryPredictsZero)
{
    auto a = std::make_unique<FloatAuxAnalysis>();
    PredictionHistory<float> h;
    h.sampleCount = 4;
    h.writeIndex = 4;
    a->analyse(h);
    for (int j = 1; j <= 3; ++j)
        EXPECT_EQ(a->coefficients[3][j], 0.0f);
    // A first-order history: r1/r0 of the tapered window gives k1.
    for (int i = 0; i < 32; ++i)
        h.samples[i] = std::pow(0.9f, static_cast<float>(31 - i));
    h.sampleCount = 32;
    h.writeIndex = 0;
    a->analyse(h);
    EXPECT_GT(a->coefficients[1][1], 0.5f);
    EXPECT_LT(a->coefficients[1][1], 1.0f);
}

// The paired analysis of the two main channels (interleaved lanes in the steady state, the
// single-channel steps while a history fills or its sums are rebuilt) must give each channel's
// predictor, prediction and running sums exactly as the single-channel analysis and predict do,
// with every kernel set.
// The channels start apart, so that one is steady while the other still fills, and a rebuild of
// the sums is requested on one channel now and then; the rings wrap several times.
TEST(FloatAnalysisTest, PairedAnalysisEqualsSingleAnalysesBitForBit)
{
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3}) {
        if (!selectKernelSet(set)) {
            std::printf("kernel set %d not supported by this processor: not checked\n", static_cast<int>(set));
            continue;
        }
        auto paired = std::make_unique<FloatMainAnalysis[]>(2);
        auto single = std::make_unique<FloatMainAnalysis[]>(2);
        auto hp = std::make_unique<PredictionHistory<float>[]>(2);
        auto hs = std::make_unique<PredictionHistory<float>[]>(2);
        std::mt19937 rng(17);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        float x1[2] = {0.0f, 0.0f};
        float x2[2] = {0.0f, 0.0f};
        // Channel 1 starts 200 samples into its stream, channel 0 at a reset (12 samples).
        hp[0].sampleCount = 12;
        hp[0].writeIndex = 12;
        hp[1].sampleCount = 200;
        hp[1].writeIndex = 200;
        for (int c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < hp[c].writeIndex; ++i)
                hp[c].samples[i] = noise(rng);
            hs[c] = hp[c];
        }
        for (int step = 0; step < 1400; ++step) {
            if (step == 700 || step == 1100) {
                hp[step == 700 ? 0 : 1].recomputeSums = 1;
                hs[step == 700 ? 0 : 1].recomputeSums = 1;
            }
            FloatMainAnalysis::analysePair(paired[0], hp[0], paired[1], hp[1]);
            single[0].analyse(hs[0]);
            single[1].analyse(hs[1]);
            for (int c = 0; c < 2; ++c) {
                for (int j = 1; j <= 11; ++j)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(paired[c].coefficients[11][j]),
                        std::bit_cast<std::uint32_t>(single[c].coefficients[11][j]))
                        << "set " << static_cast<int>(set) << " step " << step << " channel " << c << " column " << j;
                for (int lag = 0; lag < 12; ++lag)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(hp[c].lagSums[lag]),
                        std::bit_cast<std::uint64_t>(hs[c].lagSums[lag]))
                        << "set " << static_cast<int>(set) << " step " << step << " channel " << c << " lag " << lag;
                ASSERT_EQ(hp[c].recomputeSums, hs[c].recomputeSums);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(paired[c].pairedPrediction),
                    std::bit_cast<std::uint32_t>(single[c].predict(hs[c])))
                    << "set " << static_cast<int>(set) << " step " << step << " channel " << c;
                // Two resonances, a stretch of exact zeros and sign changes: the lanes meet
                // negative zeros and sums that cancel.
                float v = (c == 0 ? 1.5f : -1.2f) * x1[c] - 0.7f * x2[c] + noise(rng);
                if (step % 400 >= 380)
                    v = 0.0f;
                x2[c] = x1[c];
                x1[c] = v;
                for (PredictionHistory<float>* h : {&hp[c], &hs[c]}) {
                    h->samples[h->writeIndex] = v;
                    h->writeIndex = h->writeIndex + 1 == 320 ? 0 : h->writeIndex + 1;
                    if (h->sampleCount < 320)
                        ++h->sampleCount;
                }
            }
        }
        EXPECT_EQ(hp[0].recomputeSums, 0);
        EXPECT_NE(paired[0].coefficients[11][1], 0.0f);
    }
    selectKernelSet(chosen);
}

// The analyses of both main channels and the auxiliary channel in one, over runs of samples
// that carry part of each sample's sums to the next, must give each channel's predictor rows,
// prediction and running sums exactly as the single-channel analyses do, with every kernel set.
// The runs end now and then (a new, empty carry), a history gains a sample outside a run (the
// carry no longer fits it), sums are rebuilt on request, and the histories start apart (one
// main channel filling while the other is steady, the auxiliary channel filling at first).
TEST(FloatAnalysisTest, ThreeChannelRunsEqualSingleAnalysesBitForBit)
{
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3, KernelSet::x86_64_v4}) {
        if (!selectKernelSet(set)) {
            std::printf("kernel set %d not supported by this processor: not checked\n", static_cast<int>(set));
            continue;
        }
        auto joint = std::make_unique<FloatMainAnalysis[]>(2);
        auto single = std::make_unique<FloatMainAnalysis[]>(2);
        auto jointAux = std::make_unique<FloatAuxAnalysis>();
        auto singleAux = std::make_unique<FloatAuxAnalysis>();
        auto hj = std::make_unique<PredictionHistory<float>[]>(3);
        auto hs = std::make_unique<PredictionHistory<float>[]>(3);
        std::mt19937 rng(29);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        const std::uint32_t length[3] = {320, 320, 32};
        const std::uint32_t startCount[3] = {12, 200, 5};
        for (int c = 0; c < 3; ++c) {
            hj[c].sampleCount = startCount[c];
            hj[c].writeIndex = startCount[c] % length[c];
            for (std::uint32_t i = 0; i < startCount[c]; ++i)
                hj[c].samples[i % length[c]] = noise(rng);
            hs[c] = hj[c];
        }
        const auto append = [&](int c, float v) {
            for (PredictionHistory<float>* h : {&hj[c], &hs[c]}) {
                h->samples[h->writeIndex] = v;
                h->writeIndex = h->writeIndex + 1 == length[c] ? 0 : h->writeIndex + 1;
                if (h->sampleCount < 320)
                    ++h->sampleCount;
            }
        };
        float x1[3] = {0.0f, 0.0f, 0.0f};
        float x2[3] = {0.0f, 0.0f, 0.0f};
        auto ahead = std::make_unique<FloatPairLookahead>();
        for (int step = 0; step < 1600; ++step) {
            if (step % 250 == 0)
                ahead = std::make_unique<FloatPairLookahead>(); // a new run
            if (step == 700 || step == 1100) {
                hj[step == 700 ? 0 : 1].recomputeSums = 1;
                hs[step == 700 ? 0 : 1].recomputeSums = 1;
            }
            if (step == 900 || step == 1300)
                append(step == 900 ? 0 : 1, noise(rng)); // within the run, not as the run appends
            analyseFloatChannels(joint[0], hj[0], joint[1], hj[1], *jointAux, hj[2], *ahead);
            single[0].analyse(hs[0]);
            single[1].analyse(hs[1]);
            singleAux->analyse(hs[2]);
            const std::string where = "set " + std::to_string(static_cast<int>(set)) + " step " + std::to_string(step);
            for (int c = 0; c < 2; ++c) {
                for (int j = 1; j <= 11; ++j)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(joint[c].coefficients[11][j]),
                        std::bit_cast<std::uint32_t>(single[c].coefficients[11][j]))
                        << where << " channel " << c << " column " << j;
                for (int lag = 0; lag < 12; ++lag)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(hj[c].lagSums[lag]),
                        std::bit_cast<std::uint64_t>(hs[c].lagSums[lag]))
                        << where << " channel " << c << " lag " << lag;
                ASSERT_EQ(hj[c].recomputeSums, hs[c].recomputeSums) << where;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(joint[c].pairedPrediction),
                    std::bit_cast<std::uint32_t>(single[c].predict(hs[c])))
                    << where << " channel " << c;
            }
            for (int p = 1; p <= 3; ++p)
                for (int j = 1; j <= p; ++j)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(jointAux->coefficients[p][j]),
                        std::bit_cast<std::uint32_t>(singleAux->coefficients[p][j]))
                        << where << " auxiliary row " << p << " column " << j;
            ASSERT_EQ(hj[2].recomputeSums, hs[2].recomputeSums) << where;
            // Two resonances per channel, a stretch of exact zeros and sign changes: the lanes
            // meet negative zeros and sums that cancel.
            for (int c = 0; c < 3; ++c) {
                float v = (c == 0 ? 1.5f : c == 1 ? -1.2f : 0.9f) * x1[c] - 0.7f * x2[c] + noise(rng);
                if (step % 400 >= 380)
                    v = 0.0f;
                x2[c] = x1[c];
                x1[c] = v;
                append(c, v);
            }
        }
        EXPECT_NE(joint[0].coefficients[11][1], 0.0f);
        EXPECT_NE(jointAux->coefficients[3][1], 0.0f);
    }
    selectKernelSet(chosen);
}

// The auxiliary analysis of a full history, against the frame's definition written out here:
// the ring read from the oldest sample on, tapered at both ends, four partial sums per lag by
// index mod 4 summed in increasing index and combined in lane order, then the order-3 recursion
// with floored divisors. Every position of the oldest sample in the ring (the frame's rotation)
// and every kernel set; the ring is written sample by sample as the decoder writes it.
TEST(FloatAnalysisTest, AuxiliaryAnalysisOfAFullHistoryFollowsItsDefinitionBitForBit)
{
    const auto& taper = TaperWindows::floatRows()[4];
    const auto floored = [](float v) { return v > 0x1p-114f ? v : 0x1p-114f; };
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3}) {
        if (!selectKernelSet(set)) {
            std::printf("kernel set %d not supported by this processor: not checked\n", static_cast<int>(set));
            continue;
        }
        auto a = std::make_unique<FloatAuxAnalysis>();
        PredictionHistory<float> h;
        std::mt19937 rng(23);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        for (int step = 0; step < 32 * 5 + 7; ++step) {
            h.samples[h.writeIndex] = step % 37 == 0 ? 0.0f : noise(rng);
            h.writeIndex = (h.writeIndex + 1) % 32;
            if (h.sampleCount < 320)
                ++h.sampleCount;
            if (h.sampleCount < 32)
                continue;
            a->analyse(h);

            float w[35] = {}; // three guard zeros, then the frame
            for (int j = 0; j < 32; ++j) {
                w[3 + j] = h.samples[(h.writeIndex + j) % 32];
                if (j < 4 || j >= 28)
                    w[3 + j] = w[3 + j] * taper[j];
            }
            float r[4];
            for (int lag = 0; lag < 4; ++lag) {
                float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (int u = 0; u < 32; ++u)
                    lanes[u % 4] = lanes[u % 4] + w[3 + u - lag] * w[3 + u];
                r[lag] = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
            }
            const float k1 = r[1] * (1.0f / floored(r[0]));
            const float e1 = (1.0f - k1 * k1) * r[0];
            const float k2 = (r[2] - r[1] * k1) * (1.0f / floored(e1));
            const float a1 = k1 - k2 * k1;
            const float e2 = (1.0f - k2 * k2) * e1;
            const float k3 = (r[3] - ((0.0f + r[2] * a1) + r[1] * k2)) * (1.0f / floored(e2));
            const float expected[4] = {0.0f, a1 - k3 * k2, k2 - k3 * a1, k3};
            for (int j = 1; j <= 3; ++j)
                ASSERT_EQ(
                    std::bit_cast<std::uint32_t>(a->coefficients[3][j]), std::bit_cast<std::uint32_t>(expected[j]))
                    << "set " << static_cast<int>(set) << " step " << step << " oldest slot " << h.writeIndex
                    << " column " << j;
        }
    }
    selectKernelSet(chosen);
}

} // namespace
