#pragma once

#include <algorithm>
#include <cstdint>

// Node of a prefix-code tree rebuilt from a block's histogram.
struct TreeNode {
    TreeNode* child[2]; // followed on a 0 and a 1 bit; null in a leaf
    std::int32_t symbol;
    std::uint64_t code;
    std::uint32_t length;
    std::uint8_t isLeaf; // set by the code walk; walks stop on it, never on null children
};

// The first `bits()` levels of a prefix-code tree as one table, so that a symbol costs one
// look-up instead of a branch per bit. The next bits() bits of the stream index an entry that
// names the leaf they begin with and its code length, or the inner node they lead to (a longer
// code, walked on from there bit by bit), or the missing branch they meet in a malformed tree.
// Rebuilt with every tree. Entries are four bytes, so that a table as wide as the longest codes
// of a rich block (a few hundred leaves) is cheap to fill.
class PrefixCodeLookup {
public:
    static constexpr std::uint32_t lookupBits = 8; // the width of a table built by walking the tree
    static constexpr std::uint32_t maxLookupBits = 11; // the widest table built from a tree's codes

    enum class Kind : std::uint8_t {
        plain, // a leaf of a value below the bound given at build
        leaf, // any other leaf (escapes, runs)
        inner,
        missing,
    };
    struct Entry {
        std::int16_t value; // a leaf's symbol; an inner node's index in the node pool
        std::uint8_t length; // bits the entry stands for: the code's (a lone root leaf: 1), bits(), or
                             // the bits up to and including the missing branch
        Kind kind;
    };

    // Walks the tree to lookupBits levels; nodes lie in the pool at `nodes`.
    void build(const TreeNode* root, const TreeNode* nodes, std::int32_t plainBound) noexcept
    {
        bits_ = lookupBits;
        nodes_ = nodes;
        plainBound_ = plainBound;
        fill(root, 0, 0);
    }

    // For a complete tree (every inner node has two children) whose nodes[0, count) carry their
    // codes and lengths and are marked as leaves: each leaf's run of entries straight from its
    // code, the table as wide as the longest code up to maxLookupBits, without walking the tree.
    void buildFromCodes(const TreeNode* nodes, std::uint32_t count, const TreeNode* root, std::uint32_t longest,
        std::int32_t plainBound) noexcept
    {
        nodes_ = nodes;
        plainBound_ = plainBound;
        bits_ = std::clamp<std::uint32_t>(longest, 1, maxLookupBits);
        if (root->isLeaf != 0) { // a lone leaf: one bit, whichever it is
            std::fill_n(entries_, 2u, leafEntry(*root, 1));
            return;
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            const TreeNode& node = nodes[k];
            if (node.length > bits_)
                continue;
            const auto shift = bits_ - node.length;
            const auto first = static_cast<std::uint32_t>(node.code) << shift;
            if (node.isLeaf != 0)
                std::fill_n(entries_ + first, std::uint32_t{1} << shift, leafEntry(node, node.length));
            else if (shift == 0)
                entries_[first] = Entry{index(&node), static_cast<std::uint8_t>(bits_), Kind::inner};
        }
    }

    std::uint32_t bits() const noexcept { return bits_; }
    const Entry& operator[](std::uint32_t bits) const noexcept { return entries_[bits]; }
    const TreeNode* node(const Entry& entry) const noexcept { return nodes_ + entry.value; }

private:
    std::int16_t index(const TreeNode* node) const noexcept { return static_cast<std::int16_t>(node - nodes_); }

    Entry leafEntry(const TreeNode& node, std::uint32_t length) const noexcept
    {
        const bool plain = node.symbol > -plainBound_ && node.symbol < plainBound_;
        return Entry{static_cast<std::int16_t>(node.symbol), static_cast<std::uint8_t>(length),
            plain ? Kind::plain : Kind::leaf};
    }

    void fill(const TreeNode* node, std::uint32_t code, std::uint32_t depth) noexcept
    {
        const std::uint32_t first = code << (bits_ - depth);
        const std::uint32_t count = 1u << (bits_ - depth);
        if (node == nullptr) {
            std::fill_n(entries_ + first, count, Entry{0, static_cast<std::uint8_t>(depth), Kind::missing});
            return;
        }
        if (node->child[0] == nullptr) { // a leaf, as the code walk marks them
            std::fill_n(entries_ + first, count, leafEntry(*node, depth == 0 ? 1 : depth));
            return;
        }
        if (depth == bits_) {
            entries_[first] = Entry{index(node), static_cast<std::uint8_t>(depth), Kind::inner};
            return;
        }
        fill(node->child[0], code * 2, depth + 1);
        fill(node->child[1], code * 2 + 1, depth + 1);
    }

    Entry entries_[1u << maxLookupBits] = {};
    const TreeNode* nodes_ = nullptr;
    std::uint32_t bits_ = lookupBits;
    std::int32_t plainBound_ = 0;
};
