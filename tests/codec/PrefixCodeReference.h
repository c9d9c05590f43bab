#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace zoztest {

// Decodes prefix codes bit by bit from a code list (symbol, code, length), independently of the
// decoders' trees and look-up tables: the oracle for their fast paths. Bits past the block read
// as 0; a code is accepted only if it ends inside the block.
class PrefixCodeReference {
public:
    void add(std::int32_t symbol, std::uint64_t code, std::uint32_t length)
    {
        if (length == 0)
            return;
        codes_[{length, code}] = symbol;
        ++leaves_;
        lone_ = symbol;
    }

    bool bit(const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t position) const
    {
        return position / 8 < byteCount && ((data[position / 8] >> (7 - position % 8)) & 1u) != 0;
    }

    std::uint32_t bits(
        const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t& position, std::uint32_t width) const
    {
        std::uint32_t v = 0;
        for (std::uint32_t i = 0; i < width; ++i)
            v = (v << 1) | (bit(data, byteCount, position++) ? 1u : 0u);
        return v;
    }

    // One symbol from `position`; false (position at the block's end) when the code is cut.
    bool symbol(const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t& position, std::int32_t& symbol) const
    {
        const std::uint32_t totalBits = byteCount * 8;
        if (leaves_ == 1) { // a lone leaf: one bit of either value
            ++position;
            symbol = lone_;
            return true;
        }
        std::uint64_t code = 0;
        for (std::uint32_t length = 1;; ++length) {
            code = code * 2 + (bit(data, byteCount, position++) ? 1u : 0u);
            const auto found = codes_.find({length, code});
            if (found != codes_.end()) {
                symbol = found->second;
                return true;
            }
            if (position >= totalBits) {
                position = totalBits;
                return false;
            }
        }
    }

    std::uint32_t longest() const { return codes_.empty() ? 0 : codes_.rbegin()->first.first; }

private:
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::int32_t> codes_;
    std::uint32_t leaves_ = 0;
    std::int32_t lone_ = 0;
};

} // namespace zoztest
