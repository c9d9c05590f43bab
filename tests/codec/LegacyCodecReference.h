#pragma once

// Test-side helpers for legacy (version 0) streams: a writer of coded blocks and packets, and a
// plain reference of the reconstruction that shares no code with the back-end (its window is
// the published table in decimal, its recursion a direct transcription of the arithmetic).
//
// The writer takes its prefix codes from the decoder's own tree construction, which has tests
// of its own against worked histograms and codes.

#include "codec/LegacyEntropyDecoder.h"
#include "tests/codec/CodecPacketWriter.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zoztest {

// The turnover point and escape width a legacy stream of `bitrate` kbit/s uses (64-576).
struct LegacyAlphabet {
    std::int32_t turnoverPoint;
    std::uint32_t escapeBits;
};

inline LegacyAlphabet legacyAlphabet(std::uint32_t bitrate)
{
    const std::uint32_t k = bitrate < 96 ? 0 : (bitrate - 64 + 32) / 64; // round((b - 64) / 64)
    const std::uint32_t bits[9] = {5, 5, 6, 7, 8, 9, 9, 10, 11}; // ceil(log2(level count))
    return {1 << k, bits[k]};
}

// One block of `values`: a histogram (up to 16 four-bit counts), then the codes; with `runs`,
// every 0 that does not end the block is followed by a run prefix covering as many of the next
// zeros as a power of two allows.
inline std::vector<std::uint8_t> legacyBlock(
    std::span<const std::int32_t> values, LegacyAlphabet alphabet, bool runs, std::uint32_t entries = 0)
{
    const std::int32_t t = alphabet.turnoverPoint;
    std::vector<std::uint32_t> counts(16, 0);
    std::uint32_t n = 1;
    for (std::int32_t v : values) {
        const std::int64_t m = v < 0 ? -static_cast<std::int64_t>(v) : v;
        if (m <= t && m < 16) {
            ++counts[m];
            n = std::max<std::uint32_t>(n, static_cast<std::uint32_t>(m) + 1);
        }
    }
    if (entries != 0)
        n = entries;
    BitWriter out;
    out.put(n - 1, 4);
    std::vector<std::uint8_t> head;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t h = std::min<std::uint32_t>(counts[i], 15);
        out.put(h, 4);
    }
    auto decoder = std::make_unique<LegacyEntropyDecoder>();
    decoder->setAlphabet(t, alphabet.escapeBits);
    std::vector<std::uint8_t> histogramBytes = out.bytes();
    histogramBytes.resize(histogramBytes.size() + 8, 0);
    decoder->readHistogramAndBuildTree(histogramBytes.data(), static_cast<std::uint32_t>(histogramBytes.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int32_t v = values[i];
        const std::int64_t m = v < 0 ? -static_cast<std::int64_t>(v) : v;
        const std::int32_t symbol = m > t ? (v < 0 ? -(t + 1) : t + 1) : v;
        const auto& code = decoder->codeTable[symbol + t + 1];
        out.put(code.code, code.length);
        if (m > t)
            out.put(static_cast<std::uint64_t>(m), alphabet.escapeBits);
        if (runs && v == 0 && i + 1 < values.size()) {
            std::size_t zeros = 0;
            while (i + 1 + zeros < values.size() && values[i + 1 + zeros] == 0)
                ++zeros;
            std::uint32_t k = 0;
            while (zeros >= (std::size_t{1} << k))
                ++k; // 2^(k-1) <= zeros < 2^k
            for (std::uint32_t j = 0; j < k; ++j)
                out.put(1, 1);
            out.put(0, 1);
            i += k == 0 ? 0 : (std::size_t{1} << (k - 1));
        }
    }
    return out.bytes();
}

// Payload of a legacy packet: pilot phase, an empty RDS section, the main block(s) and the
// second block.
inline std::vector<std::uint8_t> legacyPayload(LegacyAlphabet alphabet, std::span<const std::int32_t> a,
    std::span<const std::int32_t> b, std::span<const std::int32_t> c, bool secondHalfDelta = false,
    bool noSecondaryChannel = false)
{
    std::vector<std::uint8_t> out = {0x40, 0x00, 0x00, 0x00, 0x00};
    auto append = [&out](const std::vector<std::uint8_t>& block) { out.insert(out.end(), block.begin(), block.end()); };
    if (secondHalfDelta) {
        std::vector<std::int32_t> delta(b.size());
        for (std::size_t i = 0; i < b.size(); ++i)
            delta[i] = b[i] - a[i];
        append(legacyBlock(a, alphabet, false));
        append(legacyBlock(delta, alphabet, false));
    } else {
        std::vector<std::int32_t> both(a.begin(), a.end());
        both.insert(both.end(), b.begin(), b.end());
        append(legacyBlock(both, alphabet, false));
    }
    if (!noSecondaryChannel)
        append(legacyBlock(c, alphabet, true));
    return out;
}

// The legacy reconstruction written out plainly, for comparison with the back-end.
struct LegacyReference {
    static constexpr double window16[16] = {0.08695652173913043, 0.12642491252525995, 0.2380056122074956,
        0.40240529503511346, 0.5911977976236654, 0.7717391576455986, 0.9128121370854585, 0.9900239161823106,
        0.9900238889714945, 0.9128120826638263, 0.7717390896185584, 0.5911977193925692, 0.40240522700807324,
        0.23800553057504736, 0.12642485810362775, 0.08695652173913043};
    static constexpr double window6[6] = {0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
        0.9128120826638263, 0.40240522700807324, 0.08695652173913043};

    // Prediction of the next sample from ring h of n entries whose oldest is at p.
    static double predict(const double* h, std::uint32_t p, int n)
    {
        const double* win = n == 16 ? window16 : window6;
        std::vector<double> w(n), r(n), e(n);
        std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
        for (int k = 0; k < n; ++k)
            w[k] = h[(p + k) % n] * win[k];
        for (int k = 0; k < n; ++k) {
            double sum = 0.0;
            for (int i = 0; i + k < n; ++i)
                sum = sum + w[i] * w[i + k];
            r[k] = sum * (1.0 / n);
        }
        e[0] = r[0];
        for (int m = 1; m < n; ++m) {
            double acc = 0.0;
            for (int j = 1; j < m; ++j)
                acc = acc + a[m - 1][j] * r[m - j];
            const double k = (r[m] - acc) / (e[m - 1] + 2.2250738585072014e-308);
            for (int j = 1; j < m; ++j)
                a[m][j] = a[m - 1][j] - k * a[m - 1][m - j];
            a[m][m] = k;
            e[m] = (1.0 - k * k) * e[m - 1];
        }
        int order = 0;
        for (int m = 1; m < n; ++m)
            if (e[m] < e[order])
                order = m;
        double y = 0.0;
        for (int j = 0; j <= order; ++j)
            y = y + a[order][j] * h[(p + n - j) % n];
        if (std::isnan(y))
            return -1.5;
        return std::min(1.5, std::max(-1.5, y));
    }

    double ring[3][16] = {};
    std::uint32_t position[3] = {};
    double power[3] = {};
    double scale[2] = {};
    std::int32_t balance = 0; // bit balance of the step feedback
    std::vector<double> levels;
    double divisor = 1.0;

    void reset(std::uint32_t bitrate, std::span<const std::uint8_t> history, std::uint8_t rRCode, std::uint8_t qSCode)
    {
        const std::int32_t m = legacyAlphabet(bitrate).turnoverPoint;
        divisor = m;
        levels.clear();
        for (double x = 0.0; x <= 65536.0; x += (x < m ? m : x) / m)
            levels.push_back(x);
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 16; ++k)
                ring[c][k] = (history[k] - 128) / 128.0;
            power[c] = rRCode * (1.0 / 255) * 0.05;
            const double g = qSCode * 8.0 * (1.0 / 255);
            scale[c] = g * g;
            position[c] = 0;
        }
        for (double& v : ring[2])
            v = 0.0;
        position[2] = 0;
        balance = 0;
    }

    double value(std::int32_t q) const { return q < 0 ? -levels[-q] : levels[q]; }

    // The index whose level is nearest to r (in steps), at most `limit`.
    std::int32_t nearest(double r, std::int32_t limit) const
    {
        const double m = std::fabs(r);
        std::int32_t best = 0;
        for (std::int32_t i = 1; i <= limit && i < static_cast<std::int32_t>(levels.size()); ++i)
            if (std::fabs(levels[i] - m) < std::fabs(levels[best] - m))
                best = i;
        return r < 0 ? -best : best;
    }

    // A sender's choice of indices for the targets: each sample's residual quantised to the
    // nearest level, tracking the reconstruction exactly as block() does. Advances this state.
    void encode(const std::vector<double> (&target)[3], std::vector<std::int32_t> (&q)[3], std::int32_t limit)
    {
        const std::size_t n = target[0].size();
        std::vector<double> steps[2];
        for (int c = 0; c < 2; ++c) {
            q[c].assign(n, 0);
            steps[c].assign(n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double pred = predict(ring[c], position[c], 16);
                const double step = std::max(std::sqrt(power[c]) * scale[c] / divisor, 1.0 / 32768);
                q[c][i] = nearest((target[c][i] - pred) / step, limit);
                const double v = value(q[c][i]) * step;
                power[c] = 0.1 * v * v + 0.9 * power[c];
                ring[c][position[c]] = pred + v;
                position[c] = (position[c] + 1) % 16;
                steps[c][i] = step;
            }
        }
        q[2].assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const double pred = predict(ring[2], position[2], 6);
            const double step = std::max(std::max(steps[0][i], steps[1][i]) / 1.414199948310852, 0.02);
            q[2][i] = nearest((target[2][i] - pred) / step, limit);
            const double u = value(q[2][i]) * step;
            power[2] = 0.1 * u * u + 0.9 * power[2];
            ring[2][position[2]] = pred + u;
            position[2] = (position[2] + 1) % 6;
        }
    }

    // Decodes one block; returns the energy of channels 0 and 1. planes: 3 x n floats.
    float block(
        const std::vector<std::int32_t> (&q)[3], std::vector<float> (&planes)[3], std::vector<double> (&steps)[2])
    {
        float energy = 0.0f;
        const std::size_t n = q[0].size();
        for (int c = 0; c < 2; ++c) {
            float e = 0.0f;
            planes[c].assign(n, 0.0f);
            steps[c].assign(n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double pred = predict(ring[c], position[c], 16);
                const double step = std::max(std::sqrt(power[c]) * scale[c] / divisor, 1.0 / 32768);
                const double v = value(q[c][i]) * step;
                power[c] = 0.1 * v * v + 0.9 * power[c];
                const double x = pred + v;
                ring[c][position[c]] = x;
                position[c] = (position[c] + 1) % 16;
                planes[c][i] = static_cast<float>(x);
                e = static_cast<float>(e + x * x);
                steps[c][i] = step;
            }
            energy = c == 0 ? e : energy + e;
        }
        planes[2].assign(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const double pred = predict(ring[2], position[2], 6);
            const double step = std::max(std::max(steps[0][i], steps[1][i]) / 1.414199948310852, 0.02);
            const double u = value(q[2][i]) * step;
            power[2] = 0.1 * u * u + 0.9 * power[2];
            const double y = pred + u;
            ring[2][position[2]] = y;
            position[2] = (position[2] + 1) % 6;
            planes[2][i] = static_cast<float>(y);
        }
        return energy;
    }
};

} // namespace zoztest
