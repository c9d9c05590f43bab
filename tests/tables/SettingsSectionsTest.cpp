/*
 * Checks the table userRightsSections from three sides. The first test holds each record to the
 * rule that ties its name count, its second name and its effective name together. The second
 * groups the records by effective name to see which of them share one, and the third checks that
 * the separately declared section records lie inside the table. The tests only read the table, so
 * their order does not matter.
 */
#include "tables/SettingsSections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

TEST(SettingsSections, RecordsHaveOneOrTwoNamesAndAnEffectiveName)
{
    int twoNames = 0;
    for (const SettingsSection& s : userRightsSections) {
        // Ends the test at a bad count, because the checks below read anything other than 2 as a
        // single name.
        ASSERT_TRUE(s.count == 1 || s.count == 2) << s.first;
        EXPECT_GT(std::strlen(s.first), 0u);
        EXPECT_LE(std::strlen(s.first), 37u);
        EXPECT_LE(std::strlen(s.second), 37u);
        // The second name decides the effective name; in this set it is given exactly when the
        // count says two names.
        EXPECT_EQ(s.count == 2, s.second[0] != '\0') << s.first;
        EXPECT_STREQ(s.effectiveName(), s.count == 2 ? s.second : s.first);
        twoNames += s.count == 2;
    }
    EXPECT_EQ(userRightsSections.size(), 87u);
    EXPECT_EQ(twoNames, 17);
}

TEST(SettingsSections, RecordsThatShareAnEffectiveNameShareOneFileSection)
{
    std::map<std::string, int> byEffectiveName;
    for (const SettingsSection& s : userRightsSections)
        ++byEffectiveName[s.effectiveName()];
    EXPECT_EQ(byEffectiveName["Common"], 3);
    EXPECT_EQ(byEffectiveName["BS412"], 3);
    EXPECT_EQ(byEffectiveName["Lossy compression output optimization"], 2);
    EXPECT_EQ(byEffectiveName["FM Transmitter"], 2);
    EXPECT_EQ(byEffectiveName["Singleband Compressor"], 2);
    // A name shared by three records takes 2 off the 87 and one shared by two takes 1 off, which
    // leaves 80 and rules out any further sharing.
    EXPECT_EQ(byEffectiveName.size(), 87u - 2 - 2 - 1 - 1 - 1);
    // The first name of a two-name record never names a section of the file on its own.
    EXPECT_EQ(byEffectiveName.count("Bandpass Filter"), 0u);
    EXPECT_EQ(byEffectiveName.count("Global processing settings"), 0u);

    bool outputFilter = false;
    for (const SettingsSection& s : userRightsSections)
        if (std::strcmp(s.first, "Bandpass Filter") == 0) {
            EXPECT_STREQ(s.effectiveName(), "Output Filter");
            outputFilter = true;
        }
    EXPECT_TRUE(outputFilter);
}

TEST(SettingsSections, TheProgramsOwnSectionsAreOneNameRecordsOfTheSet)
{
    const std::pair<const SettingsSection*, const char*> used[] = {
        {&sectionUserRights, "User rights"},
        {&sectionWebInterface, "Web interface"},
        {&sectionDemodulatedOutput, "Demodulated output sound card"},
        {&sectionFmOutput, "FM output sound card"},
        {&sectionDecoder, "Zeltra Zozuzori Decoder"},
        {&sectionRdsOverride, "Zozuzori RDS override"},
        {&sectionPresetInfo, "Preset info"},
    };
    for (auto [record, name] : used) {
        EXPECT_STREQ(record->effectiveName(), name);
        EXPECT_EQ(record->count, 1);
        // These two lines compare addresses, not contents: an equal copy of a record kept outside
        // the array would fail.
        EXPECT_GE(record, userRightsSections.data());
        EXPECT_LT(record, userRightsSections.data() + userRightsSections.size());
    }
}

} // namespace
