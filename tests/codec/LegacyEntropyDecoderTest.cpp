#include "codec/LegacyEntropyDecoder.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/codec/LegacyCodecReference.h"
#include "tests/codec/PrefixCodeReference.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using zoztest::BitWriter;

std::unique_ptr<LegacyEntropyDecoder> decoderFor(
    std::int32_t t, std::uint32_t escapeBits, const CodecDiagnostics& diagnostics = CodecDiagnostics::silent())
{
    auto d = std::make_unique<LegacyEntropyDecoder>(diagnostics);
    EXPECT_TRUE(d->setAlphabet(t, escapeBits));
    return d;
}

// The worked block: turnover point 1, 3 escape bits, histogram 5 for the zero only.
TEST(LegacyEntropyDecoder, WorkedBlock)
{
    auto d = decoderFor(1, 3);
    const std::uint8_t block[] = {0x05, 0x82, 0xB4};
    std::int32_t out[5] = {};
    std::uint32_t used = 0;
    ASSERT_EQ(d->decodeBlock(block, 3, 5, out, used), 5u);
    EXPECT_EQ(used, 3u);
    const std::int32_t want[5] = {0, 1, -1, 6, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], want[i]) << i;
    // (symbol, code, length): index symbol + 2.
    const struct {
        std::int32_t symbol;
        std::uint64_t code;
        std::uint32_t length;
    } codes[] = {{0, 1, 1}, {1, 0, 3}, {-1, 1, 3}, {2, 2, 3}, {-2, 3, 3}};
    for (const auto& c : codes) {
        EXPECT_EQ(d->codeTable[c.symbol + 2].code, c.code) << c.symbol;
        EXPECT_EQ(d->codeTable[c.symbol + 2].length, c.length) << c.symbol;
    }
}

// Turnover point 3, two entries (5 and 2): +-2 and +-3 and the escapes weigh 1, appended in that
// order; +-1 weigh 2,000; the zero 10,000. The first merge joins +2 and -2.
TEST(LegacyEntropyDecoder, WorkedListOrder)
{
    auto d = decoderFor(3, 4);
    const std::uint8_t block[] = {0x15, 0x20};
    ASSERT_TRUE(d->readHistogramAndBuildTree(block, 2));
    const auto& plus2 = d->codeTable[2 + 4];
    const auto& minus2 = d->codeTable[-2 + 4];
    EXPECT_EQ(plus2.length, minus2.length);
    EXPECT_EQ(plus2.code, minus2.code & ~1ull); // siblings, +2 on the 0 branch
    EXPECT_EQ(minus2.code & 1u, 1u);
    EXPECT_EQ(d->codeTable[0 + 4].length, 1u); // the heaviest leaf
}

TEST(LegacyEntropyDecoder, PrefixCodesOfGivenTrees)
{
    LegacyEntropyDecoder d;
    ASSERT_TRUE(d.setAlphabet(0, 0)); // symbolOffset 1
    TreeNode zero{{nullptr, nullptr}, 0, 0, 0, 0}, plus{{nullptr, nullptr}, 1, 0, 0, 0},
        minus{{nullptr, nullptr}, -1, 0, 0, 0};
    TreeNode inner{{&plus, &minus}, 0, 0, 0, 0};
    TreeNode top{{&zero, &inner}, 0, 0, 0, 0};
    d.buildPrefixCodeTable(&top, {0, 0});
    EXPECT_EQ(d.codeTable[1].code, 0u);
    EXPECT_EQ(d.codeTable[1].length, 1u);
    EXPECT_EQ(d.codeTable[2].code, 2u);
    EXPECT_EQ(d.codeTable[2].length, 2u);
    EXPECT_EQ(d.codeTable[0].code, 3u);
    EXPECT_EQ(d.codeTable[0].length, 2u);
    EXPECT_EQ(zero.isLeaf + plus.isLeaf + minus.isLeaf, 3);
    EXPECT_EQ(top.isLeaf + inner.isLeaf, 0);

    TreeNode swapped{{&inner, &zero}, 0, 0, 0, 0};
    d.buildPrefixCodeTable(&swapped, {0, 0});
    EXPECT_EQ(d.codeTable[2].code, 0u);
    EXPECT_EQ(d.codeTable[0].code, 1u);
    EXPECT_EQ(d.codeTable[0].length, 2u);
    EXPECT_EQ(d.codeTable[1].code, 1u);
    EXPECT_EQ(d.codeTable[1].length, 1u);

    // Branches 1, 0, 1, 1, 0 from the root.
    TreeNode deep{{nullptr, nullptr}, 1, 0, 0, 0};
    d.buildPrefixCodeTable(&deep, {0b1011, 4});
    d.buildPrefixCodeTable(&deep, {deep.code * 2, deep.length + 1});
    EXPECT_EQ(deep.code, 22u);
    EXPECT_EQ(deep.length, 5u);
}

// Every leaf's code leads from the root to that leaf through unmarked nodes; the largest
// alphabet (515 leaves, turnover point 256) builds within the sized list and pool.
TEST(LegacyEntropyDecoder, CodesLeadToTheirLeavesUpToTheLargestAlphabet)
{
    for (std::int32_t t : {0, 1, 17, 179, 200, 256}) {
        SCOPED_TRACE(t);
        auto d = decoderFor(t, 11);
        std::mt19937 random(static_cast<std::uint32_t>(t));
        BitWriter w;
        const std::uint32_t n = static_cast<std::uint32_t>(std::min(t + 1, 16));
        w.put(n - 1, 4);
        for (std::uint32_t i = 0; i < n; ++i)
            w.put(random() % 16, 4);
        ASSERT_TRUE(d->readHistogramAndBuildTree(w.bytes().data(), static_cast<std::uint32_t>(w.bytes().size())));
        for (std::int32_t s = -(t + 1); s <= t + 1; ++s) {
            const auto& code = d->codeTable[s + t + 1];
            ASSERT_GE(code.length, 1u);
            const TreeNode* node = d->root;
            for (std::uint32_t i = code.length; i-- > 0;) {
                ASSERT_EQ(node->isLeaf, 0) << s;
                node = node->child[(code.code >> i) & 1u];
            }
            EXPECT_EQ(node->isLeaf, 1);
            EXPECT_EQ(node->symbol, s);
        }
    }
}

TEST(LegacyEntropyDecoder, CodeTableKeepsWhatALaterBuildDoesNotCover)
{
    const std::uint8_t block[] = {0x05, 0x00};
    auto d = decoderFor(16, 5); // symbolOffset 17
    ASSERT_TRUE(d->readHistogramAndBuildTree(block, 2));
    std::vector<LegacyEntropyDecoder::CodeEntry> before(d->codeTable, d->codeTable + 35);
    ASSERT_TRUE(d->setAlphabet(8, 5)); // symbolOffset 9: entries 0 to 18
    ASSERT_TRUE(d->readHistogramAndBuildTree(block, 2));
    for (int i = 19; i < 35; ++i) {
        EXPECT_EQ(d->codeTable[i].code, before[i].code) << i;
        EXPECT_EQ(d->codeTable[i].length, before[i].length) << i;
    }
    // A failed build (more entries than the turnover point allows) leaves the table alone.
    std::vector<LegacyEntropyDecoder::CodeEntry> built(d->codeTable, d->codeTable + 35);
    const std::uint8_t tooMany[] = {0xF1, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x10};
    EXPECT_FALSE(d->readHistogramAndBuildTree(tooMany, sizeof tooMany));
    EXPECT_EQ(d->root, nullptr);
    for (int i = 0; i < 35; ++i)
        EXPECT_EQ(d->codeTable[i].code, built[i].code) << i;
}

TEST(LegacyEntropyDecoder, FailuresAreReported)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    CodecDiagnostics diagnostics(&config);
    std::int32_t out[8] = {};

    // Turnover point 0: one entry is the zero's; two entries exceed it.
    auto d = decoderFor(0, 2, diagnostics);
    const std::uint8_t two[] = {0x13, 0x30, 0xFF};
    std::uint32_t used = 99;
    EXPECT_EQ(d->decodeBlock(two, 3, 4, out, used), 0u);
    EXPECT_EQ(used, 0u);

    // Leaves 0 (code 1), +1 and -1 (the escapes, 00 and 01). Seven zeros, then the block ends
    // inside a code.
    const std::uint8_t cut[] = {0x03, 0xFE};
    used = 99;
    EXPECT_EQ(d->decodeBlock(cut, 2, 8, out, used), 7u);
    EXPECT_EQ(used, 0u);

    // Bits end between codes: four zeros, two escapes without raw bits; the count check reports
    // what was used.
    const std::uint8_t few[] = {0x03, 0xF0};
    auto e = decoderFor(0, 0, diagnostics);
    used = 99;
    EXPECT_EQ(e->decodeBlock(few, 2, 8, out, used), 6u);
    EXPECT_EQ(used, 2u);

    config.logger.shutdown();
    const auto messages = capture->messages();
    for (const char* text :
        {"Histogram size exceeded turnover point", "Failed to read histogram, discarding data block",
            "Undecipherable code encountered", "Expected 8 samples, but decoded 6 [used 2 bytes of 2 available]"})
        EXPECT_EQ(zoztest::count(messages, text), 1) << text;
    const auto posted = zoztest::operatorMessages(config);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().second, "Bitstream error - decoding failed. Check the log for details");
}

// Run prefixes after a value 0. Turnover point 1, histogram 3 for the zero: codes 1 for 0, 000
// for +1, 001 for -1, 010 and 011 for the escapes (4 raw bits).
TEST(LegacyEntropyDecoder, ZeroRuns)
{
    struct Case {
        const char* name;
        std::vector<int> bits; // after the histogram byte
        std::uint32_t expected;
        std::vector<std::int32_t> values;
    };
    std::vector<Case> cases = {
        {"single 0 bit adds nothing", {1, 0, 0, 0, 0}, 2, {0, 1}},
        {"one 1 adds one zero", {1, 1, 0, 0, 0, 0}, 3, {0, 0, 1}},
        {"two 1s add two", {1, 1, 1, 0, 0, 0, 0}, 4, {0, 0, 0, 1}},
        {"three 1s add four", {1, 1, 1, 1, 0}, 5, {0, 0, 0, 0, 0}},
        {"run cut at expected", {1, 1, 1, 1, 0}, 3, {0, 0, 0}},
        {"zero completing the count has no prefix", {0, 0, 0, 1}, 2, {1, 0}},
        {"prefix ended by the block", {1, 1, 1, 1, 1, 1, 1, 1}, 65, std::vector<std::int32_t>(65, 0)},
        {"escape of magnitude 0 takes a prefix", {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, {0, 0, 1}},
        {"40 ones ask for 2^39 zeros", std::vector<int>(41, 1), 7, std::vector<std::int32_t>(7, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decoderFor(1, 4);
        BitWriter w;
        w.put(0x03, 8); // one entry, histogram 3
        for (int b : c.bits)
            w.put(static_cast<std::uint64_t>(b), 1);
        std::vector<std::int32_t> out(c.expected + 1, 77);
        std::uint32_t used = 0;
        const auto bytes = w.bytes();
        ASSERT_EQ(d->decodeBlockWithRuns(
                      bytes.data(), static_cast<std::uint32_t>(bytes.size()), c.expected, out.data(), used),
            c.expected);
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + c.expected), c.values);
        EXPECT_EQ(out[c.expected], 77); // nothing beyond the count
    }
}

// Blocks written by the test-side writer decode to their values at every bitrate's alphabet,
// escapes included; every truncation reads nothing beyond its bytes (run under ASan) and comes
// back short.
TEST(LegacyEntropyDecoder, WrittenBlocksDecodeAndTruncationsStayInside)
{
    for (std::uint32_t bitrate : {64u, 256u, 576u}) {
        SCOPED_TRACE(bitrate);
        const auto alphabet = zoztest::legacyAlphabet(bitrate);
        std::mt19937 random(bitrate);
        std::geometric_distribution<std::int32_t> magnitude(0.3);
        std::vector<std::int32_t> values(300);
        for (auto& v : values) {
            std::int32_t m = magnitude(random);
            if (random() % 40 == 0)
                m = alphabet.turnoverPoint + 1
                    + static_cast<std::int32_t>(
                        random() % ((1u << alphabet.escapeBits) - alphabet.turnoverPoint - 1)); // escaped
            v = random() % 2 ? -m : m;
        }
        for (int i = 100; i < 140; ++i)
            values[i] = 0; // a long run for the second-block form
        for (bool runs : {false, true}) {
            const auto block = zoztest::legacyBlock(values, alphabet, runs);
            auto d = decoderFor(alphabet.turnoverPoint, alphabet.escapeBits);
            std::vector<std::int32_t> out(values.size());
            std::uint32_t used = 0;
            const auto count = runs
                ? d->decodeBlockWithRuns(block.data(), static_cast<std::uint32_t>(block.size()), 300, out.data(), used)
                : d->decodeBlock(block.data(), static_cast<std::uint32_t>(block.size()), 300, out.data(), used);
            ASSERT_EQ(count, 300u);
            EXPECT_EQ(used, block.size());
            EXPECT_EQ(out, values);
            for (std::size_t length = 0; length < block.size(); ++length) {
                std::vector<std::uint8_t> exact(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
                std::uint32_t u = 0;
                const auto got = runs
                    ? d->decodeBlockWithRuns(exact.data(), static_cast<std::uint32_t>(length), 300, out.data(), u)
                    : d->decodeBlock(exact.data(), static_cast<std::uint32_t>(length), 300, out.data(), u);
                EXPECT_LE(got, 300u) << length; // the cut bits may be padding
                EXPECT_LE(u, length);
            }
        }
    }
}

TEST(LegacyEntropyDecoder, AlphabetBeyondTheSizedTreeIsRefused)
{
    LegacyEntropyDecoder d;
    EXPECT_TRUE(d.setAlphabet(256, 11));
    EXPECT_FALSE(d.setAlphabet(257, 11));
    EXPECT_FALSE(d.setAlphabet(-1, 11));
    EXPECT_FALSE(d.setAlphabet(1, 33));
    EXPECT_EQ(d.turnoverPoint, 256);
    EXPECT_EQ(d.negativeEscape, -257);
}

// Random bits after random histograms, decoded by the table-driven decoder and bit by bit from
// the block's code list, at every cut of the block: the same values, counts and bytes used. The
// wide alphabets give codes longer than the look-up table.
TEST(LegacyEntropyDecoder, TableDecodingMatchesABitByBitWalkOfTheCodes)
{
    std::mt19937 random(5);
    std::uint32_t longCodeBlocks = 0;
    std::uint32_t decodedBlocks = 0;
    for (int round = 0; round < 300; ++round) {
        const std::int32_t t = 1 << (random() % 9);
        const std::uint32_t escapeBits = 4 + random() % 12;
        auto d = decoderFor(t, escapeBits);
        const bool runs = random() % 2 == 0;
        const std::uint32_t byteCount = 10 + random() % 90;
        std::vector<std::uint8_t> block(byteCount);
        for (auto& b : block)
            b = static_cast<std::uint8_t>(random());
        // n - 1 in the first four bits, never beyond the turnover point.
        const std::uint32_t n = 1 + random() % std::min<std::uint32_t>(16, static_cast<std::uint32_t>(t) + 1);
        block[0] = static_cast<std::uint8_t>(((n - 1) << 4) | (block[0] & 0x0f));
        const std::uint32_t symbolsStart = 4 + 4 * n;
        const std::uint32_t expected = 1 + random() % 300;
        for (std::uint32_t size = symbolsStart / 8 + 1; size <= byteCount; ++size) {
            std::vector<std::int32_t> out(expected, 7);
            std::uint32_t used = 99;
            const std::uint32_t count = runs ? d->decodeBlockWithRuns(block.data(), size, expected, out.data(), used)
                                             : d->decodeBlock(block.data(), size, expected, out.data(), used);
            ASSERT_NE(d->root, nullptr);

            zoztest::PrefixCodeReference reference;
            for (std::int32_t sym = -d->symbolOffset; sym <= d->symbolOffset; ++sym) {
                const auto& entry = d->codeTable[sym + d->symbolOffset];
                reference.add(sym, entry.code, entry.length);
            }
            longCodeBlocks += reference.longest() > PrefixCodeLookup::lookupBits ? 1 : 0;
            ++decodedBlocks;

            std::vector<std::int32_t> want;
            const std::uint32_t totalBits = size * 8;
            std::uint32_t position = symbolsStart;
            bool cut = false;
            while (want.size() < expected && position < totalBits) {
                std::int32_t symbol = 0;
                if (!reference.symbol(block.data(), size, position, symbol)) {
                    cut = true;
                    break;
                }
                std::int32_t value = symbol;
                if (symbol == d->positiveEscape || symbol == d->negativeEscape) {
                    const auto m = static_cast<std::int32_t>(reference.bits(block.data(), size, position, escapeBits));
                    value = symbol == d->negativeEscape ? -m : m;
                }
                want.push_back(value);
                if (!runs || value != 0 || want.size() == expected)
                    continue;
                std::uint32_t k = 0;
                while (position < totalBits && reference.bit(block.data(), size, position++))
                    ++k;
                if (k == 0)
                    continue;
                const std::uint64_t run = k - 1 >= 32 ? ~0ull : 1ull << (k - 1);
                for (std::uint64_t j = 0; j < run && want.size() < expected; ++j)
                    want.push_back(0);
            }
            ASSERT_EQ(count, want.size()) << "round " << round << ", " << size << " bytes";
            EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + count), want) << "round " << round;
            // A cut code leaves a main block without a length; a second block ends at its end.
            const std::uint32_t wantUsed = cut && !runs ? 0u : std::min(size, (position + 7) / 8);
            EXPECT_EQ(used, wantUsed) << "round " << round << ", " << size << " bytes";
        }
    }
    EXPECT_GT(decodedBlocks, 5'000u);
    EXPECT_GT(longCodeBlocks, decodedBlocks / 10);
}

} // namespace
