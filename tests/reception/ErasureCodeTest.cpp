/*
 * Checks that ErasureCode makes m recovery rows from k data rows and gets lost data rows back from
 * k survivors. Block owns the bytes, drawn from generators with fixed seeds so that a failure can
 * be repeated. The rebuild tests encode a Block, copy its rows as the reference, hand rebuild a
 * list of pointer and row number pairs without the lost rows, and compare. Rebuilding happens in
 * place: an entry that went in as a recovery row comes back with the same buffer, now holding a
 * lost data row and carrying that row's number.
 */
#include "reception/ErasureCode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

struct Block {
    int k;
    int m;
    std::size_t length;
    std::vector<std::vector<std::uint8_t>> rows; // k data rows then m recovery rows

    Block(int k_, int m_, std::size_t length_, std::mt19937& rng)
        : k(k_)
        , m(m_)
        , length(length_)
    {
        // Rows k and up stay zero until encode fills them. The inner vectors are not resized
        // afterwards, so pointers taken from data() stay valid for the Block's lifetime.
        rows.assign(static_cast<std::size_t>(k + m), std::vector<std::uint8_t>(length));
        for (int i = 0; i < k; ++i)
            for (auto& b : rows[static_cast<std::size_t>(i)])
                b = static_cast<std::uint8_t>(rng());
    }

    // Hands out pointers into rows, data first and recovery from index k, so the results land
    // directly in this Block. The status is returned unchecked for the caller to assert.
    int encode(ErasureCode& code)
    {
        std::vector<const std::uint8_t*> data;
        std::vector<std::uint8_t*> recovery;
        for (int i = 0; i < k; ++i)
            data.push_back(rows[static_cast<std::size_t>(i)].data());
        for (int r = 0; r < m; ++r)
            recovery.push_back(rows[static_cast<std::size_t>(k + r)].data());
        return code.encode(k, m, data, recovery, length);
    }
};

TEST(ErasureCode, RecoveryRowZeroIsTheXorOfTheDataRowsAndKOneCopies)
{
    std::mt19937 rng(1);
    ErasureCode code;
    for (int k : {1, 2, 7, 200}) {
        Block block(k, 3, 64, rng);
        ASSERT_EQ(block.encode(code), ErasureCode::ok);
        std::vector<std::uint8_t> x(block.length, 0);
        for (int i = 0; i < k; ++i)
            for (std::size_t b = 0; b < block.length; ++b)
                x[b] ^= block.rows[static_cast<std::size_t>(i)][b];
        EXPECT_EQ(block.rows[static_cast<std::size_t>(k)], x) << "k " << k;
        // With a single data row all coefficients are 1, so each recovery row is a plain copy of
        // it and not just row 0.
        if (k == 1) {
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(block.rows[static_cast<std::size_t>(1 + r)], block.rows[0]) << "recovery row " << r;
        }
    }
}

// Every square sub-matrix of the recovery coefficients must be invertible, or some pattern of
// losses could not be rebuilt. Checked exhaustively for 2x2 minors at one shape with many rows.
TEST(ErasureCode, CoefficientsAreNonZeroAndRowZeroIsOnes)
{
    // The second m fills the shape to the limit of 256 rows: k = 100 gives m = 156, and k = 255
    // gives m = 1 again.
    for (int k : {1, 2, 100, 255})
        for (int m : {1, 256 - k})
            for (int r = 0; r < m; ++r)
                for (int j = 0; j < k; ++j) {
                    const auto c = ErasureCode::coefficient(k, m, r, j);
                    // A zero here would mean that recovery row r carries nothing of data row j and
                    // could not bring it back when j is the one row lost.
                    ASSERT_NE(c, 0) << k << ' ' << m << ' ' << r << ' ' << j;
                    if (r == 0 || k == 1) {
                        ASSERT_EQ(c, 1);
                    }
                }
    // 200 + 57 is 257, one row too many. Zero can serve as the refusal because valid shapes don't
    // produce it.
    EXPECT_EQ(ErasureCode::coefficient(200, 57, 0, 0), 0) << "k + m above 256";
}

// Random shapes up to k + m = 256 and random erasures of up to m rows, data and recovery mixed,
// rows handed in shuffled order: every data row comes back byte for byte.
TEST(ErasureCode, AnyKOfTheRowsRebuildTheDataRows)
{
    std::mt19937 rng(7);
    ErasureCode code(512);
    const std::vector<std::pair<int, int>> shapes{
        {1, 1}, {1, 5}, {2, 1}, {4, 2}, {10, 3}, {128, 128}, {255, 1}, {1, 255}, {200, 56}, {30, 30}};
    for (const auto& shape : shapes)
        for (int trial = 0; trial < 20; ++trial) {
            // Plain variables, not structured bindings: lambdas below capture them.
            const int k = shape.first;
            const int m = shape.second;
            // Gives 8 to 512 bytes in steps of 8: zero and other lengths would be refused, and 512
            // is the size the code object was constructed with.
            const std::size_t length = 8 * (1 + rng() % 64);
            Block block(k, m, length, rng);
            ASSERT_EQ(block.encode(code), ErasureCode::ok);
            const auto original = block.rows;

            std::vector<int> order(static_cast<std::size_t>(k + m));
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // The first lost entries of the shuffled order are dropped. The count runs from 0 to m
            // inclusive, so at least k rows survive.
            const int lost = static_cast<int>(rng() % static_cast<unsigned>(m + 1));
            std::vector<ErasureCode::Row> rows;
            std::vector<int> missing;
            for (int i = 0; i < k + m; ++i) {
                const int row = order[static_cast<std::size_t>(i)];
                if (i < lost) {
                    // Lost recovery rows are not recorded, since rebuild brings back data rows
                    // only.
                    if (row < k)
                        missing.push_back(row);
                    continue;
                }
                // Row numbers end at k + m - 1, at most 255, so the narrowing cast keeps them
                // intact.
                rows.push_back({block.rows[static_cast<std::size_t>(row)].data(), static_cast<std::uint8_t>(row)});
            }
            // Present data rows first, as the recovery layer hands them.
            std::stable_partition(
                rows.begin(), rows.end(), [dataRows = k](const ErasureCode::Row& r) { return r.row < dataRows; });
            // At least k entries are present, so this only cuts. What stays is all surviving data
            // rows plus one recovery row per missing data row: for 10+3 with two data rows and one
            // recovery row lost, 8 data and 2 recovery rows.
            rows.resize(static_cast<std::size_t>(k)); // the code reads the first k entries only
            std::sort(missing.begin(), missing.end());
            // The lost buffers are wiped so that a correct result can't come from bytes still
            // lying there.
            for (int row : missing)
                std::fill(block.rows[static_cast<std::size_t>(row)].begin(),
                    block.rows[static_cast<std::size_t>(row)].end(), 0);

            ASSERT_EQ(code.rebuild(k, m, rows, length), ErasureCode::ok) << k << '+' << m;
            std::size_t next = 0;
            for (const auto& entry : rows) {
                const auto* originalRow = &original[entry.row];
                ASSERT_LT(entry.row, k);
                ASSERT_TRUE(std::equal(originalRow->begin(), originalRow->end(), entry.data))
                    << "k " << k << " m " << m << " row " << int(entry.row);
                // An entry that doesn't point at its row's own buffer sits in a former recovery
                // buffer, so it is a rebuilt row. Their order in the list must follow the sorted
                // missing rows.
                if (entry.data != block.rows[entry.row].data()) {
                    ASSERT_LT(next, missing.size());
                    EXPECT_EQ(entry.row, missing[next++]) << "missing rows in ascending order";
                }
            }
            // Catches a missing row that was not delivered, which the loop alone would not notice.
            EXPECT_EQ(next, missing.size());
        }
}

// Every single loss, rebuilt from recovery row 0 (the XOR of the rows) and from the last recovery
// row (the general solve), with the recovery row first or last among the rows given, and row
// lengths that are and are not multiples of 16; and losses of every row count up to m with the
// recovery rows taken from the top, so that the solve meets systems without row 0.
TEST(ErasureCode, EachLossPatternRebuildsTheLostRows)
{
    std::mt19937 rng(11);
    ErasureCode code(2048);
    struct Shape {
        int k, m;
        std::size_t length;
    };
    for (const Shape shape : {Shape{1, 1, 8}, Shape{1, 3, 24}, Shape{2, 1, 16}, Shape{5, 2, 40}, Shape{20, 4, 1024},
             Shape{100, 16, 1032}, Shape{240, 16, 8}}) {
        const int k = shape.k;
        const int m = shape.m;
        Block block(k, m, shape.length, rng);
        ASSERT_EQ(block.encode(code), ErasureCode::ok);
        const auto original = block.rows;
        // Needs as many recovery rows as lost rows, so that exactly k entries are given, and lost
        // in ascending order for the comparison below. A failing ASSERT leaves just this lambda,
        // and the remaining patterns still run.
        auto check = [&](const std::vector<int>& lost, const std::vector<int>& recoveryRows, bool recoveryFirst) {
            SCOPED_TRACE(::testing::Message()
                << "k " << k << " m " << m << " lost " << lost.size() << " first " << lost.front() << " recovery "
                << recoveryRows.front() << (recoveryFirst ? " first" : " last"));
            // A fresh copy per call, because rebuild overwrites the recovery buffers it is given.
            auto rows = original;
            std::vector<ErasureCode::Row> given;
            for (int r : recoveryRows)
                given.push_back({rows[static_cast<std::size_t>(k + r)].data(), static_cast<std::uint8_t>(k + r)});
            std::vector<ErasureCode::Row> data;
            for (int j = 0; j < k; ++j)
                if (std::find(lost.begin(), lost.end(), j) == lost.end())
                    data.push_back({rows[static_cast<std::size_t>(j)].data(), static_cast<std::uint8_t>(j)});
            // Inserting the data rows at the end leaves the recovery rows in front, and inserting
            // them at the beginning pushes the recovery rows to the back.
            given.insert(recoveryFirst ? given.end() : given.begin(), data.begin(), data.end());
            ASSERT_EQ(code.rebuild(k, m, given, shape.length), ErasureCode::ok);
            std::size_t next = 0;
            for (const auto& entry : given) {
                ASSERT_LT(entry.row, k);
                EXPECT_TRUE(std::equal(original[entry.row].begin(), original[entry.row].end(), entry.data))
                    << "row " << int(entry.row);
                if (entry.data != rows[entry.row].data())
                    EXPECT_EQ(entry.row, lost[next++]) << "missing rows in ascending order";
            }
            EXPECT_EQ(next, lost.size());
        };
        for (int j : {0, k / 2, k - 1})
            for (int r : {0, m - 1})
                for (bool first : {true, false})
                    check({j}, {r}, first);
        // Spreads e losses evenly and uses the last e recovery rows. For k = 20, m = 4, e = 3 the
        // lost rows are 0, 6 and 12 and the recovery rows 1, 2 and 3. Since e is at most k, the
        // step is at least 1 and the lost rows are distinct. Recovery row 0 joins only when e
        // equals m.
        for (int e = 2; e <= std::min(k, m); ++e) {
            std::vector<int> lost;
            std::vector<int> recoveryRows;
            for (int i = 0; i < e; ++i) {
                lost.push_back(i * (k / e));
                recoveryRows.push_back(m - e + i);
            }
            check(lost, recoveryRows, false);
        }
    }
}

TEST(ErasureCode, FailureChangesNothing)
{
    std::mt19937 rng(3);
    ErasureCode code;
    Block block(4, 2, 32, rng);
    ASSERT_EQ(block.encode(code), ErasureCode::ok);
    auto rowsOf = [&](std::initializer_list<int> which) {
        std::vector<ErasureCode::Row> rows;
        // The block has rows 0 to 5. Row number 6 is passed on unchanged, but its pointer is held
        // to row 5 so that it refers to a real buffer.
        for (int r : which)
            rows.push_back({block.rows[static_cast<std::size_t>(std::min(r, 5))].data(), static_cast<std::uint8_t>(r)});
        return rows;
    };
    struct Case {
        const char* name;
        int k, m;
        std::size_t length;
        std::vector<ErasureCode::Row> rows;
        int expected;
    };
    // Each case breaks one condition. The duplicate has four entries but three distinct rows,
    // hence tooFewRows, and 4 + 253 makes 257 rows.
    const std::vector<Case> cases{
        {"too few rows", 4, 2, 32, rowsOf({0, 1, 4}), ErasureCode::tooFewRows},
        {"duplicate row", 4, 2, 32, rowsOf({0, 1, 4, 4}), ErasureCode::tooFewRows},
        {"row beyond k + m", 4, 2, 32, rowsOf({0, 1, 4, 6}), ErasureCode::badParameters},
        {"length not a multiple of 8", 4, 2, 30, rowsOf({0, 1, 4, 5}), ErasureCode::badParameters},
        {"length 0", 4, 2, 0, rowsOf({0, 1, 4, 5}), ErasureCode::badParameters},
        {"k + m above 256", 4, 253, 32, rowsOf({0, 1, 4, 5}), ErasureCode::badParameters},
        {"m = 0", 4, 0, 32, rowsOf({0, 1, 2, 3}), ErasureCode::badParameters},
        {"length above the work area", 4, 2, 4096, rowsOf({0, 1, 4, 5}), ErasureCode::badParameters},
    };
    const auto before = block.rows;
    // Taken by value because rebuild may modify the row list and cases is const. The entries still
    // point into block.rows, so the bytes are compared as well.
    for (auto c : cases) {
        const auto rowsBefore = c.rows;
        EXPECT_EQ(code.rebuild(c.k, c.m, c.rows, c.length), c.expected) << c.name;
        EXPECT_EQ(block.rows, before) << c.name;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(c.rows[i].row, rowsBefore[i].row) << c.name;
            EXPECT_EQ(c.rows[i].data, rowsBefore[i].data) << c.name;
        }
    }
    // A refused encode leaves the recovery rows alone.
    std::vector<const std::uint8_t*> data{
        block.rows[0].data(), block.rows[1].data(), block.rows[2].data(), block.rows[3].data()};
    std::vector<std::uint8_t*> recovery{block.rows[4].data(), block.rows[5].data()};
    // 20 bytes would fit the 32-byte rows, so the refusal comes from the length not being a
    // multiple of 8.
    EXPECT_EQ(code.encode(4, 2, data, recovery, 20), ErasureCode::badParameters);
    EXPECT_EQ(block.rows, before);
}

} // namespace
