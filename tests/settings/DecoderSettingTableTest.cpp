/*
 * Checks the table that describes the decoder settings against the record that holds their values.
 * The tests walk all declarations and their slots, comparing defaults, identifiers and key names,
 * then carry changed values through the text of a settings file into a second record. A last table
 * of inputs fixes which values are stored as given, clamped or refused. Lookups by identifier or
 * key give a declaration together with a slot, and both are needed to reach a value.
 */
#include "settings/DecoderSettingTable.h"

#include "params/IniFormat.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace {

using Table = std::span<const DecoderSettingDecl>;

// Writing and reading back both go through this name, so a setting without a section falls under
// the empty one on both sides.
std::string sectionOf(const DecoderSettingDecl& decl)
{
    return decl.section != nullptr ? decl.section->effectiveName() : "";
}

// A value of the setting that is in range and differs from its default, different per slot so
// that a mix-up of slots shows.
void setAwayFromDefault(const DecoderSettingDecl& decl, DecoderSettings& s, int slot)
{
    // The ASSERT macros return from this helper only; the calling test carries on with the next
    // slot after a failure.
    switch (decl.type) {
    case SettingType::Bool:
        ASSERT_EQ(Settings::setNumber(decl, s, slot, decl.defaultValue != 0 ? 0 : 1), SetOutcome::Applied);
        break;
    case SettingType::Int: {
        // Counting starts from the end of the range that is not the default. The port, with range
        // 1 to 65535 and default 8854, gets 1 in slot 0 and 8 in slot 7.
        const double v = decl.defaultValue == decl.minimum ? decl.maximum - slot : decl.minimum + slot;
        ASSERT_EQ(Settings::setNumber(decl, s, slot, v), SetOutcome::Applied);
        break;
    }
    case SettingType::Float: {
        // An exact binary fraction of the span, so that the float and its text agree exactly.
        const double v = decl.minimum + (decl.maximum - decl.minimum) * (0.375 + 0.0625 * slot);
        // Slot 0 lands at 3/8 of the range and slot 7 at 13/16; slot 10 would reach the maximum
        // exactly.
        ASSERT_EQ(Settings::setNumber(decl, s, slot, v), SetOutcome::Applied);
        break;
    }
    case SettingType::Text:
        // The text holds an equals sign, brackets and a semicolon, characters with a meaning in a
        // settings file, so a round trip without proper escaping can fail.
        ASSERT_EQ(
            Settings::setText(decl, s, slot, std::string("x=") + std::to_string(slot) + " [a];b"), SetOutcome::Applied);
        break;
    case SettingType::Choice:
        // Without an option list any number must be accepted, so each slot can have its own. With
        // a list the last option serves all slots, and the check makes sure that it is not the
        // default.
        if (decl.options.empty()) {
            ASSERT_EQ(Settings::setNumber(decl, s, slot, 1000 + slot), SetOutcome::Applied);
        } else {
            const auto& last = decl.options[decl.options.size() - 1];
            ASSERT_NE(last.value, decl.defaultValue);
            ASSERT_EQ(Settings::setNumber(decl, s, slot, last.value), SetOutcome::Applied);
        }
        break;
    }
}

} // namespace

TEST(DecoderSettingTableTest, EveryDefaultLiesInItsRangeAndIsTheRecordsStartValue)
{
    const DecoderSettings fresh;
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        const std::string name = Settings::longNameOf(decl, 0) + " (" + std::to_string(decl.id) + ")";
        EXPECT_TRUE(Settings::defaultInRange(decl)) << name;
        for (int slot = 0; slot < decl.slots; ++slot) {
            if (decl.type == SettingType::Text) {
                EXPECT_EQ(Settings::text(decl, fresh, slot), decl.defaultText) << name;
            } else {
                // The record holds floats: compare with the default as a float.
                EXPECT_EQ(Settings::number(decl, fresh, slot), static_cast<float>(decl.defaultValue)) << name;
            }
        }
    }
    // A few defaults the rest of the program relies on, spelled out.
    EXPECT_EQ(fresh.port[7], 8854);
    EXPECT_EQ(fresh.portCount, 1);
    EXPECT_TRUE(fresh.enabled);
    EXPECT_FLOAT_EQ(fresh.delay, 1.0F);
    EXPECT_EQ(fresh.gpsDeviceSelection, -1);
    EXPECT_EQ(fresh.gpsBaudrate, 9600);
    EXPECT_EQ(fresh.deemphasis, 1);
    EXPECT_FLOAT_EQ(fresh.tiltRc, 5.0F);
    EXPECT_FLOAT_EQ(fresh.rdsLevel, 4.5F);
    EXPECT_EQ(fresh.activeKey[0], '\0');
}

TEST(DecoderSettingTableTest, IdentifiersAndKeysAreUniqueAndFitTheirFields)
{
    std::set<std::int32_t> ids;
    std::set<std::pair<std::string, std::string>> fileKeys;
    std::set<std::string> shortKeys;
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            const std::int32_t id = Settings::idOf(decl, slot);
            // A negative identifier means that the setting has none, so several settings may share
            // it; it is left out of the uniqueness check.
            if (id >= 0) {
                EXPECT_TRUE(isParamIdInRange(id));
                EXPECT_STRNE(paramIdName(id), "Unknown ID") << id;
                EXPECT_TRUE(ids.insert(id).second) << "identifier " << id << " declared twice";
            }
            if (decl.shortKey != nullptr) {
                const std::string key = Settings::shortKeyOf(decl, slot);
                EXPECT_LE(key.size(), 8U) << key;
                EXPECT_TRUE(shortKeys.insert(key).second) << key;
            }
            // A saved setting is found again by section and long name together. Two with the same
            // pair would overwrite each other in the file, so the pair must be unique, while the
            // same name in another section is allowed.
            if (decl.persistent) {
                ASSERT_NE(decl.section, nullptr) << id;
                const std::string longName = Settings::longNameOf(decl, slot);
                EXPECT_FALSE(longName.empty()) << id;
                EXPECT_TRUE(fileKeys.emplace(sectionOf(decl), longName).second) << longName;
            }
        }
    }
    // Spot checks of the slot rules.
    const DecoderSettingRef second = DecoderSettingTable::byId(8432);
    ASSERT_TRUE(second);
    // Long names number slots from 1 and short keys from 0: slot 1 is "Port 2" but "CRVLPo01". The
    // first port has no number in its long name, while the first priority does carry its 1.
    EXPECT_EQ(second.slot, 1);
    EXPECT_EQ(Settings::longNameOf(*second.decl, 1), "Zeltra Zozuzori Port 2");
    EXPECT_EQ(Settings::shortKeyOf(*second.decl, 1), "CRVLPo01");
    EXPECT_EQ(Settings::longNameOf(*second.decl, 0), "Zeltra Zozuzori Port");
    const DecoderSettingRef priority = DecoderSettingTable::byId(8460);
    ASSERT_TRUE(priority);
    EXPECT_EQ(priority.slot, 7);
    EXPECT_EQ(Settings::longNameOf(*priority.decl, 0), "Zeltra Zozuzori Port Priority 1");
    EXPECT_EQ(Settings::shortKeyOf(*priority.decl, 7), "CRVLPr07");
    const DecoderSettingRef nic = DecoderSettingTable::byKey("Zeltra Zozuzori Decoder", "Subscribe to multicast NIC 8");
    ASSERT_TRUE(nic);
    EXPECT_EQ(Settings::idOf(*nic.decl, nic.slot), 8452);
    EXPECT_EQ(DecoderSettingTable::byShortKey("CRVLMI03").slot, 3);
    // The section is part of the key, so a name looked up under the wrong one finds nothing.
    EXPECT_FALSE(DecoderSettingTable::byKey("Web interface", "Delay"));
    // The mark for "no identifier" must not match the settings that carry it.
    EXPECT_FALSE(DecoderSettingTable::byId(-1));
}

// Every setting away from its default, written as a settings file, read into a fresh record:
// every saved value comes back; the settings that are never saved keep their defaults.
TEST(DecoderSettingTableTest, SettingsFileRoundTrip)
{
    DecoderSettings edited;
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            setAwayFromDefault(decl, edited, slot);
        }
    }
    IniMap written;
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        if (!decl.persistent) {
            continue;
        }
        for (int slot = 0; slot < decl.slots; ++slot) {
            std::string value = Settings::formatText(decl, edited, slot);
            // Escaping applies to text settings alone and is undone after the file has been
            // parsed, before the value is stored. Both steps must pair up, or the loaded text
            // would differ from the edited one.
            if (decl.type == SettingType::Text) {
                escapeIniValue(value);
            }
            written[sectionOf(decl)][Settings::longNameOf(decl, slot)] = value;
        }
    }
    IniMap read;
    parseIniText(fileText(writeIniText(written)), read);
    // Both maps hold the escaped form, so this compares the file format by itself, before any
    // setting is interpreted. It also catches entries that were lost or added.
    ASSERT_EQ(read, written);

    DecoderSettings loaded;
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            const std::string name = Settings::longNameOf(decl, slot);
            if (!decl.persistent) {
                // These settings were changed in the edited record but not written, so the loaded
                // record must still show a fresh one's value.
                const DecoderSettings fresh;
                EXPECT_EQ(Settings::formatText(decl, loaded, slot), Settings::formatText(decl, fresh, slot)) << name;
                continue;
            }
            const auto section = read.find(sectionOf(decl));
            ASSERT_NE(section, read.end());
            const auto entry = section->second.find(name);
            ASSERT_NE(entry, section->second.end()) << name;
            std::string value = entry->second;
            if (decl.type == SettingType::Text) {
                unescapeIniValue(value);
            }
            EXPECT_EQ(Settings::parseText(decl, loaded, slot, value), SetOutcome::Applied) << name << "=" << value;
            EXPECT_EQ(Settings::formatText(decl, loaded, slot), Settings::formatText(decl, edited, slot)) << name;
            // Equal text could hide a difference lost in formatting, so numbers are compared
            // directly as well.
            if (decl.type != SettingType::Text) {
                EXPECT_EQ(Settings::number(decl, loaded, slot), Settings::number(decl, edited, slot)) << name;
            }
        }
    }
}

// What a hand-edited file can hold, and what the edge makes of it.
TEST(DecoderSettingTableTest, ValuesAtTheEdgeAreClampedOrRefused)
{
    struct Case {
        std::int32_t id;
        const char* text;
        SetOutcome outcome;
        const char* stored; // the slot's text afterwards
    };
    // Numbers outside the range are clamped, and spaces around a value are ignored. Text that is
    // no plain finite number is refused: "90x1", hex, an empty string, "nan", "inf", and "1e400",
    // which is beyond a double. A choice may be given by its label or its number; the baud rate
    // refuses a number that is not listed, while the RDS override keeps an unknown 7. The
    // 34-character title is cut to 31 and reported as clamped.
    const Case cases[] = {
        {PARAM_CRVL_Decoder_Port, "70000", SetOutcome::Clamped, "65535"},
        {PARAM_CRVL_Decoder_Port, "0", SetOutcome::Clamped, "1"},
        {PARAM_CRVL_Decoder_Port, "9000", SetOutcome::Applied, "9000"},
        {PARAM_CRVL_Decoder_Port, " 9001 ", SetOutcome::Applied, "9001"},
        {PARAM_CRVL_Decoder_Port, "90x1", SetOutcome::Refused, "8854"},
        {PARAM_CRVL_Decoder_Port, "", SetOutcome::Refused, "8854"},
        {PARAM_CRVL_Decoder_Port, "0x2000", SetOutcome::Refused, "8854"},
        {PARAM_CRVL_Decoder_Delay, "20", SetOutcome::Clamped, "14"},
        {PARAM_CRVL_Decoder_Delay, "0.001", SetOutcome::Clamped, "0.022"},
        {PARAM_CRVL_Decoder_Delay, "nan", SetOutcome::Refused, "1"},
        {PARAM_CRVL_Decoder_Delay, "inf", SetOutcome::Refused, "1"},
        {PARAM_CRVL_Decoder_Delay, "1e400", SetOutcome::Refused, "1"},
        {PARAM_CRVL_Decoder_Delay, "2.5", SetOutcome::Applied, "2.5"},
        {PARAM_CRVL_GpsNmeaDeviceBaudrate, "115200", SetOutcome::Applied, "115200"},
        {PARAM_CRVL_GpsNmeaDeviceBaudrate, "12345", SetOutcome::Refused, "9600"},
        {PARAM_CRVL_GpsNmeaDeviceSelection, "COM3", SetOutcome::Applied, "COM3"},
        {PARAM_CRVL_GpsNmeaDeviceSelection, "System clock  ", SetOutcome::Applied, "System clock"},
        {PARAM_CRVL_GpsNmeaDeviceSelection, "COM16", SetOutcome::Refused, "Other input"},
        {PARAM_CRVL_GpsNmeaDeviceSelection, "99", SetOutcome::Refused, "Other input"},
        {PARAM_DEM_DeeemphasisTime, "75", SetOutcome::Applied, "75"},
        {PARAM_FM_RdsOverride, "Replace using source level", SetOutcome::Applied, "Replace using source level"},
        {PARAM_FM_RdsOverride, "7", SetOutcome::Applied, "7"}, // kept: the chain treats it as "original"
        {NOSAVEPARAM_DSO_Device, "12", SetOutcome::Applied, "12"},
        {PARAM_CRVL_Decoder_Enabled, "0", SetOutcome::Applied, "0"},
        {PARAM_CRVL_Decoder_Enabled, "2", SetOutcome::Clamped, "1"},
        {PARAM_CRVL_Decoder_Enabled, "yes", SetOutcome::Refused, "1"},
        {PARAM_NOVST_TITLE_EXTRA_INFO, "0123456789012345678901234567890123", SetOutcome::Clamped,
            "0123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh record, so after a refusal the stored text is the default;
        // for the GPS device that is -1, shown as "Other input".
        DecoderSettings s;
        const DecoderSettingRef ref = DecoderSettingTable::byId(c.id);
        ASSERT_TRUE(ref) << c.id;
        EXPECT_EQ(Settings::parseText(*ref.decl, s, ref.slot, c.text), c.outcome) << c.id << " '" << c.text << "'";
        EXPECT_EQ(Settings::formatText(*ref.decl, s, ref.slot), c.stored) << c.id << " '" << c.text << "'";
    }

    // Numbers from a transfer: clamped into the range, never stored outside it.
    DecoderSettings s;
    const DecoderSettingDecl& volume = *DecoderSettingTable::byId(PARAM_DSO_Volume).decl;
    // The result is Clamped because 0 lies below the volume's minimum, and the minimum is what
    // gets stored.
    EXPECT_EQ(Settings::setNumber(volume, s, 0, 0.0), SetOutcome::Clamped);
    EXPECT_EQ(s.outputVolume, static_cast<float>(volume.minimum));
    // NaN compares false with both limits, so a clamp made of comparisons alone would let it
    // through; it has to be refused.
    EXPECT_EQ(Settings::setNumber(volume, s, 0, std::nan("")), SetOutcome::Refused);
    const DecoderSettingDecl& delay = *DecoderSettingTable::byId(PARAM_CRVL_Decoder_Delay).decl;
    EXPECT_EQ(Settings::setNumber(delay, s, 0, 0.0), SetOutcome::Clamped);
    EXPECT_EQ(s.delay, 0.022F);
    const DecoderSettingDecl& ports = *DecoderSettingTable::byId(PARAM_CRVL_Decoder_Port).decl;
    // There are eight port slots, 0 to 7, so 8 is one past the end and nothing may be written.
    EXPECT_EQ(Settings::setNumber(ports, s, 8, 9000), SetOutcome::Refused) << "no slot 8";
    // The stored 9000 differs from the 9000.4 given, so the outcome is Clamped although the number
    // lies within the range.
    EXPECT_EQ(Settings::setNumber(ports, s, 3, 9000.4), SetOutcome::Clamped) << "whole ports only";
    EXPECT_EQ(s.port[3], 9000);
}
