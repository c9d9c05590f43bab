#include "codec/BinnedEntropyDecoder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

using ZozuzoriLogger::LOG_ERROR;

BinnedEntropyDecoder::BinnedEntropyDecoder(const CodecDiagnostics& diagnostics) noexcept
    : diagnostics_(&diagnostics)
{
}

std::int32_t BinnedEntropyDecoder::singleBins(std::int32_t rate) noexcept
{
    const std::int32_t l = std::max(rate, 0) / 64 - 2;
    return l > 2 ? l : 2;
}

TreeNode* BinnedEntropyDecoder::newNode(std::int32_t symbol) noexcept
{
    TreeNode* node = &nodePool[nodesUsed++];
    *node = TreeNode{{nullptr, nullptr}, symbol, 0, 0, 0};
    return node;
}

void BinnedEntropyDecoder::addLeaves(std::uint32_t weight, std::int32_t symbol, std::uint32_t count) noexcept
{
    units_[unitCount_++] = Unit{weight, symbol, count};
    leafCount_ += count;
}

void BinnedEntropyDecoder::sortUnits() noexcept
{
    // Stable radix sort by weight, a byte per pass and only as many passes as the largest weight
    // needs: units are added in sequence order, so equal weights stay in it.
    std::uint32_t widest = 0;
    for (std::uint32_t i = 0; i < unitCount_; ++i)
        widest |= units_[i].weight;
    Unit* from = units_;
    Unit* to = sortedUnits_;
    for (std::uint32_t shift = 0; shift < 32 && (widest >> shift) != 0; shift += 8) {
        std::uint32_t counts[257] = {};
        for (std::uint32_t i = 0; i < unitCount_; ++i)
            ++counts[((from[i].weight >> shift) & 0xffu) + 1];
        for (std::uint32_t d = 1; d < 257; ++d)
            counts[d] += counts[d - 1];
        for (std::uint32_t i = 0; i < unitCount_; ++i)
            to[counts[(from[i].weight >> shift) & 0xffu]++] = from[i];
        std::swap(from, to);
    }
    if (from != units_)
        std::copy(from, from + unitCount_, units_);
}

TreeNode* BinnedEntropyDecoder::buildTree(std::uint32_t n, std::int32_t rate) noexcept
{
    unitCount_ = 0;
    leafCount_ = 0;
    nodesUsed = 0;

    // The leaves in the order the code assigns their sequence numbers: the escapes, the run
    // symbol, then magnitude by magnitude (+m before -m, of equal weight).
    if (escapeCount > 0)
        addLeaves(escapeCount * 1024u - 512u, 255, 2);
    addLeaves(1, 256, 1);

    // Bin sizes: one magnitude each up to bin L, then each the sum of the two before.
    const std::int32_t l = singleBins(rate);
    auto sizeOf = [l](std::uint32_t bin, std::int64_t prev2, std::int64_t prev1) -> std::int64_t {
        return static_cast<std::int32_t>(bin) <= l ? 1 : prev1 + prev2;
    };
    bool full = false;
    std::int64_t last = 0;
    std::int64_t base = 0;
    std::int64_t size2 = 0; // size of bin i - 2
    std::int64_t size1 = 0; // size of bin i - 1
    for (std::uint32_t i = 0; i < n && i < 256 && base <= 254 && !full; ++i) {
        const std::int64_t size = sizeOf(i, size2, size1);
        const std::int64_t h = histogram[i];
        if (h == 0) {
            last = 0;
        } else {
            const std::int64_t w = h * 1024 - 512;
            const std::int64_t cur = w / size;
            std::int64_t next = 0;
            if (i < 253 && histogram[i + 1] > 0) {
                const std::int64_t nextSize = sizeOf(i + 1, size1, size);
                next = (static_cast<std::int64_t>(histogram[i + 1]) * 1024 - 512) / nextSize;
            }
            const std::int64_t g = std::min(std::llabs(last - cur), std::llabs(cur - next)) / 2;
            const std::int64_t start = std::clamp(last, cur - g, cur + g);
            const std::int64_t end = std::clamp(next, cur - g, cur + g);
            const std::int64_t half = size / 2;
            const std::int64_t s1 = (start - cur) / std::max<std::int64_t>(half, 1);
            const std::int64_t s2 = (cur - end) / std::max<std::int64_t>(size - half, 1);
            for (std::int64_t k = 0; k < size; ++k) {
                const std::int64_t m = base + k;
                if (m > 254)
                    break;
                std::int64_t weight;
                if (size == 1)
                    weight = w;
                else if (k < half)
                    weight = start - std::min(s1 * k, start);
                else
                    weight = cur - std::min(s2 * k, cur);
                if (i == 0) {
                    if (leafCount_ + 1 > listCapacity) {
                        full = true;
                        break;
                    }
                    addLeaves(static_cast<std::uint32_t>(std::max<std::int64_t>(h * 2048 - 1024, 1)), 0, 1);
                } else {
                    if (leafCount_ + 2 > listCapacity) {
                        full = true;
                        break;
                    }
                    addLeaves(
                        static_cast<std::uint32_t>(std::max<std::int64_t>(weight, 1)), static_cast<std::int32_t>(m), 2);
                }
            }
            last = cur;
        }
        base += size;
        size2 = size1;
        size1 = size;
    }
    if (full) {
        diagnostics_->log(LOG_ERROR, "SortedList exceeded capacity");
        return nullptr;
    }

    // The code merges the two lightest entries (ties to the earlier sequence number) until one is
    // left; a merged entry takes the next sequence number. Merged weights never decrease, so the
    // merged entries come out already in that order, and the leaves need sorting only once: two
    // queues give the same merges as one ordered list, without a heap.
    sortUnits();
    std::uint32_t leaves = 0;
    for (std::uint32_t u = 0; u < unitCount_; ++u) {
        const Unit& unit = units_[u];
        for (std::uint32_t j = 0; j < unit.count; ++j) {
            leafWeight_[leaves] = unit.weight;
            leafNode_[leaves] = newNode(j == 0 ? unit.symbol : -unit.symbol);
            ++leaves;
        }
    }
    // A weight above every 32-bit one ends each queue, so that taking the lighter head needs no
    // test for an empty queue.
    constexpr std::uint64_t end = std::uint64_t{1} << 32;
    leafWeight_[leaves] = end;
    std::uint32_t leafHead = 0;
    std::uint32_t innerHead = 0;
    std::uint32_t innerTail = 0;
    innerWeight_[0] = end;
    auto take = [&](std::uint32_t& weight) -> TreeNode* {
        // Every leaf's sequence number comes before every merged entry's: a tie goes to the leaf.
        const std::uint64_t leafWeight = leafWeight_[leafHead];
        const std::uint64_t innerWeight = innerWeight_[innerHead];
        const bool leaf = leafWeight <= innerWeight;
        TreeNode* node = leaf ? leafNode_[leafHead] : innerNode_[innerHead];
        weight = static_cast<std::uint32_t>(leaf ? leafWeight : innerWeight);
        leafHead += leaf ? 1u : 0u;
        innerHead += leaf ? 0u : 1u;
        return node;
    };
    for (std::uint32_t merges = leaves > 0 ? leaves - 1 : 0; merges > 0; --merges) {
        std::uint32_t wa = 0;
        std::uint32_t wb = 0;
        TreeNode* a = take(wa);
        TreeNode* b = take(wb);
        TreeNode* inner = newNode(0);
        inner->child[0] = a;
        inner->child[1] = b;
        innerWeight_[innerTail] = std::max(wa + wb, 1u);
        innerNode_[innerTail++] = inner;
        innerWeight_[innerTail] = end;
    }
    std::uint32_t rootWeight = 0;
    TreeNode* root = take(rootWeight);
    assignCodes(root, leaves);
    return root;
}

void BinnedEntropyDecoder::assignCodes(TreeNode* root, std::uint32_t leaves) noexcept
{
    // From the root down without recursion: the pool holds the leaves first, then the merged
    // nodes in the order they were made, each after its children, so walking it from the end
    // reaches every node before its children (the root, the last one made, first).
    root->code = 0;
    root->length = 0;
    for (std::uint32_t k = nodesUsed; k-- > leaves;) {
        const TreeNode& node = nodePool[k];
        for (std::uint64_t bit = 0; bit < 2; ++bit) {
            TreeNode* child = node.child[bit];
            child->code = node.code * 2 + bit;
            child->length = node.length + 1;
        }
    }
    // The code table holds this tree's leaves only: those of the tree before are cleared, not
    // the whole table.
    for (std::uint32_t k = 0; k < tabledCount_; ++k)
        codeTable[tabled_[k]] = CodeEntry{0, 0};
    tabledCount_ = 0;
    std::uint32_t longest = 0;
    for (std::uint32_t k = 0; k < leaves; ++k) {
        TreeNode& leaf = nodePool[k];
        if (leaf.length == 0)
            leaf.length = 1; // a lone root leaf still costs one bit per symbol
        longest = std::max(longest, leaf.length);
        const std::int32_t index = leaf.symbol + 255;
        if (index >= 0 && index < 513) {
            codeTable[index] = CodeEntry{leaf.code, leaf.length};
            tabled_[tabledCount_++] = static_cast<std::uint16_t>(index);
        }
        leaf.isLeaf = 1;
    }
    lookup_.buildFromCodes(nodePool, nodesUsed, root, longest, 255);
}

void BinnedEntropyDecoder::histogramFailure(std::uint32_t& bytesUsed) noexcept
{
    diagnostics_->log(LOG_ERROR, "Failed to read histogram, discarding data block");
    diagnostics_->postBitstreamError();
    bytesUsed = 0;
}

bool BinnedEntropyDecoder::readSymbol(
    std::uint32_t totalBits, std::int32_t& value, bool& isRun, const TreeNode* root) noexcept
{
    // A code is read only while it lies inside the block: every inner node on its way must be
    // left before the block ends (its last bit is then inside too), else the code is cut.
    const std::uint32_t start = reader_.position();
    const std::uint32_t width = lookup_.bits();
    const PrefixCodeLookup::Entry& entry = lookup_[reader_.peek(width)];
    std::int32_t s = entry.value;
    if (entry.kind == PrefixCodeLookup::Kind::plain || entry.kind == PrefixCodeLookup::Kind::leaf) {
        if (entry.length > 1 && start + entry.length - 1 >= totalBits) {
            reader_.setPosition(totalBits);
            diagnostics_->log(LOG_ERROR, "Undecipherable code encountered");
            return false;
        }
        reader_.skip(entry.length);
    } else if (entry.kind == PrefixCodeLookup::Kind::missing) {
        if (entry.length > 1 && start + entry.length - 1 >= totalBits) {
            reader_.setPosition(totalBits);
            diagnostics_->log(LOG_ERROR, "Undecipherable code encountered");
            return false;
        }
        reader_.skip(entry.length);
        diagnostics_->postBitstreamError();
        diagnostics_->log(LOG_ERROR, "Failed to decode node");
        return false;
    } else {
        // A code longer than the table: on from the inner node it reaches, a bit at a time.
        if (start + width >= totalBits) {
            reader_.setPosition(totalBits);
            diagnostics_->log(LOG_ERROR, "Undecipherable code encountered");
            return false;
        }
        reader_.skip(width);
        const TreeNode* node = lookup_.node(entry);
        // The bits after the table's, 32 at a time from one read rather than one read each.
        std::uint32_t bits = 0;
        std::uint32_t left = 0;
        for (;;) {
            if (left == 0) {
                bits = reader_.peek(32);
                left = 32;
            }
            const TreeNode* child = node->child[bits >> 31];
            bits <<= 1;
            --left;
            reader_.skip(1);
            if (child == nullptr) {
                diagnostics_->postBitstreamError();
                diagnostics_->log(LOG_ERROR, "Failed to decode node");
                return false;
            }
            node = child;
            if (child->isLeaf)
                break;
            if (reader_.position() >= totalBits) {
                diagnostics_->log(LOG_ERROR, "Undecipherable code encountered");
                return false;
            }
        }
        s = node->symbol;
    }
    if (s == 256) {
        isRun = true;
    } else if (s == 255 || s == -255) {
        const auto r = static_cast<std::int32_t>(reader_.read(escapeBits));
        value = s > 0 ? r : -r;
    } else {
        value = s;
    }
    return true;
}

std::uint32_t BinnedEntropyDecoder::decodeBlock(const std::uint8_t* data, std::uint32_t byteCount,
    std::uint32_t expected, std::int32_t* out, std::uint32_t& bytesUsed, std::int32_t rate,
    std::int32_t version) noexcept
{
    bytesUsed = 0;
    reader_.start(data, byteCount);
    if (byteCount == 0 || byteCount < static_cast<std::uint32_t>(data[0]) + 3u) {
        histogramFailure(bytesUsed);
        return 0;
    }
    for (std::uint32_t& h : histogram)
        h = 0;
    const std::uint32_t n = static_cast<std::uint32_t>(data[0]) + 1u;
    reader_.setPosition(8);
    const std::uint32_t w = version < 3 ? 3 : 4;
    for (std::uint32_t i = 0; i < n; ++i)
        histogram[i] = reader_.read(w);
    escapeCount = reader_.read(w);

    TreeNode* root = buildTree(n, rate);
    if (root == nullptr) {
        diagnostics_->log(LOG_ERROR, "Failed to build decoding tree");
        diagnostics_->postBitstreamError();
        return 0;
    }

    if (expected == 0) { // nothing to decode: the block is only its histogram
        bytesUsed = reader_.roundedBytes();
        return 0;
    }
    std::uint32_t count = 0;
    const std::uint32_t totalBits = byteCount * 8;
    const std::uint32_t width = lookup_.bits();
    std::uint32_t position = reader_.position();
    while (position < totalBits) {
        // Most codes: one look-up gives a plain value whose code lies inside the block. The
        // position stays in a variable of this loop; the reader takes it for the other codes.
        const PrefixCodeLookup::Entry& entry = lookup_[reader_.peekAt(position, width)];
        if (entry.kind == PrefixCodeLookup::Kind::plain && position + entry.length <= totalBits) {
            position += entry.length;
            out[count++] = entry.value;
            if (count == expected) {
                reader_.setPosition(position);
                bytesUsed = reader_.roundedBytes();
                return count;
            }
            continue;
        }
        reader_.setPosition(position);
        bool isRun = false;
        std::int32_t value = 0;
        if (!readSymbol(totalBits, value, isRun, root)) {
            bytesUsed = reader_.roundedBytes();
            return count;
        }
        if (isRun) {
            // The run index in unary: k ones and a 0, which the end of the block may replace.
            std::uint32_t k = 0;
            for (;;) {
                const std::uint32_t at = reader_.position();
                if (at >= totalBits)
                    break;
                const std::uint32_t left = totalBits - at < 32 ? totalBits - at : 32;
                const auto ones = static_cast<std::uint32_t>(std::countl_one(reader_.peek(32)));
                if (ones < left) {
                    k += ones;
                    reader_.skip(ones + 1);
                    break;
                }
                k += left;
                reader_.skip(left);
            }
            // F(k + 5) with F(1) = F(2) = 1, wrapping as the sender's 32-bit arithmetic does.
            std::uint32_t a = 1;
            std::uint32_t b = 1;
            for (std::uint32_t j = 2; j < k + 5; ++j) {
                const std::uint32_t c = a + b;
                a = b;
                b = c;
            }
            const std::uint32_t room = expected - count;
            const std::uint32_t zeros = b < room ? b : room;
            for (std::uint32_t j = 0; j < zeros; ++j)
                out[count++] = 0;
            if (count == expected) {
                bytesUsed = reader_.roundedBytes();
                return count;
            }
        } else {
            out[count++] = value;
            if (count == expected) {
                bytesUsed = reader_.roundedBytes();
                return count;
            }
        }
        position = reader_.position();
    }
    reader_.setPosition(position);
    if (count != expected) {
        diagnostics_->postBitstreamError();
        diagnostics_->log(LOG_ERROR, "Expected {} samples, but decoded {} [used {} bytes of {} available]", expected,
            count, reader_.roundedBytes(), byteCount);
    }
    bytesUsed = reader_.roundedBytes();
    return count;
}
