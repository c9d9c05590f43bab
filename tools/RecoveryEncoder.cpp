#include "tools/RecoveryEncoder.h"

#include "tools/WireFormat.h"

#include <algorithm>
#include <stdexcept>

namespace zoztools {

RecoveryEncoder::RecoveryEncoder(int k, int m)
    : k_(k)
    , m_(m)
    , code_(maxRowLength)
{
    if (k < 1 || m < 1 || k + m > ErasureCode::maxRows)
        throw std::invalid_argument("recovery needs 1 <= k, 1 <= m, k + m <= 256");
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
