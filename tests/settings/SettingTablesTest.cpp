// Every declaration table of the program (the decoder's settings, the web interface's, the log-in
// and accounts', the RDS encoder's): defaults within their ranges and equal to the records' start values, identifiers
// and keys unique across all tables, and a settings file written from a record read back into a
// fresh one.

#include "params/IniFormat.h"
#include "params/LoginSettingTable.h"
#include "rds/RdsSettingTable.h"
#include "settings/DecoderSettingTable.h"
#include "settings/WebSettingTable.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// What the tests need of a record's table.
template <typename R> struct TableOf;
template <> struct TableOf<DecoderSettings> {
    static std::span<const SettingDecl<DecoderSettings>> all() { return DecoderSettingTable::all(); }
    static bool fixedStart(const SettingDecl<DecoderSettings>&, int) { return false; }
};
template <> struct TableOf<WebSettings> {
    static std::span<const SettingDecl<WebSettings>> all() { return WebSettingTable::all(); }
    static bool fixedStart(const SettingDecl<WebSettings>&, int) { return false; }
};
template <> struct TableOf<RdsSettings> {
    static std::span<const SettingDecl<RdsSettings>> all() { return RdsSettingTable::all(); }
    static bool fixedStart(const SettingDecl<RdsSettings>&, int) { return false; }
};
template <> struct TableOf<LoginState> {
    static std::span<const SettingDecl<LoginState>> all() { return LoginSettingTable::all(); }
    // Account 0 starts as the proposed administrator account, not at the declared default.
    static bool fixedStart(const SettingDecl<LoginState>& decl, int slot)
    {
        return decl.slots == LoginState::accountCount && slot == 0;
    }
};

template <typename R> std::string nameOf(const SettingDecl<R>& decl, int slot)
{
    return Settings::longNameOf(decl, slot) + " (" + std::to_string(Settings::idOf(decl, slot)) + ")";
}

template <typename R> std::string sectionOf(const SettingDecl<R>& decl)
{
    return decl.section != nullptr ? decl.section->effectiveName() : "";
}

// A value in range away from the default, different per slot so that a mix-up of slots shows.
template <typename R> void setAwayFromDefault(const SettingDecl<R>& decl, R& record, int slot)
{
    const std::string name = nameOf(decl, slot);
    switch (decl.type) {
    case SettingType::Bool:
        EXPECT_EQ(Settings::setNumber(decl, record, slot, decl.defaultValue != 0 ? 0 : 1), SetOutcome::Applied) << name;
        break;
    case SettingType::Int: {
        const double v = decl.defaultValue == decl.minimum ? decl.maximum - slot : decl.minimum + slot;
        EXPECT_EQ(Settings::setNumber(decl, record, slot, v), SetOutcome::Applied) << name;
        break;
    }
    case SettingType::Float: {
        const double v = decl.minimum + (decl.maximum - decl.minimum) * (0.375 + 0.0625 * slot);
        EXPECT_EQ(Settings::setNumber(decl, record, slot, v), SetOutcome::Applied) << name;
        break;
    }
    case SettingType::Text: {
        std::string text = "x=" + std::to_string(slot) + " [a];b";
        text.resize(std::min<std::size_t>(text.size(), static_cast<std::size_t>(decl.capacity)));
        EXPECT_EQ(Settings::setText(decl, record, slot, text), SetOutcome::Applied) << name;
        break;
    }
    case SettingType::Choice:
        if (decl.options.empty()) {
            EXPECT_EQ(Settings::setNumber(decl, record, slot, 1000 + slot), SetOutcome::Applied) << name;
        } else {
            for (std::size_t i = decl.options.size(); i-- > 0;) {
                if (decl.options[i].value != decl.defaultValue) {
                    EXPECT_EQ(Settings::setNumber(decl, record, slot, decl.options[i].value), SetOutcome::Applied);
                    break;
                }
            }
        }
        break;
    }
}

template <typename R> class SettingTablesTest : public ::testing::Test {
};
using Records = ::testing::Types<DecoderSettings, WebSettings, LoginState, RdsSettings>;
TYPED_TEST_SUITE(SettingTablesTest, Records);

} // namespace

TYPED_TEST(SettingTablesTest, EveryDefaultLiesInItsRangeAndIsTheRecordsStartValue)
{
    using R = TypeParam;
    const R fresh;
    for (const SettingDecl<R>& decl : TableOf<R>::all()) {
        EXPECT_TRUE(Settings::defaultInRange(decl)) << nameOf(decl, 0);
        for (int slot = 0; slot < decl.slots; ++slot) {
            if (TableOf<R>::fixedStart(decl, slot)) {
                continue;
            }
            if (decl.type == SettingType::Text) {
                EXPECT_EQ(Settings::text(decl, fresh, slot), decl.defaultText) << nameOf(decl, slot);
            } else {
                EXPECT_EQ(Settings::number(decl, fresh, slot), static_cast<float>(decl.defaultValue))
                    << nameOf(decl, slot);
            }
        }
    }
}

// A text field holds its capacity; a slot's accessor reaches a member of its own.
TYPED_TEST(SettingTablesTest, EverySlotReachesAFieldOfItsOwnThatHoldsTheRange)
{
    using R = TypeParam;
    R record;
    std::set<const void*> fields;
    for (const SettingDecl<R>& decl : TableOf<R>::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            const void* field = nullptr;
            if (decl.field.text != nullptr) {
                const std::span<char> text = decl.field.text(record, slot);
                field = text.data();
                // The method-B texts' and group sequences' record keeps one character less than a
                // row offers, as it always did (the encoder cuts a text to its record).
                const std::string name = nameOf(decl, slot);
                const bool recordShorter
                    = name.rfind("RDS AF B Multiple", 0) == 0 || name.find("roup sequence") != std::string::npos;
                if (!decl.shownOnly) {
                    EXPECT_GE(text.size() + (recordShorter ? 1 : 0), static_cast<std::size_t>(decl.capacity) + 1)
                        << nameOf(decl, slot);
                }
            } else if (decl.field.integer != nullptr) {
                field = decl.field.integer(record, slot);
            } else if (decl.field.boolean != nullptr) {
                field = decl.field.boolean(record, slot);
            } else if (decl.field.real != nullptr) {
                field = decl.field.real(record, slot);
            }
            ASSERT_NE(field, nullptr) << nameOf(decl, slot);
            EXPECT_TRUE(fields.insert(field).second) << nameOf(decl, slot) << " shares its member";
        }
    }
}

// Every setting away from its default, written as a settings file, read into a fresh record: every
// saved value comes back; the settings that are never saved keep their start values.
TYPED_TEST(SettingTablesTest, SettingsFileRoundTrip)
{
    using R = TypeParam;
    R edited;
    for (const SettingDecl<R>& decl : TableOf<R>::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            setAwayFromDefault(decl, edited, slot);
        }
    }
    IniMap written;
    for (const SettingDecl<R>& decl : TableOf<R>::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            if (!Settings::isSaved(decl, slot)) {
                continue;
            }
            std::string value = Settings::formatText(decl, edited, slot);
            if (decl.type == SettingType::Text) {
                escapeIniValue(value);
            }
            written[sectionOf(decl)][Settings::longNameOf(decl, slot)] = value;
        }
    }
    IniMap read;
    parseIniText(fileText(writeIniText(written)), read);
    ASSERT_EQ(read, written);

    R loaded;
    const R fresh;
    for (const SettingDecl<R>& decl : TableOf<R>::all()) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            const std::string name = nameOf(decl, slot);
            if (!Settings::isSaved(decl, slot)) {
                EXPECT_EQ(Settings::formatText(decl, loaded, slot), Settings::formatText(decl, fresh, slot)) << name;
                continue;
            }
            std::string value = read.at(sectionOf(decl)).at(Settings::longNameOf(decl, slot));
            if (decl.type == SettingType::Text) {
                unescapeIniValue(value);
            }
            EXPECT_EQ(Settings::parseText(decl, loaded, slot, value), SetOutcome::Applied) << name << "=" << value;
            EXPECT_EQ(Settings::formatText(decl, loaded, slot), Settings::formatText(decl, edited, slot)) << name;
        }
    }
}

// One identifier, one short key and one file key per slot across every table: a row is found by
// its identifier whichever record it belongs to.
TEST(SettingTablesAcrossTest, IdentifiersAndKeysAreUniqueAcrossTables)
{
    std::set<std::int32_t> ids;
    std::set<std::string> shortKeys;
    std::set<std::pair<std::string, std::string>> fileKeys;
    auto collect = [&](const auto& table) {
        for (const auto& decl : table) {
            for (int slot = 0; slot < decl.slots; ++slot) {
                const std::int32_t id = Settings::idOf(decl, slot);
                ASSERT_TRUE(isParamIdInRange(id)) << id;
                // A range of identifiers has a name at its first member.
                if (slot == 0) {
                    EXPECT_STRNE(paramIdName(id), "Unknown ID") << id;
                }
                EXPECT_TRUE(ids.insert(id).second) << "identifier " << id << " declared twice";
                if (decl.shortKey != nullptr) {
                    const std::string key = Settings::shortKeyOf(decl, slot);
                    EXPECT_LE(key.size(), 8U) << key;
                    EXPECT_TRUE(shortKeys.insert(key).second) << key;
                }
                if (decl.persistent) {
                    ASSERT_NE(decl.section, nullptr) << id;
                    const std::string longName = Settings::longNameOf(decl, slot);
                    EXPECT_TRUE(fileKeys.emplace(sectionOf(decl), longName).second) << longName;
                }
            }
        }
    };
    collect(WebSettingTable::all());
    collect(LoginSettingTable::all());
    collect(RdsSettingTable::all());
    std::size_t before = ids.size();
    for (const auto& decl : DecoderSettingTable::all()) {
        // Decoder settings without a row have no identifier.
        for (int slot = 0; slot < decl.slots; ++slot) {
            const std::int32_t id = Settings::idOf(decl, slot);
            EXPECT_TRUE(id < 0 || ids.insert(id).second) << "identifier " << id << " declared twice";
        }
    }
    EXPECT_GT(ids.size(), before);

    // The slot rules of the accounts and viewers.
    const auto name = LoginSettingTable::byId(PARAM_PASSWORD_USERNAME_0 + 3);
    ASSERT_TRUE(name);
    EXPECT_EQ(name.slot, 3);
    EXPECT_EQ(Settings::shortKeyOf(*name.decl, 3), "PASSUS 3");
    EXPECT_EQ(Settings::longNameOf(*name.decl, 0), "User name 0");
    EXPECT_EQ(Settings::longNameOf(*name.decl, 9), "User name 9");
    EXPECT_EQ(LoginSettingTable::byId(NOSAVEPARAM_USERNAME2_0 + 30).slot, 30);
    EXPECT_FALSE(LoginSettingTable::byId(NOSAVEPARAM_USERNAME2_0 + 31));
    const auto box = RdsSettingTable::byId(PARAM_RDS_AFB_LOCAL_875 + 204);
    ASSERT_TRUE(box);
    EXPECT_EQ(Settings::shortKeyOf(*box.decl, box.slot), "AFBL1079");
    EXPECT_EQ(Settings::longNameOf(*box.decl, box.slot), "AF local 107.9");
    EXPECT_EQ(Settings::longNameOf(*box.decl, 0), "AF local 87.5");
    // EON entries count from 0 in their keys and names, nine of them.
    const auto psn = RdsSettingTable::byId(PARAM_UECP_EonPsnSelection_S000 + 3);
    ASSERT_TRUE(psn);
    EXPECT_EQ(psn.slot, 3);
    EXPECT_EQ(Settings::shortKeyOf(*psn.decl, 3), "UEEP003");
    EXPECT_EQ(Settings::longNameOf(*psn.decl, 0), "PSN   0");
    EXPECT_EQ(
        Settings::longNameOf(*RdsSettingTable::byId(PARAM_PSN_SendBurst14B_S000).decl, 8), "EON 14B burst on   8");
    EXPECT_FALSE(RdsSettingTable::byId(PARAM_UECP_EonPsnAf_S000 + 9));
    const WebSettings web;
    EXPECT_EQ(web.port, 8080);
    EXPECT_STREQ(web.whitelist.data(), "/0");
}

// A typed text is taken whole or refused: a number must be a value of the setting as it stands
// (whole where the setting counts, within the declared range), a text must fit.
TEST(SettingTablesAcrossTest, ATypedTextIsAValueOnlyAsItStands)
{
    const auto& port = *WebSettingTable::byId(PARAM_WebserverPort).decl;
    const auto& enabled = *WebSettingTable::byId(PARAM_WebserverEnable).decl;
    const auto& whitelist = *WebSettingTable::byId(PARAM_WebServer_Whitelist).decl;
    const auto& delay = *DecoderSettingTable::byId(PARAM_CRVL_Decoder_Delay).decl;
    struct Case {
        const SettingDecl<WebSettings>* decl;
        std::string text;
        bool taken;
    };
    const Case cases[] = {
        {&port, "8080", true},
        {&port, "1", true},
        {&port, "65535", true},
        {&port, "0", false},
        {&port, "65536", false},
        {&port, "8080.5", false},
        {&port, "8080x", false},
        {&port, "", false},
        {&enabled, "1", true},
        {&enabled, "2", false},
        {&whitelist, std::string(1024, 'w'), true},
        {&whitelist, std::string(1025, 'w'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Settings::isValueText(*c.decl, c.text), c.taken) << c.decl->longName << " \"" << c.text << '"';
    const std::string inside = Settings::floatText(static_cast<float>((delay.minimum + delay.maximum) / 2));
    EXPECT_TRUE(Settings::isValueText(delay, inside)) << inside;
    EXPECT_FALSE(Settings::isValueText(delay, std::to_string(delay.maximum + 1.0)));
}
