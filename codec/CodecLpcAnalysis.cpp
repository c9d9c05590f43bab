#include "codec/CodecLpcAnalysis.h"

#include "codec/KernelSet.h"
#include "platform/VectorState.h"

#include <cassert>
#include <cstring>
#include <type_traits>

namespace {

// Floors of the divisors of the recursion: the smallest value whose reciprocal is still finite
// enough to keep the recursion going (2^-114 in single precision, the smallest normal double).
// A NaN also takes the floor, because the comparison fails.
constexpr float floatFloor = 0x1p-114f;
constexpr double doubleFloor = 0x1p-1022;

[[gnu::always_inline]] inline float floored(float v) noexcept
{
    return v > floatFloor ? v : floatFloor;
}
[[gnu::always_inline]] inline double floored(double v) noexcept
{
    return v > doubleFloor ? v : doubleFloor;
}

// Levinson-Durbin to `order` over r[0..order], rows 1..order of c. The divisor is the floored
// error, taken as a reciprocal and multiplied; the error itself enters unfloored.
template <typename T, int N> [[gnu::always_inline]] inline void levinson(const T* r, T (&c)[N][N], int order) noexcept
{
    T inv = T(1) / floored(r[0]);
    T k = inv * r[1];
    c[1][1] = k;
    T e = (T(1) - k * k) * r[0];
    for (int p = 2; p <= order; ++p) {
        inv = T(1) / floored(e);
        T s = T(0);
        for (int i = 1; i < p; ++i)
            s = s + c[p - 1][i] * r[p - i];
        k = (r[p] - s) * inv;
        for (int i = 1; i < p; ++i)
            c[p][i] = c[p - 1][i] - k * c[p - 1][p - i];
        c[p][p] = k;
        if (p < order)
            e = (T(1) - k * k) * e;
    }
}

// The same recursion on the lanes of V, one channel per lane, each lane exactly as the scalar
// one; lane l's full-order row goes to out[l].
template <typename V> [[gnu::always_inline]] inline V flooredLanes(V v, V floor) noexcept
{
    return v > floor ? v : floor;
}

// OpenWithFirstTerm: each s-sum starts from its first product instead of adding that product to
// +0. The two differ only where every product so far is -0 (the sum is then -0, not +0), and
// r[p] - s then differs only where r[p] is -0 as well. An autocorrelation value is never -0
// (each is a sum begun at +0, and a sum is -0 only when both addends are), so for such r the
// rows are the same bit for bit, and every step's chain is one addition shorter.
template <bool OpenWithFirstTerm = false, typename V, typename T, int N>
[[gnu::always_inline]] inline void levinsonLanesRow(const V* r, V (&last)[N], int order, T floor) noexcept
{
    // Two rows, the last and the one being built, and every loop unrolled (the order is a
    // constant where this is inlined): the rows then live in registers, not in a table whose
    // stores and loads would lengthen the recursion's chain.
    const V one = V{} + T(1);
    const V floors = V{} + floor;
    V next[N];
    V inv = one / flooredLanes(r[0], floors);
    V k = inv * r[1];
    last[1] = k;
    V e = (one - k * k) * r[0];
#pragma GCC unroll 16
    for (int p = 2; p <= order; ++p) {
        inv = one / flooredLanes(e, floors);
        V s;
        if constexpr (OpenWithFirstTerm) {
            s = last[1] * r[p - 1];
#pragma GCC unroll 16
            for (int i = 2; i < p; ++i)
                s = s + last[i] * r[p - i];
        } else {
            s = V{};
#pragma GCC unroll 16
            for (int i = 1; i < p; ++i)
                s = s + last[i] * r[p - i];
        }
        k = (r[p] - s) * inv;
#pragma GCC unroll 16
        for (int i = 1; i < p; ++i)
            next[i] = last[i] - k * last[p - i];
        next[p] = k;
#pragma GCC unroll 16
        for (int i = 1; i <= p; ++i)
            last[i] = next[i];
        if (p < order)
            e = (one - k * k) * e;
    }
}

template <typename V, typename T, int N, int L>
[[gnu::always_inline]] inline void levinsonLanes(const V* r, T (*const (&out)[L])[N][N], int order, T floor) noexcept
{
    V last[N];
    levinsonLanesRow(r, last, order, floor);
    // Only the full-order row: the prediction reads no other, and the next analysis rebuilds
    // every row from the autocorrelation alone.
    for (int l = 0; l < L; ++l)
        for (int i = 1; i <= order; ++i)
            (*out[l])[order][i] = last[i][l];
}

// The recursions of both main channels (lanes 0 and 1, order 15) and of the auxiliary channel
// (lane 2, order 5) as the lanes of one: the auxiliary channel's short chain of divisions then
// runs inside the main channels' long one instead of after it. Each lane is exactly the scalar
// recursion. After step 5 the auxiliary row is taken and lanes 2 and 3 go on as copies of lanes
// 0 and 1, so that they never run on values no channel has (which could be subnormal and slow).
//
// `between(slot)` is called three times a step, slot 0 .. 41 in order: at its start, after its
// sum and after its new row. It runs work that does not depend on the recursion, placed among
// the recursion's instructions in pieces small enough that the processor finds them close at
// hand while the recursion waits for its divisions and its chains of sums.
//
// `done(row)` receives the full-order rows, lanes as r's, while they are still in registers.
template <typename V, typename Between, typename Done>
[[gnu::always_inline]] inline void levinsonMainAux(const V* r, double (&main0)[16][16], double (&main1)[16][16],
    double (&aux)[6][6], Between&& between, Done&& done) noexcept
{
    constexpr int order = 15;
    constexpr int auxOrder = 5;
    const V one = V{} + 1.0;
    const V floors = V{} + doubleFloor;
    V last[order + 1];
    V next[order + 1];
    // The floors written out: a function returning a 256-bit vector would not match the
    // baseline's calling convention (it is inlined, but the compiler warns).
    V inv = one / (r[0] > floors ? r[0] : floors);
    V k = inv * r[1];
    last[1] = k;
    V e = (one - k * k) * r[0];
#pragma GCC unroll 16
    for (int p = 2; p <= order; ++p) {
        inv = one / (e > floors ? e : floors);
        between(3 * (p - 2));
        // Opened with the first product, as levinsonLanesRow<true> (the autocorrelation is never -0).
        V s = last[1] * r[p - 1];
#pragma GCC unroll 16
        for (int i = 2; i < p; ++i)
            s = s + last[i] * r[p - i];
        between(3 * (p - 2) + 1);
        k = (r[p] - s) * inv;
#pragma GCC unroll 16
        for (int i = 1; i < p; ++i)
            next[i] = last[i] - k * last[p - i];
        next[p] = k;
#pragma GCC unroll 16
        for (int i = 1; i <= p; ++i)
            last[i] = next[i];
        e = (one - k * k) * e;
        between(3 * (p - 2) + 2);
        if (p == auxOrder) {
#pragma GCC unroll 16
            for (int i = 1; i <= auxOrder; ++i) {
                aux[auxOrder][i] = last[i][2];
                last[i] = V{last[i][0], last[i][1], last[i][0], last[i][1]};
            }
            e = V{e[0], e[1], e[0], e[1]};
        }
    }
    done(last);
    for (int i = 1; i <= order; ++i) {
        main0[order][i] = last[i][0];
        main1[order][i] = last[i][1];
    }
}

// Both main channels' predictions as predict sums them (from +0, in increasing lag), from the
// full-order rows (lanes 0 and 1 of `last`) while they are still in registers: one chain of
// additions for both, which starts as soon as the rows are known rather than after they went
// through memory. Left in pairedPrediction.
template <typename V>
[[gnu::always_inline]] inline void doublePredictions(const V (&last)[16], DoubleMainAnalysis& a0,
    const PredictionHistory<double>& h0, DoubleMainAnalysis& a1, const PredictionHistory<double>& h1) noexcept
{
    const std::uint32_t w0 = h0.writeIndex % 128;
    const std::uint32_t w1 = h1.writeIndex % 128;
    V p = V{};
#pragma GCC unroll 15
    for (std::uint32_t j = 1; j <= 15; ++j) {
        const double x0 = h0.samples[j <= w0 ? w0 - j : w0 + 128 - j];
        const double x1 = h1.samples[j <= w1 ? w1 - j : w1 + 128 - j];
        p = p + last[j] * V{x0, x1, x0, x1};
    }
    a0.pairedPrediction = p[0];
    a1.pairedPrediction = p[1];
}

// The format fixes the autocorrelation as independent partial sums per lag: four of them by
// sample index mod 4 (two, even and odd, for the double auxiliary channel), each summed in
// increasing index and combined at the end. They are stated here as vector lanes, which keeps
// every lane's order and rounding (no contraction, no reassociation) and lets the compiler use
// the widest registers the target has. Loads go through memcpy: the frame is not lane-aligned.
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));
using Double2 = double __attribute__((vector_size(16)));

template <typename V, typename T> [[gnu::always_inline]] inline V load(const T* p) noexcept
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lane q of `lanes` gains frame[u - lag] * frame[u] for u = from..to with u mod 4 = q, in
// increasing u. `from` is a multiple of 4 and the range a whole number of lane groups.
[[gnu::always_inline]] inline void accumulate(const float* f, int lag, int from, int to, Float4& lanes) noexcept
{
    assert(from % 4 == 0 && (to + 1 - from) % 4 == 0);
    for (int u = from; u <= to; u += 4)
        lanes = lanes + load<Float4>(f + u - lag) * load<Float4>(f + u);
}

[[gnu::always_inline]] inline float combine(const Float4& lanes) noexcept
{
    return ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
}

// `count` ring entries from `start` on, in ring order: two block copies around the wrap. Copied
// sixteen bytes at a time rather than through memcpy, which the compiler turns into a library
// call, or in the wide build into a string move that costs more than these few entries.
// The double analysis copies 32 bytes at a time (one move each in the wider builds).
template <typename T, std::uint32_t Bytes = 16>
[[gnu::always_inline]] inline void copyRun(const T* from, std::uint32_t count, T* to) noexcept
{
    constexpr std::uint32_t perChunk = Bytes / sizeof(T);
    std::uint32_t k = 0;
    for (; k + perChunk <= count; k += perChunk) {
        char chunk[Bytes];
        __builtin_memcpy(chunk, from + k, Bytes);
        __builtin_memcpy(to + k, chunk, Bytes);
    }
    for (; k < count; ++k)
        to[k] = from[k];
}

template <typename T, std::uint32_t Bytes = 16>
[[gnu::always_inline]] inline void copyRing(
    const T* ring, std::uint32_t length, std::uint32_t start, std::uint32_t count, T* out) noexcept
{
    assert(start < length && count <= length);
    const std::uint32_t first = count < length - start ? count : length - start;
    copyRun<T, Bytes>(ring + start, first, out);
    copyRun<T, Bytes>(ring, count - first, out + first);
}

// A full history's frame of `h` entries: the ring in order, its first and last 16 entries
// weighted by `taper` (32 points). The general path below handles a history that still fills.
// `start` is the ring slot of the frame's first entry.
[[gnu::always_inline]] inline void fullDoubleFrame(const PredictionHistory<double>& history, std::uint32_t h,
    std::uint32_t start, const double* taper, double* f) noexcept
{
    copyRing<double, 32>(history.samples, h, start, h, f);
    for (std::uint32_t i = 0; i < 16; i += 4) {
        Double4 v, t, u, w;
        std::memcpy(&v, f + i, sizeof v);
        std::memcpy(&t, taper + i, sizeof t);
        std::memcpy(&u, f + h - 16 + i, sizeof u);
        std::memcpy(&w, taper + 16 + i, sizeof w);
        v = v * t;
        u = u * w;
        std::memcpy(f + i, &v, sizeof v);
        std::memcpy(f + h - 16 + i, &u, sizeof u);
    }
}

// The double analysis's autocorrelation, r[0..15] of the 128-sample frame. Lags 4b..4b+3 share
// their first index 4b: four lags at a time, one accumulator each, so that every frame load
// serves four products. Named accumulators: an array of them would be kept in memory.
//
// Baseline: each accumulator's four lanes as two pairs, the width of an SSE2 register.
[[gnu::always_inline]] inline void doubleLagSumsPairs(const double* f, double (&r)[16]) noexcept
{
    for (int base = 0; base < 16; base += 4) {
        Double2 s0 = {}, s1 = {}, s2 = {}, s3 = {}; // lanes 0 and 1
        Double2 t0 = {}, t1 = {}, t2 = {}, t3 = {}; // lanes 2 and 3
        for (int i = base; i < 128; i += 4) {
            const Double2 x = load<Double2>(f + i);
            const Double2 y = load<Double2>(f + i + 2);
            const double* g = f + i - base;
            s0 = s0 + x * load<Double2>(g);
            t0 = t0 + y * load<Double2>(g + 2);
            s1 = s1 + x * load<Double2>(g - 1);
            t1 = t1 + y * load<Double2>(g + 1);
            s2 = s2 + x * load<Double2>(g - 2);
            t2 = t2 + y * load<Double2>(g);
            s3 = s3 + x * load<Double2>(g - 3);
            t3 = t3 + y * load<Double2>(g - 1);
        }
        r[base] = ((s0[0] + s0[1]) + t0[0]) + t0[1];
        r[base + 1] = ((s1[0] + s1[1]) + t1[0]) + t1[1];
        r[base + 2] = ((s2[0] + s2[1]) + t2[0]) + t2[1];
        r[base + 3] = ((s3[0] + s3[1]) + t3[0]) + t3[1];
    }
}

// The same sums in 256-bit lanes (four lanes in one register), with every shifted frame window
// loaded once and used by all the lag groups of a pass: the window f[4k - s .. 4k - s + 3]
// serves lag 4b + s against the block f[4(k + b)] for every group b. Groups B0 .. B0 + G - 1 in
// one pass, 4G accumulators, each still summing its lanes in increasing index. Loading the
// windows anew for every group of four lags measured 5-9 % slower in decoding; G = 2 fits the
// sixteen 256-bit registers of x86-64-v3, G = 4 the 32 of x86-64-v4.
template <int B0, int G>
[[gnu::always_inline]] inline void doubleLagSumsWindowed(const double* f, double (&r)[16]) noexcept
{
    const auto quad = [](Double4& v, const double* p) { std::memcpy(&v, p, sizeof v); };
    Double4 acc[G][4];
#pragma GCC unroll 4
    for (int b = 0; b < G; ++b)
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s)
            acc[b][s] = Double4{};
    // Group B0 + b runs k = 0 .. 31 - B0 - b: all groups until k = 31 - B0 - G + 1, then fewer.
    constexpr int full = 32 - B0 - G + 1;
    for (int k = 0; k < full; ++k) {
        Double4 w[4];
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s)
            quad(w[s], f + 4 * k - s);
#pragma GCC unroll 4
        for (int b = 0; b < G; ++b) {
            Double4 x;
            quad(x, f + 4 * (k + B0 + b));
#pragma GCC unroll 4
            for (int s = 0; s < 4; ++s)
                acc[b][s] = acc[b][s] + x * w[s];
        }
    }
#pragma GCC unroll 4
    for (int k = full; k < 32 - B0; ++k) {
        Double4 w[4];
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s)
            quad(w[s], f + 4 * k - s);
#pragma GCC unroll 4
        for (int b = 0; b < G; ++b) {
            if (k + B0 + b > 31)
                break;
            Double4 x;
            quad(x, f + 4 * (k + B0 + b));
#pragma GCC unroll 4
            for (int s = 0; s < 4; ++s)
                acc[b][s] = acc[b][s] + x * w[s];
        }
    }
#pragma GCC unroll 4
    for (int b = 0; b < G; ++b)
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s)
            r[4 * (B0 + b) + s] = ((acc[b][s][0] + acc[b][s][1]) + acc[b][s][2]) + acc[b][s][3];
}

// The analysis steps of one sample, written once and built twice (the baseline and x86-64-v3)
// below: every helper they call is inlined, so that the whole step takes the wider build.
[[gnu::always_inline]] inline void floatCorrelate(
    FloatMainAnalysis& a, PredictionHistory<float>& history, float (&r)[12]) noexcept
{
    constexpr std::uint32_t h = 320;
    float* f = a.frame();
    const std::uint32_t n = history.sampleCount < h ? history.sampleCount : h;
    const bool recompute = history.recomputeSums != 0 || n < h;
    history.recomputeSums = recompute ? 1 : 0;

    for (std::uint32_t i = 0; i < h - n; ++i)
        f[i] = 0.0f;
    const std::uint32_t start = (history.writeIndex % h + h - n) % h;
    if (recompute) {
        copyRing(history.samples, h, start, n, f + (h - n));
    } else {
        copyRing(history.samples, h, start, 21, f);
        copyRing(history.samples, h, (start + 296) % h, 24, f + 296);
    }

    const float* taper = a.taperWindows[8];
    for (std::uint32_t j = 0; j < 8; ++j)
        if (h - n + j < h)
            f[h - n + j] = f[h - n + j] * taper[j];
    for (int j = 0; j < 8; ++j)
        f[312 + j] = f[312 + j] * taper[24 + j];

    if (n < h) {
        // A filling history's frame is zeros up to its first sample, h - n: each lane's products
        // before h - n + lag are zeros (the history holds finite values only), which leave a sum
        // begun at +0 as it is, so each lag's sums begin at the lane group holding that index.
        for (int lag = 0; lag < 12; ++lag) {
            Float4 lanes = {};
            const int first = 4 * ((static_cast<int>(h - n) + lag) / 4);
            accumulate(f, lag, first > 4 * (lag / 4) ? first : 4 * (lag / 4), 319, lanes);
            r[lag] = combine(lanes);
        }
        return;
    }

    // The edge sums of every lag: indices l0 .. l0 + 11 and 308 .. 319 into the same lanes, l0
    // the lag rounded down to a multiple of 4. The four lags of a group share l0 and every frame
    // load; an accumulator each makes four independent chains.
    Float4 edges[12];
    for (int l0 = 0; l0 < 12; l0 += 4) {
        Float4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int u : {l0, l0 + 4, l0 + 8, 308, 312, 316}) {
            const Float4 x = load<Float4>(f + u);
            const float* g = f + u - l0;
            a0 = a0 + load<Float4>(g) * x;
            a1 = a1 + load<Float4>(g - 1) * x;
            a2 = a2 + load<Float4>(g - 2) * x;
            a3 = a3 + load<Float4>(g - 3) * x;
        }
        edges[l0] = a0;
        edges[l0 + 1] = a1;
        edges[l0 + 2] = a2;
        edges[l0 + 3] = a3;
    }
    for (int lag = 0; lag < 12; ++lag) {
        const int l0 = 4 * (lag / 4);
        const int m = lag - l0;
        double middle;
        if (recompute) {
            Float4 lanes = {};
            accumulate(f, lag, 12 + l0, 307, lanes);
            middle = static_cast<double>(combine(lanes));
        } else {
            middle = history.lagSums[lag];
        }
        r[lag] = static_cast<float>(middle) + combine(edges[lag]);
        const float entering = f[308] * f[308 - lag];
        const float leaving = f[12 - m] * f[12 + l0];
        history.lagSums[lag] = middle + static_cast<double>(entering - leaving);
    }
    history.recomputeSums = 0;
}

// The steady state of both main channels at once (full histories, running middle sums): the
// edges of the two frames interleaved, entry 2i + c holding sample i of channel c, so that one
// eight-lane operation serves both channels' four partial sums. Every lane sums its products in
// the order the single-channel analysis does; only the lanes are arranged differently.
using Float8 = float __attribute__((vector_size(32)));

// Vectors of 32 bytes go through references: the baseline's calling convention has no register
// for them (the helpers are inlined, but the compiler would warn).
template <typename V, typename T> [[gnu::always_inline]] inline void loadTo(V& v, const T* p) noexcept
{
    std::memcpy(&v, p, sizeof v);
}
template <typename V, typename T> [[gnu::always_inline]] inline void storeFrom(T* p, const V& v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// `count` (at most 24) frame entries from ring slot `start` on: the ring itself where they do
// not wrap, else their copy in `spill`.
[[gnu::always_inline]] inline const float* ringRun(
    const float* ring, std::uint32_t start, std::uint32_t count, float* spill) noexcept
{
    if (start + count <= 320)
        return ring + start;
    copyRing(ring, 320, start, count, spill);
    return spill;
}

// Eight entries of each channel interleaved: `lo` holds pairs 0 .. 3, `hi` pairs 4 .. 7.
[[gnu::always_inline]] inline void interleave(const Float8& x, const Float8& y, Float8& lo, Float8& hi) noexcept
{
    lo = __builtin_shufflevector(x, y, 0, 8, 1, 9, 2, 10, 3, 11);
    hi = __builtin_shufflevector(x, y, 4, 12, 5, 13, 6, 14, 7, 15);
}

// Pairs Off .. Off + 3 of the eight pairs in a, b.
template <int Off>
[[gnu::always_inline]] inline void shiftedPairs(const Float8& a, const Float8& b, Float8& out) noexcept
{
    if constexpr (Off == 0)
        out = a;
    else
        out = __builtin_shufflevector(
            a, b, 2 * Off, 2 * Off + 1, 2 * Off + 2, 2 * Off + 3, 2 * Off + 4, 2 * Off + 5, 2 * Off + 6, 2 * Off + 7);
}

// Pairs S .. S + 3 of a run of blocks of four pairs whose block 0 starts at pair First.
template <int S, int First, int N>
[[gnu::always_inline]] inline void pairsAt(const Float8 (&blocks)[N], Float8& out) noexcept
{
    constexpr int k = (S - First) / 4;
    constexpr int o = (S - First) % 4;
    static_assert(S >= First && (o == 0 ? k < N : k + 1 < N));
    if constexpr (o == 0)
        out = blocks[k];
    else
        shiftedPairs<o>(blocks[k], blocks[k + 1], out);
}

// True when both channels are in the steady state that floatPairSteady serves.
[[gnu::always_inline]] inline bool floatPairSteadyReady(
    const PredictionHistory<float>& h0, const PredictionHistory<float>& h1) noexcept
{
    return h0.sampleCount >= 320 && h1.sampleCount >= 320 && h0.recomputeSums == 0 && h1.recomputeSums == 0;
}

// The edge sums of lags L0 .. L0 + 3 of both channels, as floatCorrelate takes them: indices
// L0 .. L0 + 11 and 308 .. 319, each lane in increasing index; lane (q, c) of s[m] is lane q of
// lag L0 + m of channel c. NewestOpen: entry 319 is not known yet, and lane 3 stops before its
// product, the last one that lane adds.
template <int L0, bool NewestOpen>
[[gnu::always_inline]] inline void floatPairEdgeLanes(
    const Float8 (&head)[7], const Float8 (&tail)[6], Float8 (&s)[4]) noexcept
{
    s[0] = Float8{};
    s[1] = Float8{};
    s[2] = Float8{};
    s[3] = Float8{};
    const auto add = [&](const Float8& x, const Float8& g0, const Float8& g1, const Float8& g2, const Float8& g3)
        __attribute__((always_inline))
    {
        s[0] = s[0] + g0 * x;
        s[1] = s[1] + g1 * x;
        s[2] = s[2] + g2 * x;
        s[3] = s[3] + g3 * x;
    };
    Float8 x, g0, g1, g2, g3;
    // Head: block k holds pairs 4k - 4 .. 4k - 1.
    pairsAt<L0, -4>(head, x);
    pairsAt<0, -4>(head, g0);
    pairsAt<-1, -4>(head, g1);
    pairsAt<-2, -4>(head, g2);
    pairsAt<-3, -4>(head, g3);
    add(x, g0, g1, g2, g3);
    pairsAt<L0 + 4, -4>(head, x);
    pairsAt<4, -4>(head, g0);
    pairsAt<3, -4>(head, g1);
    pairsAt<2, -4>(head, g2);
    pairsAt<1, -4>(head, g3);
    add(x, g0, g1, g2, g3);
    pairsAt<L0 + 8, -4>(head, x);
    pairsAt<8, -4>(head, g0);
    pairsAt<7, -4>(head, g1);
    pairsAt<6, -4>(head, g2);
    pairsAt<5, -4>(head, g3);
    add(x, g0, g1, g2, g3);
    pairsAt<308, 296>(tail, x);
    pairsAt<308 - L0, 296>(tail, g0);
    pairsAt<307 - L0, 296>(tail, g1);
    pairsAt<306 - L0, 296>(tail, g2);
    pairsAt<305 - L0, 296>(tail, g3);
    add(x, g0, g1, g2, g3);
    pairsAt<312, 296>(tail, x);
    pairsAt<312 - L0, 296>(tail, g0);
    pairsAt<311 - L0, 296>(tail, g1);
    pairsAt<310 - L0, 296>(tail, g2);
    pairsAt<309 - L0, 296>(tail, g3);
    add(x, g0, g1, g2, g3);
    pairsAt<316, 296>(tail, x);
    pairsAt<316 - L0, 296>(tail, g0);
    pairsAt<315 - L0, 296>(tail, g1);
    pairsAt<314 - L0, 296>(tail, g2);
    pairsAt<313 - L0, 296>(tail, g3);
    if constexpr (NewestOpen) {
        const Float8 before[4] = {s[0], s[1], s[2], s[3]};
        add(x, g0, g1, g2, g3);
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m)
            s[m] = __builtin_shufflevector(s[m], before[m], 0, 1, 2, 3, 4, 5, 14, 15);
    } else {
        add(x, g0, g1, g2, g3);
    }
}

// The lanes of the four lags transposed in pairs: lane (m, c) of q[l] is lane l of lag L0 + m of
// channel c, so that each lag's lanes combine in order with three eight-lane additions.
[[gnu::always_inline]] inline void transposeLanes(const Float8 (&s)[4], Float8 (&q)[4]) noexcept
{
    const Float8 lo01 = __builtin_shufflevector(s[0], s[1], 0, 1, 8, 9, 4, 5, 12, 13);
    const Float8 hi01 = __builtin_shufflevector(s[0], s[1], 2, 3, 10, 11, 6, 7, 14, 15);
    const Float8 lo23 = __builtin_shufflevector(s[2], s[3], 0, 1, 8, 9, 4, 5, 12, 13);
    const Float8 hi23 = __builtin_shufflevector(s[2], s[3], 2, 3, 10, 11, 6, 7, 14, 15);
    q[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 2, 3, 8, 9, 10, 11);
    q[1] = __builtin_shufflevector(hi01, hi23, 0, 1, 2, 3, 8, 9, 10, 11);
    q[2] = __builtin_shufflevector(lo01, lo23, 4, 5, 6, 7, 12, 13, 14, 15);
    q[3] = __builtin_shufflevector(hi01, hi23, 4, 5, 6, 7, 12, 13, 14, 15);
}

// The move of the middle sums of lags L0 .. L0 + 3 (lanes (m, c)): entry 308's product enters,
// entry 12 + L0's leaves.
template <int L0>
[[gnu::always_inline]] inline void floatPairMiddleChange(const Float8 (&head)[7], const Float8 (&tail)[6],
    const Float8& twelveBack, const Float8& at308, Float8& change) noexcept
{
    Float8 older, first;
    pairsAt<305 - L0, 296>(tail, older);
    pairsAt<12 + L0, -4>(head, first);
    const Float8 entering = at308 * __builtin_shufflevector(older, older, 6, 7, 4, 5, 2, 3, 0, 1);
    const Float8 leaving = twelveBack * __builtin_shufflevector(first, first, 0, 1, 0, 1, 0, 1, 0, 1);
    change = entering - leaving;
}

// r of lags L0 .. L0 + 3 from the combined edge sums (lanes (m, c)) and the middle sums, which
// then move on by `change`.
template <int L0>
[[gnu::always_inline]] inline void floatPairMiddle(const Float8& edges, const Float8& change,
    PredictionHistory<float>& h0, PredictionHistory<float>& h1, Float4 (&r)[12]) noexcept
{
    Double4 middle0, middle1;
    loadTo(middle0, h0.lagSums + L0);
    loadTo(middle1, h1.lagSums + L0);
    const Float4 narrow0 = __builtin_convertvector(middle0, Float4);
    const Float4 narrow1 = __builtin_convertvector(middle1, Float4);
    const Float8 sums = __builtin_shufflevector(narrow0, narrow1, 0, 4, 1, 5, 2, 6, 3, 7) + edges;
    r[L0] = __builtin_shufflevector(sums, sums, 0, 1, 0, 1);
    r[L0 + 1] = __builtin_shufflevector(sums, sums, 2, 3, 2, 3);
    r[L0 + 2] = __builtin_shufflevector(sums, sums, 4, 5, 4, 5);
    r[L0 + 3] = __builtin_shufflevector(sums, sums, 6, 7, 6, 7);
    const Float4 change0 = __builtin_shufflevector(change, change, 0, 2, 4, 6);
    const Float4 change1 = __builtin_shufflevector(change, change, 1, 3, 5, 7);
    storeFrom(h0.lagSums + L0, middle0 + __builtin_convertvector(change0, Double4));
    storeFrom(h1.lagSums + L0, middle1 + __builtin_convertvector(change1, Double4));
}

// Lags L0 .. L0 + 3 of both channels: r and the middle sums moved on.
template <int L0>
[[gnu::always_inline]] inline void floatPairLags(const Float8 (&head)[7], const Float8 (&tail)[6],
    const Float8& twelveBack, const Float8& at308, PredictionHistory<float>& h0, PredictionHistory<float>& h1,
    Float4 (&r)[12]) noexcept
{
    Float8 s[4];
    floatPairEdgeLanes<L0, false>(head, tail, s);
    Float8 q[4];
    transposeLanes(s, q);
    const Float8 edges = ((q[0] + q[1]) + q[2]) + q[3];
    Float8 change;
    floatPairMiddleChange<L0>(head, tail, twelveBack, at308, change);
    floatPairMiddle<L0>(edges, change, h0, h1, r);
}

// The frames' edges of both channels, pairs -4 .. 23 (the first four zero: the guard the head's
// lags reach) in seven blocks, pairs 296 .. 319 in six. Ahead 0: the frames of the histories as
// they stand. Ahead 1: the frames of the next sample, whose oldest entries are one slot further
// on and whose newest entry, not decoded yet, is left a placeholder (the newest entry of today's
// frame). The frames' edges stay in registers, their shifted copies made by shuffles: stored
// and read back at other offsets, they would wait for the stores to complete on every sample.
template <std::uint32_t Ahead>
[[gnu::always_inline]] inline void floatPairFrames(const FloatMainAnalysis& a0, const PredictionHistory<float>& h0,
    const FloatMainAnalysis& a1, const PredictionHistory<float>& h1, Float8 (&head)[7], Float8 (&tail)[6]) noexcept
{
    static_assert(Ahead <= 1);
    alignas(32) float spill[4][24];
    const std::uint32_t start0 = (h0.writeIndex + Ahead) % 320;
    const std::uint32_t start1 = (h1.writeIndex + Ahead) % 320;
    const float* head0 = ringRun(h0.samples, start0, 24, spill[0]);
    const float* head1 = ringRun(h1.samples, start1, 24, spill[1]);
    // The tail up to the newest sample there is, which was stored a moment ago and is read on
    // its own, as the whole value of that store.
    const float* tail0 = ringRun(h0.samples, (start0 + 296) % 320, 23 - Ahead, spill[2]);
    const float* tail1 = ringRun(h1.samples, (start1 + 296) % 320, 23 - Ahead, spill[3]);
    const float newest0 = h0.samples[(start0 + 319 - Ahead) % 320];
    const float newest1 = h1.samples[(start1 + 319 - Ahead) % 320];
    Float8 taper0, taper1;
    Float8 x, y;
    head[0] = Float8{};
    loadTo(x, head0);
    loadTo(y, head1);
    loadTo(taper0, a0.taperWindows[8]);
    loadTo(taper1, a1.taperWindows[8]);
    interleave(x * taper0, y * taper1, head[1], head[2]);
    loadTo(x, head0 + 8);
    loadTo(y, head1 + 8);
    interleave(x, y, head[3], head[4]);
    loadTo(x, head0 + 16);
    loadTo(y, head1 + 16);
    interleave(x, y, head[5], head[6]);
    loadTo(x, tail0);
    loadTo(y, tail1);
    interleave(x, y, tail[0], tail[1]);
    loadTo(x, tail0 + 8);
    loadTo(y, tail1 + 8);
    interleave(x, y, tail[2], tail[3]);
    loadTo(x, tail0 + 15 - Ahead);
    loadTo(y, tail1 + 15 - Ahead);
    const Float8 n0 = {newest0, newest0, newest0, newest0, newest0, newest0, newest0, newest0};
    const Float8 n1 = {newest1, newest1, newest1, newest1, newest1, newest1, newest1, newest1};
    if constexpr (Ahead == 0) {
        x = __builtin_shufflevector(x, n0, 1, 2, 3, 4, 5, 6, 7, 8);
        y = __builtin_shufflevector(y, n1, 1, 2, 3, 4, 5, 6, 7, 8);
    } else {
        x = __builtin_shufflevector(x, n0, 2, 3, 4, 5, 6, 7, 8, 8);
        y = __builtin_shufflevector(y, n1, 2, 3, 4, 5, 6, 7, 8, 8);
    }
    loadTo(taper0, a0.taperWindows[8] + 24);
    loadTo(taper1, a1.taperWindows[8] + 24);
    interleave(x * taper0, y * taper1, tail[4], tail[5]);
}

// The inputs of the middle sums' move: lane m of `twelveBack` entry 12 - m, entry 308 in all.
[[gnu::always_inline]] inline void floatPairMoveInputs(
    const Float8 (&head)[7], const Float8 (&tail)[6], Float8& twelveBack, Float8& at308) noexcept
{
    Float8 back;
    pairsAt<9, -4>(head, back);
    twelveBack = __builtin_shufflevector(back, back, 6, 7, 4, 5, 2, 3, 0, 1);
    at308 = __builtin_shufflevector(tail[3], tail[3], 0, 1, 0, 1, 0, 1, 0, 1);
}

// floatCorrelate of both channels in the steady state: r[lag] = {r0, r1, r0, r1}, the lanes
// the recursion runs on; the middle sums move on exactly as floatCorrelate moves them.
[[gnu::always_inline]] inline void floatPairSteady(const FloatMainAnalysis& a0, PredictionHistory<float>& h0,
    const FloatMainAnalysis& a1, PredictionHistory<float>& h1, Float4 (&r)[12]) noexcept
{
    Float8 head[7];
    Float8 tail[6];
    floatPairFrames<0>(a0, h0, a1, h1, head, tail);
    Float8 twelveBack, at308;
    floatPairMoveInputs(head, tail, twelveBack, at308);
    floatPairLags<0>(head, tail, twelveBack, at308, h0, h1, r);
    floatPairLags<4>(head, tail, twelveBack, at308, h0, h1, r);
    floatPairLags<8>(head, tail, twelveBack, at308, h0, h1, r);
}

// Lags L0 .. L0 + 3 of the next sample's frames, all but the products of the newest entry.
template <int L0>
[[gnu::always_inline]] inline void floatPairPrepareLags(const Float8 (&head)[7], const Float8 (&tail)[6],
    const Float8& twelveBack, const Float8& at308, FloatPairLookahead& ahead) noexcept
{
    constexpr int g = L0 / 4;
    Float8 s[4];
    floatPairEdgeLanes<L0, true>(head, tail, s);
    Float8 q[4];
    transposeLanes(s, q);
    storeFrom(ahead.lanes012[g], (q[0] + q[1]) + q[2]);
    storeFrom(ahead.lane3[g], q[3]);
    // Lane (m, c): entry 319 - L0 - m, the factor of the newest entry in lane 3's last product
    // (for lag 0 the newest entry itself, put in when it is known).
    Float8 older;
    pairsAt<316 - L0, 296>(tail, older);
    storeFrom(ahead.newestFactors[g], __builtin_shufflevector(older, older, 6, 7, 4, 5, 2, 3, 0, 1));
    Float8 change;
    floatPairMiddleChange<L0>(head, tail, twelveBack, at308, change);
    storeFrom(ahead.middleChange[g], change);
}

// floatPairSteady from what the previous sample prepared: only the products of the newest entry
// are left to add (each the last of its lane 3, which combines last).
[[gnu::always_inline]] inline void floatPairFinish(const FloatMainAnalysis& a0, PredictionHistory<float>& h0,
    const FloatMainAnalysis& a1, PredictionHistory<float>& h1, const FloatPairLookahead& ahead,
    Float4 (&r)[12]) noexcept
{
    const float newest0 = h0.samples[(h0.writeIndex + 319) % 320] * a0.taperWindows[8][31];
    const float newest1 = h1.samples[(h1.writeIndex + 319) % 320] * a1.taperWindows[8][31];
    const Float8 newest = {newest0, newest1, newest0, newest1, newest0, newest1, newest0, newest1};
    const auto lags = [&](auto group) __attribute__((always_inline))
    {
        constexpr int g = decltype(group)::value;
        Float8 factors, lanes012, lane3, change;
        loadTo(factors, ahead.newestFactors[g]);
        if constexpr (g == 0)
            factors = __builtin_shufflevector(factors, newest, 8, 9, 2, 3, 4, 5, 6, 7);
        loadTo(lanes012, ahead.lanes012[g]);
        loadTo(lane3, ahead.lane3[g]);
        loadTo(change, ahead.middleChange[g]);
        const Float8 edges = lanes012 + (lane3 + factors * newest);
        floatPairMiddle<4 * g>(edges, change, h0, h1, r);
    };
    lags(std::integral_constant<int, 0>{});
    lags(std::integral_constant<int, 1>{});
    lags(std::integral_constant<int, 2>{});
}

// The next sample's sums, as far as they go before its newest entry is known.
[[gnu::always_inline]] inline void floatPairPrepare(const FloatMainAnalysis& a0, const PredictionHistory<float>& h0,
    const FloatMainAnalysis& a1, const PredictionHistory<float>& h1, FloatPairLookahead& ahead) noexcept
{
    Float8 head[7];
    Float8 tail[6];
    floatPairFrames<1>(a0, h0, a1, h1, head, tail);
    Float8 twelveBack, at308;
    floatPairMoveInputs(head, tail, twelveBack, at308);
    floatPairPrepareLags<0>(head, tail, twelveBack, at308, ahead);
    floatPairPrepareLags<4>(head, tail, twelveBack, at308, ahead);
    floatPairPrepareLags<8>(head, tail, twelveBack, at308, ahead);
    ahead.writeIndex[0] = h0.writeIndex + 1 == 320 ? 0 : h0.writeIndex + 1;
    ahead.writeIndex[1] = h1.writeIndex + 1 == 320 ? 0 : h1.writeIndex + 1;
    ahead.ready = true;
}

// Both channels' r[lag] = {r0, r1, r0, r1}, the lanes the recursion runs on. Wide: the steady
// state through floatPairSteady, or floatPairFinish where the previous sample of the run prepared
// it; `ahead` (null: no run) is then to receive the next sample's part, and the result is true.
// The eight-lane shuffles of the steady state have no single instruction without 256-bit
// vectors (the baseline would take 2.2 times as long as with the single-channel steps), so the
// baseline keeps the single-channel steps throughout.
template <bool Wide>
[[gnu::always_inline]] inline bool floatPairSums(FloatMainAnalysis& a0, PredictionHistory<float>& h0,
    FloatMainAnalysis& a1, PredictionHistory<float>& h1, FloatPairLookahead* ahead, Float4 (&r)[12]) noexcept
{
    bool steady = false;
    if constexpr (Wide) {
        steady = floatPairSteadyReady(h0, h1);
        if (steady && ahead != nullptr && ahead->ready && ahead->writeIndex[0] == h0.writeIndex
            && ahead->writeIndex[1] == h1.writeIndex)
            floatPairFinish(a0, h0, a1, h1, *ahead, r);
        else if (steady)
            floatPairSteady(a0, h0, a1, h1, r);
    }
    if (ahead != nullptr)
        ahead->ready = false;
    if (!steady) {
        float r0[12];
        float r1[12];
        floatCorrelate(a0, h0, r0);
        floatCorrelate(a1, h1, r1);
        // Four lanes, the upper two repeating the lower: the width the baseline has.
        for (int lag = 0; lag < 12; ++lag)
            r[lag] = Float4{r0[lag], r1[lag], r0[lag], r1[lag]};
    }
    return steady;
}

// Both channels' predictions as predict sums them (from +0, in increasing lag), from the rows
// while they are still in registers: one chain of additions for both, which starts as soon as
// the last row is known rather than after the rows went through memory. Then row 11 of each
// channel, the lanes transposed four columns at a time (columns 8 .. 11 last, overlapping the
// second group in column 8).
[[gnu::always_inline]] inline void floatPairPredict(FloatMainAnalysis& a0, const PredictionHistory<float>& h0,
    FloatMainAnalysis& a1, const PredictionHistory<float>& h1, const Float4 (&last)[12]) noexcept
{
    {
        const std::uint32_t w0 = h0.writeIndex % 320;
        const std::uint32_t w1 = h1.writeIndex % 320;
        Float4 p = {};
#pragma GCC unroll 11
        for (std::uint32_t j = 1; j <= 11; ++j) {
            const float x0 = h0.samples[j <= w0 ? w0 - j : w0 + 320 - j];
            const float x1 = h1.samples[j <= w1 ? w1 - j : w1 + 320 - j];
            p = p + last[j] * Float4{x0, x1, x0, x1};
        }
        a0.pairedPrediction = p[0];
        a1.pairedPrediction = p[1];
    }
    float* const row0 = a0.coefficients[11];
    float* const row1 = a1.coefficients[11];
#pragma GCC unroll 3
    for (int i : {1, 5, 8}) {
        const Float4 ab = __builtin_shufflevector(last[i], last[i + 1], 0, 4, 1, 5);
        const Float4 cd = __builtin_shufflevector(last[i + 2], last[i + 3], 0, 4, 1, 5);
        storeFrom(row0 + i, __builtin_shufflevector(ab, cd, 0, 1, 4, 5));
        storeFrom(row1 + i, __builtin_shufflevector(ab, cd, 2, 3, 6, 7));
    }
}

template <bool Wide>
[[gnu::always_inline]] inline void floatPair(
    FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1, PredictionHistory<float>& h1) noexcept
{
    Float4 r[12];
    floatPairSums<Wide>(a0, h0, a1, h1, nullptr, r);
    Float4 last[12];
    levinsonLanesRow<true>(r, last, 11, floatFloor);
    floatPairPredict(a0, h0, a1, h1, last);
}

// Chunk k (entries 4k .. 4k + 3) of the auxiliary frame from the ring's chunks s, which start
// B entries before it.
template <int B> [[gnu::always_inline]] inline void auxFrameChunks(const Float4 (&s)[9], Float4 (&f)[8]) noexcept
{
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        if constexpr (B == 0)
            f[k] = s[k];
        else
            f[k] = __builtin_shufflevector(s[k], s[k + 1], B, B + 1, B + 2, B + 3);
    }
}

// The auxiliary frame's autocorrelation once the history is full, the frame made in registers
// from the ring's aligned chunks (the ring is written a whole chunk at a time, so that these
// loads take the values of the latest stores as they stand, without waiting for them). The
// lanes sum as floatAux sums them.
[[gnu::always_inline]] inline void floatAuxSteady(
    const FloatAuxAnalysis& a, const PredictionHistory<float>& history, float (&r)[4]) noexcept
{
    const std::uint32_t start = history.writeIndex % 32;
    // The ring's chunks in frame order, each loaded where it lies: gathered from a copy of the
    // ring, they would go through memory once more.
    Float4 s[9];
#pragma GCC unroll 9
    for (std::uint32_t k = 0; k < 9; ++k)
        s[k] = load<Float4>(history.samples + 4 * ((start / 4 + k) % 8));
    Float4 f[8];
    switch (start % 4) {
    case 0: auxFrameChunks<0>(s, f); break;
    case 1: auxFrameChunks<1>(s, f); break;
    case 2: auxFrameChunks<2>(s, f); break;
    default: auxFrameChunks<3>(s, f); break;
    }
    f[0] = f[0] * load<Float4>(a.taperWindows[4]);
    f[7] = f[7] * load<Float4>(a.taperWindows[4] + 28);

    Float4 l0 = {}, l1 = {}, l2 = {}, l3 = {};
    Float4 before = {}; // the guard zeros ahead of the frame, then the chunk before
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const Float4 x = f[k];
        l0 = l0 + x * x;
        l1 = l1 + __builtin_shufflevector(before, x, 3, 4, 5, 6) * x;
        l2 = l2 + __builtin_shufflevector(before, x, 2, 3, 4, 5) * x;
        l3 = l3 + __builtin_shufflevector(before, x, 1, 2, 3, 4) * x;
        before = x;
    }
    r[0] = combine(l0);
    r[1] = combine(l1);
    r[2] = combine(l2);
    r[3] = combine(l3);
}

// The auxiliary frame's autocorrelation r[0..3]. Wide: a full history's frame through
// floatAuxSteady (measured on the wide build only; the baseline keeps the copy it was measured
// with).
template <bool Wide>
[[gnu::always_inline]] inline void floatAuxSums(
    FloatAuxAnalysis& a, PredictionHistory<float>& history, float (&r)[4]) noexcept
{
    constexpr std::uint32_t h = 32;
    float* w = a.frame();
    const std::uint32_t n = history.sampleCount < h ? history.sampleCount : h;
    bool steady = false;
    if constexpr (Wide) {
        steady = n == h;
        if (steady)
            floatAuxSteady(a, history, r);
    }
    if (!steady) {
        for (std::uint32_t i = 0; i < h - n; ++i)
            w[i] = 0.0f;
        copyRing(history.samples, h, (history.writeIndex - n) % h, n, w + (h - n));

        const float* taper = a.taperWindows[4];
        for (std::uint32_t j = 0; j < 4; ++j)
            if (h - n + j < h)
                w[h - n + j] = w[h - n + j] * taper[j];
        for (int j = 0; j < 4; ++j)
            w[28 + j] = w[28 + j] * taper[28 + j];

        // The four lags in one pass, one accumulator each: independent chains of additions.
        Float4 l0 = {}, l1 = {}, l2 = {}, l3 = {};
        for (int u = 0; u < 32; u += 4) {
            const Float4 x = load<Float4>(w + u);
            l0 = l0 + load<Float4>(w + u) * x;
            l1 = l1 + load<Float4>(w + u - 1) * x;
            l2 = l2 + load<Float4>(w + u - 2) * x;
            l3 = l3 + load<Float4>(w + u - 3) * x;
        }
        r[0] = combine(l0);
        r[1] = combine(l1);
        r[2] = combine(l2);
        r[3] = combine(l3);
    }
}

template <bool Wide>
[[gnu::always_inline]] inline void floatAux(FloatAuxAnalysis& a, PredictionHistory<float>& history) noexcept
{
    float r[4];
    floatAuxSums<Wide>(a, history, r);
    const float k1 = r[1] * (1.0f / floored(r[0]));
    const float e1 = (1.0f - k1 * k1) * r[0];
    const float k2 = (r[2] - r[1] * k1) * (1.0f / floored(e1));
    const float a1 = k1 - k2 * k1;
    const float e2 = (1.0f - k2 * k2) * e1;
    const float k3 = (r[3] - ((0.0f + r[2] * a1) + r[1] * k2)) * (1.0f / floored(e2));
    a.coefficients[1][1] = k1;
    a.coefficients[2][1] = a1;
    a.coefficients[2][2] = k2;
    a.coefficients[3][1] = a1 - k3 * k2;
    a.coefficients[3][2] = k2 - k3 * a1;
    a.coefficients[3][3] = k3;
    history.recomputeSums = 1;
}

// flooredLanes in one instruction: the processor's maximum gives its second operand where the
// comparison fails (a NaN included), which is the floor here, exactly as flooredLanes does. The
// compiler does not make it of the comparison and selection itself, which costs the division
// chain a cycle on every step.
[[gnu::always_inline]] inline Float4 maxLanes(Float4 v, Float4 floor) noexcept
{
    return __builtin_ia32_maxps(v, floor);
}

// The recursions of both main channels (lanes 0 and 1, order 11) and of the auxiliary channel
// (lane 2, order 3) as the lanes of one, as levinsonLanesRow<true> runs them: the auxiliary
// channel's short chain of divisions then runs inside the main channels' long one instead of
// beside it, where its instructions crowd the processor's window. Lane 2 gives floatAux's rows
// 1 .. 3 bit for bit: floatAux starts the sum of step 3 from +0, which changes nothing for an
// autocorrelation (see levinsonLanesRow). After step 3 lane 2 goes on as a copy of lane 0, r
// included, so that it never runs on values no channel has (which could be subnormal and slow).
[[gnu::always_inline]] inline void levinsonFloatMainAux(
    Float4 (&r)[12], Float4 (&last)[12], float (&aux)[4][4]) noexcept
{
    constexpr int order = 11;
    constexpr int auxOrder = 3;
    const Float4 one = Float4{} + 1.0f;
    const Float4 floors = Float4{} + floatFloor;
    Float4 next[order + 1];
    Float4 inv = one / maxLanes(r[0], floors);
    Float4 k = inv * r[1];
    last[1] = k;
    aux[1][1] = k[2];
    Float4 e = (one - k * k) * r[0];
#pragma GCC unroll 16
    for (int p = 2; p <= order; ++p) {
        inv = one / maxLanes(e, floors);
        Float4 s = last[1] * r[p - 1];
#pragma GCC unroll 16
        for (int i = 2; i < p; ++i)
            s = s + last[i] * r[p - i];
        k = (r[p] - s) * inv;
#pragma GCC unroll 16
        for (int i = 1; i < p; ++i)
            next[i] = last[i] - k * last[p - i];
        next[p] = k;
#pragma GCC unroll 16
        for (int i = 1; i <= p; ++i)
            last[i] = next[i];
        if (p < order)
            e = (one - k * k) * e;
        if (p <= auxOrder) {
#pragma GCC unroll 4
            for (int i = 1; i <= p; ++i)
                aux[p][i] = last[i][2];
        }
        if (p == auxOrder) {
#pragma GCC unroll 4
            for (int i = 1; i <= auxOrder; ++i) {
                last[i] = __builtin_shufflevector(last[i], last[i], 0, 1, 0, 3);
                r[i] = __builtin_shufflevector(r[i], r[i], 0, 1, 0, 3);
            }
            e = __builtin_shufflevector(e, e, 0, 1, 0, 3);
        }
    }
}

// The analyses of one sample of both main channels and the auxiliary channel.
template <bool Wide>
[[gnu::always_inline]] inline void floatChannels(FloatMainAnalysis& a0, PredictionHistory<float>& h0,
    FloatMainAnalysis& a1, PredictionHistory<float>& h1, FloatAuxAnalysis& a2, PredictionHistory<float>& h2,
    FloatPairLookahead& ahead) noexcept
{
    float ra[4];
    floatAuxSums<Wide>(a2, h2, ra);
    Float4 r[12];
    const bool steady = floatPairSums<Wide>(a0, h0, a1, h1, &ahead, r);
    // Lane 2 of lags 0 .. 3 from the auxiliary channel, by shuffles: a lane written through
    // memory would make the recursion wait for a store that its wide load cannot take over.
    const Float4 aux = {ra[0], ra[1], ra[2], ra[3]};
    r[0] = __builtin_shufflevector(r[0], aux, 0, 1, 4, 3);
    r[1] = __builtin_shufflevector(r[1], aux, 0, 1, 5, 3);
    r[2] = __builtin_shufflevector(r[2], aux, 0, 1, 6, 3);
    r[3] = __builtin_shufflevector(r[3], aux, 0, 1, 7, 3);
    Float4 last[12];
    levinsonFloatMainAux(r, last, a2.coefficients);
    h2.recomputeSums = 1;
    floatPairPredict(a0, h0, a1, h1, last);
    if constexpr (Wide) {
        if (steady)
            floatPairPrepare(a0, h0, a1, h1, ahead);
    }
}

// A frame of H samples from its history, tapered at both ends over 16 points each. While the
// history fills, the window widens from 16 to 32 points as the count grows from Start on (row
// FirstRow of the analysis's taper windows at first, two counts a row); a count that has wrapped
// below Start takes the widest window, exactly as the sender's wrapping counter does.
template <std::uint32_t H, std::uint32_t FirstRow, std::uint32_t Start, typename Analysis>
[[gnu::always_inline]] inline void doubleFrame(Analysis& a, PredictionHistory<double>& history) noexcept
{
    double* f = a.frame();
    const std::uint32_t n = history.sampleCount < H ? history.sampleCount : H;
    if (n == H) {
        fullDoubleFrame(history, H, history.writeIndex % H, a.taperWindows[FirstRow + 16 / 2], f);
    } else {
        for (std::uint32_t i = 0; i < H - n; ++i)
            f[i] = 0.0;
        copyRing(history.samples, H, (history.writeIndex - n) % H, n, f + (H - n));
        const std::uint32_t grown = n - Start < 16u ? n - Start : 16u;
        const double* taper = a.taperWindows[FirstRow + grown / 2];
        for (std::uint32_t i = 0; i < 16; ++i)
            f[H - n + i] = f[H - n + i] * taper[i];
        for (std::uint32_t i = 0; i < 16; ++i)
            f[H - 16 + i] = f[H - 16 + i] * taper[16 + i];
    }
}

// The frame of a main channel from its history.
[[gnu::always_inline]] inline void doubleMainFrame(DoubleMainAnalysis& a, PredictionHistory<double>& history) noexcept
{
    doubleFrame<128, 8, 16>(a, history);
}

template <bool Wide, bool ManyRegisters>
[[gnu::always_inline]] inline void doubleMainSums(const double* f, double (&r)[16]) noexcept
{
    if constexpr (Wide && ManyRegisters) {
        doubleLagSumsWindowed<0, 4>(f, r);
    } else if constexpr (Wide) {
        doubleLagSumsWindowed<0, 2>(f, r);
        doubleLagSumsWindowed<2, 2>(f, r);
    } else
        doubleLagSumsPairs(f, r);
}

template <bool Wide, bool ManyRegisters = false>
[[gnu::always_inline]] inline void doubleCorrelate(
    DoubleMainAnalysis& a, PredictionHistory<double>& history, double (&r)[16]) noexcept
{
    doubleMainFrame(a, history);
    doubleMainSums<Wide, ManyRegisters>(a.frame(), r);
}

template <bool Wide, bool ManyRegisters = false>
[[gnu::always_inline]] inline void doublePair(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1) noexcept
{
    double r0[16];
    double r1[16];
    doubleCorrelate<Wide, ManyRegisters>(a0, h0, r0);
    doubleCorrelate<Wide, ManyRegisters>(a1, h1, r1);
    Double2 r[16];
    for (int lag = 0; lag < 16; ++lag)
        r[lag] = Double2{r0[lag], r1[lag]};
    double(*const rows[2])[16][16] = {&a0.coefficients, &a1.coefficients};
    levinsonLanes(r, rows, 15, doubleFloor);
}

// The frame of the auxiliary channel from its history.
[[gnu::always_inline]] inline void doubleAuxFrame(DoubleAuxAnalysis& a, PredictionHistory<double>& history) noexcept
{
    doubleFrame<64, 3, 6>(a, history);
}

[[gnu::always_inline]] inline void doubleAuxSums(const double* f, double (&r)[6]) noexcept
{
    // The six lags in one pass, one accumulator (even and odd lanes) each: independent chains.
    Double2 s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {};
    for (int j = 0; j < 64; j += 2) {
        const Double2 x = load<Double2>(f + j);
        s0 = s0 + x * load<Double2>(f + j);
        s1 = s1 + x * load<Double2>(f + j - 1);
        s2 = s2 + x * load<Double2>(f + j - 2);
        s3 = s3 + x * load<Double2>(f + j - 3);
        s4 = s4 + x * load<Double2>(f + j - 4);
        s5 = s5 + x * load<Double2>(f + j - 5);
    }
    r[0] = s0[0] + s0[1];
    r[1] = s1[0] + s1[1];
    r[2] = s2[0] + s2[1];
    r[3] = s3[0] + s3[1];
    r[4] = s4[0] + s4[1];
    r[5] = s5[0] + s5[1];
}

[[gnu::always_inline]] inline void doubleAuxCorrelate(
    DoubleAuxAnalysis& a, PredictionHistory<double>& history, double (&r)[6]) noexcept
{
    doubleAuxFrame(a, history);
    doubleAuxSums(a.frame(), r);
}

[[gnu::always_inline]] inline void doubleAux(DoubleAuxAnalysis& a, PredictionHistory<double>& history) noexcept
{
    double r[6];
    doubleAuxCorrelate(a, history, r);
    levinson(r, a.coefficients, 5);
}

// Both main channels and the auxiliary channel of one sample. The auxiliary autocorrelation
// goes first: its two chains per lag are long and narrow, and the main channels' wide work
// fills in beside them.
template <bool Wide, bool ManyRegisters = false>
[[gnu::always_inline]] inline void doubleTripleSums(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2,
    Double4 (&r)[16]) noexcept
{
    // Every frame before any sum: the sums' wide loads that span several of the frames' stores
    // then find them written to the cache rather than waiting for them (2-3 % of the decoding
    // time measured).
    doubleAuxFrame(a2, h2);
    doubleMainFrame(a0, h0);
    doubleMainFrame(a1, h1);
    double ra[6];
    doubleAuxSums(a2.frame(), ra);
    double r0[16];
    double r1[16];
    doubleMainSums<Wide, ManyRegisters>(a0.frame(), r0);
    doubleMainSums<Wide, ManyRegisters>(a1.frame(), r1);
    for (int lag = 0; lag < 16; ++lag)
        r[lag] = Double4{r0[lag], r1[lag], lag <= 5 ? ra[lag] : r0[lag], r1[lag]};
}

template <bool Wide, bool ManyRegisters = false>
[[gnu::always_inline]] inline void doubleTriple(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2,
    PredictionHistory<double>& h2) noexcept
{
    Double4 r[16];
    doubleTripleSums<Wide, ManyRegisters>(a0, h0, a1, h1, a2, h2, r);
    levinsonMainAux(
        r, a0.coefficients, a1.coefficients, a2.coefficients, [](int) {},
        [&](const Double4(&last)[16]) __attribute__((always_inline)) { doublePredictions(last, a0, h0, a1, h1); });
}

// The lookahead of the next sample of a run. Its frames are those of today's histories moved on by
// one append: every entry is already in the ring but the last, the sample about to be decoded.
// Each lane sums the very products the frame of the next sample gives it, in the same order;
// only the products of the last entry (the last one of lane 3 of a main channel, of the odd lane
// of the auxiliary channel) and the last addition of each lag are left to the next analysis.

// Lane l of lag `lag` in the recursion's lanes: main channel 0 in lane 0 (and 2 beyond the
// auxiliary order), channel 1 in lanes 1 and 3, the auxiliary channel in lane 2 up to its order.
[[gnu::always_inline]] inline void aheadMainLag(
    DoubleLookahead& ahead, int channel, int lag, double closed, double open, double partner) noexcept
{
    ahead.closed[lag][channel] = closed;
    ahead.open[lag][channel] = open;
    ahead.partner[lag][channel] = partner;
    if (channel == 1 || lag > 5) {
        ahead.closed[lag][channel + 2] = closed;
        ahead.open[lag][channel + 2] = open;
        ahead.partner[lag][channel + 2] = partner;
    }
}

// The next frame of a channel, H entries, its last one still the oldest sample (never read).
template <std::uint32_t H, std::uint32_t FirstRow, typename Analysis>
[[gnu::always_inline]] inline void nextDoubleFrame(Analysis& a, const PredictionHistory<double>& history) noexcept
{
    fullDoubleFrame(history, H, (history.writeIndex % H + 1) % H, a.taperWindows[FirstRow + 16 / 2], a.frame());
}

// The lookahead's work, in pieces: the three next frames, the auxiliary channel's sums (as
// doubleAuxSums sums them), then the main channels' sums lag group by lag group (as
// doubleLagSumsWindowed sums them), block by block. Each piece is a loop that is not unrolled:
// unrolled into the recursion, the step no longer fits the processor's cache of decoded
// instructions (decoding measured 3.5 times slower). The last block of a frame holds the newest entry: it leaves the
// last lane open and combines the others.
class DoubleAheadWork {
public:
    static constexpr int channelBlocks = 32 + 31 + 30 + 29; // blocks of lag groups 0 .. 3

    DoubleAheadWork(DoubleMainAnalysis& a0, const PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
        const PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, const PredictionHistory<double>& h2,
        DoubleLookahead& ahead) noexcept
        : a0_(a0)
        , a1_(a1)
        , a2_(a2)
        , h0_(h0)
        , h1_(h1)
        , h2_(h2)
        , ahead_(ahead)
    {
    }

    [[gnu::always_inline]] void frames() noexcept
    {
        nextDoubleFrame<64, 3>(a2_, h2_);
        nextDoubleFrame<128, 8>(a0_, h0_);
        nextDoubleFrame<128, 8>(a1_, h1_);
    }

    // Blocks j0 .. j1 - 1 (of 32, two entries each) of the auxiliary channel's sums.
    [[gnu::always_inline]] void auxBlocks(int j0, int j1) noexcept
    {
        const double* f = a2_.frame();
        if (j0 == 0) {
#pragma GCC unroll 6
            for (int l = 0; l < 6; ++l)
                auxAcc_[l] = Double2{};
        }
        const int end = j1 < 31 ? j1 : 31;
#pragma GCC unroll 1
        for (int j = 2 * j0; j < 2 * end; j += 2) {
            const Double2 x = load<Double2>(f + j);
#pragma GCC unroll 6
            for (int l = 0; l < 6; ++l)
                auxAcc_[l] = auxAcc_[l] + x * load<Double2>(f + j - l);
        }
        if (j1 == 32) {
            const Double2 x = load<Double2>(f + 62);
#pragma GCC unroll 6
            for (int l = 0; l < 6; ++l) {
                const Double2 full = auxAcc_[l] + x * load<Double2>(f + 62 - l); // lane 1 stale: not used
                ahead_.closed[l][2] = full[0];
                ahead_.open[l][2] = auxAcc_[l][1];
                ahead_.partner[l][2] = f[63 - l];
            }
        }
    }

    // Blocks u0 .. u1 - 1 of the main channels' sums: channel 0's lag groups 0 .. 3 block by
    // block, then channel 1's.
    [[gnu::always_inline]] void mainBlocks(int u0, int u1) noexcept
    {
#pragma GCC unroll 1
        for (int u = u0; u < u1; ++u) {
            const int channel = u < channelBlocks ? 0 : 1;
            int k = u - channel * channelBlocks;
            int b = 0;
            for (; b < 3 && k >= 32 - b; ++b)
                k -= 32 - b;
            mainBlock((channel == 0 ? a0_ : a1_).frame(), channel, b, k);
        }
    }

private:
    // Block k of lag group b (lags 4b .. 4b + 3) of main channel `channel`, frame f.
    [[gnu::always_inline]] void mainBlock(const double* f, int channel, int b, int k) noexcept
    {
        if (k == 0) {
#pragma GCC unroll 4
            for (int s = 0; s < 4; ++s)
                acc_[s] = Double4{};
        }
        Double4 x;
        loadTo(x, f + 4 * (k + b));
        if (k + b < 31) {
#pragma GCC unroll 4
            for (int s = 0; s < 4; ++s) {
                Double4 w;
                loadTo(w, f + 4 * k - s);
                acc_[s] = acc_[s] + x * w;
            }
            return;
        }
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s) {
            const int lag = 4 * b + s;
            Double4 w;
            loadTo(w, f + 124 - lag);
            const Double4 full = acc_[s] + x * w; // lane 3 holds a stale entry: not used
            aheadMainLag(ahead_, channel, lag, (full[0] + full[1]) + full[2], acc_[s][3], f[127 - lag]);
        }
    }

    DoubleMainAnalysis& a0_;
    DoubleMainAnalysis& a1_;
    DoubleAuxAnalysis& a2_;
    const PredictionHistory<double>& h0_;
    const PredictionHistory<double>& h1_;
    const PredictionHistory<double>& h2_;
    DoubleLookahead& ahead_;
    Double4 acc_[4];
    Double2 auxAcc_[6];
};

// A sample's autocorrelation from the lookahead and the newest entry of each frame: the last
// products, the last lane's sum and the combination of the lanes.
[[gnu::always_inline]] inline void finishAhead(const DoubleMainAnalysis& a0, const PredictionHistory<double>& h0,
    const DoubleMainAnalysis& a1, const PredictionHistory<double>& h1, const DoubleAuxAnalysis& a2,
    const PredictionHistory<double>& h2, const DoubleLookahead& ahead, Double4 (&r)[16]) noexcept
{
    const double n0 = h0.samples[(h0.writeIndex % 128 + 127) % 128] * a0.taperWindows[16][31];
    const double n1 = h1.samples[(h1.writeIndex % 128 + 127) % 128] * a1.taperWindows[16][31];
    const double na = h2.samples[(h2.writeIndex % 64 + 63) % 64] * a2.taperWindows[11][31];
    const Double4 low = {n0, n1, na, n1};
    const Double4 high = {n0, n1, n0, n1};
    for (int lag = 0; lag < 16; ++lag) {
        const Double4 newest = lag <= 5 ? low : high;
        Double4 closed, open, partner;
        loadTo(closed, ahead.closed[lag]);
        loadTo(open, ahead.open[lag]);
        if (lag == 0)
            partner = newest;
        else
            loadTo(partner, ahead.partner[lag]);
        r[lag] = closed + (open + partner * newest);
    }
}

// doubleTriple for consecutive samples of one run, the next sample's autocorrelation (all but
// its newest products) worked out between the steps of this sample's recursion, which spends
// most of its time waiting on its chain of divisions and sums (x86-64-v4: decoding about 10 %
// faster). Only full histories take the lookahead; a run's first sample, and every sample whose
// next frames are not full, take the frames and sums of doubleTriple.
[[gnu::always_inline]] inline void doubleTripleAhead(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2,
    DoubleLookahead& ahead, bool more) noexcept
{
    Double4 r[16];
    if (ahead.ready)
        finishAhead(a0, h0, a1, h1, a2, h2, ahead, r);
    else
        doubleTripleSums<true, true>(a0, h0, a1, h1, a2, h2, r);
    // After one more append: a count that wraps to 0 is not full (as the sender's counter).
    ahead.ready = more && h0.sampleCount + 1u >= 128u && h1.sampleCount + 1u >= 128u && h2.sampleCount + 1u >= 64u;
    if (!ahead.ready) {
        levinsonMainAux(
            r, a0.coefficients, a1.coefficients, a2.coefficients, [](int) {},
            [&](const Double4(&last)[16]) __attribute__((always_inline)) { doublePredictions(last, a0, h0, a1, h1); });
        return;
    }
    DoubleAheadWork work(a0, h0, a1, h1, a2, h2, ahead);
    levinsonMainAux(
        r, a0.coefficients, a1.coefficients, a2.coefficients,
        [&](int slot) __attribute__((always_inline)) {
            // Slot 0 the frames, 1 .. 4 the auxiliary sums, 5 .. 41 the main sums.
            constexpr int mainSlots = 42 - 5;
            constexpr int mainBlocks = 2 * DoubleAheadWork::channelBlocks;
            if (slot == 0)
                work.frames();
            else if (slot <= 4)
                work.auxBlocks(8 * (slot - 1), 8 * slot);
            else
                work.mainBlocks((slot - 5) * mainBlocks / mainSlots, (slot - 4) * mainBlocks / mainSlots);
        },
        [&](const Double4(&last)[16]) __attribute__((always_inline)) { doublePredictions(last, a0, h0, a1, h1); });
}

using FloatPair
    = void (*)(FloatMainAnalysis&, PredictionHistory<float>&, FloatMainAnalysis&, PredictionHistory<float>&) noexcept;
using FloatAux = void (*)(FloatAuxAnalysis&, PredictionHistory<float>&) noexcept;
using FloatChannels = void (*)(FloatMainAnalysis&, PredictionHistory<float>&, FloatMainAnalysis&,
    PredictionHistory<float>&, FloatAuxAnalysis&, PredictionHistory<float>&, FloatPairLookahead&) noexcept;
using DoubleCorrelate = void (*)(DoubleMainAnalysis&, PredictionHistory<double>&, double (&)[16]) noexcept;
using DoublePair = void (*)(
    DoubleMainAnalysis&, PredictionHistory<double>&, DoubleMainAnalysis&, PredictionHistory<double>&) noexcept;
using DoubleAux = void (*)(DoubleAuxAnalysis&, PredictionHistory<double>&) noexcept;
using DoubleTriple = void (*)(DoubleMainAnalysis&, PredictionHistory<double>&, DoubleMainAnalysis&,
    PredictionHistory<double>&, DoubleAuxAnalysis&, PredictionHistory<double>&) noexcept;
using DoubleTripleAhead = void (*)(DoubleMainAnalysis&, PredictionHistory<double>&, DoubleMainAnalysis&,
    PredictionHistory<double>&, DoubleAuxAnalysis&, PredictionHistory<double>&, DoubleLookahead&, bool) noexcept;

struct Kernels {
    KernelSet set;
    FloatPair floatPair;
    FloatAux floatAux;
    FloatChannels floatChannels;
    DoubleCorrelate doubleCorrelate;
    DoublePair doublePair;
    DoubleAux doubleAux;
    DoubleTriple doubleTriple;
    DoubleTripleAhead doubleTripleAhead;
};

namespace baseline {

void floatPairStep(
    FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1, PredictionHistory<float>& h1) noexcept
{
    floatPair<false>(a0, h0, a1, h1);
}
void floatAuxStep(FloatAuxAnalysis& a, PredictionHistory<float>& h) noexcept
{
    floatAux<false>(a, h);
}
void floatChannelsStep(FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1,
    PredictionHistory<float>& h1, FloatAuxAnalysis& a2, PredictionHistory<float>& h2,
    FloatPairLookahead& ahead) noexcept
{
    floatChannels<false>(a0, h0, a1, h1, a2, h2, ahead);
}
void doubleCorrelateStep(DoubleMainAnalysis& a, PredictionHistory<double>& h, double (&r)[16]) noexcept
{
    doubleCorrelate<false>(a, h, r);
}
void doublePairStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1) noexcept
{
    doublePair<false>(a0, h0, a1, h1);
}
void doubleAuxStep(DoubleAuxAnalysis& a, PredictionHistory<double>& h) noexcept
{
    doubleAux(a, h);
}

void doubleTripleStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2) noexcept
{
    doubleTriple<false>(a0, h0, a1, h1, a2, h2);
}

void doubleTripleAheadStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2, DoubleLookahead& ahead,
    bool more) noexcept
{
    // Without 32 vector registers the lookahead's work and the recursion spill each other's
    // values: measured slower than the plain step (x86-64-v3 decoding 20 % slower).
    (void)ahead;
    (void)more;
    doubleTriple<false>(a0, h0, a1, h1, a2, h2);
}

constexpr Kernels kernels{KernelSet::baseline, floatPairStep, floatAuxStep, floatChannelsStep, doubleCorrelateStep,
    doublePairStep, doubleAuxStep, doubleTripleStep, doubleTripleAheadStep};

} // namespace baseline

#if defined(__x86_64__)
namespace v3 {

[[gnu::target("arch=x86-64-v3")]] void floatPairStep(
    FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1, PredictionHistory<float>& h1) noexcept
{
    floatPair<true>(a0, h0, a1, h1);
}
[[gnu::target("arch=x86-64-v3")]] void floatAuxStep(FloatAuxAnalysis& a, PredictionHistory<float>& h) noexcept
{
    floatAux<true>(a, h);
}
[[gnu::target("arch=x86-64-v3")]] void floatChannelsStep(FloatMainAnalysis& a0, PredictionHistory<float>& h0,
    FloatMainAnalysis& a1, PredictionHistory<float>& h1, FloatAuxAnalysis& a2, PredictionHistory<float>& h2,
    FloatPairLookahead& ahead) noexcept
{
    floatChannels<true>(a0, h0, a1, h1, a2, h2, ahead);
}
[[gnu::target("arch=x86-64-v3")]] void doubleCorrelateStep(
    DoubleMainAnalysis& a, PredictionHistory<double>& h, double (&r)[16]) noexcept
{
    doubleCorrelate<true>(a, h, r);
}
[[gnu::target("arch=x86-64-v3")]] void doublePairStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1) noexcept
{
    doublePair<true>(a0, h0, a1, h1);
}
[[gnu::target("arch=x86-64-v3")]] void doubleAuxStep(DoubleAuxAnalysis& a, PredictionHistory<double>& h) noexcept
{
    doubleAux(a, h);
}

[[gnu::target("arch=x86-64-v3")]] void doubleTripleStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2,
    PredictionHistory<double>& h2) noexcept
{
    doubleTriple<true>(a0, h0, a1, h1, a2, h2);
}

[[gnu::target("arch=x86-64-v3")]] void doubleTripleAheadStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2,
    DoubleLookahead& ahead, bool more) noexcept
{
    // Without 32 vector registers the lookahead's work and the recursion spill each other's
    // values: measured slower than the plain step (x86-64-v3 decoding 20 % slower).
    (void)ahead;
    (void)more;
    doubleTriple<true>(a0, h0, a1, h1, a2, h2);
}

constexpr Kernels kernels{KernelSet::x86_64_v3, floatPairStep, floatAuxStep, floatChannelsStep, doubleCorrelateStep,
    doublePairStep, doubleAuxStep, doubleTripleStep, doubleTripleAheadStep};

} // namespace v3

// The double analysis with 32 vector registers: all four lag groups of the autocorrelation in
// one pass. The float channels' step, the same code, gains the wider set's shuffles (a pair of
// channels shifted by one to three samples is one instruction instead of two; decoding 3 %
// faster); the other float kernels stay those of x86-64-v3.
namespace v4 {

[[gnu::target("arch=x86-64-v4")]] void floatChannelsStep(FloatMainAnalysis& a0, PredictionHistory<float>& h0,
    FloatMainAnalysis& a1, PredictionHistory<float>& h1, FloatAuxAnalysis& a2, PredictionHistory<float>& h2,
    FloatPairLookahead& ahead) noexcept
{
    floatChannels<true>(a0, h0, a1, h1, a2, h2, ahead);
}

[[gnu::target("arch=x86-64-v4")]] void doubleCorrelateStep(
    DoubleMainAnalysis& a, PredictionHistory<double>& h, double (&r)[16]) noexcept
{
    doubleCorrelate<true, true>(a, h, r);
}
[[gnu::target("arch=x86-64-v4")]] void doublePairStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1) noexcept
{
    doublePair<true, true>(a0, h0, a1, h1);
}
[[gnu::target("arch=x86-64-v4")]] void doubleAuxStep(DoubleAuxAnalysis& a, PredictionHistory<double>& h) noexcept
{
    doubleAux(a, h);
}

[[gnu::target("arch=x86-64-v4")]] void doubleTripleStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2,
    PredictionHistory<double>& h2) noexcept
{
    doubleTriple<true, true>(a0, h0, a1, h1, a2, h2);
}

[[gnu::target("arch=x86-64-v4")]] void doubleTripleAheadStep(DoubleMainAnalysis& a0, PredictionHistory<double>& h0,
    DoubleMainAnalysis& a1, PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2,
    DoubleLookahead& ahead, bool more) noexcept
{
    doubleTripleAhead(a0, h0, a1, h1, a2, h2, ahead, more);
}

constexpr Kernels kernels{KernelSet::x86_64_v4, v3::floatPairStep, v3::floatAuxStep, floatChannelsStep,
    doubleCorrelateStep, doublePairStep, doubleAuxStep, doubleTripleStep, doubleTripleAheadStep};

} // namespace v4
#endif

Kernels kernelsFor(KernelSet set) noexcept
{
#if defined(__x86_64__)
    if (set == KernelSet::x86_64_v3)
        return v3::kernels;
    if (set == KernelSet::x86_64_v4)
        return v4::kernels;
#endif
    return baseline::kernels;
}

Kernels widestKernels() noexcept
{
    for (const KernelSet set : {KernelSet::x86_64_v4, KernelSet::x86_64_v3})
        if (kernelSetSupported(set))
            return kernelsFor(set);
    return kernelsFor(KernelSet::baseline);
}

// The baseline from the start (constant initialisation: a decoder built during another
// library's static set-up finds it in place), the widest supported chosen before main runs;
// written again only by selectKernelSet, which tests call between decodes.
constinit Kernels active = baseline::kernels;
const bool widestChosen = [] {
    active = widestKernels();
    return true;
}();

} // namespace

bool kernelSetSupported(KernelSet set) noexcept
{
    switch (set) {
    case KernelSet::baseline: return true;
    case KernelSet::x86_64_v3: return platform::x86_64v3Supported();
    case KernelSet::x86_64_v4: return platform::x86_64v4Supported();
    }
    return false;
}

bool selectKernelSet(KernelSet set) noexcept
{
    if (!kernelSetSupported(set))
        return false;
    active = kernelsFor(set);
    return true;
}

KernelSet activeKernelSet() noexcept
{
    return active.set;
}

void levinsonFloat11(const float (&r)[12], float (&rows)[12][12]) noexcept
{
    levinson(r, rows, 11);
}

template <> void FloatMainAnalysis::correlate(PredictionHistory<float>& history, float (&r)[12]) noexcept
{
    floatCorrelate(*this, history, r);
}

template <> void FloatMainAnalysis::analyse(PredictionHistory<float>& history) noexcept
{
    float r[12];
    correlate(history, r);
    levinson(r, coefficients, 11);
}

template <>
void FloatMainAnalysis::analysePair(
    FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1, PredictionHistory<float>& h1) noexcept
{
    active.floatPair(a0, h0, a1, h1);
}

template <> void FloatAuxAnalysis::analyse(PredictionHistory<float>& history) noexcept
{
    active.floatAux(*this, history);
}

template <> void DoubleMainAnalysis::correlate(PredictionHistory<double>& history, double (&r)[16]) noexcept
{
    active.doubleCorrelate(*this, history, r);
}

template <> void DoubleMainAnalysis::analyse(PredictionHistory<double>& history) noexcept
{
    double r[16];
    correlate(history, r);
    levinson(r, coefficients, 15);
}

template <>
void DoubleMainAnalysis::analysePair(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1) noexcept
{
    active.doublePair(a0, h0, a1, h1);
}

template <> void DoubleAuxAnalysis::analyse(PredictionHistory<double>& history) noexcept
{
    active.doubleAux(*this, history);
}

void analyseFloatChannels(FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1,
    PredictionHistory<float>& h1, FloatAuxAnalysis& a2, PredictionHistory<float>& h2,
    FloatPairLookahead& ahead) noexcept
{
    active.floatChannels(a0, h0, a1, h1, a2, h2, ahead);
}

void analyseDoubleChannels(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2) noexcept
{
    active.doubleTriple(a0, h0, a1, h1, a2, h2);
}

void analyseDoubleChannels(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2, DoubleLookahead& ahead,
    bool more) noexcept
{
    active.doubleTripleAhead(a0, h0, a1, h1, a2, h2, ahead, more);
}
