/*
 * Checks the fixed lists of choices that settings offer: which values they hold, in which order,
 * under which stored name and shown label. The helpers at the top turn a table into a list of
 * values, find an entry by value, or pick a value from a stored text. The tests use them to
 * compare the tables with literal cases and with the arithmetic behind the frequency lists.
 * Further tests cover offeredOptions, which narrows a table to its leading entries without copying
 * them, and the entry types, including the step from a sound card record that owns its strings to
 * a plain option entry.
 */
#include "tables/OptionTables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Both ends are included, so range(0, 23) gives 24 values; a last below first gives an empty list.
std::vector<int> range(int first, int last)
{
    std::vector<int> values;
    for (int v = first; v <= last; ++v)
        values.push_back(v);
    return values;
}

// Keeps table order and duplicates, so comparing the result with an expected list also finds a
// moved or repeated entry.
std::vector<int> valuesOf(OptionTable table)
{
    std::vector<int> values;
    for (const OptionEntry& e : table)
        values.push_back(e.value);
    return values;
}

// How a stored text selects a choice: equal in every byte to an offered name, the later entry
// winning when two share a name.
std::optional<int> matchName(OptionTable offered, const char* text)
{
    // There is no early return, so a later match overwrites an earlier one. For "153" the
    // frequency table first gives 205, then 215, and 215 is returned. A text that matches nothing
    // leaves the result empty, which stays distinct from the real values 0 and -1.
    std::optional<int> found;
    for (const OptionEntry& e : offered)
        if (std::strcmp(e.name, text) == 0)
            found = e.value;
    return found;
}

// Returns the first entry with the value, or null when there is none. The pointer leads into the
// array behind the table, so it stays good after the by-value parameter is gone.
const OptionEntry* entryWithValue(OptionTable table, int value)
{
    for (const OptionEntry& e : table)
        if (e.value == value)
            return &e;
    return nullptr;
}

struct CatalogueRow {
    const char* name;
    OptionTable table;
    std::vector<int> values;
};

// The expected values stand in table order, which need not be ascending: the test signals go 3,
// 11, 12, 4. Gaps count too, such as the access levels going from 1 to 3. A new choice in a table
// needs its value added here at the same place.
std::vector<CatalogueRow> catalogue()
{
    // The GPS list opens with -1 for a custom device, goes on with 1 to 15 for the COM ports and
    // closes with -2 for the system clock. Zero is not used.
    std::vector<int> gps{-1};
    for (int v : range(1, 15))
        gps.push_back(v);
    gps.push_back(-2);
    // The list opens with -1, whose name is "OFF", followed by 1 to 255; zero is left out.
    std::vector<int> eon{-1};
    for (int v : range(1, 255))
        eon.push_back(v);
    return {
        {"settingsAccessLevelOptions", settingsAccessLevelOptions, {0, 1, 3}},
        {"adminAccessLevelOptions", adminAccessLevelOptions, {0, 1, 3}},
        {"deemphasisTimeOptions", deemphasisTimeOptions, {0, 1, 2}},
        {"rdsReplacementOptions", rdsReplacementOptions, {0, 2, 3, 4, 5}},
        {"gpsTimeSourceOptions", gpsTimeSourceOptions, gps},
        {"baudRateOptions", baudRateOptions,
            {2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000}},
        {"testSignalOptions", testSignalOptions, {0, 1, 3, 11, 12, 4, 5, 6, 7, 8, 9, 10}},
        {"afMethodOptions", afMethodOptions, {0, 2}},
        {"pinDayOptions", pinDayOptions, range(1, 31)},
        {"pinHourOptions", pinHourOptions, range(0, 23)},
        {"pinMinuteOptions", pinMinuteOptions, range(0, 59)},
        {"fmFrequencyOptions", fmFrequencyOptions, range(-1, 349)},
        {"fmFrequencyOptions10kHz", fmFrequencyOptions10kHz, range(-1, 349)},
        {"rdsPtyOptions", rdsPtyOptions, range(0, 31)},
        {"rbdsPtyOptions", rbdsPtyOptions, range(0, 31)},
        {"eonPsnOptions", eonPsnOptions, eon},
    };
}

TEST(OptionTables, HoldTheirValuesInTableOrderAsFlatLists)
{
    for (const CatalogueRow& row : catalogue()) {
        // Adds the table's name to failures until this round of the loop ends, since the checks
        // below print no more than the entry's value.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(valuesOf(row.table), row.values);
        for (const OptionEntry& e : row.table) {
            // These two stop the test on a null pointer, because strlen below would read through
            // it.
            ASSERT_NE(e.name, nullptr);
            ASSERT_NE(e.label, nullptr);
            EXPECT_GT(std::strlen(e.name), 0u) << e.value;
            EXPECT_GT(std::strlen(e.label), 0u) << e.value;
            // The flat form means that each entry sits at level 0 and can be chosen; none serves
            // as a heading or as the parent of a submenu.
            EXPECT_EQ(e.menuLevel, 0) << e.value;
            EXPECT_TRUE(e.clickable) << e.value;
            EXPECT_EQ(e.reserved, 0) << e.value;
        }
    }
}

struct EntryCase {
    const char* tableName;
    OptionTable table;
    int value;
    const char* name;
    const char* label;
};

TEST(OptionTables, EntriesHaveTheirNamesAndLabels)
{
    // Name and label are checked apart because they serve different ends: the name is what a
    // stored setting holds, the label is what the user sees. Value 3 of the access levels is
    // stored as "Edit" but shown as "Modify". The bytes C2 B5 are the micro sign in UTF-8.
    const EntryCase cases[] = {
        {"settings", settingsAccessLevelOptions, 0, "No", "Hide"},
        {"settings", settingsAccessLevelOptions, 1, "View", "View"},
        {"admin", adminAccessLevelOptions, 3, "Edit", "Modify"},
        {"deemphasis", deemphasisTimeOptions, 0, "None", "None"},
        {"deemphasis", deemphasisTimeOptions, 1, "50", "50 \xC2\xB5s"},
        {"deemphasis", deemphasisTimeOptions, 2, "75", "75 \xC2\xB5s"},
        {"rdsReplacement", rdsReplacementOptions, 0, "Zozuzori", "Use original RDS signal"},
        {"rdsReplacement", rdsReplacementOptions, 3, "Replace using source level composite",
            "Replace RDS data, using source RDS injection level, for composite clipped Zozuzori RDS input"},
        {"rdsReplacement", rdsReplacementOptions, 4, "Replace using different level",
            "Replace RDS data, using specified RDS injection level, for non-composite clipped Zozuzori RDS "
            "input; add RDS if there is none"},
        {"gps", gpsTimeSourceOptions, -1, "Other input", "Custom device name"},
        {"gps", gpsTimeSourceOptions, 1, "COM1", "COM1"},
        {"gps", gpsTimeSourceOptions, 15, "COM15", "COM15"},
        {"gps", gpsTimeSourceOptions, -2, "System clock", "Use system clock (must be accurate within 0.5 seconds)"},
        {"baud", baudRateOptions, 9600, "9600", "9600"},
        {"baud", baudRateOptions, 256000, "256000", "256000"},
        {"testSignal", testSignalOptions, 11, "Sweep 30 - 60 000 Hz", "Sweep 30 - 60 000 Hz"},
        {"testSignal", testSignalOptions, 12, "Sweep 10 - 80 000 Hz", "Sweep 10-80000 Hz"},
        {"testSignal", testSignalOptions, 4, "5023.1 Hz Bessel null", "5023.1 Hz Bessel null"},
        {"testSignal", testSignalOptions, 8, "31189.4 Hz Bessel null", "31189.4 Hz Bessel null"},
        {"testSignal", testSignalOptions, 9, "Sawtooth with pause", "Sawtooth w. pause (AM)"},
        {"testSignal", testSignalOptions, 10, "Sawtooth flat bottom", "Sawtooth flat bottom (AM)"},
        {"afMethod", afMethodOptions, 0, "A", "A"},
        {"afMethod", afMethodOptions, 2, "B multiple", "B"},
        {"pinDay", pinDayOptions, 7, "7", "7"},
        {"pinMinute", pinMinuteOptions, 59, "59", "59"},
        {"fm", fmFrequencyOptions, -1, "0", "--.-"},
        {"fm", fmFrequencyOptions, 0, "87.5", "87.5 (unsupported)"},
        {"fm", fmFrequencyOptions, 1, "87.6", "87.6"},
        {"fm", fmFrequencyOptions, 125, "100.0", "100.0"},
        {"fm", fmFrequencyOptions, 204, "107.9", "107.9"},
        {"fm", fmFrequencyOptions, 205, "153", "153"},
        {"fm", fmFrequencyOptions, 214, "234", "234"},
        {"fm", fmFrequencyOptions, 215, "153", "153"},
        {"fm", fmFrequencyOptions, 229, "279", "279"},
        {"fm", fmFrequencyOptions, 230, "531", "531"},
        {"fm", fmFrequencyOptions, 349, "1602", "1602"},
        {"fm10kHz", fmFrequencyOptions10kHz, -1, "0", "--.-"},
        {"fm10kHz", fmFrequencyOptions10kHz, 229, "279", "279"},
        {"fm10kHz", fmFrequencyOptions10kHz, 230, "530", "530"},
        {"fm10kHz", fmFrequencyOptions10kHz, 349, "1720", "1720"},
        {"rdsPty", rdsPtyOptions, 0, "0", "None"},
        {"rdsPty", rdsPtyOptions, 12, "12", "Easy Listening (Easy M)"},
        {"rdsPty", rdsPtyOptions, 18, "18", "Children's Progs (Children)"},
        {"rdsPty", rdsPtyOptions, 23, "23", "Leisure & Hobby (Leisure)"}, // IEC 62106: "Leisure"
        {"rdsPty", rdsPtyOptions, 31, "31", "Alarm - Alarm ! (Alarm !)"},
        {"rbdsPty", rbdsPtyOptions, 8, "8", "Soft rock"},
        {"rbdsPty", rbdsPtyOptions, 27, "27", "Unassigned (27)"},
        {"rbdsPty", rbdsPtyOptions, 31, "31", "Emergency"},
        {"eonPsn", eonPsnOptions, -1, "OFF", "-"},
        {"eonPsn", eonPsnOptions, 255, "255", "255"},
    };
    for (const EntryCase& c : cases) {
        const OptionEntry* e = entryWithValue(c.table, c.value);
        // Stops the test when the value is missing, since the next lines read through the pointer.
        ASSERT_NE(e, nullptr) << c.tableName << " " << c.value;
        EXPECT_STREQ(e->name, c.name) << c.tableName << " " << c.value;
        EXPECT_STREQ(e->label, c.label) << c.tableName << " " << c.value;
    }
}

TEST(OptionTables, FrequencyTablesFollowTheAfCodeRaster)
{
    // Values 1 to 204 step by 0.1 MHz from 87.5: 1 gives 87.6, 125 gives 100.0 and 204 gives
    // 107.9. Value 0 is left out of this loop, and so is -1, the empty choice named "0".
    for (int v = 1; v <= 204; ++v) {
        char mhz[16];
        // One fixed decimal keeps the zero in "100.0" and rounds away the binary error of the
        // division, so the text can be compared exactly.
        std::snprintf(mhz, sizeof mhz, "%.1f", 87.5 + v / 10.0);
        EXPECT_STREQ(entryWithValue(fmFrequencyOptions, v)->name, mhz);
    }
    // Long wave in steps of 9 kHz: 215 gives 153 and 229 gives 153 + 9 * 14 = 279. The std::string
    // on the right makes this a comparison of characters, not of addresses.
    for (int v = 215; v <= 229; ++v)
        EXPECT_EQ(entryWithValue(fmFrequencyOptions, v)->name, std::to_string(153 + 9 * (v - 215)));
    // The two tables part here. At 230 they start with 531 and 530, and at 349, 119 steps on, they
    // reach 531 + 1071 = 1602 and 530 + 1190 = 1720.
    for (int v = 230; v <= 349; ++v) {
        EXPECT_EQ(entryWithValue(fmFrequencyOptions, v)->name, std::to_string(531 + 9 * (v - 230)));
        EXPECT_EQ(entryWithValue(fmFrequencyOptions10kHz, v)->name, std::to_string(530 + 10 * (v - 230)));
    }
    // Up to 229 the two tables must agree in names and labels, so the choice of medium wave raster
    // changes nothing below 230. This is also the one check in this test that reaches 205 to 214.
    for (int v = -1; v <= 229; ++v) {
        EXPECT_STREQ(entryWithValue(fmFrequencyOptions10kHz, v)->name, entryWithValue(fmFrequencyOptions, v)->name);
        EXPECT_STREQ(entryWithValue(fmFrequencyOptions10kHz, v)->label, entryWithValue(fmFrequencyOptions, v)->label);
    }
    for (const auto* table : {&fmFrequencyOptions, &fmFrequencyOptions10kHz}) {
        for (const OptionEntry& e : *table) {
            // The entries -1 and 0 are excluded because their labels differ from their names: "0"
            // is shown as "--.-" and "87.5" as "87.5 (unsupported)".
            if (e.value >= 1) {
                EXPECT_STREQ(e.name, e.label) << e.value;
            }
        }
    }
}

// An empty value means that the text must select nothing, which differs from an expected -1 or 0.
struct MatchCase {
    const char* what;
    OptionTable offered;
    const char* text;
    std::optional<int> value;
};

TEST(OptionTables, StoredTextsSelectByExactName)
{
    // The comparison is by characters and not by number, so "07" and "012" select nothing although
    // 7 and 12 are offered. Labels do not select either, nor do names in another letter case. The
    // last two cases match against the leading part of the frequency table: it ends at 107.9, so
    // neither entry named "153" is within reach.
    const MatchCase cases[] = {
        {"access View", settingsAccessLevelOptions, "View", 1},
        {"access Edit", adminAccessLevelOptions, "Edit", 3},
        {"access label", adminAccessLevelOptions, "Modify", std::nullopt},
        {"deemphasis label", deemphasisTimeOptions, "50 \xC2\xB5s", std::nullopt},
        {"gps Other input", gpsTimeSourceOptions, "Other input", -1},
        {"gps label", gpsTimeSourceOptions, "Custom device name", std::nullopt},
        {"gps COM0", gpsTimeSourceOptions, "COM0", std::nullopt},
        {"gps COM16", gpsTimeSourceOptions, "COM16", std::nullopt},
        {"gps small letters", gpsTimeSourceOptions, "com3", std::nullopt},
        {"baud 230400", baudRateOptions, "230400", std::nullopt},
        {"baud 1200", baudRateOptions, "1200", std::nullopt},
        {"rds Zozuzori", rdsReplacementOptions, "Zozuzori", 0},
        {"af B multiple", afMethodOptions, "B multiple", 2},
        {"af label", afMethodOptions, "B", std::nullopt},
        {"eon OFF", eonPsnOptions, "OFF", -1},
        {"eon label", eonPsnOptions, "-", std::nullopt},
        {"eon -1", eonPsnOptions, "-1", std::nullopt},
        {"eon 0", eonPsnOptions, "0", std::nullopt},
        {"eon 256", eonPsnOptions, "256", std::nullopt},
        {"day 0", pinDayOptions, "0", std::nullopt},
        {"day 32", pinDayOptions, "32", std::nullopt},
        {"hour 0", pinHourOptions, "0", 0},
        {"hour 24", pinHourOptions, "24", std::nullopt},
        {"minute 0", pinMinuteOptions, "0", 0},
        {"minute 07", pinMinuteOptions, "07", std::nullopt},
        {"minute 60", pinMinuteOptions, "60", std::nullopt},
        {"pty 12", rdsPtyOptions, "12", 12},
        {"pty 012", rdsPtyOptions, "012", std::nullopt},
        {"pty 32", rdsPtyOptions, "32", std::nullopt},
        {"fm empty slot", fmFrequencyOptions, "0", -1},
        {"fm 87.5", fmFrequencyOptions, "87.5", 0},
        // Two entries share "153": the later one, LF code 1 on the 9 kHz raster, is read back.
        {"fm 153", fmFrequencyOptions, "153", 215},
        {"fm 234", fmFrequencyOptions, "234", 224},
        {"tuning 153", offeredOptions(fmFrequencyOptions, fmTuningFrequencyOptionCount), "153", std::nullopt},
        {"tuning 107.9", offeredOptions(fmFrequencyOptions, fmTuningFrequencyOptionCount), "107.9", 204},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(matchName(c.offered, c.text), c.value) << c.what;
}

TEST(OptionTables, AccessLevelTablesAreSeparateArraysWithOneContent)
{
    // Equal content is not enough: the two lists must lie at different addresses, so that one can
    // be told from the other by its data pointer.
    EXPECT_NE(settingsAccessLevelOptions.data(), adminAccessLevelOptions.data());
    for (std::size_t i = 0; i < settingsAccessLevelOptions.size(); ++i) {
        EXPECT_EQ(settingsAccessLevelOptions[i].value, adminAccessLevelOptions[i].value);
        EXPECT_STREQ(settingsAccessLevelOptions[i].name, adminAccessLevelOptions[i].name);
        EXPECT_STREQ(settingsAccessLevelOptions[i].label, adminAccessLevelOptions[i].label);
    }
}

TEST(OfferedOptions, OffersALeadingPartAndNeverMoreThanTheTable)
{
    // The result is a view of the same array, as the equal data pointers show. Its 206 entries are
    // the values -1 to 204, so the last one is 107.9 and the kHz entries behind it are cut off.
    const OptionTable tuning = offeredOptions(fmFrequencyOptions, fmTuningFrequencyOptionCount);
    EXPECT_EQ(tuning.data(), fmFrequencyOptions.data());
    ASSERT_EQ(tuning.size(), 206u);
    EXPECT_STREQ(tuning.back().name, "107.9");

    // The count is held between zero and the table's size: 351 gives the whole table, 400 is cut
    // to 351, and 0 and -5 both give an empty list.
    EXPECT_EQ(offeredOptions(fmFrequencyOptions, 351).size(), 351u);
    EXPECT_EQ(offeredOptions(fmFrequencyOptions, 400).size(), 351u);
    EXPECT_TRUE(offeredOptions(fmFrequencyOptions, 0).empty());
    EXPECT_TRUE(offeredOptions(fmFrequencyOptions, -5).empty());

    // A row that keeps its count of 351 while its table is replaced by a shorter one reads only
    // the new table's entries.
    const OptionTable replaced = offeredOptions(afMethodOptions, 351);
    // The wanted 351 is cut to the two entries of the shorter table.
    EXPECT_EQ(replaced.size(), afMethodOptions.size());
    EXPECT_EQ(replaced.data(), afMethodOptions.data());
}

TEST(OptionEntry, DefaultsAndCopiesKeepEveryField)
{
    // A default entry has empty strings and not null pointers, and it can be clicked.
    const OptionEntry fresh;
    EXPECT_EQ(fresh.value, 0);
    EXPECT_STREQ(fresh.name, "");
    EXPECT_STREQ(fresh.label, "");
    EXPECT_EQ(fresh.menuLevel, 0);
    EXPECT_TRUE(fresh.clickable);
    EXPECT_EQ(fresh.reserved, 0);

    // Each of the six values differs from its default, so a field lost in copying or assigning
    // would show up as the default.
    const OptionEntry original{7, "n", "l", 2, false, 9};
    OptionEntry copy = original;
    // Built with defaults first, so that the next line runs the assignment and not the copy
    // constructor.
    OptionEntry assigned;
    assigned = original;
    for (const OptionEntry* e : {&copy, &assigned}) {
        EXPECT_EQ(e->value, 7);
        EXPECT_STREQ(e->name, "n");
        EXPECT_STREQ(e->label, "l");
        EXPECT_EQ(e->menuLevel, 2);
        EXPECT_FALSE(e->clickable);
        EXPECT_EQ(e->reserved, 9);
    }
}

TEST(SoundcardEntry, MovedFromEntryKeepsItsValueAndLosesItsTexts)
{
    SoundcardEntry source(4, "hw:1,0", "USB Audio: output");
    SoundcardEntry moved(std::move(source));
    EXPECT_EQ(moved.value, 4);
    EXPECT_EQ(moved.name, "hw:1,0");
    EXPECT_EQ(moved.label, "USB Audio: output");
    EXPECT_EQ(source.value, 4); // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
    // The standard leaves the content of a moved-from string unspecified, so empty texts are a
    // promise of SoundcardEntry's own move.
    EXPECT_TRUE(source.name.empty());
    EXPECT_TRUE(source.label.empty());

    // Growing a device list moves its records and keeps every device intact.
    std::vector<SoundcardEntry> list;
    // No space is reserved, so the list has to grow several times while it fills. The second loop
    // then finds any record damaged on the way.
    for (int i = 0; i < 40; ++i)
        list.emplace_back(i, "device " + std::to_string(i), "label " + std::to_string(i));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(list[i].name, "device " + std::to_string(i));

    // The option entry holds plain character pointers while the record owns strings, so the list
    // stays alive and unchanged for as long as the choice is read.
    const OptionEntry choice = toOptionEntry(list[3]);
    EXPECT_EQ(choice.value, 3);
    EXPECT_STREQ(choice.name, "device 3");
    EXPECT_STREQ(choice.label, "label 3");
    EXPECT_TRUE(choice.clickable);
}

} // namespace
