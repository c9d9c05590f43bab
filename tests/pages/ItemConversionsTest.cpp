// The rows' item texts are printed with fmt's printf, which differs from the C library's in a few
// forms ("%+u", "%.0d" of zero, "%#g", "%a"). Every conversion the page table uses must print
// what the C library prints, so that the pages show the same texts byte for byte; a row added
// with one of the differing forms fails here.

#include "pages/PageTable.h"
#include "params/ItemFormat.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string cPrintf(const std::string& format, auto value)
{
    char text[512];
    std::snprintf(text, sizeof text, format.c_str(), value);
    return text;
}

TEST(ItemConversions, EveryConversionOfThePageTablePrintsAsTheCLibraryDoes)
{
    std::set<std::string> conversions;
    for (const RowDecl& row : pageTable().rows()) {
        for (int k = 0; k < row.items.count; ++k) {
            if (const auto conversion = ItemFormat::firstConversion(row.items.item[static_cast<std::size_t>(k)]))
                conversions.insert(*conversion);
        }
    }
    ASSERT_GT(conversions.size(), 5u) << "the page table's item texts were not found";

    const long long wholes[] = {0, 1, -1, 7, 255, -255, 65'535, 123'456, LLONG_MIN, LLONG_MAX};
    const double reals[] = {0.0, -0.0, 0.05, 0.125, 0.5, 2.5, -1.25, 87.5, 107.9, 1e6, 1e-7, 1e300};
    const char* const texts[] = {"", "x", "Radio text"};
    for (const std::string& conversion : conversions) {
        // Flags, width and precision as written, with the length modifier of the argument the row
        // passes, as the item formatter builds them: a whole number as long long, a real as
        // double, a text as it is (a number given to "%s" prints as "%lld" or "%f").
        const char kind = conversion.back();
        std::string flagsAndWidth = conversion.substr(1, conversion.size() - 2);
        while (!flagsAndWidth.empty() && std::strchr("hlLqjzt", flagsAndWidth.back()) != nullptr)
            flagsAndWidth.pop_back();
        const bool text = kind == 's';
        const bool real = std::strchr("eEfFgGaA", kind) != nullptr;
        if (!real) {
            const std::string format = "%" + flagsAndWidth + "ll" + (text ? 'd' : kind);
            for (const long long v : wholes)
                EXPECT_EQ(fmt::sprintf(format, v), cPrintf(format, v)) << conversion << " " << v;
        }
        if (real || text) {
            const std::string format = "%" + flagsAndWidth + (text ? 'f' : kind);
            for (const double v : reals)
                EXPECT_EQ(fmt::sprintf(format, v), cPrintf(format, v)) << conversion << " " << v;
        }
        const std::string format = "%" + flagsAndWidth + 's';
        for (const char* v : texts)
            EXPECT_EQ(fmt::sprintf(format, v), cPrintf(format, v)) << conversion << " " << v;
    }
}

} // namespace
