// The page tree's settings file: what is saved, what a file with edited values restores, and what
// becomes of a hand-edited file with mistakes in it.

#include "SettingsFileHelpers.h"

#include "params/PBool.h"
#include "params/PDec.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tables/ParamIds.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/SettingsLoadCalls.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using pagestest::numberText;
using pagestest::PageRig;
using pagestest::readFile;
using pagestest::storeFor;

// Replaces whatever the path held. Binary mode keeps each \r\n as given, so a later comparison
// with readFile sees the same bytes. The temporary stream closes at the end of the statement, so
// the file is complete before a load opens it.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The saved rows' settings-file texts by section and key.
std::map<std::pair<std::string, std::string>, std::string> savedTexts(const ParSet& set)
{
    // The texts are in the row's own form, not escaped for the file, so a value read from a file
    // has to go through unescapeIniValue before it is compared with these. Two rows with the same
    // section and key would share one entry here.
    std::map<std::pair<std::string, std::string>, std::string> texts;
    for (const auto& entry : set.rows()) {
        if (entry.param->isSavedAtLevel(-1)) {
            texts[{entry.param->sectionText(), entry.param->keyText(0)}] = entry.param->valueText(0);
        }
    }
    return texts;
}

// A settings text for the row that is valid and differs from the row's current value.
std::string editedText(Param& row)
{
    if (auto* flag = dynamic_cast<PBool*>(&row)) {
        // Against the default: a list row edited before may have switched its entries' flags.
        return flag->value(0) ? "0" : "1";
    }
    if (auto* choice = dynamic_cast<PEnum*>(&row)) {
        // A device list with at most one option offers no other choice, so a row that allows
        // unknown values gets a made-up name that is built from its id and so differs from row to
        // row.
        const OptionTable options = choice->options();
        if (choice->allowUnknown && options.size() <= 1) {
            return "Unplugged device " + std::to_string(row.id); // kept as a value not detected now
        }
        // The search runs from the last option to the first. The test comes before the decrement,
        // so the unsigned index ends at 0 without wrapping. If every option equals the current
        // value the result is empty, and the caller's assertion stops the test.
        for (std::size_t i = options.size(); i-- > 0;) {
            if (options[i].value != choice->value(kindLive)) {
                return options[i].name;
            }
        }
        return {};
    }
    if (auto* whole = dynamic_cast<PInt*>(&row)) {
        // The midpoint is inside the range by construction: for a port of 1 to 65535 it is 1 +
        // 65534 / 2 = 32768. Where that is already the current value the next number is taken,
        // which still fits any range of two or more values.
        std::int64_t v = whole->minimum + (whole->maximum - whole->minimum) / 2;
        if (v == whole->current()) {
            ++v;
        }
        return std::to_string(v);
    }
    if (auto* fraction = dynamic_cast<PFloat*>(&row)) {
        // Three eighths of the way up the range, so 2.5 to 9 gives 2.5 + 0.375 * 6.5 = 4.9375. The
        // nine digits of numberText are enough to bring a float back exactly.
        return numberText(fraction->minimum + 0.375 * (fraction->maximum - fraction->minimum));
    }
    if (auto* text = dynamic_cast<PString*>(&row)) {
        // Backslashes, line feeds and the file's own punctuation inside values survive.
        std::string value = "e\\dit\n=[" + row.shortKey() + "];";
        // The min lets resize only cut, never pad: a short value stays whole and a long one ends
        // at the row's maximum length, so the load has no reason to cut it again.
        value.resize(std::min<std::size_t>(value.size(), static_cast<std::size_t>(text->maxLength)));
        return value;
    }
    // A row of a type not handled above has no edit. The empty text makes the caller fail with the
    // row's id, so a new kind of saved row needs a branch here.
    return {};
}

} // namespace

// Compares the file with the rows in both directions: each entry in the file must belong to a
// saved row and carry its text, and the equal counts then leave no saved row without an entry.
TEST(SettingsFileTest, DefaultsAreSavedUnderEveryKeyAndNothingElse)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    PageRig rig;
    auto store = storeFor(rig);
    store->saveSettings(file.c_str());

    IniMap map;
    ASSERT_TRUE(readIniFile(file, map));
    const auto expected = savedTexts(*rig.set);
    std::size_t entries = 0;
    for (const auto& [section, keys] : map) {
        for (const auto& [key, value] : keys) {
            ++entries;
            const auto found = expected.find({section, key});
            ASSERT_NE(found, expected.end()) << "[" << section << "] " << key;
            // The map still holds the value as escaped in the file, so a copy is unescaped before
            // it is compared with the row's text.
            std::string text = value;
            unescapeIniValue(text);
            EXPECT_EQ(text, found->second) << key;
        }
    }
    EXPECT_EQ(entries, expected.size());
    // The fixed number catches what the comparison above cannot: a row that is added, dropped or
    // no longer saved changes both sides alike. Such a change to the pages has to update it.
    EXPECT_EQ(entries, 726U);
    // Never saved: TA, the typed password and key, the test tone, status rows.
    EXPECT_EQ(map["Zozuzori RDS override"].count("RDS TA"), 0U);
    EXPECT_EQ(map["Zeltra Zozuzori Decoder"].count("Password (unsaved)"), 0U);
    EXPECT_EQ(map["Zeltra Zozuzori Decoder"]["Zeltra Zozuzori Port 8"], "8854");
    // The text of this row is a number followed by a word in brackets. The bad-lines test below
    // reads the same form back, where "24 (never)" gives 24.
    EXPECT_EQ(map["Zeltra Zozuzori Decoder"]["Backup reset"], "0 (always)");
    EXPECT_EQ(map["User rights"]["Password protection on"], "0");
    EXPECT_EQ(map["User rights"].count("User name 0"), 0U) << "account 0's name is fixed";
}

// Every saved row edited, saved, and loaded into a fresh tree: every row comes back exactly.
TEST(SettingsFileTest, AFileWithEditedValuesLoadsIntoTheRowsExactly)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    PageRig fresh;
    const auto defaults = savedTexts(*fresh.set);

    PageRig edited;
    // The rows are edited in table order, and an edit may change other rows too, so the expected
    // texts are collected only after the loop has finished.
    for (const auto& entry : edited.set->rows()) {
        Param& row = *entry.param;
        if (row.isSavedAtLevel(-1)) {
            const std::string text = editedText(row);
            ASSERT_FALSE(text.empty()) << row.id;
            row.setValueText(text, 0);
        }
    }
    const auto texts = savedTexts(*edited.set);
    for (const auto& [key, text] : texts) {
        // This also stands in for checking the result of setValueText: a refused text would leave
        // the row at its default and show up here by section and key.
        EXPECT_NE(text, defaults.at(key)) << "[" << key.first << "] " << key.second << " was not edited";
    }
    storeFor(edited)->saveSettings(file.c_str());
    const std::string written = readFile(file);

    // A third tree, still at its defaults, so the edited values can only have come from the file.
    PageRig loaded;
    auto store = storeFor(loaded);
    store->loadSettings(file.c_str());
    EXPECT_EQ(savedTexts(*loaded.set), texts);
    EXPECT_EQ(readFile(file), written) << "a load never writes the file";
    // A few values through their records' eyes.
    EXPECT_EQ(loaded.row<PDec>(PARAM_CRVL_Decoder_Port)->current(), 32768);
    EXPECT_EQ(loaded.row<PString>(PARAM_CRVL_Decoder_BackupFile)->value(kindLive), "e\\dit\n=[BaF];");
    EXPECT_EQ(loaded.row<PEnum>(NOSAVEPARAM_DSO_Device)->choiceName(), "Unplugged device 9048");
}

// Mixes good, correctable and unusable lines in one file, then follows them three ways: the
// problems the check returns, the values the rows end up with, and the messages in the log.
TEST(SettingsFileTest, BadLinesAreReportedOnceAndTheRestLoads)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    PageRig rig([](PageRig& r, PageSources& sources) { sources.logger = &r.instance.logger; });
    auto capture = zoztest::attachCapture(rig.instance.logger);
    auto store = storeFor(rig);
    // Six characters over the limit of 1024, so the cut can be seen in the loaded value.
    const std::string longList(1030, 'w');
    const std::string text = "[Nonsense]\r\nKey=1\r\n"
                             "[Web interface]\r\nPort=0\r\nWhitelist="
        + longList
        + "\r\n"
          "[Zeltra Zozuzori Decoder]\r\n"
          "Backup reset=24 (never)\r\n"
          "Backup timeout=30\r\n"
          "Delay=abc\r\n"
          "Delya=2\r\n"
          "Zeltra Zozuzori GPS NMEA device baud rate=12345\r\n"
          "Zeltra Zozuzori Port=70000\r\n"
          "Zeltra Zozuzori Port 2=9001\r\n"
          "[Zozuzori RDS override]\r\n"
          "Enable EON=yes\r\n"
          "RDS PTY=77\r\n"
          "RDS signal volume=20\r\n"
          "RDS source=7\r\n";
    writeFile(file, text);

    IniMap preview;
    parseIniText(text, preview);
    const auto problems = rig.set->checkSettingsFile(preview);
    std::map<std::string, std::string> byKey;
    for (const auto& p : problems) {
        // emplace fails on a key that is already present, which is how a second report is noticed.
        // Only the key is compared, not its section, so the bad lines in the text above must all
        // have different keys.
        EXPECT_TRUE(byKey.emplace(p.key, p.what).second) << p.key << " reported twice";
    }
    // Numbers outside the range move to the nearer bound (0 to 1, 70000 to 65535, 20 to 9) and a
    // long text is cut. A value that cannot be read as the row's type, or is not among its
    // options, is ignored. "RDS source=7" is absent because that row keeps unknown texts.
    const std::map<std::string, std::string> expected{
        {"Key", "unknown key, ignored"},
        {"Port", "out of range 1 to 65535, set to 1"},
        {"Whitelist", "longer than 1024 characters, cut"},
        {"Delay", "not a number, ignored"},
        {"Delya", "unknown key, ignored"},
        {"Zeltra Zozuzori GPS NMEA device baud rate", "not one of the row's options, ignored"},
        {"Zeltra Zozuzori Port", "out of range 1 to 65535, set to 65535"},
        {"Enable EON", "not 0 or 1, ignored"},
        {"RDS PTY", "not one of the row's options, ignored"},
        {"RDS signal volume", "out of range 2.5 to 9, set to 9"},
    };
    EXPECT_EQ(byKey, expected);

    store->loadSettings(file.c_str());
    rig.instance.logger.shutdown();
    // The good lines and the corrected ones reached their rows; the refused ones left theirs.
    EXPECT_EQ(rig.row<PDec>(PARAM_WebserverPort)->current(), 1);
    EXPECT_EQ(rig.row<PString>(PARAM_WebServer_Whitelist)->value(kindLive), std::string(1024, 'w'));
    EXPECT_EQ(rig.row<PFloat>(PARAM_CRVL_Decoder_BackupReset)->current(), 24.0F);
    EXPECT_EQ(rig.row<PFloat>(PARAM_CRVL_Decoder_BackupTimeout)->current(), 30.0F);
    EXPECT_EQ(rig.row<PFloat>(PARAM_CRVL_Decoder_Delay)->current(), 1.0F);
    EXPECT_EQ(rig.row<PEnum>(PARAM_CRVL_GpsNmeaDeviceBaudrate)->value(kindLive), 9600);
    EXPECT_EQ(rig.row<PDec>(PARAM_CRVL_Decoder_Port)->current(), 65535);
    EXPECT_EQ(rig.row<PDec>(PARAM_CRVL_Decoder_PORTCOUNT + 1)->current(), 9001);
    EXPECT_FALSE(rig.row<PBool>(PARAM_UECP_EonPsnSelection_on)->value(kindLive));
    EXPECT_EQ(rig.row<PEnum>(PARAM_FM_RDS_PTY)->value(kindLive), 0);
    EXPECT_EQ(rig.row<PFloat>(PARAM_FM_RdsVolume)->current(), 9.0F);
    // A text that names no mode is kept as it stands, marked as not in the table.
    EXPECT_TRUE(rig.row<PEnum>(PARAM_FM_RdsOverride)->unknownActive);
    EXPECT_EQ(rig.row(PARAM_FM_RdsOverride)->valueText(0), "7");
    EXPECT_EQ(readFile(file), text) << "the file is left as the operator wrote it";
    // Each bad line reached the operator once, naming its key and value (the check above and
    // the load each report once).
    const auto messages = capture->messagesContaining("Settings file: ");
    // Ten bad lines, each reported by the check and by the load, make 20 messages.
    EXPECT_EQ(messages.size(), 2 * expected.size());
    EXPECT_EQ(capture->messagesContaining("Settings file: [Zeltra Zozuzori Decoder] Delya=2: unknown key").size(), 2U);
    EXPECT_EQ(
        capture->messagesContaining("[Zeltra Zozuzori Decoder] Zeltra Zozuzori Port=70000: out of range").size(), 2U);
}

// The two files hold different ports, 1111 and 4321, so the row's value tells which of them was
// read.
TEST(SettingsFileTest, AnOversizedFileIsKeptAsideAndTheBackupRead)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    PageRig rig;
    auto store = storeFor(rig);
    std::string huge = "[Web interface]\r\nPort=1111\r\nWhitelist=";
    // The filler alone is as long as the limit, so the 38 bytes before it put the file over,
    // whatever the limit is set to.
    huge.append(ParSet::maxSettingsFileBytes, 'x');
    writeFile(file, huge);
    writeFile(file + ".bak", "[Web interface]\r\nPort=4321\r\n");
    store->loadSettings(file.c_str());
    EXPECT_EQ(rig.row<PDec>(PARAM_WebserverPort)->current(), 4321);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Asserted, because file_size throws when the file does not exist.
    ASSERT_TRUE(std::filesystem::exists(file + ".refused"));
    EXPECT_EQ(std::filesystem::file_size(file + ".refused"), huge.size()) << "nothing of it is lost";
}

// A load applies its values while it holds the rows mutex: no walk over the rows runs meanwhile.
TEST(SettingsFileTest, ALoadWaitsForAWalkAndAWalkForALoad)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    PageRig rig;
    zoztest::SettingsLoadCalls loads;
    auto store = storeFor(rig, &loads);
    writeFile(file, "[Web interface]\r\nPort=2345\r\n");
    auto* port = rig.row<PDec>(PARAM_WebserverPort);

    std::atomic<bool> walking{false};
    std::atomic<bool> release{false};
    std::thread walk([&] {
        rig.set->walkRows([&](const RowDecl&, Param&, std::size_t position) {
            // Blocking at the first row keeps the walk, and with it the rows mutex, in progress
            // until release is set.
            if (position == 0) {
                walking = true;
                while (!release) {
                    std::this_thread::yield();
                }
            }
        });
    });
    // The load may start only once the walk is surely inside. Otherwise it could take the mutex
    // first and the port would already be 2345.
    while (!walking) {
        std::this_thread::yield();
    }
    std::thread load([&] { store->loadSettings(file.c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives a load that did not wait time to change the port from its default. EXPECT
    // rather than ASSERT, since returning here would destroy threads that are not yet joined and
    // end the program.
    EXPECT_EQ(port->current(), 8080) << "the load waits for the walk";
    release = true;
    walk.join();
    load.join();
    EXPECT_EQ(port->current(), 2345);

    // And the other way round: a walk that starts during a load runs after it.
    std::atomic<bool> applying{false};
    std::atomic<bool> finish{false};
    // The listener is called while the load still holds the rows, so waiting in it stops the load
    // at that point. It is replaced only after the first load was joined, when no thread can be
    // calling it.
    loads.call = [&] {
        applying = true;
        while (!finish) {
            std::this_thread::yield();
        }
    };
    writeFile(file, "[Web interface]\r\nPort=3456\r\n");
    std::thread second([&] { store->loadSettings(file.c_str()); });
    while (!applying) {
        std::this_thread::yield();
    }
    // Zero is outside the port's range of 1 to 65535, so it can only mean that the walker has not
    // reached the row yet.
    std::atomic<std::int64_t> seen{0};
    std::thread walker([&] {
        rig.set->walkRows([&](const RowDecl&, Param& row, std::size_t) {
            if (row.id == PARAM_WebserverPort) {
                seen = dynamic_cast<PDec&>(row).current();
            }
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, 0) << "no walk while the load holds the rows";
    finish = true;
    second.join();
    walker.join();
    // A walk that had slipped in ahead of the second load would have seen 2345, the value left by
    // the first.
    EXPECT_EQ(seen, 3456);
}
