/*
 * Turns blocks of bits into signed integers with a Huffman code that every block brings along as a
 * few counts. Both decode functions first rebuild the tree from those counts, then call readValue
 * until they have the expected number of values or the bits run out; one of them also expands runs
 * of zeros. The bit reader is shared state: the tree build starts it and leaves it where the first
 * code begins. setAlphabet has to succeed before the first block, since the leaves, the escape
 * symbols and the table offset come from it. Each build reuses the node pool and so ends the
 * previous tree.
 */
#include "codec/LegacyEntropyDecoder.h"

using namespace ZozuzoriLogger;

// Only the address is kept, so the diagnostics object must outlive the decoder.
LegacyEntropyDecoder::LegacyEntropyDecoder(const CodecDiagnostics& diagnostics) noexcept
    : diagnostics_(&diagnostics)
{
}

bool LegacyEntropyDecoder::setAlphabet(std::int32_t t, std::uint32_t bits) noexcept
{
    if (t < 0 || t > maxTurnoverPoint || bits > 32)
        return false;
    turnoverPoint = t;
    positiveEscape = t + 1;
    negativeEscape = -(t + 1);
    symbolOffset = t + 1;
    escapeBits = bits;
    return true;
}

TreeNode* LegacyEntropyDecoder::newNode(std::int32_t symbol, TreeNode* child0, TreeNode* child1) noexcept
{
    // A full pool gives null, which append and insertInOrder turn into false, so callers test just
    // once.
    if (nodesUsed >= poolSize)
        return nullptr;
    TreeNode* node = &nodePool[nodesUsed++];
    node->child[0] = child0;
    node->child[1] = child1;
    node->symbol = symbol;
    node->isLeaf = 0; // the code walk marks the leaves
    return node;
}

// Adds at the end without looking at the order, so the weight must not be below that of the last
// entry.
bool LegacyEntropyDecoder::append(std::uint32_t weight, TreeNode* node) noexcept
{
    if (node == nullptr || listCount_ >= listCapacity || listFirst_ + listCount_ >= poolSize)
        return false;
    at(listCount_++) = ListEntry{weight, node};
    return true;
}

bool LegacyEntropyDecoder::insertInOrder(std::uint32_t weight, TreeNode* node) noexcept
{
    if (node == nullptr)
        return false;
    if (listCount_ >= listCapacity || listFirst_ + listCount_ >= poolSize) {
        diagnostics_->log(LOG_ERROR, "SortedList exceeded capacity");
        return false;
    }
    // Behind every entry of equal weight: among equal weights the first added is merged first.
    std::uint32_t i = 0;
    while (i < listCount_ && at(i).weight <= weight)
        ++i;
    for (std::uint32_t j = listCount_; j > i; --j)
        at(j) = at(j - 1);
    at(i) = ListEntry{weight, node};
    ++listCount_;
    return true;
}

// Needs a non-empty list. The start moves on instead of the entries moving down, so the slot is
// not used again in this build.
LegacyEntropyDecoder::ListEntry LegacyEntropyDecoder::removeFirst() noexcept
{
    const ListEntry e = at(0);
    ++listFirst_;
    --listCount_;
    return e;
}

bool LegacyEntropyDecoder::buildFailed() noexcept
{
    // The pool has already been partly overwritten, so the old root must not stay reachable.
    root = nullptr;
    return false;
}

bool LegacyEntropyDecoder::readHistogramAndBuildTree(const std::uint8_t* data, std::uint32_t byteCount) noexcept
{
    reader_.start(data, byteCount);
    for (std::uint32_t& h : histogram)
        h = 0;
    // Four bits hold 0 to 15, so n is 1 to 16 and always fits the histogram.
    const std::uint32_t n = reader_.read(4) + 1;
    for (std::uint32_t i = 0; i < n; ++i)
        histogram[i] = reader_.read(4);

    listFirst_ = 0;
    listCount_ = 0;
    nodesUsed = 0;
    const std::int32_t t = turnoverPoint;
    // Magnitudes the histogram does not reach get weight 1. With T = 20 and n = 16 these are 16 to
    // 20, ten leaves with both signs. The order of the additions decides ties and therefore the
    // codes, so it must not change.
    for (std::int32_t k = static_cast<std::int32_t>(n); k <= t; ++k) {
        if (!append(1, newNode(k, nullptr, nullptr)) || !append(1, newNode(-k, nullptr, nullptr)))
            return buildFailed();
    }
    if (!append(1, newNode(positiveEscape, nullptr, nullptr)) || !append(1, newNode(negativeEscape, nullptr, nullptr)))
        return buildFailed();
    const std::uint32_t zeroWeight = 2000u * histogram[0];
    // Everything in the list so far weighs 1 and this weight is at least 1, so adding at the end
    // keeps the list sorted.
    if (!append(zeroWeight != 0 ? zeroWeight : 1u, newNode(0, nullptr, nullptr)))
        return buildFailed();
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint32_t w = 1000u * histogram[i] != 0 ? 1000u * histogram[i] : 1u;
        const auto s = static_cast<std::int32_t>(i);
        if (!insertInOrder(w, newNode(s, nullptr, nullptr)) || !insertInOrder(w, newNode(-s, nullptr, nullptr)))
            return buildFailed();
        // The counts may not go past T: with T = 3 and n = 5, the entry for magnitude 4 ends the
        // build.
        if (s > t) {
            diagnostics_->postBitstreamError();
            diagnostics_->log(LOG_ERROR, "Histogram size exceeded turnover point");
            return buildFailed();
        }
    }

    // With T = 0 and a zero count of 3 the list is +1 (1), -1 (1), 0 (6000). The first two merge
    // to weight 2, which goes in front of 6000, and the codes become 00 for +1, 01 for -1 and 1
    // for 0.
    while (listCount_ > 1) {
        const ListEntry a = removeFirst();
        const ListEntry b = removeFirst();
        const std::uint32_t sum = a.weight + b.weight; // 32-bit, as the sender adds
        if (!insertInOrder(sum != 0 ? sum : 1u, newNode(0, a.node, b.node)))
            return buildFailed();
    }
    root = removeFirst().node;
    // This walk sets isLeaf, on which readValue's bitwise descent stops, so it must run before any
    // value is read.
    buildPrefixCodeTable(root, CodeEntry{0, 0});
    lookup_.build(root, nodePool, positiveEscape);
    return true;
}

void LegacyEntropyDecoder::buildPrefixCodeTable(TreeNode* node, CodeEntry prefix) noexcept
{
    if (node->child[0] == nullptr) {
        node->code = prefix.code;
        node->length = prefix.length;
        // The builder gives every symbol of -symbolOffset..symbolOffset one leaf, so the index
        // is always inside; the test keeps a tree built by other code from writing beyond.
        const std::int64_t index = static_cast<std::int64_t>(node->symbol) + symbolOffset;
        if (index >= 0 && index < static_cast<std::int64_t>(codeTableSize))
            codeTable[index] = prefix;
        node->isLeaf = 1;
        return;
    }
    // Each level appends its branch as the lowest bit: prefix 1 of length 1 becomes 10 and 11 of
    // length 2.
    buildPrefixCodeTable(node->child[0], CodeEntry{prefix.code * 2u, prefix.length + 1});
    buildPrefixCodeTable(node->child[1], CodeEntry{prefix.code * 2u + 1u, prefix.length + 1});
}

bool LegacyEntropyDecoder::readValue(std::uint32_t totalBits, std::int32_t& value) noexcept
{
    // A code is read only while it lies inside the block: every inner node on its way must be
    // left before the block ends. The root always has children (the alphabet has at least the
    // value 0 and two escapes).
    const std::uint32_t start = reader_.position();
    const PrefixCodeLookup::Entry& entry = lookup_[reader_.peek(PrefixCodeLookup::lookupBits)];
    // An inner entry still needs at least one more bit to reach a leaf, hence the extra 1.
    const std::uint32_t length = entry.kind == PrefixCodeLookup::Kind::inner ? entry.length + 1u : entry.length;
    // Tests the last bit of the code: with 80 bits in the block, a code starting at 77 may have 3
    // bits but not 4. On failure the reader is put at the block's end, from where
    // decodeBlockWithRuns takes its byte count.
    if (start + length - 1 >= totalBits) {
        reader_.setPosition(totalBits);
        return false;
    }
    if (entry.kind == PrefixCodeLookup::Kind::missing) {
        reader_.skip(entry.length);
        return false; // a tree this builder never makes
    }
    reader_.skip(entry.length);
    std::int32_t s = entry.value;
    if (entry.kind == PrefixCodeLookup::Kind::inner) {
        // A code longer than the table: on from the inner node it reaches, a bit at a time.
        const TreeNode* node = lookup_.node(entry);
        while (node->isLeaf == 0) {
            node = node->child[reader_.read(1)];
            if (node == nullptr)
                return false;
            // A code that ends exactly on the last bit is still accepted, because its node is a
            // leaf.
            if (reader_.position() >= totalBits && node->isLeaf == 0)
                return false;
        }
        s = node->symbol;
    }
    if (s == positiveEscape || s == negativeEscape) {
        // escapeBits <= 32 by setAlphabet; a magnitude beyond the int range saturates, and the
        // back-end refuses it as an index it has no level for.
        const std::uint32_t r = reader_.read(escapeBits);
        const std::int32_t m = r > 0x7fff'ffffu ? 0x7fff'ffff : static_cast<std::int32_t>(r);
        // The raw bits are the whole magnitude, not a distance from T: with T = 3, symbol -4
        // followed by raw 9 gives -9.
        value = s == negativeEscape ? -m : m;
    } else {
        value = s;
    }
    return true;
}

void LegacyEntropyDecoder::histogramFailure() noexcept
{
    diagnostics_->postBitstreamError();
    diagnostics_->log(LOG_ERROR, "Failed to read histogram, discarding data block");
}

void LegacyEntropyDecoder::shortBlock(std::uint32_t expected, std::uint32_t count, std::uint32_t byteCount) noexcept
{
    diagnostics_->postBitstreamError();
    diagnostics_->log(LOG_ERROR, "Expected {} samples, but decoded {} [used {} bytes of {} available]", expected, count,
        reader_.roundedBytes(), byteCount);
}

std::uint32_t LegacyEntropyDecoder::decodeBlock(const std::uint8_t* data, std::uint32_t byteCount,
    std::uint32_t expected, std::int32_t* out, std::uint32_t& bytesUsed) noexcept
{
    // Set first so that the early returns below leave it at 0.
    bytesUsed = 0;
    if (!readHistogramAndBuildTree(data, byteCount)) {
        histogramFailure();
        return 0;
    }
    const std::uint32_t totalBits = byteCount * 8u;
    std::uint32_t count = 0;
    while (count < expected && reader_.position() < totalBits) {
        std::int32_t value = 0;
        if (!readValue(totalBits, value)) {
            diagnostics_->log(LOG_ERROR, "Undecipherable code encountered");
            return count;
        }
        out[count++] = value;
    }
    if (count != expected)
        shortBlock(expected, count, byteCount);
    bytesUsed = reader_.roundedBytes();
    return count;
}

std::uint32_t LegacyEntropyDecoder::decodeBlockWithRuns(const std::uint8_t* data, std::uint32_t byteCount,
    std::uint32_t expected, std::int32_t* out, std::uint32_t& bytesUsed) noexcept
{
    bytesUsed = 0;
    if (!readHistogramAndBuildTree(data, byteCount)) {
        histogramFailure();
        return 0;
    }
    const std::uint32_t totalBits = byteCount * 8u;
    std::uint32_t count = 0;
    while (count < expected && reader_.position() < totalBits) {
        std::int32_t value = 0;
        if (!readValue(totalBits, value)) {
            diagnostics_->log(LOG_ERROR, "Undecipherable code encountered");
            // Unlike decodeBlock, a failed code here still reports the bytes consumed.
            bytesUsed = reader_.roundedBytes();
            return count;
        }
        out[count++] = value;
        // Once the last wanted value is written no run prefix is read, so the reader stays right
        // behind that value's code.
        if (value != 0 || count == expected)
            continue;
        std::uint32_t k = 0;
        // The position is tested before the read, so the end of the block closes a run as well;
        // otherwise the closing 0 is consumed here.
        while (reader_.position() < totalBits && reader_.read(1) == 1)
            ++k;
        if (k == 0)
            continue;
        // 2^(k-1) zeros, but never more than the block still wants (k can exceed 32).
        const std::uint32_t left = expected - count;
        // Bits 1110 give k = 3 and 4 more zeros, or 3 if only 3 values are wanted. The test of k
        // comes first so that neither shift exceeds 31.
        const std::uint32_t run = k - 1 >= 32 || (1ull << (k - 1)) > left ? left : (1u << (k - 1));
        for (std::uint32_t i = 0; i < run; ++i)
            out[count++] = 0;
    }
    if (count != expected)
        shortBlock(expected, count, byteCount);
    bytesUsed = reader_.roundedBytes();
    return count;
}
