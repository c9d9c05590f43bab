#include "codec/BinnedEntropyDecoder.h"

#include <gtest/gtest.h>

#include <memory>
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
    for (std::int32_t v : out) EXPECT_EQ(v, 0);
    EXPECT_EQ(d->codeTable[256 + 255].length, 1u);  // zero-run leaf
    EXPECT_EQ(d->codeTable[0 + 255].code, 1u);       // zero leaf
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
    const std::uint32_t got = d->decodeBlock(block.data(), static_cast<std::uint32_t>(block.size()), 4, out, used, 320, 2);
    EXPECT_LT(got, 4u);  // runs out of bits: reported, never read beyond the 4 bytes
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
    EXPECT_EQ(d->decodeBlock(block, 9, 8, out, used, 320, 3), 0u);  // byte 0 + 3 = 10 needed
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

} // namespace
