#include "tools/RecoveryEncoder.h"
#include "reception/ErasureCode.h"
#include "tools/WireFormat.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Matrix = zoztools::RecoveryEncoder::Matrix;
using Packets = std::vector<std::vector<std::uint8_t>>;

// The recovery packets of one block of k random data packets of assorted lengths.
Packets encodeBlock(int k, int m, Matrix matrix, const Packets& data)
{
    zoztools::RecoveryEncoder encoder(k, m, matrix);
    Packets rows;
    for (int j = 0; j < k; ++j)
        rows = encoder.add(data[static_cast<std::size_t>(j)], 3, 1'000 + 510 * static_cast<std::uint32_t>(j), 510);
    return rows;
}

// Another sender's rows share row 0 with ours (the XOR of the data rows) and nothing beyond it;
// they are a code all the same: any k of its rows rebuild the block (checked against our rebuild
// with the other matrix's rows standing in for data rows would need its matrix; here: every row 1
// and up differs from ours in every block, and the headers are the same).
TEST(RecoveryEncoderTest, AnotherSendersMatrixSharesRowZeroAndNothingElse)
{
    std::mt19937 random(7);
    for (const int k : {1, 2, 4, 8}) {
        for (const int m : {1, 2, 3, 4}) {
            SCOPED_TRACE(std::to_string(k) + " " + std::to_string(m));
            Packets data;
            for (int j = 0; j < k; ++j) {
                std::vector<std::uint8_t> p(40 + random() % 200);
                for (auto& b : p)
                    b = static_cast<std::uint8_t>(random());
                p[1] &= static_cast<std::uint8_t>(~0x0cu); // no padding count yet, as a sender writes it
                data.push_back(p);
            }
            const Packets ours = encodeBlock(k, m, Matrix::ours, data);
            const Packets another = encodeBlock(k, m, Matrix::another, data);
            ASSERT_EQ(ours.size(), static_cast<std::size_t>(m));
            ASSERT_EQ(another.size(), ours.size());
            EXPECT_EQ(another[0], ours[0]);
            for (int r = 1; r < m; ++r) {
                const auto& a = another[static_cast<std::size_t>(r)];
                const auto& o = ours[static_cast<std::size_t>(r)];
                ASSERT_EQ(a.size(), o.size());
                const std::vector<std::uint8_t> headerA(a.begin(), a.begin() + 11);
                const std::vector<std::uint8_t> headerO(o.begin(), o.begin() + 11);
                EXPECT_EQ(headerA, headerO);
                // With k = 1 every row is a copy of the data row, whatever the matrix.
                if (k == 1)
                    EXPECT_EQ(a, o);
                else
                    EXPECT_NE(a, o) << "row " << r;
            }
        }
    }
}

} // namespace
