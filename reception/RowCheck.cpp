#include "reception/RowCheck.h"

#include "codec/Timestamp.h"
#include "reception/TrpHeader.h"

#include <cstring>

namespace {

// The smallest data packet: a shorter rebuilt length can only come from a corrupt rebuild.
constexpr std::uint32_t minimumPacketBytes = 8;

} // namespace

RowCheck::RowCheck(std::size_t rowBytes, PacketCheck check)
    : rowBytes_(rowBytes)
    , check_(std::move(check))
    , code_(rowBytes)
    , decodeBlocks_(RedundancyBlockDecoder::maxRows)
    , solveRows_(new std::uint8_t[ErasureCode::maxRows * rowBytes])
    , encodedRows_(new std::uint8_t[ErasureCode::maxRows * rowBytes])
    , solved_(RedundancyBlockDecoder::maxRows, nullptr)
    , encoded_(RedundancyBlockDecoder::maxRows, nullptr)
{
    for (std::size_t i = 0; i < encoded_.size(); ++i)
        encoded_[i] = encodedRows_.get() + i * rowBytes_;
}

std::uint32_t RowCheck::packetLength(const std::uint8_t* row, std::uint32_t blockLength) noexcept
{
    const unsigned width = (row[1] >> 2) & 3u;
    std::uint32_t added = 0;
    if (width == 3)
        return 0;
    if (width == 1)
        added = row[blockLength - 1];
    else if (width == 2)
        added = (static_cast<std::uint32_t>(row[blockLength - 2]) << 8) | row[blockLength - 1];
    if (added > blockLength || blockLength - added < minimumPacketBytes)
        return 0;
    return blockLength - added;
}

bool RowCheck::plausibleRow(const RedundancyBlockDecoder& block, int row, const std::uint8_t* bytes) const noexcept
{
    // A packet carries its own place: its header's timestamp and duration must be those of its
    // row, its version the stream's, and its padding count one a sender writes; a row worked out
    // from a damaged one matches all of that only by chance (about 2^-48) where the damage reaches
    // the header. Damage further on shows when the packet's coded data do not parse.
    const std::uint32_t length = packetLength(bytes, block.blockLength);
    if (length == 0)
        return false;
    TRP::Header header;
    if (TRP::parseHeader({bytes, length}, header) != TRP::HeaderStatus::ok || header.recovery)
        return false;
    const std::uint8_t version = streamVersion(block);
    const std::uint64_t place = Timestamp::advance(block.start, static_cast<std::uint64_t>(row) * block.rowDuration);
    if (header.timestamp != place || header.duration != block.rowDuration
        || (version != 0xff && header.version != version))
        return false;
    return !check_ || check_({bytes, length});
}

bool RowCheck::plausibleSolution(const RedundancyBlockDecoder& block, const RowSet& rows) const noexcept
{
    for (int i = 0; i < block.k; ++i)
        if (rows.test(static_cast<std::size_t>(i)) && !plausibleRow(block, i, solved_[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

int RowCheck::implausibleRow(const RedundancyBlockDecoder& block, const RowSet& present) noexcept
{
    RowSet missing;
    for (int i = 0; i < block.k; ++i)
        if (!present.test(static_cast<std::size_t>(i)))
            missing.set(static_cast<std::size_t>(i));
    return oneRowOut(block, present, 1, [&](int x, const RowSet& use) {
        if (solve(block, use) == Result::failed)
            return false;
        RowSet rebuilt = missing;
        if (x < block.k)
            rebuilt.set(static_cast<std::size_t>(x));
        // Leaving out a recovery row when no data row is missing rebuilds nothing to judge: that
        // row may be the damaged one as well as any, so it stays a candidate, and the search
        // finds nothing unless it is the only one.
        return rebuilt.none() || plausibleSolution(block, rebuilt);
    });
}

RowCheck::RowSet RowCheck::presentRows(const RedundancyBlockDecoder& block) noexcept
{
    RowSet present;
    for (int i = 0; i < block.k + block.m; ++i)
        if (block.rows[i].state != RedundancyBlockDecoder::emptyRow)
            present.set(static_cast<std::size_t>(i));
    return present;
}

RowCheck::RowSet RowCheck::withoutFurtherRows(const RedundancyBlockDecoder& block, RowSet rows) noexcept
{
    for (int r = block.k + 1; r < block.k + block.m; ++r)
        rows.reset(static_cast<std::size_t>(r));
    return rows;
}

bool RowCheck::onlyFurtherRowsDisagree(const RedundancyBlockDecoder& block) const noexcept
{
    // With more than one data row missing the rebuild took a row 1 or up as well.
    const auto rowZero = static_cast<std::size_t>(block.k);
    const bool rowZeroThere = block.rows[rowZero].state == RedundancyBlockDecoder::recoveryRow;
    const int missing = block.k - block.normalCount;
    if (rowZeroThere ? missing > 1 : missing != 0)
        return false;
    RowSet further = checked_;
    further.reset(rowZero);
    // Without row 0 the packets as they came were checked against rows 1 and up alone, which a
    // damaged packet contradicts all the same: only two or more of them tell it, by the one packet
    // without which they agree (disagreeingRow), so that their disagreeing together, with no such
    // packet, is another code's.
    if (!rowZeroThere && further.count() < 2)
        return false;
    return further.any() && !disagreeing_.test(rowZero) && disagreeing_ == further;
}

RowCheck::Result RowCheck::solve(const RedundancyBlockDecoder& block, const RowSet& use) noexcept
{
    checked_.reset();
    disagreeing_.reset();
    const int k = block.k;
    const std::size_t length = block.blockLength;
    // The rebuild takes every data row of `use` and as many of its recovery rows, lowest first, as
    // the missing data rows need; the recovery rows are copied, as the rebuild writes the missing
    // data rows over them.
    std::size_t entries = 0;
    for (int i = 0; i < k; ++i)
        if (use.test(static_cast<std::size_t>(i)))
            decodeBlocks_[entries++] = {block.rows[i].data, static_cast<std::uint8_t>(i)};
    int firstUnused = k + block.m;
    for (int r = k; r < k + block.m; ++r) {
        if (!use.test(static_cast<std::size_t>(r)))
            continue;
        if (entries == static_cast<std::size_t>(k)) {
            firstUnused = r;
            break;
        }
        std::uint8_t* copy = solveRows_.get() + entries * rowBytes_;
        std::memcpy(copy, block.rows[r].data, length);
        decodeBlocks_[entries++] = {copy, static_cast<std::uint8_t>(r)};
    }
    if (entries < static_cast<std::size_t>(k))
        return Result::failed;
    if (code_.rebuild(k, block.m, std::span(decodeBlocks_).first(static_cast<std::size_t>(k)), length) != 0)
        return Result::failed;
    for (std::size_t e = 0; e < static_cast<std::size_t>(k); ++e)
        solved_[decodeBlocks_[e].row] = decodeBlocks_[e].data;
    if (firstUnused == k + block.m)
        return Result::unchecked;
    // Every recovery row of `use` the rebuild did not take must be what the data rows give.
    const std::span<const std::uint8_t* const> data(solved_.data(), static_cast<std::size_t>(k));
    const std::span<std::uint8_t* const> worked(encoded_.data(), static_cast<std::size_t>(block.m));
    if (code_.encode(k, block.m, data, worked, length) != 0)
        return Result::failed;
    for (int r = firstUnused; r < k + block.m; ++r) {
        if (!use.test(static_cast<std::size_t>(r)))
            continue;
        checked_.set(static_cast<std::size_t>(r));
        if (std::memcmp(encoded_[static_cast<std::size_t>(r - k)], block.rows[r].data, length) != 0)
            disagreeing_.set(static_cast<std::size_t>(r));
    }
    return disagreeing_.any() ? Result::inconsistent : Result::consistent;
}

template <typename Passes>
int RowCheck::oneRowOut(const RedundancyBlockDecoder& block, const RowSet& present, int spare, Passes&& passes) noexcept
{
    // Each trial rebuilds and works out every recovery row: bounded so that a block of hundreds
    // of rows cannot hold up the processing thread for long.
    constexpr int maxTrialRows = 512;
    if (static_cast<int>(present.count()) < block.k + spare || block.k * (block.k + block.m) > maxTrialRows)
        return -1;
    int found = -1;
    for (int x = 0; x < block.k + block.m; ++x) {
        if (!present.test(static_cast<std::size_t>(x)))
            continue;
        RowSet use = present;
        use.reset(static_cast<std::size_t>(x));
        if (!passes(x, use))
            continue;
        if (found >= 0)
            return -1;
        found = x;
    }
    return found;
}

int RowCheck::disagreeingRow(const RedundancyBlockDecoder& block, const RowSet& present) noexcept
{
    return oneRowOut(
        block, present, 2, [&](int, const RowSet& use) { return solve(block, use) == Result::consistent; });
}

std::uint8_t RowCheck::streamVersion(const RedundancyBlockDecoder& block) noexcept
{
    for (int i = 0; i < block.k; ++i)
        if (block.rows[i].state == RedundancyBlockDecoder::normalRow)
            return block.rows[i].data[0];
    return 0xff;
}
