#include "codec/CodecLpcAnalysis.h"

namespace {

// Floors of the divisors of the recursion: the smallest value whose reciprocal is still finite
// enough to keep the recursion going (2^-114 in single precision, the smallest normal double).
// A NaN also takes the floor, because the comparison fails.
constexpr float floatFloor = 0x1p-114f;
constexpr double doubleFloor = 0x1p-1022;

inline float floored(float v) noexcept
{
    return v > floatFloor ? v : floatFloor;
}
inline double floored(double v) noexcept
{
    return v > doubleFloor ? v : doubleFloor;
}

// Levinson-Durbin to `order` over r[0..order], rows 1..order of c. The divisor is the floored
// error, taken as a reciprocal and multiplied; the error itself enters unfloored.
template <typename T, int N> void levinson(const T* r, T (&c)[N][N], int order) noexcept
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

// Sum of frame[u - lag] * frame[u] over u = from..to (inclusive) into four lanes by u mod 4.
inline void accumulate(const float* f, int lag, int from, int to, float (&lanes)[4]) noexcept
{
    for (int u = from; u <= to; ++u)
        lanes[u & 3] = lanes[u & 3] + f[u - lag] * f[u];
}

inline float combine(const float (&lanes)[4]) noexcept
{
    return ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
}

} // namespace

void levinsonFloat11(const float (&r)[12], float (&rows)[12][12]) noexcept
{
    levinson(r, rows, 11);
}

template <> void FloatMainAnalysis::analyse(PredictionHistory<float>& history) noexcept
{
    constexpr std::uint32_t h = 320;
    float* f = frame();
    const std::uint32_t n = history.sampleCount < h ? history.sampleCount : h;
    const bool recompute = history.recomputeSums != 0 || n < h;
    history.recomputeSums = recompute ? 1 : 0;

    for (std::uint32_t i = 0; i < h - n; ++i)
        f[i] = 0.0f;
    const std::uint32_t start = (history.writeIndex % h + h - n) % h;
    if (recompute) {
        for (std::uint32_t j = 0; j < n; ++j)
            f[h - n + j] = history.samples[(start + j) % h];
    } else {
        for (std::uint32_t j = 0; j < 21; ++j)
            f[j] = history.samples[(start + j) % h];
        for (std::uint32_t j = 0; j < 24; ++j)
            f[296 + j] = history.samples[(start + 296 + j) % h];
    }

    const float* taper = taperWindows[8];
    for (std::uint32_t j = 0; j < 8; ++j)
        if (h - n + j < h)
            f[h - n + j] = f[h - n + j] * taper[j];
    for (int j = 0; j < 8; ++j)
        f[312 + j] = f[312 + j] * taper[24 + j];

    float r[12];
    for (int lag = 0; lag < 12; ++lag) {
        const int l0 = 4 * (lag / 4);
        const int m = lag - l0;
        if (n < h) {
            float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            accumulate(f, lag, l0, 319, lanes);
            r[lag] = combine(lanes);
            continue;
        }
        double middle;
        if (recompute) {
            float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            accumulate(f, lag, 12 + l0, 307, lanes);
            middle = static_cast<double>(combine(lanes));
        } else {
            middle = history.lagSums[lag];
        }
        float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        accumulate(f, lag, l0, l0 + 11, lanes);
        accumulate(f, lag, 308, 319, lanes);
        r[lag] = static_cast<float>(middle) + combine(lanes);
        const float entering = f[308] * f[308 - lag];
        const float leaving = f[12 - m] * f[12 + l0];
        history.lagSums[lag] = middle + static_cast<double>(entering - leaving);
    }
    if (n == h)
        history.recomputeSums = 0;

    levinson(r, coefficients, 11);
}

template <> void FloatAuxAnalysis::analyse(PredictionHistory<float>& history) noexcept
{
    constexpr std::uint32_t h = 32;
    float* w = frame();
    const std::uint32_t n = history.sampleCount < h ? history.sampleCount : h;
    for (std::uint32_t i = 0; i < h - n; ++i)
        w[i] = 0.0f;
    for (std::uint32_t j = 0; j < n; ++j)
        w[h - n + j] = history.samples[(history.writeIndex - n + j) % h];

    const float* taper = taperWindows[4];
    for (std::uint32_t j = 0; j < 4; ++j)
        if (h - n + j < h)
            w[h - n + j] = w[h - n + j] * taper[j];
    for (int j = 0; j < 4; ++j)
        w[28 + j] = w[28 + j] * taper[28 + j];

    float r[4];
    for (int lag = 0; lag < 4; ++lag) {
        float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        accumulate(w, lag, 0, 31, lanes);
        r[lag] = combine(lanes);
    }

    const float k1 = r[1] * (1.0f / floored(r[0]));
    const float e1 = (1.0f - k1 * k1) * r[0];
    const float k2 = (r[2] - r[1] * k1) * (1.0f / floored(e1));
    const float a1 = k1 - k2 * k1;
    const float e2 = (1.0f - k2 * k2) * e1;
    const float k3 = (r[3] - ((0.0f + r[2] * a1) + r[1] * k2)) * (1.0f / floored(e2));
    coefficients[1][1] = k1;
    coefficients[2][1] = a1;
    coefficients[2][2] = k2;
    coefficients[3][1] = a1 - k3 * k2;
    coefficients[3][2] = k2 - k3 * a1;
    coefficients[3][3] = k3;
    history.recomputeSums = 1;
}

template <> void DoubleMainAnalysis::analyse(PredictionHistory<double>& history) noexcept
{
    constexpr std::uint32_t h = 128;
    double* f = frame();
    const std::uint32_t n = history.sampleCount < h ? history.sampleCount : h;
    for (std::uint32_t i = 0; i < h - n; ++i)
        f[i] = 0.0;
    for (std::uint32_t i = 0; i < n; ++i)
        f[h - n + i] = history.samples[(history.writeIndex - n + i) % h];

    // While the history fills, the window widens from 16 to 32 points; a count that has wrapped
    // below 16 takes the widest window, exactly as the sender's wrapping counter does.
    const std::uint32_t grown = n - 16u < 16u ? n - 16u : 16u;
    const double* taper = taperWindows[8 + grown / 2];
    for (std::uint32_t i = 0; i < 16; ++i)
        f[h - n + i] = f[h - n + i] * taper[i];
    for (int i = 0; i < 16; ++i)
        f[112 + i] = f[112 + i] * taper[16 + i];

    double r[16];
    for (int lag = 0; lag < 16; ++lag) {
        const int base = 4 * (lag / 4);
        double s[4];
        for (int q = 0; q < 4; ++q) {
            double sum = 0.0;
            for (int i = base + q; i < 128; i += 4)
                sum = sum + f[i] * f[i - lag];
            s[q] = sum;
        }
        r[lag] = ((s[0] + s[1]) + s[2]) + s[3];
    }
    levinson(r, coefficients, 15);
}

template <> void DoubleAuxAnalysis::analyse(PredictionHistory<double>& history) noexcept
{
    constexpr std::uint32_t h = 64;
    double* f = frame();
    const std::uint32_t n = history.sampleCount < h ? history.sampleCount : h;
    for (std::uint32_t i = 0; i < h - n; ++i)
        f[i] = 0.0;
    for (std::uint32_t i = 0; i < n; ++i)
        f[h - n + i] = history.samples[(history.writeIndex - n + i) % h];

    const std::uint32_t grown = n - 6u < 16u ? n - 6u : 16u;
    const double* taper = taperWindows[3 + grown / 2];
    for (std::uint32_t k = 0; k < 16; ++k)
        f[h - n + k] = f[h - n + k] * taper[k];
    for (int k = 0; k < 16; ++k)
        f[48 + k] = f[48 + k] * taper[16 + k];

    double r[6];
    for (int lag = 0; lag < 6; ++lag) {
        double even = 0.0;
        double odd = 0.0;
        for (int j = 0; j < 64; j += 2)
            even = even + f[j] * f[j - lag];
        for (int j = 1; j < 64; j += 2)
            odd = odd + f[j] * f[j - lag];
        r[lag] = even + odd;
    }
    levinson(r, coefficients, 5);
}
