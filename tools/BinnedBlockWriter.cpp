/*
 * Turns a span of quantiser indices into one entropy-coded block in two passes over the same
 * values. The first pass counts magnitudes per bin and reduces the counts to small histogram
 * entries; the decoder's own tree is then built from those entries, and the second pass writes
 * each value with the resulting codes. The tree and the tables are members reused from call to
 * call, so write() refills them every time.
 */
#include "tools/BinnedBlockWriter.h"

#include "tools/WireFormat.h"

#include <algorithm>

namespace zoztools {

namespace {

std::uint32_t magnitude(std::int32_t v) noexcept
{
    // Unsigned subtraction keeps the lowest std::int32_t defined: it gives 2147483648, where -v
    // would overflow.
    return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

// Zeros stood for by a run symbol followed by k one bits and a zero: F(k + 5), F(1) = F(2) = 1.
std::uint64_t runLength(std::uint32_t k) noexcept
{
    std::uint64_t a = 1;
    std::uint64_t b = 1;
    for (std::uint32_t j = 2; j < k + 5; ++j) {
        const std::uint64_t c = a + b;
        a = b;
        b = c;
    }
    return b;
}

} // namespace

BinnedBlockWriter::BinnedBlockWriter()
    : tree_(std::make_unique<BinnedEntropyDecoder>())
    , binOf_(255)
    , counts_(256)
{
}

void BinnedBlockWriter::write(std::span<const std::int32_t> values, std::int32_t version, std::int32_t rate,
    std::uint32_t escapeBits, std::vector<std::uint8_t>& out)
{
    const std::uint32_t w = version < 3 ? 3 : 4;
    const std::uint32_t maxEntry = (1u << w) - 1;
    const std::int32_t l = BinnedEntropyDecoder::singleBins(rate);
    std::uint32_t base = 0, size1 = 0, size2 = 0;
    for (std::uint32_t bin = 0; base <= 254; ++bin) {
        // Bins up to l hold one magnitude, later ones as many as the two before them together.
        // With l = 4, bins 0 to 4 hold 0 to 4, bin 5 holds 5 and 6, bin 6 holds 7 to 9.
        const std::uint32_t size = static_cast<std::int32_t>(bin) <= l ? 1 : size1 + size2;
        for (std::uint32_t m = base; m < base + size && m <= 254; ++m)
            binOf_[m] = bin;
        base += size;
        size2 = size1;
        size1 = size;
    }
    std::fill(counts_.begin(), counts_.end(), 0);
    std::uint32_t escapes = 0;
    std::uint32_t bins = 1;
    for (std::int32_t v : values) {
        const std::uint32_t m = magnitude(v);
        if (m > 254) {
            ++escapes;
            continue;
        }
        ++counts_[binOf_[m]];
        bins = std::max(bins, binOf_[m] + 1);
    }
    // The tree weighs an entry h as h * 1024 - 512 spread over its bin, so a histogram entry is
    // about a log-count: 1 + floor(log2(count)) for an occupied bin, 0 for an empty one.
    auto logEntry = [maxEntry](std::uint32_t count) {
        // A count of 5 gives 3; with 3-bit entries, 64 and everything above give 7.
        std::uint32_t h = 0;
        while (h < maxEntry && (count >> h) != 0)
            ++h;
        return h;
    };
    BinnedEntropyDecoder& tree = *tree_;
    tree.escapeBits = escapeBits;
    // Cleared in full, since an earlier block may have used more bins than this one.
    for (std::uint32_t& h : tree.histogram)
        h = 0;
    for (std::uint32_t i = 0; i < bins; ++i)
        tree.histogram[i] = logEntry(counts_[i]);
    tree.escapeCount = escapes == 0 ? 0 : std::max<std::uint32_t>(1, logEntry(escapes));
    tree.buildTree(bins, rate);

    BitWriter bits;
    bits.put(bins - 1, 8);
    for (std::uint32_t i = 0; i < bins; ++i)
        bits.put(tree.histogram[i], w);
    bits.put(tree.escapeCount, w);

    // The table is indexed by value + 255: 255 is the zero, 0 and 510 are the escapes by sign, and
    // 511 is the run symbol.
    const auto& zero = tree.codeTable[255];
    const auto& run = tree.codeTable[256 + 255];
    for (std::size_t i = 0; i < values.size();) {
        if (values[i] == 0) {
            std::size_t zeros = 0;
            while (i + zeros < values.size() && values[i + zeros] == 0)
                ++zeros;
            std::size_t left = zeros;
            // Longest run that fits, while it costs fewer bits than the zeros coded one by one.
            while (left >= 5) {
                // For 14 zeros k becomes 2 and covers 13; with a 7-bit run code and a 1-bit zero
                // that costs 10 bits against 13, so the run is written and one zero is left over.
                std::uint32_t k = 0;
                while (k < 40 && runLength(k + 1) <= left)
                    ++k;
                const std::uint64_t covered = runLength(k);
                if (run.length + k + 1 >= covered * zero.length)
                    break;
                bits.put(run.code, run.length);
                for (std::uint32_t j = 0; j < k; ++j)
                    bits.put(1, 1);
                bits.put(0, 1);
                left -= covered;
            }
            for (std::size_t j = 0; j < left; ++j)
                bits.put(zero.code, zero.length);
            i += zeros;
            continue;
        }
        const std::int32_t v = values[i++];
        const std::uint32_t m = magnitude(v);
        if (m > 254) {
            const auto& code = tree.codeTable[(v < 0 ? -255 : 255) + 255];
            bits.put(code.code, code.length);
            // The sign lies in the choice of code, so the raw bits hold the magnitude alone.
            bits.put(m, escapeBits);
        } else {
            const auto& code = tree.codeTable[v + 255];
            bits.put(code.code, code.length);
        }
    }
    const auto& bytes = bits.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace zoztools
