/*
 * Checks the quantizer's eight level tables, which double in size from 32 to 4,096 levels while
 * the index grows from 5 to 12 bits. The double tables are compared with worked figures, and the
 * float tables with the double ones.
 */
#include "codec/Quantizer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(QuantizerTest, TablesFollowTheLevelRuleAndItsWorkedFigures)
{
    auto q = std::make_unique<Quantizer<double, 1>>();
    EXPECT_EQ(q->minScale, 100000.0);
    // Exactly 2^-15, so equality holds without a tolerance, in float as well.
    EXPECT_EQ(q->minStep, 0.000030517578125);
    const double highest[8] = {55105.49, 58926.36, 64493.08, 65344.09, 64749.15, 65115.62, 65383.01, 65525.11};
    for (int t = 0; t < 8; ++t) {
        const auto& table = q->tables[t];
        SCOPED_TRACE(t);
        EXPECT_EQ(table.levelCount, 32 << t);
        EXPECT_EQ(table.indexBits, 5 + t);
        for (int j = 0; j <= table.linearCount; ++j)
            EXPECT_EQ(table.levels[j], j);
        // Rounded to the two decimals the figures are given with.
        EXPECT_NEAR(table.levels[table.levelCount - 1], highest[t], 0.005);
        EXPECT_LT(table.levels[table.levelCount - 1], 65536.0);
    }
    EXPECT_EQ(q->tables[0].linearCount, 3);
    // Past the linear part each level is 1.42 times the one before: 3 gives 4.26, then 6.0492,
    // then 8.589864.
    EXPECT_DOUBLE_EQ(q->tables[0].levels[4], 4.26);
    EXPECT_DOUBLE_EQ(q->tables[0].levels[5], 6.0492);
    EXPECT_DOUBLE_EQ(q->tables[0].levels[6], 8.589864);
}

TEST(QuantizerTest, FloatTablesAreTheDoubleTablesRoundedEntryForEntry)
{
    auto d = std::make_unique<Quantizer<double, 1>>();
    auto f = std::make_unique<Quantizer<float, 1>>();
    for (int t = 0; t < 8; ++t)
        for (int j = 0; j < d->tables[t].levelCount; ++j)
            ASSERT_EQ(f->tables[t].levels[j], static_cast<float>(d->tables[t].levels[j])) << t << " " << j;
    EXPECT_EQ(f->minStep, 0x1p-15f);
}

} // namespace
