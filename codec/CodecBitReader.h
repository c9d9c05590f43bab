#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Reads a block of coded bytes most significant bit first. Every bit beyond the block reads as 0
// (fields that run past the end then fail the caller's checks), and the position may pass the
// end. A read takes one eight-byte load, not a loop over the bits.
class CodecBitReader {
public:
    void start(const std::uint8_t* data, std::uint32_t byteCount, std::uint32_t bitPosition = 0) noexcept
    {
        data_ = data;
        byteCount_ = byteCount;
        position_ = bitPosition;
    }

    // The next `width` (0..32) bits as a number, first bit highest, without moving.
    std::uint32_t peek(std::uint32_t width) const noexcept { return peekAt(position_, width); }

    // The `width` (0..32) bits at bit `position`, first bit highest: peek for a caller that keeps
    // the position in a variable of its own (in a register, rather than written back after every
    // code).
    std::uint32_t peekAt(std::uint32_t position, std::uint32_t width) const noexcept
    {
        if (width == 0)
            return 0;
        return static_cast<std::uint32_t>((window(position) << (position & 7u)) >> (64u - width));
    }

    void skip(std::uint32_t width) noexcept { position_ += width; }

    // The next `width` bits; beyond 32 only the last 32 are kept, as a shift register keeps them.
    std::uint32_t read(std::uint32_t width) noexcept
    {
        if (width > 32) {
            skip(width - 32);
            width = 32;
        }
        const std::uint32_t v = peek(width);
        skip(width);
        return v;
    }

    std::uint32_t position() const noexcept { return position_; } // in bits
    void setPosition(std::uint32_t bits) noexcept { position_ = bits; }

    // Bytes touched so far (a started byte counts), never more than the block.
    std::uint32_t roundedBytes() const noexcept
    {
        const std::uint32_t p = position_ / 8u + ((position_ & 7u) != 0 ? 1u : 0u);
        return p < byteCount_ ? p : byteCount_;
    }

private:
    // The eight bytes from the current byte on, first byte highest; zeros beyond the block.
    std::uint64_t window(std::uint32_t position) const noexcept
    {
        const std::uint32_t at = position / 8u;
        if (at < byteCount_ && byteCount_ - at >= 8) {
            std::uint64_t v;
            std::memcpy(&v, data_ + at, sizeof v);
            if constexpr (std::endian::native == std::endian::little)
                v = __builtin_bswap64(v);
            return v;
        }
        std::uint64_t v = 0;
        for (std::uint32_t k = 0; k < 8; ++k)
            v = (v << 8) | (at + k < byteCount_ ? data_[at + k] : 0u);
        return v;
    }

    const std::uint8_t* data_ = nullptr;
    std::uint32_t byteCount_ = 0;
    std::uint32_t position_ = 0;
};
