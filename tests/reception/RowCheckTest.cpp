// The agreement check of a recovery block's rows on its own: blocks of four data rows and one to
// four recovery rows, as they arrive whole or with a data row lost, with a recovery row or a data
// row damaged on the way, or with recovery rows 1 and up from another sender's matrix (ours XORed
// with noise, as such rows look from here). The rows are made the way a sender makes them (padded
// data packets, rows from the erasure code), and what the check finds is stated per case from how
// the block was made, not from what the check happens to do.

#include "reception/RowCheck.h"

#include "reception/ErasureCode.h"
#include "tests/reception/StreamWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {
// Its own names: the folder's tests are also compiled together in one file.
namespace rowcheck {

using Bytes = std::vector<std::uint8_t>;
constexpr int k = 4;
constexpr std::uint32_t start = 1'000'000;
constexpr std::uint16_t duration = 1024;
constexpr std::size_t rowLength = 200;

// A block as a sender sends it: k data packets of their place in the stream, padded to the row
// length with the count of added bytes at the end, and m recovery rows over them.
struct Block {
    std::vector<Bytes> data; // padded, as filed
    std::vector<Bytes> recovery;
    RedundancyBlockDecoder decoder;

    Block(int m, std::mt19937& rng)
    {
        ErasureCode code(rowLength);
        for (int i = 0; i < k; ++i) {
            Bytes p = zoztest::dataPacket(start + static_cast<std::uint32_t>(i) * duration, duration, 100 + rng() % 90);
            for (std::size_t b = 8; b < p.size(); ++b)
                p[b] = static_cast<std::uint8_t>(rng());
            const std::size_t added = rowLength - p.size();
            p.resize(rowLength, 0);
            p[1] |= 1u << 2; // a one-byte count
            p[rowLength - 1] = static_cast<std::uint8_t>(added);
            data.push_back(p);
        }
        recovery.assign(static_cast<std::size_t>(m), Bytes(rowLength));
        std::vector<const std::uint8_t*> in;
        std::vector<std::uint8_t*> out;
        for (const Bytes& r : data)
            in.push_back(r.data());
        for (Bytes& r : recovery)
            out.push_back(r.data());
        EXPECT_EQ(code.encode(k, m, in, out, rowLength), 0);
        decoder.isFree = false;
        decoder.start = start;
        decoder.end = start + k * duration - 1;
        decoder.blockLength = rowLength;
        decoder.k = k;
        decoder.m = static_cast<std::uint8_t>(m);
        decoder.rowDuration = duration;
        decoder.packetDuration = duration;
    }

    // Files the rows as they arrive: every one but the rows in `lost` (data rows 0 to k - 1,
    // recovery rows from k on).
    void file(const std::vector<int>& lost)
    {
        const auto arrived = [&](int row) { return std::find(lost.begin(), lost.end(), row) == lost.end(); };
        for (int i = 0; i < k; ++i)
            if (arrived(i))
                set(i, data[static_cast<std::size_t>(i)], RedundancyBlockDecoder::normalRow);
        for (int r = 0; r < decoder.m; ++r)
            if (arrived(k + r))
                set(k + r, recovery[static_cast<std::size_t>(r)], RedundancyBlockDecoder::recoveryRow);
    }

private:
    void set(int row, Bytes& bytes, std::int32_t state)
    {
        decoder.rows[row] = {bytes.data(), rowLength, state, row < k ? row : row - k, -1};
        if (state == RedundancyBlockDecoder::normalRow)
            ++decoder.normalCount;
        else
            ++decoder.recoveryCount;
    }
};

enum class Kind {
    agreeing,
    dataRowLost,
    recoveryRowDamaged, // the last recovery row, in a byte that the rebuilt packets' timestamps come from
    dataRowDamaged, // data row 2, in its coded data: it still reads as a packet of its place
    foreignRows, // recovery rows 1 and up from another matrix
    foreignRowsDataRowLost,
    foreignRowsRowZeroLost, // rows 1 and up from another matrix, row 0 lost, every data row there
    dataRowDamagedRowZeroLost, // data row 2 damaged, row 0 lost
};

const char* name(Kind kind)
{
    switch (kind) {
    case Kind::agreeing: return "agreeing";
    case Kind::dataRowLost: return "data row 1 lost";
    case Kind::recoveryRowDamaged: return "last recovery row damaged";
    case Kind::dataRowDamaged: return "data row 2 damaged";
    case Kind::foreignRows: return "rows 1 and up from another matrix";
    case Kind::foreignRowsDataRowLost: return "rows 1 and up from another matrix, data row 1 lost";
    case Kind::foreignRowsRowZeroLost: return "rows 1 and up from another matrix, row 0 lost";
    case Kind::dataRowDamagedRowZeroLost: return "data row 2 damaged, row 0 lost";
    }
    return "?";
}

using Result = RowCheck::Result;

TEST(RowCheckTest, FindsWhichRowDisagreesInBlocksOfOneToFourRecoveryRows)
{
    struct Case {
        Kind kind;
        int m;
        Result all; // solve over every present row
        std::vector<int> disagreeing; // recovery rows (r) the solution over every row disagrees with
        int disagreeingRow; // -1: none, or not exactly one
        int implausibleRow;
        Result rowZeroOnly; // solve without rows 1 and up
        // The solution over every row disagrees only as another code's rows 1 and up would.
        bool asAnotherCode = false;
    };
    const int r0 = k; // row numbers of the recovery rows
    const std::vector<Case> cases{
        {Kind::agreeing, 1, Result::consistent, {}, -1, -1, Result::consistent},
        {Kind::agreeing, 2, Result::consistent, {}, -1, -1, Result::consistent},
        {Kind::agreeing, 3, Result::consistent, {}, -1, -1, Result::consistent},
        {Kind::agreeing, 4, Result::consistent, {}, -1, -1, Result::consistent},
        // With a row lost the rows left rebuild it; with one row to spare or more they check it.
        {Kind::dataRowLost, 1, Result::unchecked, {}, -1, -1, Result::unchecked},
        {Kind::dataRowLost, 2, Result::consistent, {}, -1, -1, Result::unchecked},
        {Kind::dataRowLost, 3, Result::consistent, {}, -1, -1, Result::unchecked},
        {Kind::dataRowLost, 4, Result::consistent, {}, -1, -1, Result::unchecked},
        // One row to spare finds the damage; only the rebuilds tell that it is the recovery row
        // (every data row rebuilt from it is no packet of its place). Two or more rows to spare
        // tell it by their agreement; the rebuilds do not, as leaving out any one recovery row of
        // a whole block rebuilds nothing to judge.
        {Kind::recoveryRowDamaged, 1, Result::inconsistent, {0}, -1, r0 + 0, Result::inconsistent},
        {Kind::recoveryRowDamaged, 2, Result::inconsistent, {1}, r0 + 1, -1, Result::consistent, true},
        {Kind::recoveryRowDamaged, 3, Result::inconsistent, {2}, r0 + 2, -1, Result::consistent},
        {Kind::recoveryRowDamaged, 4, Result::inconsistent, {3}, r0 + 3, -1, Result::consistent},
        // A damaged data row disagrees with every recovery row. One row to spare cannot place it:
        // the row or any data row may be the damaged one.
        {Kind::dataRowDamaged, 1, Result::inconsistent, {0}, -1, -1, Result::inconsistent},
        {Kind::dataRowDamaged, 2, Result::inconsistent, {0, 1}, 2, -1, Result::inconsistent},
        {Kind::dataRowDamaged, 3, Result::inconsistent, {0, 1, 2}, 2, -1, Result::inconsistent},
        {Kind::dataRowDamaged, 4, Result::inconsistent, {0, 1, 2, 3}, 2, -1, Result::inconsistent},
        // Another sender's rows 1 and up disagree, row 0 agrees. With two of them no single row is
        // the odd one: only leaving rows 1 and up out altogether makes the block agree. (A single
        // row 1 damaged on the way looks the same as another code's from one block; the odd row
        // found tells it.)
        {Kind::foreignRows, 1, Result::consistent, {}, -1, -1, Result::consistent},
        {Kind::foreignRows, 2, Result::inconsistent, {1}, r0 + 1, -1, Result::consistent, true},
        {Kind::foreignRows, 3, Result::inconsistent, {1, 2}, -1, -1, Result::consistent, true},
        {Kind::foreignRows, 4, Result::inconsistent, {1, 2, 3}, -1, -1, Result::consistent, true},
        // Row 0 rebuilds the lost row; rows 1 and up contradict it.
        {Kind::foreignRowsDataRowLost, 1, Result::unchecked, {}, -1, -1, Result::unchecked},
        {Kind::foreignRowsDataRowLost, 2, Result::inconsistent, {1}, -1, r0 + 1, Result::unchecked, true},
        {Kind::foreignRowsDataRowLost, 3, Result::inconsistent, {1, 2}, -1, -1, Result::unchecked, true},
        {Kind::foreignRowsDataRowLost, 4, Result::inconsistent, {1, 2, 3}, -1, -1, Result::unchecked, true},
        // Row 0 lost, every data row there: rows 1 and up are checked against the packets as they
        // came, and disagree all. One of them alone is the row without which the rest rebuild no
        // implausible packet; two or more leave no single one out. One alone could as well be
        // disagreeing with a damaged packet: only two or more disagree as another code's.
        {Kind::foreignRowsRowZeroLost, 1, Result::unchecked, {}, -1, -1, Result::unchecked},
        {Kind::foreignRowsRowZeroLost, 2, Result::inconsistent, {1}, -1, r0 + 1, Result::unchecked},
        {Kind::foreignRowsRowZeroLost, 3, Result::inconsistent, {1, 2}, -1, -1, Result::unchecked, true},
        {Kind::foreignRowsRowZeroLost, 4, Result::inconsistent, {1, 2, 3}, -1, -1, Result::unchecked, true},
        // A damaged data row disagrees with every row 1 and up as well. With two of them or more the
        // damaged row is the one without which they agree, found before their disagreement counts
        // as another code's; with one, nothing tells it, and the rows do not pass for another code's.
        {Kind::dataRowDamagedRowZeroLost, 1, Result::unchecked, {}, -1, -1, Result::unchecked},
        {Kind::dataRowDamagedRowZeroLost, 2, Result::inconsistent, {1}, -1, -1, Result::unchecked},
        {Kind::dataRowDamagedRowZeroLost, 3, Result::inconsistent, {1, 2}, 2, -1, Result::unchecked, true},
        {Kind::dataRowDamagedRowZeroLost, 4, Result::inconsistent, {1, 2, 3}, 2, -1, Result::unchecked, true},
    };
    RowCheck check(2048, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.kind)) + ", m " + std::to_string(c.m));
        std::mt19937 rng(static_cast<unsigned>(c.m * 31 + static_cast<int>(c.kind)));
        Block block(c.m, rng);
        const std::vector<Bytes> sent = block.data;
        std::vector<int> lost;
        switch (c.kind) {
        case Kind::agreeing: break;
        case Kind::dataRowLost:
        case Kind::foreignRowsDataRowLost: lost = {1}; break;
        case Kind::foreignRowsRowZeroLost: lost = {r0}; break;
        case Kind::recoveryRowDamaged: block.recovery.back()[3] ^= 0x10; break;
        case Kind::dataRowDamaged: block.data[2][120] ^= 0x04; break;
        case Kind::dataRowDamagedRowZeroLost:
            block.data[2][120] ^= 0x04;
            lost = {r0};
            break;
        case Kind::foreignRows: break;
        }
        if (c.kind == Kind::foreignRows || c.kind == Kind::foreignRowsDataRowLost
            || c.kind == Kind::foreignRowsRowZeroLost)
            for (std::size_t r = 1; r < block.recovery.size(); ++r)
                for (std::uint8_t& b : block.recovery[r])
                    b ^= static_cast<std::uint8_t>(rng());
        block.file(lost);
        const RedundancyBlockDecoder& decoder = block.decoder;
        const RowCheck::RowSet present = RowCheck::presentRows(decoder);

        EXPECT_EQ(check.solve(decoder, present), c.all);
        RowCheck::RowSet disagreeing;
        for (const int r : c.disagreeing)
            disagreeing.set(static_cast<std::size_t>(k + r));
        EXPECT_EQ(check.disagreeing(), disagreeing);
        EXPECT_EQ(check.onlyFurtherRowsDisagree(decoder), c.asAnotherCode);
        // What a solution rebuilds from rows that agree is the row as sent.
        std::vector<int> lostData;
        std::copy_if(lost.begin(), lost.end(), std::back_inserter(lostData), [](int row) { return row < k; });
        if (c.all != Result::inconsistent)
            for (const int i : lostData)
                EXPECT_TRUE(std::equal(sent[static_cast<std::size_t>(i)].begin(),
                    sent[static_cast<std::size_t>(i)].end(), check.solved(i)))
                    << "data row " << i;
        EXPECT_EQ(check.disagreeingRow(decoder, present), c.disagreeingRow);
        EXPECT_EQ(check.implausibleRow(decoder, present), c.implausibleRow);

        const RowCheck::RowSet rowZero = RowCheck::withoutFurtherRows(decoder, present);
        EXPECT_EQ(rowZero.count(), present.count() - static_cast<std::size_t>(c.m - 1));
        EXPECT_EQ(check.solve(decoder, rowZero), c.rowZeroOnly);
        if (c.rowZeroOnly != Result::inconsistent)
            for (const int i : lostData)
                EXPECT_TRUE(std::equal(sent[static_cast<std::size_t>(i)].begin(),
                    sent[static_cast<std::size_t>(i)].end(), check.solved(i)))
                    << "data row " << i << " from row 0";
    }
}

} // namespace rowcheck
} // namespace
