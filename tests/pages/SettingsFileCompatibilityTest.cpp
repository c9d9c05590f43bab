// A settings file that the program wrote with values away from their defaults on every page
// (stream ports, web interface, RDS, log-in and accounts), kept as it was written: the program
// reads it into the same rows and writes the same bytes again, so that a change in where a setting
// is declared or how it reaches its record cannot alter a file in the field.

#include "SettingsFileHelpers.h"

#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHex.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tables/ParamIds.h"
#include "tests/support/SettingsLoadCalls.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using pagestest::numberText;
using pagestest::PageRig;
using pagestest::readFile;
using pagestest::storeFor;
using pagestest::withDevicesAndAdapters;

const char* const writtenFile = ZOZ_SETTINGS_FILE_WRITTEN;

// As the application does after a whole file was applied to the rows: rows into the records,
// committed account halves into the pending ones, records back into the rows.
void afterLoad(PageRig& rig)
{
    ASSERT_TRUE(rig.set->syncWithModel());
    rig.common.commitLoadedValues();
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
}

// Every row that has a value, by identifier and position: its value text.
std::map<std::pair<std::size_t, std::int32_t>, std::string> rowTexts(const ParSet& set)
{
    std::map<std::pair<std::size_t, std::int32_t>, std::string> texts;
    const auto& rows = set.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Param& row = *rows[i].param;
        if (row.isSavedAtLevel(-1) || dynamic_cast<const ValueParam<bool>*>(&row) != nullptr
            || dynamic_cast<const ValueParam<std::string>*>(&row) != nullptr) {
            texts[{i, row.id}] = row.valueText(0);
        }
    }
    return texts;
}

// A valid settings text for the row away from its current value; the row's identifier varies it,
// so that rows of one group (ports, accounts, grid boxes) hold different values, and a row added
// to the pages changes no other row's value.
std::string variedText(Param& row)
{
    const auto variation = static_cast<std::size_t>(row.id);
    if (auto* flag = dynamic_cast<PBool*>(&row)) {
        return flag->value(0) ? "0" : "1";
    }
    if (auto* choice = dynamic_cast<PEnum*>(&row)) {
        const OptionTable options = choice->options();
        if (choice->allowUnknown && options.size() <= 1) {
            return "Unplugged device " + std::to_string(row.id);
        }
        for (std::size_t i = options.size(); i-- > 0;) {
            if (options[(i + variation) % options.size()].value != choice->value(kindLive)) {
                return options[(i + variation) % options.size()].name;
            }
        }
        return {};
    }
    if (auto* whole = dynamic_cast<PInt*>(&row)) {
        const std::int64_t span = whole->maximum - whole->minimum;
        std::int64_t v = whole->minimum + span / 2 + static_cast<std::int64_t>(variation % 7) * (span / 16);
        if (v == whole->current()) {
            v = v == whole->maximum ? v - 1 : v + 1;
        }
        return std::to_string(v);
    }
    if (auto* fraction = dynamic_cast<PFloat*>(&row)) {
        const double share = 0.375 + 0.01 * static_cast<double>(variation % 11);
        return numberText(fraction->minimum + share * (fraction->maximum - fraction->minimum));
    }
    if (auto* text = dynamic_cast<PString*>(&row)) {
        std::string value = "v\\" + std::to_string(variation) + "\n=[" + row.shortKey() + "];";
        value.resize(std::min<std::size_t>(value.size(), static_cast<std::size_t>(text->maxLength)));
        return value;
    }
    return {};
}

// The file as the program writes it: every saved row edited, some rows set as an operator sets
// them (RDS codes with their switches, accounts with digests), then the records' round trip.
std::string authorFile(const std::string& path)
{
    PageRig author(withDevicesAndAdapters);
    const auto& rows = author.set->rows();
    for (const auto& entry : rows) {
        Param& row = *entry.param;
        if (row.isSavedAtLevel(-1)) {
            const std::string text = variedText(row);
            EXPECT_FALSE(text.empty()) << row.id;
            row.setValueText(text, 0);
        }
    }
    author.row<PString>(PARAM_WebServer_Whitelist)->setValue("10.0.0.0/8 192.168.1.7");
    author.row<PString>(PARAM_WebServer_Whitelist2)->setValue("decoder.station studio-b.example");
    author.row<PHex>(PARAM_FM_RDS_PI)->setValue(0xC201);
    author.row<PBool>(PARAM_FM_RDS_ECC_ON)->setValue(true);
    author.row<PHex>(PARAM_FM_RDS_ECC)->setValue(0xE0);
    author.row<PBool>(PARAM_FM_RDS_PIN_ON)->setValue(true);
    author.row<PEnum>(PARAM_FM_RDS_PIN_DAY)->setValue(15);
    author.row<PEnum>(PARAM_FM_RDS_PIN_HOUR)->setValue(8);
    author.row<PEnum>(PARAM_FM_RDS_PIN_MINUTE)->setValue(30);
    author.row<PBool>(PARAM_PASSWORD_PROTECTIONON_ANY)->setValue(true);
    author.row<PString>(PARAM_PASSWORD_STRING_0)->setValue(PasswordDigest::compute("Admin", "admin secret"));
    author.row<PString>(PARAM_PASSWORD_USERNAME_0 + 1)->setValue("ops");
    author.row<PString>(PARAM_PASSWORD_STRING_0 + 1)->setValue(PasswordDigest::compute("ops", "pw ops"));
    // Every account has a name, so all ten are offered (a load would offer them all anyway).
    author.row<PListManager>(PARAM_LISTMANAGER_Login)->setValue(10);
    EXPECT_TRUE(author.set->syncWithModel());
    EXPECT_TRUE(author.set->syncValuesAsInternalUser());
    storeFor(author)->saveSettings(path.c_str());
    return readFile(path);
}

// The lines in which two files differ (the first few), or nothing when they are the same.
std::string differingLines(const std::string& got, const std::string& kept)
{
    std::istringstream a(got);
    std::istringstream b(kept);
    std::string la;
    std::string lb;
    std::string report;
    int shown = 0;
    for (int line = 1; shown < 8; ++line) {
        const bool moreA = static_cast<bool>(std::getline(a, la));
        const bool moreB = static_cast<bool>(std::getline(b, lb));
        if (!moreA && !moreB) {
            break;
        }
        if (!moreA || !moreB || la != lb) {
            report += "line " + std::to_string(line) + ": \"" + (moreA ? la : "<end>") + "\" kept \""
                + (moreB ? lb : "<end>") + "\"\n";
            ++shown;
        }
    }
    return report;
}

} // namespace

// Today's program writes exactly the kept file from the same edits.
TEST(SettingsFileCompatibilityTest, TheSameEditsWriteTheKeptFile)
{
    zoztest::TemporaryFolder folder;
    const std::string kept = readFile(writtenFile);
    const std::string written = authorFile(folder / "author.ini");
    // Writes the file anew where asked (only ever from the program before a change of its format).
    if (const char* update = std::getenv("ZOZ_WRITE_SETTINGS_FILE"); update != nullptr && written != kept) {
        std::ofstream(update, std::ios::binary) << written;
    }
    ASSERT_FALSE(kept.empty()) << writtenFile;
    EXPECT_EQ(differingLines(written, kept), "");
}

// The kept file is read into the rows and the records and written again byte for byte; the
// records hold what the rows show (a second round trip changes no row).
TEST(SettingsFileCompatibilityTest, TheKeptFileLoadsAndSavesByteForByte)
{
    zoztest::TemporaryFolder folder;
    const std::string kept = readFile(writtenFile);
    ASSERT_FALSE(kept.empty()) << writtenFile;
    const std::string copy = folder / "decoder.ini";
    std::ofstream(copy, std::ios::binary) << kept;

    PageRig rig(withDevicesAndAdapters);
    zoztest::SettingsLoadCalls loads;
    loads.call = [&] { afterLoad(rig); };
    auto store = storeFor(rig, &loads);
    store->loadSettings(copy.c_str());
    const auto loaded = rowTexts(*rig.set);

    const std::string again = folder / "again.ini";
    store->saveSettings(again.c_str());
    EXPECT_EQ(differingLines(readFile(again), kept), "");

    ASSERT_TRUE(rig.set->syncWithModel());
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    const auto trip = rowTexts(*rig.set);
    ASSERT_EQ(trip.size(), loaded.size());
    for (const auto& [key, text] : loaded) {
        EXPECT_EQ(trip.at(key), text) << "row " << key.second << " at " << key.first;
    }

    // A few values through their records' eyes.
    EXPECT_STREQ(rig.common.web.whitelist.data(), "10.0.0.0/8 192.168.1.7");
    EXPECT_STREQ(rig.common.web.hostNames.data(), "decoder.station studio-b.example");
    EXPECT_EQ(rig.rdsSettings.pi, 0xC201);
    EXPECT_TRUE(rig.rdsSettings.pinOn);
    EXPECT_EQ(rig.rdsSettings.pinDay * 2048 + rig.rdsSettings.pinHour * 64 + rig.rdsSettings.pinMinute,
        15 * 2048 + 8 * 64 + 30);
    EXPECT_EQ(rig.rdsSettings.eonItemCount, 5);
    EXPECT_EQ(rig.rdsSettings.eon[0].psn, 8);
    EXPECT_STREQ(rig.common.login.accounts[1].userName.oldValue.data(), "ops");
    EXPECT_EQ(rig.common.login.accountsOffered, 10);
    EXPECT_NE(rig.decoder.port[3], rig.decoder.port[4]);
}
