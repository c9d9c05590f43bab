#include "tools/RecoveryEncoder.h"

#include "tools/WireFormat.h"

#include <algorithm>
#include <stdexcept>

namespace zoztools {

namespace {

// GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), as the project's code.
std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) noexcept
{
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if ((y & 1u) != 0)
            product ^= x;
        x <<= 1;
        if ((x & 0x100u) != 0)
            x ^= 0x11du;
    }
    return static_cast<std::uint8_t>(product);
}

std::uint8_t gfInverse(std::uint8_t a) noexcept
{
    // a^254 = a^-1 in GF(256).
    std::uint8_t result = 1;
    for (int i = 0; i < 254; ++i)
        result = gfMul(result, a);
    return result;
}

// Another sender's coefficient of data row j in recovery row r: a Cauchy element 1 / (x_r + y_j)
// with x_r = 128 + r, y_j = j (ours takes x_r = k + r), column j scaled so that row 0 is all ones.
std::uint8_t anotherCoefficient(int recoveryRow, int dataRow) noexcept
{
    const auto x = static_cast<std::uint8_t>(128 + recoveryRow);
    const auto x0 = static_cast<std::uint8_t>(128);
    const auto y = static_cast<std::uint8_t>(dataRow);
    return gfMul(static_cast<std::uint8_t>(x0 ^ y), gfInverse(static_cast<std::uint8_t>(x ^ y)));
}

} // namespace

RecoveryEncoder::RecoveryEncoder(int k, int m, Matrix matrix)
    : k_(k)
    , m_(m)
    , matrix_(matrix)
    , code_(maxRowLength)
{
    if (k < 1 || m < 1 || k + m > ErasureCode::maxRows)
        throw std::invalid_argument("recovery needs 1 <= k, 1 <= m, k + m <= 256");
    // Points 128 + r and j stay distinct and apart from the other side's for every row.
    if (matrix == Matrix::another && (k > 128 || m > 128))
        throw std::invalid_argument("another sender's matrix needs k <= 128, m <= 128");
}

std::vector<std::vector<std::uint8_t>> RecoveryEncoder::add(
    std::span<const std::uint8_t> packet, std::uint8_t version, std::uint32_t timestamp, std::uint16_t duration)
{
    if (pending_.empty())
        blockStart_ = timestamp;
    pending_.emplace_back(packet.begin(), packet.end());
    if (static_cast<int>(pending_.size()) < k_)
        return {};

    std::size_t longest = 0;
    for (const auto& p : pending_)
        longest = std::max(longest, p.size());
    const std::size_t rowLength = std::min((longest + 7) / 8 * 8, maxRowLength);
    std::vector<std::vector<std::uint8_t>> rows;
    rows.reserve(pending_.size());
    for (const auto& p : pending_)
        rows.push_back(recoveryRowOf(p, rowLength));
    pending_.clear();

    std::vector<std::vector<std::uint8_t>> recovery(m_, std::vector<std::uint8_t>(rowLength));
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (const auto& r : rows)
        in.push_back(r.data());
    for (auto& r : recovery)
        out.push_back(r.data());
    if (code_.encode(k_, m_, in, out, rowLength) != ErasureCode::ok)
        return {};
    if (matrix_ == Matrix::another && k_ > 1) {
        for (int r = 1; r < m_; ++r) {
            std::vector<std::uint8_t>& row = recovery[static_cast<std::size_t>(r)];
            std::fill(row.begin(), row.end(), std::uint8_t{0});
            for (int j = 0; j < k_; ++j) {
                const std::uint8_t c = anotherCoefficient(r, j);
                const std::vector<std::uint8_t>& data = rows[static_cast<std::size_t>(j)];
                for (std::size_t i = 0; i < rowLength; ++i)
                    row[i] ^= gfMul(c, data[i]);
            }
        }
    }

    std::vector<std::vector<std::uint8_t>> packets;
    for (int r = 0; r < m_; ++r) {
        std::vector<std::uint8_t> p = writeRecoveryHeader(version, blockStart_, duration, static_cast<std::uint8_t>(r),
            static_cast<std::uint8_t>(k_), static_cast<std::uint8_t>(m_));
        p.insert(p.end(), recovery[r].begin(), recovery[r].end());
        packets.push_back(std::move(p));
    }
    return packets;
}

} // namespace zoztools
