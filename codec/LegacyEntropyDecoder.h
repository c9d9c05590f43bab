#pragma once

#include "codec/CodecBitReader.h"
#include "codec/CodecDiagnostics.h"
#include "codec/PrefixCodeLookup.h"

#include <cstdint>

// Entropy decoding of the quantiser indices of legacy (version 0) streams. Every block opens
// with a histogram of up to 16 four-bit counts (the value 0, then magnitudes 1, 2, ...); the
// prefix code is rebuilt from it exactly as the sender builds it: one leaf for every value from
// -T to T and for the two escapes +-(T + 1), weighted by the counts, merged as a Huffman tree
// whose ties go to the entry added first. An escape is followed by `escapeBits` raw bits, the
// magnitude. The second block of a packet adds runs of zeros after every value 0.
//
// Sized for the largest turnover point a legacy bitrate gives (T = 256 at 544-576 kbit/s): 515
// leaves, 1,029 nodes. Every bit read is bounded by the bytes given; missing bits read as zeros
// and the block then fails its count check. No allocation after construction.
class LegacyEntropyDecoder {
public:
    static constexpr std::int32_t maxTurnoverPoint = 256;
    static constexpr std::uint32_t maxLeaves = 2 * maxTurnoverPoint + 3;
    static constexpr std::uint32_t listCapacity = maxLeaves;
    static constexpr std::uint32_t poolSize = 2 * maxLeaves - 1;
    static constexpr std::uint32_t codeTableSize = maxLeaves;

    struct CodeEntry {
        std::uint64_t code; // the first branch in the most significant of `length` bits
        std::uint32_t length;
    };

    explicit LegacyEntropyDecoder(const CodecDiagnostics& diagnostics = CodecDiagnostics::silent()) noexcept;
    LegacyEntropyDecoder(const LegacyEntropyDecoder&) = delete;
    LegacyEntropyDecoder& operator=(const LegacyEntropyDecoder&) = delete;

    // The alphabet of a stream: turnover point T (0..maxTurnoverPoint) and the escape width
    // (0..32). False, and nothing changed, outside those ranges.
    bool setAlphabet(std::int32_t turnoverPoint, std::uint32_t escapeBits) noexcept;

    // Decodes a main block into `expected` values; returns the values written (expected on
    // success; less means the block failed and has been reported). bytesUsed receives the bytes
    // the block occupied, 0 when its tree could not be built or its bits ended inside a code.
    std::uint32_t decodeBlock(const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t expected,
        std::int32_t* out, std::uint32_t& bytesUsed) noexcept;

    // As decodeBlock for a second block, whose values 0 are each followed by a run prefix: k ones
    // and a 0 (which the end of the block may replace) add 2^(k-1) zeros for k >= 1. bytesUsed
    // is 0 only when the tree could not be built.
    std::uint32_t decodeBlockWithRuns(const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t expected,
        std::int32_t* out, std::uint32_t& bytesUsed) noexcept;

    // Reads the histogram at data and builds the tree and the code table; the reader then stands
    // on the first bit after the histogram. False (root null, table untouched) after reporting.
    bool readHistogramAndBuildTree(const std::uint8_t* data, std::uint32_t byteCount) noexcept;

    // Gives every leaf below `node` its code (prefix extended by the branches), in the leaf and
    // in codeTable, and marks it as a leaf; child 0 is walked before child 1.
    void buildPrefixCodeTable(TreeNode* node, CodeEntry prefix) noexcept;

    std::int32_t turnoverPoint = 0;
    std::int32_t positiveEscape = 0;
    std::int32_t negativeEscape = 0;
    std::int32_t symbolOffset = 0; // index of symbol s in codeTable: s + symbolOffset
    std::uint32_t escapeBits = 0;
    std::uint32_t histogram[16] = {};
    TreeNode* root = nullptr;
    CodeEntry codeTable[codeTableSize] = {};

private:
    struct ListEntry {
        std::uint32_t weight;
        TreeNode* node;
    };

    TreeNode* newNode(std::int32_t symbol, TreeNode* child0, TreeNode* child1) noexcept;
    bool append(std::uint32_t weight, TreeNode* node) noexcept;
    bool insertInOrder(std::uint32_t weight, TreeNode* node) noexcept;
    ListEntry removeFirst() noexcept;
    // The list never wraps: every entry ever added carries a node of its own, so a build adds at
    // most poolSize entries, and the list's end (first plus count) only grows with each add.
    ListEntry& at(std::uint32_t i) noexcept { return list_[listFirst_ + i]; }
    bool buildFailed() noexcept;

    // Walks from the root to a leaf; false when the block ends inside a code.
    bool readValue(std::uint32_t totalBits, std::int32_t& value) noexcept;
    void histogramFailure() noexcept;
    void shortBlock(std::uint32_t expected, std::uint32_t count, std::uint32_t byteCount) noexcept;

    const CodecDiagnostics* diagnostics_;
    CodecBitReader reader_;
    PrefixCodeLookup lookup_;
    std::uint32_t nodesUsed = 0;
    TreeNode nodePool[poolSize] = {};
    ListEntry list_[poolSize] = {};
    std::uint32_t listFirst_ = 0;
    std::uint32_t listCount_ = 0;
};
