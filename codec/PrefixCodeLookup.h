#pragma once

#include <cstdint>

// Node of a prefix-code tree rebuilt from a block's histogram.
struct TreeNode {
    TreeNode* child[2]; // followed on a 0 and a 1 bit; null in a leaf
    std::int32_t symbol;
    std::uint64_t code;
    std::uint32_t length;
    std::uint8_t isLeaf; // set by the code walk; walks stop on it, never on null children
};

// The first `lookupBits` levels of a prefix-code tree as one table, so that a symbol costs one
// look-up instead of a branch per bit. The next lookupBits bits of the stream index an entry that
// names the leaf they begin with and its code length, or the inner node they lead to (a longer
// code, walked on from there bit by bit), or the missing branch they meet in a malformed tree.
// Rebuilt with every tree: 2^lookupBits entries, a few hundred nanoseconds.
class PrefixCodeLookup {
public:
    static constexpr std::uint32_t lookupBits = 8;

    enum class Kind : std::uint8_t { leaf, inner, missing };
    struct Entry {
        std::int32_t symbol; // of the leaf
        std::uint16_t length; // bits the entry stands for: the code's (a lone root leaf: 1), lookupBits, or
                              // the bits up to and including the missing branch
        Kind kind;
        bool plain; // a leaf of a value (not an escape or the zero run)
        const TreeNode* node; // the inner node reached after lookupBits bits
    };

    void build(const TreeNode* root) noexcept { fill(root, 0, 0); }

    const Entry& operator[](std::uint32_t bits) const noexcept { return entries_[bits]; }

private:
    void fill(const TreeNode* node, std::uint32_t code, std::uint32_t depth) noexcept
    {
        const std::uint32_t first = code << (lookupBits - depth);
        const std::uint32_t count = 1u << (lookupBits - depth);
        if (node == nullptr) {
            for (std::uint32_t i = 0; i < count; ++i)
                entries_[first + i] = Entry{0, static_cast<std::uint16_t>(depth), Kind::missing, false, nullptr};
            return;
        }
        if (node->child[0] == nullptr) { // a leaf, as the code walk marks them
            const auto length = static_cast<std::uint16_t>(depth == 0 ? 1 : depth);
            const bool plain = node->symbol > -255 && node->symbol < 255;
            for (std::uint32_t i = 0; i < count; ++i)
                entries_[first + i] = Entry{node->symbol, length, Kind::leaf, plain, node};
            return;
        }
        if (depth == lookupBits) {
            entries_[first] = Entry{0, static_cast<std::uint16_t>(depth), Kind::inner, false, node};
            return;
        }
        fill(node->child[0], code * 2, depth + 1);
        fill(node->child[1], code * 2 + 1, depth + 1);
    }

    Entry entries_[1u << lookupBits] = {};
};
