#include "codec/BinnedEntropyDecoder.h"
#include "tests/codec/PrefixCodeReference.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

TEST(BinnedEntropyDecoderTest, SingleBinsFollowTheRate)
{
    EXPECT_EQ(BinnedEntropyDecoder::singleBins(100), 2);
    EXPECT_EQ(BinnedEntropyDecoder::singleBins(319), 2);
    EXPECT_EQ(BinnedEntropyDecoder::singleBins(320), 3);
    EXPECT_EQ(BinnedEntropyDecoder::singleBins(1000), 13);
    EXPECT_EQ(BinnedEntropyDecoder::singleBins(-5), 2);
}

TEST(BinnedEntropyDecoderTest, WorkedBlockOfSixZeros)
{
    auto d = std::make_unique<BinnedEntropyDecoder>();
    // n = 1, histogram[0] = 1, no escapes; then '1' (a zero) and '0' + run index 0 (5 zeros).
    const std::uint8_t block[] = {0x00, 0x10, 0x80};
    std::int32_t out[6] = {9, 9, 9, 9, 9, 9};
    std::uint32_t used = 99;
    EXPECT_EQ(d->decodeBlock(block, 3, 6, out, used, 320, 3), 6u);
    EXPECT_EQ(used, 3u);
    for (std::int32_t v : out)
        EXPECT_EQ(v, 0);
    EXPECT_EQ(d->codeTable[256 + 255].length, 1u); // zero-run leaf
    EXPECT_EQ(d->codeTable[0 + 255].code, 1u); // zero leaf
}

TEST(BinnedEntropyDecoderTest, LoneRunLeafAndRunLengths)
{
    auto d = std::make_unique<BinnedEntropyDecoder>();
    // Histogram all zero and no escapes: only the run leaf, one bit per symbol.
    // Bits: run (1 bit) + index "10" (k = 1: 8 zeros) -> 3 bits, then run + "0" (5 zeros).
    const std::uint8_t block[] = {0x00, 0x00, 0b01000000};
    std::int32_t out[13];
    std::uint32_t used = 0;
    EXPECT_EQ(d->decodeBlock(block, 3, 13, out, used, 320, 3), 13u);
    EXPECT_EQ(used, 3u);
    // A run longer than wanted is cut at the count.
    std::int32_t few[3];
    EXPECT_EQ(d->decodeBlock(block, 3, 3, few, used, 320, 3), 3u);
}

TEST(BinnedEntropyDecoderTest, EscapeReadsItsMagnitudeAndStaysInsideTheBlock)
{
    auto d = std::make_unique<BinnedEntropyDecoder>();
    d->escapeBits = 12;
    // Version 2 (3-bit entries): n = 1, histogram[0] = 0, escapeCount 1 -> leaves 255, -255, 256.
    // Weights 512, 512, 1: the run leaf and -255 merge first, so 255 gets a one-bit code.
    const std::uint8_t header[] = {0x00, 0b00000100};
    // header bits: 8 + 3 + 3 = 14 bits used of byte 1 -> symbols start at bit 14 (byte 1 bit 6).
    std::vector<std::uint8_t> block(header, header + 2);
    block.push_back(0x00);
    block.push_back(0x00);
    std::int32_t out[4];
    std::uint32_t used = 0;
    const std::uint32_t got
        = d->decodeBlock(block.data(), static_cast<std::uint32_t>(block.size()), 4, out, used, 320, 2);
    EXPECT_LT(got, 4u); // runs out of bits: reported, never read beyond the 4 bytes
    EXPECT_LE(used, block.size());
}

TEST(BinnedEntropyDecoderTest, ShortBlocksAreRefusedBeforeReading)
{
    auto d = std::make_unique<BinnedEntropyDecoder>();
    const std::uint8_t block[] = {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::int32_t out[8];
    std::uint32_t used = 5;
    EXPECT_EQ(d->decodeBlock(block, 0, 8, out, used, 320, 3), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(d->decodeBlock(block, 9, 8, out, used, 320, 3), 0u); // byte 0 + 3 = 10 needed
    EXPECT_EQ(used, 0u);
    // Every truncation of a valid block fails cleanly (run under AddressSanitizer).
    const std::uint8_t valid[] = {0x00, 0x10, 0x80};
    for (std::uint32_t len = 0; len <= 3; ++len) {
        std::vector<std::uint8_t> copy(valid, valid + len);
        std::int32_t six[6];
        const std::uint32_t got = d->decodeBlock(copy.data(), len, 6, six, used, 320, 3);
        EXPECT_EQ(got == 6u, len == 3u) << len;
    }
}

// A prefix code built the plain way, as a reference: leaves in the order they are added, then
// repeatedly the two lightest entries (earlier addition first on equal weight) merged, the first
// one taken becoming the 0 branch.
struct ReferenceCode {
    struct Node {
        std::uint64_t weight;
        std::uint32_t sequence;
        std::int32_t symbol;
        int child0 = -1, child1 = -1;
    };
    std::vector<Node> nodes;
    std::vector<int> open;
    std::uint32_t sequence = 0;

    void add(std::int32_t symbol, std::uint64_t weight)
    {
        nodes.push_back({weight, sequence++, symbol});
        open.push_back(static_cast<int>(nodes.size()) - 1);
    }
    int takeLightest()
    {
        std::size_t best = 0;
        for (std::size_t i = 1; i < open.size(); ++i) {
            const Node& a = nodes[open[i]];
            const Node& b = nodes[open[best]];
            if (a.weight < b.weight || (a.weight == b.weight && a.sequence < b.sequence))
                best = i;
        }
        const int node = open[best];
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(best));
        return node;
    }
    // Code and length of every leaf, by symbol.
    std::vector<std::pair<std::int32_t, std::pair<std::uint64_t, std::uint32_t>>> codes()
    {
        while (open.size() > 1) {
            const int a = takeLightest();
            const int b = takeLightest();
            nodes.push_back({nodes[a].weight + nodes[b].weight, sequence++, 0, a, b});
            open.push_back(static_cast<int>(nodes.size()) - 1);
        }
        std::vector<std::pair<std::int32_t, std::pair<std::uint64_t, std::uint32_t>>> out;
        walk(open[0], 0, 0, out);
        return out;
    }
    void walk(int node, std::uint64_t code, std::uint32_t length,
        std::vector<std::pair<std::int32_t, std::pair<std::uint64_t, std::uint32_t>>>& out)
    {
        if (nodes[node].child0 < 0) {
            out.push_back({nodes[node].symbol, {code, length}});
            return;
        }
        walk(nodes[node].child0, code * 2, length + 1, out);
        walk(nodes[node].child1, code * 2 + 1, length + 1, out);
    }
};

TEST(BinnedEntropyDecoderTest, WorkedBinWeightsShapeTheCode)
{
    // Histogram entries 6, 4 and 2 in bins 4 to 6 (magnitudes 5-7, 8-12 and 13-20 at rates below
    // 320 kbit/s). The middle bin's leaves weigh 978, 847, 542, 455 and 368 as worked out for
    // the stream format; its neighbours, by the same rule: bin 4 (cur 1,877, last 0, next 716,
    // g 580) 1,297, 1,587, 1,297; bin 6 (cur 192, last 716, next 0, g 96, start 288, end 96,
    // s1 = s2 = 24) 288, 264, 240, 216, 96, 72, 48, 24. The zero-run leaf weighs 1.
    ReferenceCode reference;
    reference.add(256, 1);
    const std::pair<std::int32_t, std::uint64_t> leaves[]
        = {{5, 1297}, {6, 1587}, {7, 1297}, {8, 978}, {9, 847}, {10, 542}, {11, 455}, {12, 368}, {13, 288}, {14, 264},
            {15, 240}, {16, 216}, {17, 96}, {18, 72}, {19, 48}, {20, 24}};
    for (const auto& [m, w] : leaves) {
        reference.add(m, w);
        reference.add(-m, w);
    }
    auto d = std::make_unique<BinnedEntropyDecoder>();
    d->histogram[4] = 6;
    d->histogram[5] = 4;
    d->histogram[6] = 2;
    d->escapeCount = 0;
    ASSERT_NE(d->buildTree(7, 256), nullptr);
    for (const auto& [symbol, code] : reference.codes()) {
        EXPECT_EQ(d->codeTable[symbol + 255].code, code.first) << symbol;
        EXPECT_EQ(d->codeTable[symbol + 255].length, code.second) << symbol;
    }
    EXPECT_EQ(d->codeTable[0 + 255].length, 0u) << "an empty bin 0 gives no zero leaf";
    EXPECT_EQ(d->codeTable[21 + 255].length, 0u);
}

TEST(BinnedEntropyDecoderTest, HistogramEntryWidthFollowsTheVersion)
{
    // Eight entries and the escape entry: 27 bits in versions 1 and 2, 36 bits in version 3,
    // after the count byte. A block of no values is its histogram alone.
    std::vector<std::uint8_t> block(10, 0);
    block[0] = 7;
    std::int32_t out[1];
    for (const auto& [version, bytes] : {std::pair{1, 5u}, std::pair{2, 5u}, std::pair{3, 6u}}) {
        auto d = std::make_unique<BinnedEntropyDecoder>();
        std::uint32_t used = 0;
        EXPECT_EQ(d->decodeBlock(block.data(), 10, 0, out, used, 320, version), 0u);
        EXPECT_EQ(used, bytes) << version;
    }
}

// Random blocks, decoded by the table-driven decoder and bit by bit from the block's code list:
// the same values, counts and bytes used. The histograms are skewed so that many codes are
// longer than the look-up table, and the payloads are random, so that codes, escapes and run
// indices are cut by the block's end at every point.
TEST(BinnedEntropyDecoderTest, TableDecodingMatchesABitByBitWalkOfTheCodes)
{
    std::mt19937 random(11);
    auto d = std::make_unique<BinnedEntropyDecoder>();
    std::uint32_t longCodeBlocks = 0;
    std::uint32_t decodedBlocks = 0;
    for (int round = 0; round < 400; ++round) {
        const std::int32_t version = 1 + static_cast<std::int32_t>(random() % 3);
        const std::uint32_t w = version < 3 ? 3 : 4;
        const std::int32_t rate = std::array{256, 320, 576, 1000}[random() % 4];
        d->escapeBits = 5 + random() % 8;
        const std::uint32_t n = 1 + random() % 24;
        // At least the count byte's n + 2 bytes and the histogram's bits; every size from there
        // on is a cut of the same block, which never claims more bytes than it has.
        const std::uint32_t shortest = std::max((8 + (n + 1) * w) / 8 + 1, n + 2);
        const std::uint32_t byteCount = shortest + random() % 100;
        std::vector<std::uint8_t> block(byteCount);
        for (auto& b : block)
            b = static_cast<std::uint8_t>(random());
        block[0] = static_cast<std::uint8_t>(n - 1);
        // Histogram entries falling off with the bin (some zero), escape count 0..2.
        std::uint32_t position = 8;
        auto put = [&](std::uint32_t v) {
            for (std::uint32_t i = 0; i < w; ++i, ++position) {
                const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (position % 8));
                block[position / 8]
                    = ((v >> (w - 1 - i)) & 1u) ? (block[position / 8] | mask) : (block[position / 8] & ~mask);
            }
        };
        for (std::uint32_t i = 0; i < n; ++i)
            put(random() % 3 == 0 ? 0 : ((1u << w) - 1) >> std::min<std::uint32_t>(i / 3, w));
        put(random() % 3);
        const std::uint32_t symbolsStart = position;
        const std::uint32_t expected = 1 + random() % 400;
        // Every cut of the block after its histogram: the block's end meets every kind of field.
        for (std::uint32_t size = shortest; size <= byteCount; ++size) {
            std::vector<std::int32_t> out(expected, 7);
            std::uint32_t used = 99;
            const std::uint32_t count = d->decodeBlock(block.data(), size, expected, out.data(), used, rate, version);
            if (used == 0 && count == 0)
                break; // the tree could not be built: nothing to compare

            zoztest::PrefixCodeReference reference;
            for (std::int32_t s = -255; s <= 256; ++s)
                reference.add(s, d->codeTable[s + 255].code, d->codeTable[s + 255].length);
            longCodeBlocks += reference.longest() > PrefixCodeLookup::maxLookupBits ? 1 : 0;
            ++decodedBlocks;

            std::vector<std::int32_t> want;
            const std::uint32_t totalBits = size * 8;
            position = symbolsStart;
            bool cut = false;
            while (position < totalBits && want.size() < expected && !cut) {
                std::int32_t symbol = 0;
                if (!reference.symbol(block.data(), size, position, symbol)) {
                    cut = true;
                } else if (symbol == 256) {
                    std::uint32_t k = 0;
                    while (position < totalBits && reference.bit(block.data(), size, position++))
                        ++k;
                    std::uint32_t a = 1, b = 1;
                    for (std::uint32_t j = 2; j < k + 5; ++j)
                        b = a + b, a = b - a;
                    for (std::uint32_t j = 0; j < b && want.size() < expected; ++j)
                        want.push_back(0);
                } else if (symbol == 255 || symbol == -255) {
                    const auto m
                        = static_cast<std::int32_t>(reference.bits(block.data(), size, position, d->escapeBits));
                    want.push_back(symbol > 0 ? m : -m);
                } else {
                    want.push_back(symbol);
                }
            }
            ASSERT_EQ(count, want.size()) << "round " << round << ", " << size << " bytes";
            EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + count), want) << "round " << round;
            EXPECT_EQ(used, std::min(size, (position + 7) / 8)) << "round " << round << ", " << size << " bytes";
        }
    }
    // The comparison covered codes beyond the table, in a good share of the blocks.
    EXPECT_GT(decodedBlocks, 10'000u);
    EXPECT_GT(longCodeBlocks, decodedBlocks / 10);
}

// The codes rebuilt from random histograms, as one hash over every code table, against the hash
// the decoder gave when it still merged through one ordered list (before the merge order was
// taken from two queues). Tie-breaks between equal weights decide the codes, so any change in
// the merge order shows. Histograms of 3- and 4-bit entries at the rates of every version, with
// and without escapes, and wider entries than a stream carries, whose weights need more bytes.
TEST(BinnedEntropyDecoderTest, CodesOfRandomHistogramsMatchThoseRecorded)
{
    std::mt19937 random(29);
    const std::int32_t rates[] = {0, 128, 256, 320, 400, 576, 700, 1000};
    auto d = std::make_unique<BinnedEntropyDecoder>();
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (v >> (8 * i)) & 0xffu;
            hash *= 1099511628211ull;
        }
    };
    for (int trial = 0; trial < 3000; ++trial) {
        const std::uint32_t widest = trial % 10 == 9 ? 1023u : (trial % 2 == 0 ? 7u : 15u);
        const std::uint32_t n = 1 + random() % (trial % 3 == 0 ? 24 : 256);
        for (std::uint32_t& h : d->histogram)
            h = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            d->histogram[i] = random() % 3 == 0 ? 0 : random() % (widest + 1);
        d->escapeCount = random() % 4 == 0 ? random() % (widest + 1) : 0;
        const std::int32_t rate = rates[random() % std::size(rates)];
        const TreeNode* root = d->buildTree(n, rate);
        mix(root == nullptr ? 1 : 0);
        for (const auto& entry : d->codeTable) {
            mix(entry.code);
            mix(entry.length);
        }
    }
    EXPECT_EQ(hash, 14945023843232607780ull);
}

} // namespace
