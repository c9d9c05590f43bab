#pragma once

#include "codec/CodecBitReader.h"
#include "codec/CodecDiagnostics.h"
#include "codec/PrefixCodeLookup.h"

#include <cstdint>

// Entropy decoding of the quantised values of stream versions 1 to 3. Each coded block starts
// with a histogram over magnitude bins; the prefix code is rebuilt from it exactly as the sender
// built it (every weight, order and tie-break is part of the stream format).
//
// Symbols: -254..254, escapes 255 and -255 (followed by `escapeBits` raw magnitude bits) and the
// zero-run symbol 256 (followed by a unary index k; the run is F(k + 5) zeros).
//
// Every bit read is bounded by the bytes given; a field that runs past them reads as zeros and
// the block then fails its count check. No allocation after construction.
class BinnedEntropyDecoder {
public:
    static constexpr std::uint32_t poolSize = 1025;
    static constexpr std::uint32_t listCapacity = 1024;

    explicit BinnedEntropyDecoder(const CodecDiagnostics& diagnostics = CodecDiagnostics::silent()) noexcept;
    BinnedEntropyDecoder(const BinnedEntropyDecoder&) = delete;
    BinnedEntropyDecoder& operator=(const BinnedEntropyDecoder&) = delete;

    // Decodes one block into `expected` values at `out`; returns the values written (expected on
    // success; less means the block failed and has been reported). bytesUsed receives the bytes
    // the block occupied (0 when its histogram or tree failed). rate shapes the bins; w = 3 bits
    // per histogram entry for versions 1 and 2, 4 for version 3.
    std::uint32_t decodeBlock(const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t expected,
        std::int32_t* out, std::uint32_t& bytesUsed, std::int32_t rate, std::int32_t version) noexcept;

    // Rebuilds the tree from histogram[0..n-1] and escapeCount; null when the list overflows.
    TreeNode* buildTree(std::uint32_t n, std::int32_t rate) noexcept;

    // Width of the bins layout: bins 0..L hold one magnitude each, then Fibonacci-sized bins.
    static std::int32_t singleBins(std::int32_t rate) noexcept;

    std::uint32_t escapeBits = 0; // set at every stream reset from the bitrate set-up
    std::uint32_t escapeCount = 0;
    std::uint32_t histogram[256] = {};
    struct CodeEntry {
        std::uint64_t code;
        std::uint32_t length;
    } codeTable[513] = {}; // by symbol + 255

private:
    // Leaves of one weight added together: a symbol alone, or +m and -m.
    struct Unit {
        std::uint32_t weight;
        std::int32_t symbol;
        std::uint32_t count; // 1, or 2 for symbol and -symbol
    };

    void assignCodes(TreeNode* root, std::uint32_t leaves) noexcept;
    TreeNode* newNode(std::int32_t symbol) noexcept;
    void addLeaves(std::uint32_t weight, std::int32_t symbol, std::uint32_t count) noexcept;
    void sortUnits() noexcept;
    bool readSymbol(std::uint32_t totalBits, std::int32_t& value, bool& isRun, const TreeNode* root) noexcept;
    void histogramFailure(std::uint32_t& bytesUsed) noexcept;

    const CodecDiagnostics* diagnostics_;
    CodecBitReader reader_;
    PrefixCodeLookup lookup_;
    std::uint32_t nodesUsed = 0;
    TreeNode nodePool[poolSize] = {};
    // The tree's leaves in the order the code adds them, then by weight; the merged entries.
    Unit units_[listCapacity] = {};
    Unit sortedUnits_[listCapacity] = {};
    std::uint32_t unitCount_ = 0;
    std::uint32_t leafCount_ = 0;
    // Weights are 32-bit; one above them all ends each queue.
    std::uint64_t leafWeight_[listCapacity + 1] = {};
    TreeNode* leafNode_[listCapacity] = {};
    std::uint64_t innerWeight_[listCapacity + 1] = {};
    TreeNode* innerNode_[listCapacity] = {};
    // The code table's entries this tree filled, cleared when the next one is built.
    std::uint16_t tabled_[513] = {};
    std::uint32_t tabledCount_ = 0;
};
