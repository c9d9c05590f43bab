/*
 * Pins down the numbering of the parameter identifiers and the names that paramIdName gives for
 * them. The static_asserts fix sampled numbers at compile time, so a shifted enumerator stops the
 * build. The tests then go from number to name: listed examples, values that have no name, and
 * every entry of the name list. A last walk over the space counts names by region and by prefix.
 * Numbers and spellings are both fixed, so an inserted or renamed entry has to be matched by the
 * counts here.
 */
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>

// The enumerators carry their identifiers, sampled across the whole space.
static_assert(ID_NONE == -1 && ID_IDCOUNT == 14649);
// Each sample also guards the numbers before it where the enumerators count on from one another.
// The equaliser block from 565 to 820 is an example of a jump: its first and last numbers have
// names, those between them have none.
static_assert(PARAM_CpuQuality == 0 && PARAM_MultibandVol10 == 44 && PARAM_Singleband2_peq == 565);
static_assert(PARAM_Singleband2_peq_END == 820 && PARAM_Distortion_per63 == 2583);
static_assert(PARAM_Multiband3_BandCouplingMatrix_Norm_10 == 3000 && PARAM_WebServer_Whitelist == 4121);
static_assert(PARAM_RDS_AFB_SAME_1079 == 6121 && PARAM_RDS_AFB_LOCAL_1079 == 6327);
static_assert(PARAM_CRVL_GpsSystemClockOffset == 8469 && intrasonics_on == 8535 && PARAM_END == 8835);
static_assert(PARAM_FM_Calibrate_VolTone_0 == 9000 && NOSAVEPARAM_WebserverSkin == 9154);
static_assert(ID_BAND1 == 10000 && ID_SAVE_TOTALINI == 10387 && ID_OPEN_CRVL_GPS_NMEA_PPS == 11794);
static_assert(NOSAFEPARAM_BUTTON_ZOZUZORI_ADD_OUTPUT_BEFORE0 == 11815 && obsolete__ID_TOPLEVEL == 12283);
static_assert(NOPARAM_LoggedInAs_49 == 13772 && ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE == 14498);
static_assert(ID_OPEN_LOGIN == 14585 && ID_WANTED_NETWORK_SETTINGS == 14648);

namespace {

// The space in this text keeps it apart from every real name, since an enumerator cannot contain
// one.
constexpr const char* kUnknown = "Unknown ID";

struct NamedCase {
    std::int32_t id;
    const char* name;
};

TEST(ParamIdName, NamesTheListedExamples)
{
    // The spellings are compared exactly, so a tidied misspelling fails. The two end markers -1
    // and 14649 have names as well, though isParamIdInRange refuses both.
    const NamedCase cases[] = {
        {-1, "ID_NONE"},
        {14649, "ID_IDCOUNT"},
        {0, "PARAM_CpuQuality"},
        {14648, "ID_WANTED_NETWORK_SETTINGS"},
        {565, "PARAM_Singleband2_peq"},
        {820, "PARAM_Singleband2_peq_END"},
        {1004, "PARAM_equalizer_peq"},
        {1259, "PARAM_equalizer_peq_END"},
        {1275, "PARAM_Singleband1_peq"},
        {1530, "PARAM_Singleband1_peq_END"},
        {1548, "PARAM_Dualband_peq"},
        {1803, "PARAM_Dualband_peq_END"},
        {1895, "PARAM_phaseequalizer_peq"},
        {2150, "PARAM_phaseequalizer_peq_END"},
        {5916, "PARAM_RDS_AFB_SAME_875"},
        {6121, "PARAM_RDS_AFB_SAME_1079"},
        {6122, "PARAM_RDS_AFB_LOCAL_875"},
        {6327, "PARAM_RDS_AFB_LOCAL_1079"},
        {8835, "PARAM_END"},
        {9000, "PARAM_FM_Calibrate_VolTone_0"},
        {9154, "NOSAVEPARAM_WebserverSkin"},
        {9155, "NOPARAM_LoginNotice_0"},
        {9185, "NOPARAM_LoginNotice_30"},
        {10000, "ID_BAND1"},
        {10387, "ID_SAVE_TOTALINI"},
        {10178, "ID_SUBLEVEL_GLOBAL"},
        {14585, "ID_OPEN_LOGIN"},
        {11086, "ID_ZELTRA_KOEK_ERRORS"},
        {11159, "OUTPUT_CRVLRECEIVER"},
        {11078, "NOSAVEPARAM_SWVERSION"},
        {14461, "ID_OvHelpBox"},
        {524, "PARAM_WebserverEnable"},
        {8453, "PARAM_CRVL_Decoder_Port_Priority_0"},
        {13723, "NOPARAM_LoggedInAs_0"},
        {13922, "ID_OPEN_PASSWORD_LOGOUT1_49"},
        // Irregular spellings are returned exactly.
        {2184, "ID_NATURALDYNAMICS_OutBar_band0_"},
        {2163, "DISABLED__PARAM_clipper_stokkemask_x16"},
        {828, "PARAM_multiband3_on"},
        {2521, "PARAM_Distortion_per01"},
        {3816, "PARAM__debug_monitor_every_step"},
        {3977, "PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter_stronger"},
        {6672, "PARAM_DEM_DeeemphasisTime"},
        {6680, "PARAM_alsaSkipChekcs"},
        {6724, "SELF_ENABLED"},
        {8535, "intrasonics_on"},
        {10555, "ID_SUBLEVEL_NATURALYDYNAMICS3"},
        {11390, "OBSOLETE_NOSAVEPARAM_INPUT2_Mode"},
        {12283, "obsolete__ID_TOPLEVEL"},
        {13262, "ID_CRVL_HYSTERYSIS"},
        {14616, "ID_WARNMINI__HEAR"},
        // Ends of numbered families.
        {11914, "NOSAFEPARAM_BUTTON_ZOZUZORI_ADD_OUTPUT_BEFORE99"},
        {11915, "NOSAFEPARAM_BUTTON_ZOZUZORI_REMOVE_OUTPUT_0"},
        {12014, "NOSAFEPARAM_BUTTON_ZOZUZORI_REMOVE_OUTPUT_99"},
        {9153, "NOSAVEPARAM_RecentPreset100"},
        {14563, "NOSAVEPARAM_RIGHTS_ISSUE_48"},
        // Where the two name lists disagree: the union of the names, with one spelling each.
        {10409, "ID_WARNMINI_"},
        {3954, "PARAM_hiyf_on_rev217_one_band"},
        {12311, "ID_BASSKORVEND_IBFILTER"},
        {8540, "PARAM_Kantar_AudienceFile"},
        {14574, "ID_KANTAR_SELECT_AUDIENCEFILE_BUTTON"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(paramIdName(c.id), c.name) << "identifier " << c.id;
}

TEST(ParamIdName, UnnamedAndOutOfRangeValuesAreUnknown)
{
    // As -1 and 14649 are named, -2 and 14650 are the nearest values outside. The limits of the
    // type check that a lookup far outside the list still gives the unknown text.
    const std::int32_t singles[]
        = {-2, 14650, 20000, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    for (std::int32_t id : singles)
        EXPECT_STREQ(paramIdName(id), kUnknown) << id;

    // Whole blocks without names: the five equaliser blocks, the two RDS method-B flag lists and
    // the two gaps between the named regions (the second after the viewers' log-out notices).
    const std::pair<std::int32_t, std::int32_t> blocks[] = {
        {566, 819},
        {1005, 1258},
        {1276, 1529},
        {1549, 1802},
        {1896, 2149},
        {5917, 6120},
        {6123, 6326},
        {8836, 8999},
        {9186, 9999},
    };
    // Both ends belong to the block. The first failure stops the test, so a shifted list does not
    // print hundreds of messages.
    for (auto [first, last] : blocks)
        for (std::int32_t id = first; id <= last; ++id)
            ASSERT_STREQ(paramIdName(id), kUnknown) << id;
}

TEST(ParamIdName, ReturnsTheSameTextOnEveryCall)
{
    // The samples cover a named marker, named numbers, one inside an unnamed block (566) and one
    // past the end. The comparison below is of addresses: a repeated call must return the same
    // stored text, not a new copy.
    for (std::int32_t id : {-1, 0, 566, 6121, 14649, 14650}) {
        const char* first = paramIdName(id);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(paramIdName(id), first) << id;
    }
}

TEST(ParamIdName, EveryEnumeratorMapsToItsOwnName)
{
    struct Enumerator {
        ParamId id;
        const char* name;
    };
    // The list file is included with a macro that turns each line into a pair: the enumerator
    // itself, which supplies the number, and its spelling as a string. The name lookup is so
    // checked against the enumerators without a second list to maintain.
    static const Enumerator enumerators[] = {
#define ZOZ_PARAM_ID(identifier, name) {name, #name},
#include "tables/data/ParamIds.def"
#undef ZOZ_PARAM_ID
    };
    // Without this count, a line dropped from the list would also drop its own check in the loop
    // below.
    ASSERT_EQ(std::size(enumerators), 11756u);
    for (const auto& e : enumerators)
        ASSERT_STREQ(paramIdName(e.id), e.name);
}

// Counts over the whole space: the regions of the space and the name families, as the identifier
// layout gives them, so a dropped, duplicated or shifted line of the name list shows up here.
TEST(ParamIdName, RegionsAndFamiliesHaveTheirNumberOfNames)
{
    // One letter and then 7 to 77 letters, digits or underscores make names of 8 to 78 characters;
    // "ID_BAND1" has exactly 8.
    const std::regex form("[A-Za-z][A-Za-z0-9_]{7,77}");
    std::set<std::string> seen;
    std::map<std::string, int> families;
    int regionNamed[5] = {};
    for (std::int32_t id = 0; id < ID_IDCOUNT; ++id) {
        const std::string_view name = paramIdName(id);
        if (name == kUnknown)
            continue;
        ASSERT_TRUE(std::regex_match(name.begin(), name.end(), form)) << id << " " << name;
        // emplace reports false when the name is already in the set, so two numbers with one name
        // stop the test here.
        ASSERT_TRUE(seen.emplace(name).second) << "duplicate name " << name;
        // The regions end at 8835, 8999, 9154 and 9999, each end included, and the rest falls into
        // the last one. So 8835 counts in region 0, 8836 in region 1 and 10000 in region 4.
        const int region = id <= 8835 ? 0 : id <= 8999 ? 1 : id <= 9154 ? 2 : id <= 9999 ? 3 : 4;
        ++regionNamed[region];
        for (const char* prefix : {"PARAM_", "NOSAVEPARAM_", "NOSAFEPARAM_BUTTON_", "NOPARAM_", "ID_OPEN_",
                 "ID_SUBLEVEL_", "OUTPUT_", "LOCK_", "HERBRUIKBAAR_", "INPUT_"})
            if (name.starts_with(prefix))
                ++families[prefix];
        // The two longer prefixes were counted in the loop above; leaving them out here keeps a
        // name from counting in two families.
        if (name.starts_with("ID_") && !name.starts_with("ID_OPEN_") && !name.starts_with("ID_SUBLEVEL_"))
            ++families["ID_ other"];
    }
    EXPECT_EQ(seen.size(), 11756u);
    EXPECT_EQ(regionNamed[0], 7144);
    EXPECT_EQ(regionNamed[1], 0);
    EXPECT_EQ(regionNamed[2], 152);
    EXPECT_EQ(regionNamed[3], 31); // the viewers' log-out notices, this program's own
    EXPECT_EQ(regionNamed[4], 4429);

    // These add up to 11,738, which is 18 fewer than the 11,756 names. The rest start with none of
    // the prefixes, such as "SELF_ENABLED" and "intrasonics_on". A family without any name would
    // be missing from the counted map and so fail the comparison.
    const std::map<std::string, int> expected = {
        {"PARAM_", 7581},
        {"NOSAVEPARAM_", 1529},
        {"NOSAFEPARAM_BUTTON_", 200},
        {"NOPARAM_", 83},
        {"ID_OPEN_", 1318},
        {"ID_SUBLEVEL_", 310},
        {"OUTPUT_", 78},
        {"LOCK_", 12},
        {"HERBRUIKBAAR_", 20},
        {"INPUT_", 12},
        {"ID_ other", 595},
    };
    EXPECT_EQ(families, expected);
}

TEST(ParamIdRange, ComparesAsUnsigned)
{
    // Read as unsigned, -1 becomes 4,294,967,295 and the smallest 32-bit value 2,147,483,648. Both
    // lie far above 14,649, so one upper bound refuses negative numbers too. ID_IDCOUNT is the
    // first number refused at the top.
    EXPECT_TRUE(isParamIdInRange(0));
    EXPECT_TRUE(isParamIdInRange(ID_IDCOUNT - 1));
    EXPECT_FALSE(isParamIdInRange(ID_IDCOUNT));
    EXPECT_FALSE(isParamIdInRange(ID_NONE));
    EXPECT_FALSE(isParamIdInRange(std::numeric_limits<std::int32_t>::min()));
}

} // namespace
