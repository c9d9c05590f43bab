#pragma once

#include "reception/ErasureCode.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zoztools {

// Groups consecutive data packets of equal duration into blocks of k and computes m recovery
// packets per block through the project's erasure code: each data packet takes its row form
// (padded to the block's row length, the padding counted at its end), and recovery packet r is
// an 11-byte recovery header and recovery row r.
class RecoveryEncoder {
public:
    static constexpr std::size_t maxRowLength = 2032; // a multiple of 8 that fits a datagram after the header

    // Which matrix rows 1 and up follow: the project's, or another sender's (a Cauchy matrix on
    // other points, normalised the same way: row 0 is the XOR of the data rows for both, and any
    // k rows of either rebuild the block, but rows 1 and up of one never agree with the other's).
    enum class Matrix { ours, another };

    RecoveryEncoder(int k, int m, Matrix matrix = Matrix::ours);

    // Files a plain data packet; returns the plain recovery packets when it completes a block
    // (empty otherwise, and when the block could not be coded).
    std::vector<std::vector<std::uint8_t>> add(
        std::span<const std::uint8_t> packet, std::uint8_t version, std::uint32_t timestamp, std::uint16_t duration);

    int k() const noexcept { return k_; }
    int m() const noexcept { return m_; }

private:
    int k_;
    int m_;
    Matrix matrix_;
    ErasureCode code_;
    std::vector<std::vector<std::uint8_t>> pending_;
    std::uint32_t blockStart_ = 0;
};

} // namespace zoztools
