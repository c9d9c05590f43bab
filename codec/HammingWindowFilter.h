#pragma once

#include <cstddef>

// Fixed Hamming-type taper of N taps, applied in place to the history that the legacy
// predictor analyses. The taps are 25/46 - (21/46) * cos(2 pi n / (N - 1)) with the angle and its
// cosine in single precision, the rest in double: the sender computes them that way, so the
// table is not exactly symmetric and is held as data rather than recomputed with this machine's
// cosine. The 6-tap window is every third tap of the 16-tap one, bit for bit.
template <std::size_t N> class HammingWindowFilter {
    static_assert(N == 6 || N == 16, "the legacy predictor uses 6- and 16-tap windows");

public:
    static constexpr std::size_t length = N;

    constexpr double weight(std::size_t n) const noexcept { return weights[n]; }

    // x[n] *= weight(n), one double multiplication per tap.
    double* apply(double* x) const noexcept
    {
        for (std::size_t n = 0; n < N; ++n)
            x[n] = x[n] * weights[n];
        return x;
    }

    // Each float widened, multiplied in double and rounded once back to float.
    float* apply(float* x) const noexcept
    {
        for (std::size_t n = 0; n < N; ++n)
            x[n] = static_cast<float>(static_cast<double>(x[n]) * weights[n]);
        return x;
    }

private:
    static constexpr double taps16[16] = {
        0x1.642c8590b2164p-4,
        0x1.02eb108590b22p-3,
        0x1.e76f7c8590b20p-3,
        0x1.9c102237a6f4ep-2,
        0x1.2eb17a4c8590bp-1,
        0x1.8b21651642c85p-1,
        0x1.d35c1cc8590b2p-1,
        0x1.fae46a2c8590ap-1,
        0x1.fae46942c8590p-1,
        0x1.d35c1af4de9bdp-1,
        0x1.8b2162cde9bd3p-1,
        0x1.2eb177ac8590bp-1,
        0x1.9c101da6f4deap-2,
        0x1.e76f7190b2164p-3,
        0x1.02eb0937a6f4ep-3,
        0x1.642c8590b2164p-4,
    };

    static constexpr auto makeWeights() noexcept
    {
        struct Table {
            double v[N];
        } t{};
        for (std::size_t n = 0; n < N; ++n)
            t.v[n] = taps16[n * (15 / (N - 1))];
        return t;
    }

    alignas(64) static constexpr auto table = makeWeights();
    static constexpr const double* weights = table.v;
};
