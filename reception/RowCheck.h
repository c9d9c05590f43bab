#pragma once

#include "reception/ErasureCode.h"
#include "reception/RedundancyBlockDecoder.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// The check of a recovery block's rows against each other. A block's rows are one code word: with
// more than k of them they must agree, and a row damaged on the way (a data packet with a flipped
// bit that still decodes, a cut-off end, a damaged recovery row) shows as a disagreement. This
// works a block's data rows out of any k of its rows, checks the rows it did not need against
// them, and looks for the one row whose leaving out makes the others agree: with k + 2 rows or
// more by the agreement itself, with one row to spare by which choice rebuilds packets that carry
// their own place in the stream. It never changes the block's rows: solutions are worked on
// copies, so a later finding can solve again.
//
// Plain kernel: no threads, no log; the work area is sized at construction and nothing is
// allocated afterwards. One object per thread.
class RowCheck {
public:
    // Which rows a solution is built from: present rows only, at least k of them.
    using RowSet = std::bitset<RedundancyBlockDecoder::maxRows>;
    // Whether the bytes of a rebuilt packet decode as far as can be told without the packets
    // before it (its header and coded data parse, the data end where the packet ends).
    using PacketCheck = std::function<bool(std::span<const std::uint8_t>)>;
    enum class Result { failed, unchecked, consistent, inconsistent };

    // Rows of at most `rowBytes` bytes.
    RowCheck(std::size_t rowBytes, PacketCheck check);
    RowCheck(const RowCheck&) = delete;
    RowCheck& operator=(const RowCheck&) = delete;

    // Works the block's data rows out of the rows in `use` (solved() gives them) and checks the
    // rows of `use` the rebuild did not need against them (checked() and disagreeing() say which,
    // every one of them, not only up to the first that disagrees).
    Result solve(const RedundancyBlockDecoder& block, const RowSet& use) noexcept;
    // Data row `row` of the last solution.
    const std::uint8_t* solved(int row) const noexcept { return solved_[static_cast<std::size_t>(row)]; }
    // The recovery rows (k + r) the last solution was checked against, and those of them that
    // disagree with it; both empty when it failed.
    const RowSet& checked() const noexcept { return checked_; }
    const RowSet& disagreeing() const noexcept { return disagreeing_; }
    // The present rows without recovery rows 1 and up: the rows of a sender whose rows 1 and up
    // follow another code than ours (row 0 is the XOR of the data rows for every sender).
    static RowSet withoutFurtherRows(const RedundancyBlockDecoder& block, RowSet rows) noexcept;
    static RowSet presentRows(const RedundancyBlockDecoder& block) noexcept;
    // Whether the last solution (of every present row of the block) disagrees only as rows 1 and
    // up of another code would: row 0 took part (rebuilt a data row, or was checked) and does not
    // disagree, or was lost from a block whose data rows all came and two or more rows 1 and up
    // were checked, and every row 1 and up checked does. (Without row 0, a block in which one
    // packet disagrees as a damaged one is told by disagreeingRow first.)
    bool onlyFurtherRowsDisagree(const RedundancyBlockDecoder& block) const noexcept;
    // The one row without which the others agree (k + 2 rows or more); -1 when there is none or
    // more than one.
    int disagreeingRow(const RedundancyBlockDecoder& block, const RowSet& present) noexcept;
    // With one row to spare: the one row whose leaving out makes every rebuilt data row a packet
    // of its place in the stream; -1 when not exactly one.
    int implausibleRow(const RedundancyBlockDecoder& block, const RowSet& present) noexcept;
    // Whether `bytes`, data row `row` of the block padded to the block's row length, is a packet
    // of that row's place.
    bool plausibleRow(const RedundancyBlockDecoder& block, int row, const std::uint8_t* bytes) const noexcept;
    // The length of a packet padded to `rowLength` from its padding count; 0 when the count is
    // not one a sender can have written (width 3, or a count that leaves less than a header).
    static std::uint32_t packetLength(const std::uint8_t* row, std::uint32_t rowLength) noexcept;

private:
    // The one present row whose leaving out passes `passes(row, rows used)`, with at least
    // `spare` rows beyond k; -1 when none or more than one does.
    template <typename Passes>
    int oneRowOut(const RedundancyBlockDecoder& block, const RowSet& present, int spare, Passes&& passes) noexcept;
    // Whether the last solution holds, for every data row in `rows`, a packet of that row's place.
    bool plausibleSolution(const RedundancyBlockDecoder& block, const RowSet& rows) const noexcept;
    static std::uint8_t streamVersion(const RedundancyBlockDecoder& block) noexcept;

    std::size_t rowBytes_;
    PacketCheck check_;
    ErasureCode code_;
    std::vector<ErasureCode::Row> decodeBlocks_;
    // A solution's working rows: copies of the recovery rows a rebuild turns into data rows, the
    // data rows it reads, and the recovery rows worked out from them to check the others.
    std::unique_ptr<std::uint8_t[]> solveRows_;
    std::unique_ptr<std::uint8_t[]> encodedRows_;
    std::vector<const std::uint8_t*> solved_; // data row i of the last solution
    RowSet checked_;
    RowSet disagreeing_;
    std::vector<std::uint8_t*> encoded_;
};
