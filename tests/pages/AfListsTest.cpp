// The alternative-frequency texts the operator types on the EON and method-B pages, from the row to
// the AF pairs and flags the encoder sends.

#include "PageRig.h"

#include "params/PString.h"
#include "rds/RdsAfText.h"
#include "rds/RdsEncoder.h"
#include "rds/RdsSlotTable.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pagestest::PageRig;
using Entries = std::vector<std::uint32_t>;

constexpr std::uint32_t pair(int method, int first, int second)
{
    return RdsSlotTable::packEntry(method, first, second);
}

struct AfListsTest : ::testing::Test {
    PageRig rig;
    RdsSlotTable& table = rig.rds.groupEngine().slotTable();

    // Types the text into EON entry n's AF row; the row walk keeps it in the record, from which
    // the encoder reads it as the settings transfer hands it over.
    int parse(int n, const std::string& text)
    {
        rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + n)->setValue(text);
        EXPECT_TRUE(rig.set->syncWithModel());
        return RdsAfText::parseEonList(rig.rdsSettings.eon[n].afText, table, n);
    }
    Entries entries(int n) const
    {
        const int slot = table.slotIndex(0, n);
        Entries out;
        for (int i = 0; i < table.afCount[slot].load(); ++i) {
            out.push_back(table
                              .afEntries[static_cast<std::size_t>(slot) * RdsSlotTable::maxFrequencyEntries
                                  + static_cast<std::size_t>(i)]
                              .load());
        }
        return out;
    }
    std::vector<int> flags(int list, int part)
    {
        auto& station = rig.rds.groupEngine().settings;
        std::vector<int> codes;
        for (int c = 0; c < 206; ++c) {
            if ((part == 1 ? station.afSame[list + 1][c] : station.afRegional[list + 1][c]).load()) {
                codes.push_back(c);
            }
        }
        return codes;
    }
};

std::string repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

} // namespace

TEST_F(AfListsTest, EonListsGiveTheirPairsOrTheirErrorCode)
{
    struct Case {
        std::string text;
        int result;
        Entries pairs;
    };
    const Case cases[] = {
        {"", 0, {}}, {" ,;: ", 0, {}}, {"4", 1, {pair(4, 224, 205)}},
        {"4 87.6 88.0 90.1 5 91.1 92.2", 7, {pair(4, 227, 1), pair(4, 5, 26), pair(5, 36, 47)}},
        {"4 91.1 92.2 93.3", 4, {pair(4, 227, 36), pair(4, 47, 58)}},
        {"4 91.1 92.2", 3, {pair(4, 226, 36), pair(4, 47, 205)}},
        {"4 91.1 5 91.1 92.2 6 94.4 93.3", 8, {pair(4, 225, 36), pair(5, 36, 47), pair(6, 69, 58)}},
        {"9;107.9:87.6", 3, {pair(9, 204, 1)}},
        {".4 91.1", 2, {pair(4, 225, 36)}}, // a point before a number's first digit is skipped
        {"4 91", 2, {pair(4, 225, 35)}},
        // 87.5 MHz is read but is no AF code: never sent. 87.05 reads as 87.5.
        {"4 87.5 88.0", 3, {pair(4, 225, 5)}}, {"4 87.05", 2, {pair(4, 224, 205)}}, {"5 91.1", -3073, {}},
        {"4 88.0 5", -3073, {}}, {"5 91.1 110.0", -3075, {}}, {"5 80.0 91.1", -3075, {}}, {"3 91.1 92.2", -3074, {}},
        {"40 91.1", -3074, {}}, {"4 120.0", -3074, {}}, // the list ends at 120.0, which opens no group
        {"4 87.50", -8, {}}, // fails at the end of the number: two decimals
        {"4 91..1", -6, {}}, {"91,a", -4, {}}, {"4 1234567890", -12, {}}, // ten digits
        {"4 429496817.1", -14, {}}, // nine digits, but more than 32 bits in tenths
        {"4 88.0 4 91.1 x", -15, {}}, // earlier groups are dropped with the error
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(1, c.text), c.result) << "'" << c.text << "'";
        EXPECT_EQ(entries(1), c.pairs) << "'" << c.text << "'";
    }
}

TEST_F(AfListsTest, EonListsHaveTheirLimits)
{
    // A method-A list holds up to 25 frequencies in 13 pairs.
    const std::string list25 = "4" + repeated(" 90.0", 25);
    EXPECT_EQ(parse(2, list25), 26);
    EXPECT_EQ(entries(2).size(), 13U);
    EXPECT_EQ(parse(2, list25 + " 90.0"), -3074);
    EXPECT_TRUE(entries(2).empty());

    // 1,023 numbers are read; the 1,024th fails at the separator that completes it.
    const std::string most = repeated("5 91 92 ", 341); // 341 x 3 numbers, 2,728 characters
    EXPECT_EQ(parse(3, most), 1023);
    EXPECT_EQ(entries(3).size(), 341U);
    EXPECT_EQ(parse(3, most + "5"), -2730);
    EXPECT_TRUE(entries(3).empty());

    // More pairs than an entry's table holds: the table is filled, nothing spills into the next
    // entry's.
    const std::string lists = repeated("4 ", 600);
    EXPECT_EQ(parse(4, lists), 600);
    EXPECT_EQ(entries(4).size(), static_cast<std::size_t>(RdsSlotTable::maxFrequencyEntries));
    EXPECT_TRUE(entries(5).empty());

    // The row holds at most 3,072 characters: a longer text is cut before it is read.
    const std::string longText = repeated("4 88.0 ", 500); // 3,500 characters
    const int result = parse(6, longText);
    EXPECT_EQ(rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 6)->value(kindLive).size(), 3072U);
    EXPECT_EQ(result, 2 * (3072 / 7) + 2) << "the cut text ends in \"4 88.0\" without its blank";
}

TEST_F(AfListsTest, MethodBTextsGiveATuningFrequencyOrFlags)
{
    // Typed into list 3's row, kept in the record as the row walk leaves it, and read by the encoder
    // from there as the settings transfer hands it over.
    RdsGroupEngine& engine = rig.rds.groupEngine();
    auto type = [&](int part, const std::string& text) {
        const std::int32_t first[] = {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0,
            NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0, NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0};
        rig.row<PString>(first[part] + 2)->setValue(text);
        ASSERT_TRUE(rig.set->syncWithModel());
        RdsEngineSteps::readAfBText(engine, 2, part, rig.rdsSettings.afBTexts[2][part]);
    };
    const std::pair<const char*, int> tunings[]
        = {{"87.5", -1}, {"87.6", 1}, {"107.9", 204}, {"88 89", -1}, {"", -1}, {"x", -1}, {"108.0", -1}, {"87.60", -1}};
    for (const auto& [text, code] : tunings) {
        type(0, text);
        EXPECT_EQ(engine.settings.afTuning[3].load(), code) << text;
        EXPECT_EQ(RdsAfText::parseTuningFrequency(text), code) << text;
    }
    type(1, "87.5, 88.0 120.0");
    EXPECT_EQ(flags(2, 1), (std::vector<int>{0, 5}));
    type(2, "88.0 x");
    EXPECT_EQ(flags(2, 2), std::vector<int>{});
    // 219 numbers are read, a 220th clears every flag.
    type(1, repeated("88 ", 219));
    EXPECT_EQ(flags(2, 1), std::vector<int>{5});
    type(1, repeated("88 ", 220));
    EXPECT_EQ(flags(2, 1), std::vector<int>{});
    // A text longer than 1,439 characters is cut before it is read.
    type(1, repeated("88.0 ", 300));
    EXPECT_EQ(std::strlen(rig.rdsSettings.afBTexts[2][1]), 1439U);
}

TEST(AfNumberReaderTest, NumbersAreTenthsOfAMegahertzOrAPosition)
{
    std::int32_t numbers[8];
    EXPECT_EQ(RdsAfText::readNumbers("91 91.1 4", 8, numbers), 3);
    EXPECT_EQ(std::vector<std::int32_t>(numbers, numbers + 3), (std::vector<std::int32_t>{910, 911, 40}));
    EXPECT_EQ(RdsAfText::readNumbers("  91.1;;,::92.2  ", 8, numbers), 2);
    EXPECT_EQ(RdsAfText::readNumbers("214748364.7", 8, numbers), 1);
    EXPECT_EQ(numbers[0], 2147483647) << "the largest number that fits";
    EXPECT_EQ(RdsAfText::readNumbers("214748364.8", 8, numbers), -12);
    EXPECT_EQ(RdsAfText::readNumbers("1 2 3", 2, numbers), -6) << "one number too many";
    EXPECT_EQ(RdsAfText::readNumbers(nullptr, 2, numbers), 0);
}
