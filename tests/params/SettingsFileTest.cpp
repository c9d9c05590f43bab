/*
 * Checks how settings pass between a tree of parameter rows and an INI file. The text format is
 * tested alone first, then SettingsStore saves and loads real files in a temporary folder, and
 * further tests inject file failures, hold locks or let a listener throw. A test usually builds a
 * Tree, changes rows, lets a store from storeFor write or read the file, and compares rows, file
 * text or folder content. Stores from storeFor share the fixture's Model, whose settingsChanged
 * flag tells whether a save is still owed, and report loads to one listener object.
 */
#include "SettingsTree.h"

#include "foundation/FaultGuard.h"
#include "foundation/InstanceConfig.h"
#include "params/IniFormat.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/SettingsLoadCalls.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using settingstest::Tree;

// Binary mode keeps CR LF visible to the checks. A file that cannot be opened gives the same empty
// string as an empty file, so tests ask for existence separately where that matters.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces earlier content. The unnamed stream is closed at the end of the statement, so the bytes
// are in the file before the next call reads it.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> folderContent(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

IniMap parsed(const std::string& text)
{
    IniMap map;
    parseIniText(text, map);
    return map;
}

} // namespace

// The order of the two steps matters: if line feeds were encoded first, the backslash of the new
// \n would be doubled afterwards and the text would not read back.
TEST(IniFormatTest, EscapingDoublesBackslashesThenEncodesLineFeeds)
{
    struct Case {
        std::string plain;
        std::string escaped;
    };
    // In the third case a backslash before a line feed becomes three backslashes and an n: two for
    // the backslash, then \n for the line feed. CR, =, ] and bytes above ASCII pass unchanged, as
    // only backslash and line feed have an escape.
    const Case cases[] = {
        {"\\", "\\\\"},
        {"a\nb", "a\\nb"},
        {"ends\\\n", "ends\\\\\\n"},
        {"a=b]c[\r\xE9", "a=b]c[\r\xE9"},
        {"\\n", "\\\\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Both functions rewrite their argument, so the second call undoes what the first left in
        // this copy. The case of a plain backslash followed by n depends on it: unescaped without
        // having been escaped, it would turn into a line feed.
        std::string text = c.plain;
        EXPECT_EQ(escapeIniValue(text), c.escaped);
        EXPECT_EQ(unescapeIniValue(text), c.plain) << "escaping is reversible";
    }
    // Pairs are taken from left to right: backslash n gives a line feed, then two backslashes give
    // one.
    std::string stored = "\\n\\\\";
    EXPECT_EQ(unescapeIniValue(stored), "\n\\");
    // Neither \q nor a lone backslash at the end is an escape, so both come back as they were.
    std::string odd = "a\\qb\\";
    EXPECT_EQ(unescapeIniValue(odd), "a\\qb\\") << "other backslashes stay";
}

TEST(IniFormatTest, TheTextIsSortedByUnsignedBytesWithCrLfLines)
{
    IniMap map;
    map["Web interface"]["Whitelist"] = "/0";
    map["Web interface"]["Port"] = "8080";
    map["Web interface"]["Low bandwidth"] = "0";
    map["Web interface"]["Enable web interface"] = "1";
    map["Demodulated output sound card"]["Demodulate output"] = "0";
    // writeIniText ends its lines in LF alone, as the checks further down show; fileText is the
    // step that yields CR LF.
    EXPECT_EQ(fileText(writeIniText(map)),
        "[Demodulated output sound card]\r\nDemodulate output=0\r\n[Web interface]\r\nEnable web interface=1\r\n"
        "Low bandwidth=0\r\nPort=8080\r\nWhitelist=/0\r\n");

    // Capital Z (0x5A) sorts before small a (0x61), and a key sorts before a longer one that
    // starts with it. Compared as signed char, 0xE4 would be negative and come first instead of
    // last.
    IniMap order;
    order["s"]["abc"] = "";
    order["s"]["Zed"] = "";
    order["s"]["ab"] = "";
    order["s"]["\xE4"] = ""; // above every ASCII byte
    // A section with an empty name still gets its header line, [], and sorts before the named
    // ones.
    order[""]["k"] = "v";
    EXPECT_EQ(writeIniText(order), "[]\nk=v\n[s]\nZed=\nab=\nabc=\n\xE4=\n");
    EXPECT_EQ(writeIniText({}), "");
}

TEST(IniFormatTest, TheReaderIsTolerant)
{
    struct Case {
        const char* what;
        std::string text;
        IniMap expected;
    };
    // Two rules cover several cases: only the first = splits a line, with nothing trimmed on
    // either side, and entries without a usable header go to the section with the empty name. The
    // last case also ends without a line feed and is still read.
    const Case cases[] = {
        {"LF and CR LF read alike", "[W]\r\nPort=1\r\n[X]\nA=2\n", {{"W", {{"Port", "1"}}}, {"X", {{"A", "2"}}}}},
        {"a header without ] selects the empty section", "[Web interface\nPort=1\n", {{"", {{"Port", "1"}}}}},
        {"text after ] is ignored", "[W] trailing\nPort=1\n", {{"W", {{"Port", "1"}}}}},
        {"spaces are part of key and value", "[W]\nPort = 1\n", {{"W", {{"Port ", " 1"}}}}},
        {"the later duplicate wins", "[W]\nPort=1\nPort=2\n", {{"W", {{"Port", "2"}}}}},
        {"entries before the first header", "Port=1\n[W]\n", {{"", {{"Port", "1"}}}}},
        {"a value keeps further =", "[W]\nWhitelist=a=b\n", {{"W", {{"Whitelist", "a=b"}}}}},
        {"lines without = are ignored", "[W]\n\njunk\nPort=1", {{"W", {{"Port", "1"}}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(c.text), c.expected) << c.what;
    }
    // A line longer than any buffer is read whole: its tail never becomes an entry of its own.
    const std::string longLine = "[W]\nNotes=" + std::string(40000, 'x') + "Port=6\n";
    const IniMap map = parsed(longLine);
    // If the line were split, the tail Port=6 would show up here as a second key.
    ASSERT_EQ(map.at("W").size(), 1U);
    // 40000 times x plus the six characters of Port=6, which belong to the value because the first
    // = has already split the line.
    EXPECT_EQ(map.at("W").at("Notes").size(), 40006U);
}

namespace {

// Members are initialised in the order they are declared, so folder must stay above file, which is
// built from it. GoogleTest makes a new fixture for each test, so no file or flag passes from one
// test to another.
struct SettingsTest : ::testing::Test {
    Model model;
    zoztest::TemporaryFolder folder;
    std::string file = folder / "decoder.ini";
    // Told of every load of the stores below.
    zoztest::SettingsLoadCalls loads;

    // Each call makes a new store, often destroyed at the end of the statement, so a load that
    // follows a save gets its values from the file and not from state kept in a store. Tests that
    // inject failures pass their own file operations.
    std::unique_ptr<SettingsStore> storeFor(Tree& tree, FileOperations& files = SystemFileOperations::instance())
    {
        return std::make_unique<SettingsStore>(model, tree.registry, files, SettingsStore::Listeners{nullptr, &loads});
    }
};

} // namespace

TEST_F(SettingsTest, ARoundTripRestoresEveryClassExactly)
{
    Tree saved(model);
    saved.changeAll();
    storeFor(saved)->saveSettings(file.c_str());
    // A save that succeeds leaves the flag down; the failure tests below expect it to be up.
    EXPECT_FALSE(model.settingsChanged);

    // The second model and tree have nothing in common with the first, so equal values can only
    // have come through the file.
    Model otherModel;
    Tree loaded(otherModel);
    const auto defaults = loaded.savedTexts();
    // Without this check a changeAll that changed nothing would let the comparison below succeed
    // on default values.
    ASSERT_NE(defaults, saved.savedTexts()) << "the tree really changed";
    SettingsStore store(otherModel, loaded.registry, SystemFileOperations::instance());
    store.loadSettings(file.c_str());
    EXPECT_EQ(loaded.savedTexts(), saved.savedTexts());
    EXPECT_EQ(loaded.notes->value(kindLive), saved.notes->value(kindLive));
    EXPECT_EQ(loaded.whitelist->value(kindLive), "10.0.0.0/8 a=b [x]");
    EXPECT_EQ(loaded.pi->current(), 0xD3C4);
    EXPECT_EQ(loaded.count->current(), -42);
    EXPECT_EQ(loaded.rewind->current(), 24.0F);
    EXPECT_EQ(loaded.deemphasis->value(kindLive), 2);
    EXPECT_EQ(loaded.ports->current(), 5);
    EXPECT_FALSE(loaded.enabled->value(kindLive));
    EXPECT_FALSE(otherModel.settingsChanged) << "loading is not a user change";

    // Only value rows are in the file, under their section's and key's long names.
    const std::string text = readFile(file);
    EXPECT_NE(text.find("[Web interface]\r\nEnable web interface=0\r\n"), std::string::npos);
    EXPECT_NE(text.find("Backup reset=24 (never)\r\n"), std::string::npos);
    // The value holds two line feeds, each stored as \n, and near its end a literal backslash and
    // n, stored with two backslashes so that it reads back as text and not as a third line break.
    EXPECT_NE(text.find("Notes=line one\\nC:\\\\path\\\\ ends with \\\\\\n\\\\n literally\r\n"), std::string::npos);
    // These two texts belong to rows that are not saved, so neither may appear anywhere in the
    // file.
    EXPECT_EQ(text.find("Software version"), std::string::npos);
    EXPECT_EQ(text.find("a message"), std::string::npos);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "every line ends in CR LF";
        }
    }
}

// The same stored bytes mean different things depending on the Software version entry in the file,
// so the version decides whether Notes is unescaped.
TEST_F(SettingsTest, LoadingTakesStoredTextsByVersionAndKeepsRowsWithoutEntries)
{
    struct Case {
        const char* header;
        std::string expectedNotes;
    };
    // The stored text is a, \n, two backslashes, b. With no version or 9.7 it reads as a, line
    // feed, one backslash, b; with 9.5 the characters are taken as they stand. Versions in between
    // are not covered here.
    const Case cases[] = {
        {"", "a\n\\b"}, // no version: escaped
        {"[Preset info]\nSoftware version=9.7\n", "a\n\\b"},
        {"[Preset info]\nSoftware version=9.5\n", "a\\n\\\\b"}, // older files: literal
    };
    for (const Case& c : cases) {
        Tree tree(model);
        // A value other than the default, so that a load resetting rows without an entry would be
        // noticed.
        tree.whitelist->setValue("kept");
        // The blank before = makes the key "Port ", which matches no row, and the unknown key is
        // passed over without stopping the load.
        writeFile(file, std::string(c.header) + "[Web interface]\nNotes=a\\n\\\\b\nPort = 1234\nUnknown key=1\n");
        storeFor(tree)->loadSettings(file.c_str());
        EXPECT_EQ(tree.notes->value(kindLive), c.expectedNotes) << c.header;
        EXPECT_EQ(tree.whitelist->value(kindLive), "kept") << "no entry: the row keeps its value";
        EXPECT_EQ(tree.port->current(), 8080) << "'Port ' is another key";
    }
}

TEST_F(SettingsTest, TheBackupIsReadWhenTheFileIsMissingAndDefaultsStayWithoutBoth)
{
    // Only the backup exists here; 7000 differs from the default 8080, so the row shows where its
    // value came from.
    writeFile(file + ".bak", "[Web interface]\r\nPort=7000\r\n");
    Tree fromBackup(model);
    storeFor(fromBackup)->loadSettings(file.c_str());
    EXPECT_EQ(fromBackup.port->current(), 7000);

    std::filesystem::remove(file + ".bak");
    Tree none(model);
    int afterLoads = 0;
    auto store = storeFor(none);
    // The store was given the address of loads, so a call set after the store was built still
    // takes effect.
    loads.call = [&] { ++afterLoads; };
    store->loadSettings(file.c_str());
    store->loadSettings("");
    store->loadSettings(nullptr);
    EXPECT_EQ(none.port->current(), 8080);
    EXPECT_EQ(afterLoads, 0) << "nothing read, nothing applied";
    // The backup is gone by now, so the one load counted below can only come from the empty file.
    writeFile(file, "");
    store->loadSettings(file.c_str());
    EXPECT_EQ(afterLoads, 1) << "an empty file is a file";
}

// An operator must learn that the settings in force are not those of the file: the log and the
// message list say once which file could not be read, why, and what was read instead.
TEST_F(SettingsTest, AFileThatCannotBeReadIsToldOnceWithWhyAndWhatWasRead)
{
    const std::string bak = file + ".bak";
    const auto folderAt = [](const std::string& path) { std::filesystem::create_directory(path); };
    // The port tells which source won: 7000 is the backup, 8080 the untouched default, 6000 the
    // file itself.
    const auto backupAt7000 = [](const std::string& path) { writeFile(path, "[Web interface]\r\nPort=7000\r\n"); };
    // 28 bytes of valid lines plus 80 make 108. Port=1111 lies within the first 64 bytes, so a
    // load that merely cut the file at the limit would leave 1111 in the row instead of the
    // backup's 7000. The backup has 28 bytes and fits.
    const std::string tooLarge = "[Web interface]\r\nPort=1111\r\n" + std::string(80, 'x'); // over the 64 below
    struct Case {
        const char* what;
        std::function<void(const std::string&)> makeFile;
        std::function<void(const std::string&)> makeBackup;
        std::int64_t port; // what the load left in the port row
        std::string told; // the one log line and operator message; none when empty
        std::int32_t level;
    };
    // A link to /proc/self/mem can be opened but fails on reading, because address 0 is not
    // mapped; that gives a read error without special hardware. A warning means the backup stepped
    // in, an error that nothing was loaded, and the last two cases must stay silent.
    const Case cases[] = {
        {"a folder in place of the file", folderAt, backupAt7000, 7000,
            "Settings file " + file + " could not be read (it is a folder): its backup " + bak + " was read instead",
            ZozuzoriLogger::LOG_WARNING},
        // A part of a file is no settings file: its backup is read, not the lines before the error.
        {"a read that fails part-way",
            [](const std::string& path) { std::filesystem::create_symlink("/proc/self/mem", path); }, backupAt7000,
            7000,
            "Settings file " + file + " could not be read (reading it failed: Input/output error): its backup " + bak
                + " was read instead",
            ZozuzoriLogger::LOG_WARNING},
        {"a file too large for a settings file", [&](const std::string& path) { writeFile(path, tooLarge); },
            backupAt7000, 7000,
            "Settings file " + file + " could not be read (it held " + std::to_string(tooLarge.size())
                + " bytes, more than the 64 a settings file may hold, and is kept as " + file + ".refused): its backup "
                + bak + " was read instead",
            ZozuzoriLogger::LOG_WARNING},
        {"the file missing beside its backup (a save stopped half-way)", nullptr, backupAt7000, 7000,
            "Settings file " + file + " was not found: its backup " + bak + " was read instead",
            ZozuzoriLogger::LOG_WARNING},
        {"a folder in place of the file, no backup", folderAt, nullptr, 8080,
            "Settings file " + file
                + " could not be read (it is a folder) and it has no backup: no settings were "
                  "loaded",
            ZozuzoriLogger::LOG_ERROR},
        {"folders in place of both", folderAt, folderAt, 8080,
            "Settings file " + file + " could not be read (it is a folder), nor its backup " + bak
                + " (it is a folder): no settings were loaded",
            ZozuzoriLogger::LOG_ERROR},
        {"a first start: neither", nullptr, nullptr, 8080, "", 0},
        {"a file that reads", [](const std::string& path) { writeFile(path, "[Web interface]\r\nPort=6000\r\n"); },
            backupAt7000, 6000, "", 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, since a load can leave files behind: the oversized file is kept
        // under a .refused name.
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(folder.path());
        // An empty std::function tests as false, so a null maker means that this file does not
        // exist in the case.
        if (c.makeFile)
            c.makeFile(file);
        if (c.makeBackup)
            c.makeBackup(bak);
        // A new logger and message list for each case keep the counts below from including earlier
        // cases.
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger);
        Tree tree(model);
        auto store = storeFor(tree);
        // Logger, message list and size limit are read during the load, so they must be set before
        // it.
        store->logger = &config.logger;
        store->operatorMessages = &config.statusMessages;
        store->maxFileBytes = 64;
        store->loadSettings(file.c_str());
        // The logger is shut down before the capture is read, because the checks count the final
        // set of entries.
        config.logger.shutdown();
        EXPECT_EQ(tree.port->current(), c.port) << c.what;

        std::vector<std::string> posted;
        // The copy includes unused slots of the ring, marked STATUS_EMPTY, which must not count as
        // messages.
        for (const StatusMessage& m : config.statusMessages.ringCopy()) {
            if (m.kind != STATUS_EMPTY)
                posted.push_back(m.text);
        }
        const auto logged = capture->entries();
        if (c.told.empty()) {
            EXPECT_EQ(posted, std::vector<std::string>{}) << c.what;
            EXPECT_EQ(logged.size(), 0U) << c.what << ": " << (logged.empty() ? "" : logged[0].message);
            continue;
        }
        // ASSERT rather than EXPECT, because posted[0] below would be out of range if nothing had
        // been posted.
        ASSERT_EQ(posted.size(), 1U) << c.what;
        // The message is the log line behind the time of day it was posted at.
        EXPECT_TRUE(posted[0].ends_with(" " + c.told)) << c.what << ": " << posted[0];
        ASSERT_EQ(logged.size(), 1U) << c.what;
        EXPECT_EQ(logged[0].message, c.told) << c.what;
        EXPECT_EQ(logged[0].level, c.level) << c.what;
    }
}

TEST_F(SettingsTest, SavingReplacesTheFileAndLeavesNothingBeside)
{
    Tree tree(model);
    auto store = storeFor(tree);
    store->saveSettings(file.c_str());
    EXPECT_EQ(folderContent(folder.path()), (std::vector<std::string>{"decoder.ini"}))
        << "a first save makes no backup";
    // The second save has an old file to replace; the listing after it shows that neither the .NEW
    // copy nor a .bak outlives a successful save.
    tree.port->setValue(1111);
    store->saveSettings(file.c_str());
    EXPECT_EQ(folderContent(folder.path()), (std::vector<std::string>{"decoder.ini"}));
    EXPECT_NE(readFile(file).find("Port=1111\r\n"), std::string::npos);

    // A tree without a persistent row writes an empty file over the old one.
    Tree empty(model);
    for (const auto& row : empty.registry.rows()) {
        row.param->setPersistent(false);
    }
    storeFor(empty)->saveSettings(file.c_str());
    EXPECT_EQ(readFile(file), "");
    // A null name returns 0 and must leave the empty file from the previous save untouched,
    // although this tree has rows to write.
    EXPECT_EQ(storeFor(tree)->saveSettings(nullptr), 0) << "no name: built, nothing written";
    EXPECT_EQ(readFile(file), "");
}

TEST_F(SettingsTest, AFolderInPlaceOfTheFileIsLeftAloneAndTheFailureReported)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    Tree tree(model);
    auto store = storeFor(tree);
    store->logger = &config.logger;
    std::filesystem::create_directory(file);
    // With a file inside, replacing or clearing the folder would destroy data, and the check below
    // would show it.
    writeFile(file + "/inside", "x");
    store->saveSettings(file.c_str());
    config.logger.shutdown();
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(readFile(file + "/inside"), "x");
    // The data was written before the rename failed, so the new settings can still be found under
    // the .NEW name.
    EXPECT_TRUE(std::filesystem::exists(file + ".NEW")) << "the new settings stay beside it";
    EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
    EXPECT_TRUE(model.settingsChanged) << "a failed save is retried later";
    const auto warnings = capture->messagesContaining("Settings: saving " + file + " failed: cannot rename");
    EXPECT_EQ(warnings.size(), 1U);
}

TEST_F(SettingsTest, AFolderThatCannotBeWrittenKeepsTheOldFile)
{
    // Permission bits do not stop root, so the save would succeed and the expectations below would
    // not hold.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders; the fault-injection test covers this path";
    }
    Tree tree(model);
    storeFor(tree)->saveSettings(file.c_str());
    const std::string before = readFile(file);
    ::chmod(folder.path().c_str(), 0555);
    // Differs from the saved port, so a write that got through would change the file text. The
    // folder is read-only only during the next save; its mode is put back at once, since files in
    // it could not be deleted otherwise.
    tree.port->setValue(4444);
    storeFor(tree)->saveSettings(file.c_str());
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(model.settingsChanged);
}

namespace {

// The real file operations, of which one (failOnly) or every one from some point on (kill, as
// when the process dies there) fails. A killed write leaves half of its data behind.
class FaultyFiles : public FileOperations {
public:
    // Operations are numbered from 0 in the order the save makes them, which lets a test stop a
    // save at a chosen step. restrictToOwner takes no number.
    int calls = 0;
    // With -1 no call number matches, so every operation goes to the real files.
    int failAt = -1;
    bool kill = false;

    Kind kind(const std::string& path) override { return fails() ? Kind::missing : real().kind(path); }
    int openForWriting(const std::string& path) override { return fails() ? -1 : real().openForWriting(path); }
    bool writeAll(int fd, std::string_view data) override
    {
        if (fails()) {
            if (kill) {
                // Half the data reaches the file, as when a process dies during a write. An
                // ordinary failure (kill unset) writes nothing.
                real().writeAll(fd, data.substr(0, data.size() / 2));
            }
            return false;
        }
        return real().writeAll(fd, data);
    }
    // When the step fails the real operation is not run at all, since && stops at the first false;
    // remove, rename and syncFolder work the same way.
    bool sync(int fd) override { return !fails() && real().sync(fd); }
    bool close(int fd) override
    {
        // Counted before the real close, which must run even on a failing step: the tests make
        // many saves in one process and would otherwise use up its descriptors.
        const bool failed = fails();
        // The descriptor goes either way (a dead process's files are closed by the system).
        const bool closed = real().close(fd);
        return !failed && closed;
    }
    bool remove(const std::string& path) override { return !fails() && real().remove(path); }
    bool rename(const std::string& from, const std::string& to) override { return !fails() && real().rename(from, to); }
    bool syncFolder(const std::string& path) override { return !fails() && real().syncFolder(path); }
    // Passed through without counting, so it works even after a kill and does not shift the
    // numbers of the other steps.
    bool restrictToOwner(const std::string& path) override { return real().restrictToOwner(path); }
    std::string errorText() const override { return "injected failure"; }

private:
    static SystemFileOperations& real() { return SystemFileOperations::instance(); }
    bool fails()
    {
        const int call = calls++;
        // With failAt 2, calls 0 and 1 succeed and call 2 fails; call 3 succeeds again unless kill
        // is set. The test for failAt >= 0 is needed because with -1 and kill every call number
        // would be greater and everything would fail.
        return call == failAt || (kill && failAt >= 0 && call > failAt);
    }
};

} // namespace

// Runs one save per step, for a single failure and for a kill, with and without an earlier file.
// After each stop, reading must give one complete set of values, and a following undisturbed save
// must put things in order.
TEST_F(SettingsTest, ASaveStoppedAtAnyStepLeavesTheOldOrTheNewSettingsWhole)
{
    for (const bool kill : {false, true}) {
        for (const bool hadFile : {true, false}) {
            // No upper bound is written down: the loop ends at the first step number that the save
            // no longer reaches.
            for (int step = 0;; ++step) {
                std::filesystem::remove_all(folder.path());
                std::filesystem::create_directory(folder.path());
                Tree tree(model);
                tree.port->setValue(1000);
                IniMap oldMap;
                if (hadFile) {
                    storeFor(tree)->saveSettings(file.c_str());
                    ASSERT_TRUE(readIniFile(file, oldMap));
                }
                tree.changeAll();
                IniMap newMap;
                // The expected result is built in memory without touching a file, then parsed so
                // that it compares with what is read back.
                parseIniText(storeFor(tree)->buildIni(), newMap);

                FaultyFiles files;
                files.failAt = step;
                files.kill = kill;
                // Lowered by hand after the rows changed, so a raised flag afterwards comes from
                // the stopped save and not from changeAll.
                model.settingsChanged = false;
                storeFor(tree, files)->saveSettings(file.c_str());
                // A save of six operations uses numbers 0 to 5: step 5 is still hit, while step 6
                // leaves calls at 6 and ends the loop.
                const bool hit = files.calls > step;

                IniMap found;
                const bool read = readIniFile(file, found);
                const std::string where = std::string(kill ? "killed" : "failed") + " at step " + std::to_string(step)
                    + (hadFile ? "" : " of a first save");
                if (read) {
                    // Accepts the complete new map or, if there was a file, the complete old one.
                    // A mixture or a truncated set matches neither.
                    EXPECT_TRUE(found == newMap || (hadFile && found == oldMap)) << where;
                } else {
                    // Finding nothing readable is acceptable only for a first save, where there
                    // was nothing to lose.
                    EXPECT_FALSE(hadFile) << where << ": the old settings are lost";
                }
                if (!read || found != newMap) {
                    EXPECT_TRUE(model.settingsChanged) << where << ": a failed save is retried";
                }

                // The next save succeeds and tidies up.
                storeFor(tree)->saveSettings(file.c_str());
                IniMap after;
                ASSERT_TRUE(readIniFile(file, after));
                EXPECT_EQ(after, newMap) << where;
                // Whatever .NEW or .bak the stopped save left must be gone after one good save.
                EXPECT_EQ(folderContent(folder.path()), (std::vector<std::string>{"decoder.ini"})) << where;
                if (!hit) {
                    // The first step not reached equals the number of operations made, so this
                    // also proves that the loop really tested several stopping points.
                    EXPECT_GE(step, 6) << "a save takes several file operations";
                    break;
                }
            }
        }
    }
}

TEST_F(SettingsTest, ASaveThatFindsTheSettingsBusyLeavesItToTheAutosave)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    Tree tree(model);
    auto store = storeFor(tree);
    store->logger = &config.logger;
    // Shortened so that the save gives up quickly; the mutex stays locked for the whole attempt.
    store->settingsWait = std::chrono::milliseconds(20);
    store->settingsMutex.lock();
    // The save needs its own thread because this one holds the mutex: a holder may not try a plain
    // mutex again, and a recursive one would let the save through.
    std::thread saver([&] { store->saveSettings(file.c_str()); });
    // Joined before the unlock, so the save must have given up while the settings were still busy.
    saver.join();
    store->settingsMutex.unlock();
    config.logger.shutdown();
    EXPECT_FALSE(std::filesystem::exists(file));
    // Not even the temporary copy exists, so the save stopped before its first write.
    EXPECT_FALSE(std::filesystem::exists(file + ".NEW"));
    EXPECT_TRUE(model.settingsChanged);
    EXPECT_EQ(capture->messagesContaining("the settings are busy").size(), 1U);
}

TEST_F(SettingsTest, LoadingAndRowSynchronisationNeverRunTogether)
{
    Tree tree(model);
    auto store = storeFor(tree);
    writeFile(file, "[Web interface]\nPort=1234\n");

    // A synchronisation under way holds the load back until it ends.
    std::atomic<bool> release{false};
    std::atomic<bool> syncing{false};
    std::thread sync([&] {
        store->trySynchronise([&] {
            syncing = true;
            while (!release) {
                std::this_thread::yield();
            }
        });
    });
    // Without this wait the load might take its turn first, and the check that it is held back
    // would prove nothing.
    while (!syncing) {
        std::this_thread::yield();
    }
    std::atomic<bool> applied{false};
    loads.call = [&] {
        // Runs in the loading thread while the load is still under way. The attempt must return
        // false at once; waiting here would block the load on itself.
        applied = true;
        // While values change, no synchronisation starts.
        EXPECT_FALSE(store->trySynchronise([] { ADD_FAILURE() << "synchronised during a load"; }));
    };
    std::thread load([&] { store->loadSettings(file.c_str()); });
    // Gives the load time to reach its wait. A slow thread start cannot make the check below fail,
    // because applied then simply stays false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(applied) << "the load waits for the synchronisation";
    // Must come before the joins: the synchronisation spins until it sees this, and the load waits
    // for the synchronisation.
    release = true;
    sync.join();
    load.join();
    EXPECT_TRUE(applied);
    EXPECT_EQ(tree.port->current(), 1234);
    EXPECT_FALSE(store->loading);
    // A true result shows that the finished load no longer blocks synchronisation.
    EXPECT_TRUE(store->trySynchronise([] {}));
}

namespace {

// Kept outside the test because the report function is a plain function pointer and cannot carry
// state of its own.
const char* loadReportedStep = nullptr;

void recordLoadReport(const char* stepName, const char*) noexcept
{
    // Stores the pointer, not a copy of the text, so the name must still exist when the test
    // compares it after the load.
    loadReportedStep = stepName;
}

} // namespace

TEST_F(SettingsTest, AFailureWhileApplyingIsReportedAndTheLoadEndsCleanly)
{
    Tree tree(model);
    auto store = storeFor(tree);
    // The listener is called once the values are set, so its exception stands for a failure late
    // in the load, which must not leave loadSettings.
    loads.call = [] { throw std::runtime_error("broken refresh"); };
    writeFile(file, "[Web interface]\nPort=4321\n");
    FaultGuard::setReportFunction(&recordLoadReport);
    store->loadSettings(file.c_str());
    // Taken out again so that faults in later tests do not end up in this recorder.
    FaultGuard::setReportFunction(nullptr);
    EXPECT_STREQ(loadReportedStep, "LoadSts");
    EXPECT_EQ(tree.port->current(), 4321) << "values set before the failure stay";
    EXPECT_FALSE(store->loading);
    EXPECT_TRUE(store->settingsMutex.try_lock()) << "the mutex was released";
    // A successful try_lock has taken the mutex, so it must be given back before the store is
    // destroyed.
    store->settingsMutex.unlock();
}

TEST_F(SettingsTest, OnlyTheRowsOfThePageTreeAreCovered)
{
    Tree tree(model);
    auto store = storeFor(tree);
    // The limit applies to both directions: buildIni below leaves out the later rows, and loading
    // ignores entries for them even when the file has some.
    store->rowCount = 4; // up to the port row
    const std::string text = store->buildIni();
    EXPECT_NE(text.find("Port=8080"), std::string::npos);
    EXPECT_EQ(text.find("Whitelist"), std::string::npos);
    writeFile(file, "[Web interface]\nWhitelist=changed\nPort=1\n");
    store->loadSettings(file.c_str());
    EXPECT_EQ(tree.port->current(), 1);
    EXPECT_EQ(tree.whitelist->value(kindLive), "/0");
}

// The settings file holds the account digests (which log in as they are) and the stream key: the
// file, its temporary copy and its backup are readable by their owner only, whatever mode an
// older file had and wherever a save stops.
TEST_F(SettingsTest, TheFileAndItsCopiesAreReadableByTheOwnerOnly)
{
    // Returns the permission bits together with set-user-ID, set-group-ID and sticky, or -1 if the
    // path cannot be examined, which equals no expected mode.
    const auto modeOf = [](const std::string& path) {
        // The word struct is required here, because the function stat hides the type of the same
        // name.
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    struct Case {
        const char* what;
        int oldMode; // -1: no file before
    };
    const Case cases[] = {{"a first save", -1}, {"over a world-readable file", 0644}, {"over a writable file", 0666}};
    for (const Case& c : cases) {
        // Step numbers beyond the last operation let the save run through, so a fixed upper bound
        // is enough here.
        for (int step = -1; step < 12; ++step) {
            std::filesystem::remove_all(folder.path());
            std::filesystem::create_directory(folder.path());
            Tree tree(model);
            if (c.oldMode >= 0) {
                // Port 7000 marks the old file: the new settings carry the default 8080, so the
                // content tells which of the two lies under the name.
                writeFile(file, "[Web interface]\r\nPort=7000\r\n");
                ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.oldMode)), 0);
            }
            FaultyFiles files;
            files.failAt = step; // -1: the save runs through
            files.kill = true;
            storeFor(tree, files)->saveSettings(file.c_str());
            const std::string where = std::string(c.what) + ", stopped at step " + std::to_string(step);
            for (const auto& name : folderContent(folder.path())) {
                const std::string path = folder / name;
                // Only an old file still under its own name may keep its former mode. A backup
                // with the same content is not exempt and must already be restricted.
                const bool untouchedOldFile
                    = name == "decoder.ini" && c.oldMode >= 0 && readFile(path).find("7000") != std::string::npos;
                if (!untouchedOldFile)
                    EXPECT_EQ(modeOf(path), 0600) << where << ": " << name;
            }
            if (step == -1)
                EXPECT_EQ(modeOf(file), 0600) << where;
        }
    }
}

// The temporary copy ("<file>.NEW") is made anew beside the file, whatever its name held: a copy a
// crash left (removed first), or a link someone planted there to another file, which is removed
// without being followed, so the linked file keeps its content and a dangling link's target is
// never created. The save goes through in every case.
TEST_F(SettingsTest, TheTemporaryCopyNeverGoesThroughWhatItsNameHeld)
{
    const std::string victim = folder / "victim.txt";
    const std::string elsewhere = folder / "missing.txt";
    struct Case {
        const char* what;
        std::function<void(const std::string& temporary)> plant;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}},
        {"a copy left by a crash",
            [](const std::string& temporary) {
                writeFile(temporary, "[Web interface]\r\nPort=1\r\n");
                ::chmod(temporary.c_str(), 0644);
            }},
        {"a link to another file",
            [&](const std::string& temporary) { std::filesystem::create_symlink(victim, temporary); }},
        {"a dangling link",
            [&](const std::string& temporary) { std::filesystem::create_symlink(elsewhere, temporary); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directory(folder.path());
        // Written anew for each case because the folder was just emptied; it must exist before a
        // link to it is made.
        writeFile(victim, "keep me");
        c.plant(file + ".NEW");
        Tree tree(model);
        tree.port->setValue(4321);
        storeFor(tree)->saveSettings(file.c_str());
        EXPECT_EQ(readFile(victim), "keep me") << c.what;
        EXPECT_FALSE(std::filesystem::exists(elsewhere)) << c.what;
        EXPECT_NE(readFile(file).find("Port=4321\r\n"), std::string::npos) << c.what;
        // Renaming a link moves the link itself, so a save that had reused one would leave a link
        // under the settings name.
        EXPECT_FALSE(std::filesystem::is_symlink(file)) << c.what;
        EXPECT_EQ(folderContent(folder.path()), (std::vector<std::string>{"decoder.ini", "victim.txt"})) << c.what;
    }
}
