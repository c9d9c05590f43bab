/*
 * Checks, mostly byte for byte, the two scripts that declare parameter rows to a browser: a short
 * one listing a type number per row, and the old one that builds a whole widget model. A rig
 * supplies the rows, the sessions and the application; tests either fetch a path through it or
 * call a script writer directly with a fake connection, which collects what was sent in raw. The
 * constants hold the fixed text around the rows. Session tests depend on the order of their
 * requests, since each request may create a session, take a slot or age the slots already taken.
 */
#include "ControlRig.h"

#include "params/PDisplayOne.h"
#include "tables/HelpTexts.h"
#include "web/EmbeddedWebTexts.h"
#include "web/ObjectsScripts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

using webtest::ControlRig;

// Expected ahead of both scripts. It ends with the blank line that closes the HTTP head, so a test
// can append the expected body directly.
const std::string scriptHead
    = "HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=ISO-8859-1\r\nCache-Control: "
      "hmax-age=3600\r\n\r\n";
// The numbers here are the ones the tests expect per row: a T entry of 21 is a HEADER, 8 a
// BOOL_CHECK and 7 a SLIDER. A changed number breaks the exact comparisons and the type checks of
// the widget model alike.
const std::string widgetTypes
    = "const WIDGETTYPE = {OMITTED: 0, WAVE: 1, MPX: 2, RF: 3, PEQ: 4, DISPLAYONE: 5, DISPLAYTWO: 6, SLIDER: 7, "
      "BOOL_CHECK: 8, HEX: 9, DEC: 10, STRING: 11, ENUM: 12, BOOL_SWITCH: 13, ENUMACTION2: 14, MBBANDS: 15, "
      "BUTTON: 16, SPECTRUM: 17, ENUMACTION2A: 18, ZELTRAKOEKERROR: 19, ZOZUZORIRECEIVER: 20, HEADER: 21, "
      "DISPLAYDBS: 22, LINK: 23, BOOL_STATUS: 24, LISTMANAGER: 25, DCWAVE: 26};\n";
const std::string scaleTypes = "const SCALETYPE = {None: 0,   Decibel: 1,   Percent: 2,   Hertz: 3,   Integer: 4};\n";
// Expected in the short script between the empty T table and its entries. The same limits come
// back as the last argument of some declaration lines, such as 2048 for a wave, 1024 for the
// receiver and 64 for the error list.
const std::string sizeLines = "const MAX_SIZE_X_WAVE =         2048;\n"
                              "const MAX_SIZE_X_CRVLRECEIVER = 1024;\n"
                              "const MAX_SIZE_X_MBBANDS =      1024;\n"
                              "const MAX_SIZE_X_PEQ =          2048;\n"
                              "const MAX_SIZE_X_RF =           1024;\n"
                              "const MAX_SIZE_X_SPECTRUM =     64;\n"
                              "const MAX_SIZE_X_MPX =          1024;\n"
                              "const MAX_KOEK_ERRORS =         64;\n";
// Expected in full when a request names a session id that no slot holds; neither script head nor
// script text comes before it.
const std::string sessionError = "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n"
                                 "\r\nSession is no longer active";

// Three declared rows between a line break and a copy row, which get no entry.
struct SmallTree : ControlRig {
    // Passing false leaves the rows to this constructor. Rows come out in the order they are added
    // here, so moving an add changes the expected script.
    SmallTree()
        : ControlRig(false)
    {
        add<PSubLevel>(10178, 0, "Configuration", ParamName("Main"), ParamItemList("Main"));
        add<PBr>(false, true, 1);
        add<PBool>(524, true, 0, ParamKey("WebEnab"), ParamName("Web"), ParamName("Enable"), ParamItemList("On|%s"));
        level = add<PInt>(418, ParamKinds::integer, 0, 100, 100, 50, ParamKey("Level"), ParamName("Web"),
            ParamName("Level"), ParamItemList("Level|%d"));
        // Refers to row 524 again, which already has its entry; an entry for the copy would make
        // T[524] appear twice in the exact text.
        add<PCopy>(524);
        // Has to follow the last add. The other tests that build their rig with false keep the
        // same order.
        finish();
    }
};

TEST(ObjectsScriptsTest, TheObjectsScriptOfAFixedTreeIsExact)
{
    SmallTree rig;
    // The entries run on without line breaks in row order, 10178, 524, 418, and one line end
    // closes them. The id 42 is the first one the rig's generator hands out.
    EXPECT_EQ(rig.get("/objects.js"),
        scriptHead + "let WEBSOCKETS_SUPPORTED = true ;\n\n"
            + "let GUI_INDEX = \"42\";\nlet ZOZ_STARTED = 1781510400000;\n" + widgetTypes + scaleTypes
            + "let WIDGETS = {};\n" + "let T = {};\n" + sizeLines + "T[10178]=21;T[524]=8;T[418]=7;" + "\n");
}

TEST(ObjectsScriptsTest, SessionsOfTheObjectsScripts)
{
    ControlRig rig;
    const auto guiIndexLine = [](const std::string& reply) {
        const auto at = reply.find("GUI_INDEX = ");
        return at == std::string::npos ? std::string() : reply.substr(at, reply.find('\n', at) - at);
    };
    // No query: a new session (the generator's next id is 42), which takes no slot yet.
    EXPECT_EQ(guiIndexLine(rig.get("/objects.js")), "GUI_INDEX = \"42\";");
    EXPECT_TRUE(rig.actions.loggedOut.empty());
    // An age of -1 marks a slot that nobody holds. The id 42 was handed out above, yet the slot
    // stays free until a request needs a viewer.
    EXPECT_EQ(rig.sessions->slots()[0].age, -1);
    // The session's id in any atoi form names it; the classic widget model is written for its
    // viewer, so there it takes its slot, whose viewer is logged out; the slot is the youngest.
    EXPECT_EQ(guiIndexLine(rig.get("/objects.js?00042")), "GUI_INDEX = \"42\";");
    // A leading space and a plus sign are accepted, as atoi does, so this names session 42 too. It
    // is the first request here that needs a viewer, hence the log-out of viewer 3 and the age of
    // 0 checked next.
    EXPECT_EQ(guiIndexLine(rig.get("/old_objects.js? +42")), "GUI_INDEX = \"42\";");
    EXPECT_EQ(rig.actions.loggedOut, std::vector<std::int32_t>{3});
    EXPECT_EQ(rig.sessions->slots()[0].age, 0);
    // -1 is the remote viewer: no slot ages, nobody is logged out.
    EXPECT_EQ(guiIndexLine(rig.get("/objects.js?-1")), "GUI_INDEX = \"-1\";");
    EXPECT_EQ(rig.sessions->slots()[0].age, 0);
    // An id no slot holds: exactly the 409 text; a lookup of the classic script ages the live
    // slots, the application's script (which needs no viewer) does not.
    EXPECT_EQ(rig.get("/objects.js?4242"), sessionError);
    // Of the two refused requests just made, this one ages slot 0 from 0 to 1. Had the request for
    // 4242 counted as well, the age below would be 2.
    EXPECT_EQ(rig.get("/old_objects.js?7"), sessionError);
    EXPECT_EQ(rig.sessions->slots()[0].age, 1);
    // "?0", "?x" and "?" ask for a new session, like no query at all.
    EXPECT_EQ(guiIndexLine(rig.get("/old_objects.js?x")), "GUI_INDEX = \"77\";");
    // The new session 77 takes the second slot. Slot i has viewer 2 * i + 3, so slot 0 gives 3 and
    // slot 1 gives 5.
    EXPECT_EQ(rig.actions.loggedOut, (std::vector<std::int32_t>{3, 5}));
    // Scripts are plain HTTP: a WebSocket frame asking for one gets the framed 404.
    const auto frames = rig.frame("/objects.js?42");
    ASSERT_EQ(frames.size(), 1u);
    // 0x82 is a final binary frame. Its payload opens with the status as two bytes, high byte
    // first: 0x0194 is 404. With the 14 characters of the text that makes 16 bytes.
    EXPECT_EQ(frames[0].byte0, 0x82);
    EXPECT_EQ(frames[0].payload, std::string("\x01\x94Page not found", 16));
}

TEST(ObjectsScriptsTest, ANewSessionMarksTheOptionListsOfItsViewerChanged)
{
    ControlRig rig;
    // Clears the marks first, so that a mark found later can come only from the requests below.
    rig.mode->optionsChangedFor.setAll(false);
    rig.get("/objects.js");
    EXPECT_FALSE(rig.mode->optionsChangedFor.test(3)) << "an id not used yet has no viewer";
    rig.get("/old_objects.js");
    // Viewers 3 and 4 belong to the slot just taken, so both are marked, while 5 belongs to the
    // next slot and stays unmarked. Unlike the short script, the old one needs a viewer at once
    // and so takes the slot within the request.
    EXPECT_TRUE(rig.mode->optionsChangedFor.test(3));
    EXPECT_TRUE(rig.mode->optionsChangedFor.test(4));
    EXPECT_FALSE(rig.mode->optionsChangedFor.test(5));
}

TEST(ObjectsScriptsTest, TheObjectsScriptGoesOutInPiecesThatEndOnWholeEntries)
{
    ControlRig rig(false);
    // Enough rows for several pieces: an entry such as T[1000]=21; has 11 characters, and the 8000
    // entries come to 86,890. Cut just above 32,768 they make three pieces, which with seven head
    // sends and the final line end gives 11 sends.
    for (int id = 0; id < 8000; ++id)
        rig.add<PHr>(id, "Heading", 1);
    rig.finish();
    // Keeps the boundaries between sends, which the joined text in raw no longer shows.
    struct CountingConnection : webtest::FakeConnection {
        CountingConnection()
            : FakeConnection(false)
        {
        }
        // Copies the bytes before passing them on, because the span refers to memory of the
        // caller. The base still gets the call, so raw fills as usual and the sender sees the
        // base's result.
        bool sendRaw(std::span<const std::uint8_t> bytes) override
        {
            sends.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return FakeConnection::sendRaw(bytes);
        }
        std::vector<std::string> sends;
    } connection;
    ReplyWriter reply(connection, false);
    // Called directly rather than through the rig's get, so that the counting connection receives
    // the sends. The id -1 takes no slot, so no session has to be set up first.
    rig.app->scripts().writeObjectsJs("/objects.js?-1", reply, *rig.sessions);
    // Seven head sends, the pieces, the final line end.
    ASSERT_GT(connection.sends.size(), 10u);
    // Drops the seven head sends and the closing line end. The size check above must come first,
    // since with fewer sends these iterators would cross.
    const std::vector<std::string> pieces(connection.sends.begin() + 7, connection.sends.end() - 1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // A piece ending in a semicolon shows that no entry was cut in two.
        EXPECT_EQ(pieces[i].back(), ';');
        // The last piece holds whatever is left and may be shorter, so it is exempt from the
        // minimum size.
        if (i + 1 < pieces.size())
            EXPECT_GT(pieces[i].size(), 32768u);
    }
    EXPECT_EQ(connection.sends.back(), "\n");
    EXPECT_NE(connection.raw.find("T[7999]=21;\n"), std::string::npos);
}

TEST(ObjectsScriptsTest, TheOldObjectsScriptOfNoRowsIsTheHeadTheLibraryAndTheClosing)
{
    ControlRig rig(false);
    rig.finish();
    // With no rows, the closing brace follows the library text directly. Declaration lines would
    // stand between the two.
    EXPECT_EQ(rig.get("/old_objects.js?-1"),
        scriptHead + "var WEBSOCKETS_SUPPORTED = true ;\n\n"
            + "var GUI_INDEX = \"-1\";\nvar ZELTRA_STARTED = 1781510400000;\n\n" + widgetTypes + scaleTypes
            + std::string(EmbeddedWebTexts::widgetLibrary) + "}\n\n");
    // The library leaves a block open and defines T and F in it as short names for true and false,
    // which the declaration lines use for their flags. The writer's closing brace ends that block.
    // In the short script T is something else, the table of types.
    EXPECT_TRUE(std::string(EmbeddedWebTexts::widgetLibrary).ends_with("{\nvar T=true;\nvar F=false;\n"));
}

// After the id, most lines carry two flags: first whether the row is enabled, then whether it is
// active. The label and value texts follow, then the arguments of the widget kind. The rows are
// prepared first and then compared with a table of expected lines for a given viewer.
TEST(ObjectsScriptsTest, DeclarationLinesByKind)
{
    ControlRig rig;
    // The lowest and highest value are both 7, so a position within the range cannot be computed.
    // The line then carries undefined for both positions and 0.0 for the width.
    auto* same = rig.add<PInt>(
        8001, ParamKinds::integer, 7, 7, 1, 7, ParamKey(), ParamName("S"), ParamName("N"), ParamItemList("Fixed|%d"));
    // The value -1 fills all 64 bits, so the edit field shows sixteen f digits, while the value
    // text still reads -1.
    auto* allHex = rig.add<PHex>(8002, 16, -1, ParamKey(), ParamName("S"), ParamName("H"), ParamItemList("H|%s"));
    auto* dec = rig.add<PDec>(8003, 0, ParamKey(), ParamName("S"), ParamName("D"), ParamItemList("D|%d"));
    dec->setValue(-5);
    // A kind without a declaration of its own, to reach the general AddWidget line.
    auto* odd = rig.add<Param>(8004, 47, ParamItemList("Odd|thing"));
    // The first bar separates label and value; the second stays part of the value. Quotes,
    // apostrophe, line break and backslash each have to come out escaped.
    auto* quoted = rig.add<PBool>(
        8005, false, 2, ParamKey(), ParamName("S"), ParamName("Q"), ParamItemList("Say \"hi\"\n|it's C:\\dir|more"));
    // Same class as an ordinary choice but another kind, which changes the last argument of the
    // line from 0 to 1.
    auto* choice14 = rig.add<PEnum>(8006, webtest::modeOptions, false, 4, 117, ParamKey(), ParamName("S"),
        ParamName("E"), ParamItemList("Choice|%s"), ParamKinds::enumeration14);
    auto* meter = rig.add<PDisplayOne>(
        8007, ParamKinds::displayOne, ParamItemList("Level|dB"), PDisplayOne::Scale{3, 1, -40, 0, 10, 5});
    auto* pair = rig.add<PDisplayOne>(
        8008, ParamKinds::displayTwo, ParamItemList("Pair|x"), PDisplayOne::Scale{4, 2, -60, -10, 20, 10});
    // One class serves three display kinds. For this kind the line leaves out the texts and the
    // first two numbers of the scale and keeps -30, 0, 6, 3.
    auto* decibels = rig.add<PDisplayOne>(
        8009, ParamKinds::displayDbs, ParamItemList("Scale|y"), PDisplayOne::Scale{0, 0, -30, 0, 6, 3});
    auto* eq = rig.add<PPeq>(8010, ParamItemList("EQ|flat"), true);
    auto* link = rig.add<PLink>(8011, ParamItemList("Manual|open"), "https://example.invalid/m?a=1&b=2", false);
    // Switched off in both ways, so that the two T flags expected below cannot come from the state
    // of the row.
    link->operable = false;
    link->setActive(false);
    // Must not show up in the expected line, where the value stays empty. That line names 13573
    // instead, the user-name row that goes into the hash.
    rig.password->setValue("digest-never-shown");
    rig.notes->setValue("two \"lines\"\nC:\\x");
    rig.rewind->setValue(24.0F);
    // Set for viewer 3 alone, so the table can compare the same row with viewer 5. This switch
    // changes the first flag, the one on the next line the second flag and the value text.
    rig.button->enabledFor.set(3, false);
    rig.port->allowedFor.set(3, false);
    const ObjectsScripts& scripts = rig.app->scripts();

    struct Case {
        const Param* row;
        int viewer;
        const char* line;
    };
    const Case cases[] = {
        {rig.page, 3, "AddHeader(10178,T,T,\"Main\",\"\");\n"},
        {rig.enable, 3, "AddBool(524,T,T,\"Enable\",\"YES\",T,1,0,0);\n"},
        // A row the viewer's rights do not show: inactive, its label without its value.
        {rig.port, 3, "AddDec(525,T,F,\"Port\",\"\",T,\"0\",5);\n"},
        {rig.port, 5, "AddDec(525,T,T,\"Port\",\"8080\",T,\"8080\",5);\n"},
        {rig.level, 3, "AddSlider(418,T,T,\"Level\",\"25\",T,\"25\",0.250000,0.500000,100.0,1,1,1);\n"},
        {same, 3, "AddSlider(8001,T,T,\"Fixed\",\"7\",T,\"7\",undefined,undefined,0.0,1,1,1);\n"},
        {rig.tilt, 3,
            "AddSlider(462,T,T,\"RC\",\"no correction (slider centre)\",T,\"\",0.500000,0.500000,10000.0,1,1,10);\n"},
        {allHex, 3, "AddHex(8002,T,T,\"H\",\"-1\",T,\"ffffffffffffffff\",16);\n"},
        {dec, 3, "AddDec(8003,T,T,\"D\",\"-5\",T,\"-5\",5);\n"},
        {rig.mode, 3, "AddEnum(6672,T,T,\"De-emphasis\",\"50 us\",1,0);\n"},
        {choice14, 3, "AddEnum(8006,T,T,\"Choice\",\"Many\",117,1);\n"},
        {rig.user, 3, "AddString(13573,T,T,\"User name\",T,F,0,\"\",32);\n"},
        {rig.password, 3, "AddString(13623,T,T,\"Password\",T,T,13573,\"\",64);\n"},
        {rig.notes, 3, "AddString(4122,T,T,\"Notes\",T,F,0,\"two \\\"lines\\\"\\nC:\\\\x\",8192);\n"},
        {rig.button, 3, "AddButton(12,F,T,\"Start\",\"\");\n"},
        {rig.button, 5, "AddButton(12,T,T,\"Start\",\"\");\n"},
        {rig.version, 3, "AddDisplayText(11078,T,T,\"Software version\",\"2.5\",F,F,\"2.5\",64);\n"},
        {rig.wave, 3, "AddWave(5,T,T,\"Scope\",\"0.5 sec\",2048);\n"},
        {rig.messages, 3, "AddKoekError(11086,T,T,\"\",\"\",64);\n"},
        {rig.receiver, 3, "AddCrvlReceiver(11159,T,T,\"\",\"\",1024);\n"},
        {odd, 3, "AddWidget(8004,T,T,\"Odd\",\"thing\",false,false); // No info available\n"},
        {meter, 3, "AddDisplayOne(8007,T,T,\"Level\",\"dB\",3,1,-40,0,10,5);\n"},
        {pair, 3, "AddDisplayTwo(8008,T,T,\"Pair\",\"x\",4,2,-60,-10,20,10);\n"},
        {decibels, 3, "AddDisplayDbs(8009,T,T,-30,0,6,3);\n"},
        {eq, 3, "AddPEQ(8010,T,T,\"EQ\",\"flat\",2048,1);\n"},
        // Always enabled and active; the URL as it is stored.
        {link, 3, "AddLink(8011,T,T,\"Manual\",\"open\",\"https://example.invalid/m?a=1&b=2\",false);\n"},
        {quoted, 3, "AddBool(8005,T,T,\"Say \\\"hi\\\"\\n\",\"it\\'s C:\\\\dir|more\",F,0,2,0);\n"},
    };
    // The id leads the arguments of each line, so a failed comparison shows which row it belongs
    // to.
    for (const Case& c : cases)
        EXPECT_EQ(scripts.declaration(*c.row, c.viewer), c.line);
    // The float slider's step sizes come from its class; its position is clamped to the end.
    EXPECT_EQ(scripts.declaration(*rig.rewind, 3).substr(0, 60).find("1.000000"), std::string::npos);
    // The numbers are the clamped position, the default position and the width, followed by the
    // step sizes.
    EXPECT_NE(scripts.declaration(*rig.rewind, 3).find(",1.000000,0.000000,2400.0,10,10,100);"), std::string::npos);
}

TEST(ObjectsScriptsTest, HelpLinesFollowTheirDeclarationEscapedAsTextsOfTheScript)
{
    ControlRig rig;
    auto table = std::make_unique<HelpTextTable>();
    initHelpTexts(*table);
    table->texts[524] = "Turns the \"web\" on.\r\nSee C:\\web\\u0041 &mu;";
    table->webFlags[524] = 1;
    // Has a text but its flag is 0, while row 418 below has its flag set but an empty text.
    // Neither may give a help line: it takes both a flag and a text.
    table->texts[525] = "Not published";
    table->webFlags[525] = 0;
    table->texts[418] = "";
    table->webFlags[418] = 1;
    // Built over the rig's rows but with the table filled here, so the expected help does not
    // depend on the texts the application uses.
    ObjectsScripts scripts(rig.registry, rig.rowsMutex, *table, 1781510400000);
    // The backslash before u0041 must be doubled, or the script engine would turn the sequence
    // into the letter A. The entity &mu; passes through as it is.
    EXPECT_EQ(
        scripts.helpLine(524), "WIDGET[524].help = \"Turns the \\\"web\\\" on.\\r\\nSee C:\\\\web\\\\u0041 &mu;\";\n");
    EXPECT_EQ(scripts.helpLine(525), "");
    EXPECT_EQ(scripts.helpLine(418), "");
    webtest::FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    scripts.writeOldObjectsJs("/old_objects.js?-1", reply, *rig.sessions);
    // The help line sets a property of WIDGET[524], so the declaration that creates the object has
    // to run before it.
    EXPECT_NE(connection.raw.find("AddBool(524,T,T,\"Enable\",\"YES\",T,1,0,0);\nWIDGET[524].help = \"Turns"),
        std::string::npos);
    EXPECT_TRUE(connection.raw.ends_with("}\n\n"));
    // When the program started, by which a page tells a restart from a session given away.
    EXPECT_NE(connection.raw.find("\nvar ZELTRA_STARTED = 1781510400000;\n"), std::string::npos);
}

// Runs the whole old objects script in node's script engine and reads back the widget model: the
// strongest check that every escape keeps the script valid and every text arrives unchanged.
TEST(ObjectsScriptsTest, TheOldObjectsScriptRunsAndCarriesEveryTextUnchanged)
{
    // A nonzero result also covers a shell that finds no such command. The test then counts as
    // skipped, not as passed.
    if (std::system("node --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "node is not installed; the script is not run";
    ControlRig rig;
    // Joins characters that could end or break a string literal with a byte above 0x7F, which
    // tests the character set as well.
    const std::string label = "Say \"hi\"\\ it's\ra\nb \xB5";
    const std::string text = "C:\\dir\\u0041 \"q\" 'a'\r\nnext \xE9";
    rig.add<PString>(
        8010, 256, text, ParamKey(), ParamName("S"), ParamName("T"), ParamItemList((label + "|%s").c_str()));
    auto table = std::make_unique<HelpTextTable>();
    initHelpTexts(*table);
    // The final backslash is the hard case: left single, it would escape the closing quote and the
    // script would not parse.
    const std::string help = "A <b>\"help\"</b> text\\nwith C:\\path\\x41 and \\u2028,\r\nthen ' and \\ at the end\\";
    table->texts[8010] = help.c_str();
    table->webFlags[8010] = 1;
    ObjectsScripts scripts(rig.registry, rig.rowsMutex, *table, 1781510400000);
    webtest::FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    scripts.writeOldObjectsJs("/old_objects.js?-1", reply, *rig.sessions);
    // Skips the four characters of the blank line, as node is to run the body without the HTTP
    // head.
    const std::string body = connection.raw.substr(connection.raw.find("\r\n\r\n") + 4);

    const std::string folder = testing::TempDir();
    const std::string scriptFile = folder + "/old_objects.js";
    const std::string runner = folder + "/run_objects.js";
    // Binary mode, so that no line end is translated; the texts compared later contain carriage
    // returns of their own.
    std::ofstream(scriptFile, std::ios::binary) << body;
    // Runs the script in a context that offers nothing but a console whose log calls are
    // collected. Reading the file as latin1 turns each byte into one code point. The widgets are
    // copied into a plain object, which gives JSON keyed by row id.
    std::ofstream(runner) << "const vm = require('vm'), fs = require('fs');\n"
                             "const logs = [];\n"
                             "const context = {console: {log: (...a) => logs.push(a.join(' '))}};\n"
                             "vm.createContext(context);\n"
                             "vm.runInContext(fs.readFileSync(process.argv[2], 'latin1'), context);\n"
                             "const widgets = vm.runInContext('Object.assign({}, WIDGET)', context);\n"
                             "process.stdout.write(JSON.stringify({widgets, logs}));\n";
    const std::string command = "node " + runner + " " + scriptFile;
    // The deleter closes the pipe on every way out, including the early return of a failed
    // assertion.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        output.append(buffer, n);
    // The ordered form keeps the keys as the script assigned them; the default json type would
    // sort them and spoil the order check below. If the script failed and printed nothing, parse
    // throws and the test fails.
    const auto result = nlohmann::ordered_json::parse(output);
    const auto& widgets = result["widgets"];

    // Texts come back as the browser reads the ISO-8859-1 script: byte for byte as code points.
    const auto latin1 = [](const std::string& bytes) {
        std::string utf8;
        // Unsigned matters: where char is signed, a byte such as 0xE9 would be negative and pass
        // for ASCII.
        for (const unsigned char c : bytes) {
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else {
                // Builds the two-byte UTF-8 form: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
                // 0xA9. node writes its JSON as UTF-8, so the expected bytes need the same form.
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return utf8;
    };
    const auto& row = widgets["8010"];
    EXPECT_EQ(row["text"]["label"][0], latin1(label));
    EXPECT_EQ(row["value"], latin1(text));
    EXPECT_EQ(row["help"], latin1(help));
    EXPECT_EQ(row["type"], 11);
    // The common part first, then the string's own fields, in the order they are assigned.
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string>{"type", "id", "enabled", "active", "text", "zoomable", "editable", "forced", "show",
            "dirty", "is_password", "hash_with", "value", "max_len", "help"}));
    // The password field is linked to its user-name field, which was declared first.
    EXPECT_EQ(widgets["13573"]["needed_for_hash"], nlohmann::ordered_json::array({13623}));
    EXPECT_EQ(widgets["13623"]["value"], "");
    EXPECT_EQ(widgets["418"]["type"], 7);
    // The model keeps the slider's position between 0 and 1, not the value 25 it stands for.
    EXPECT_EQ(widgets["418"]["value"], 0.25);
    EXPECT_EQ(widgets["11086"]["errors"].size(), 64u);
    // Index 63 is the last of the 64 entries, so the list is filled to its end with empty ones,
    // marked by the id -1.
    EXPECT_EQ(
        widgets["11086"]["errors"][63], nlohmann::ordered_json::parse(R"({"text":"","id":-1,"count":0,"dirty":0})"));
    EXPECT_TRUE(result["logs"].empty());
}

} // namespace

// When every slot is held by an operator logged in and at work, a new browser view gets a clear
// page instead of someone's slot, from the scripts and the classic pages alike: the application's
// script hands out an id that waits for a slot, the classic widget model and settings page say
// that every session is in use; the operators' views go on.
TEST(ObjectsScriptsTest, ANewViewFindsAClearPageWhenEveryOperatorKeepsASlot)
{
    // Reports a log-in for any viewer asked about, which keeps every slot from being given to
    // somebody else.
    struct EveryoneLoggedIn : SessionHooks {
        void sessionCreated(int) override { }
        bool loggedIn(int) override { return true; }
    } hooks;
    ControlRig rig;
    std::uint64_t next = 100;
    // Replaces the rig's sessions by ones that ask these hooks and number their ids from 100
    // upward.
    rig.sessions = std::make_unique<WebSessions>(&hooks, [&] { return next++; });
    std::vector<std::int64_t> operators;
    for (int i = 0; i < WebSessions::slotCount; ++i) {
        operators.push_back(rig.sessions->createSession());
        // Creating a session only hands out an id; looking it up takes the slot. The viewers
        // therefore come out as 3, 5, 7 and so on until no slot is free.
        ASSERT_EQ(rig.sessions->findSession(operators.back()), 2 * i + 3);
    }
    const std::string full = "HTTP/1.0 503 SESSIONS IN USE\r\nContent-Type: text/html\r\n"
                             "\r\n"
        + std::string(WebSessions::allInUseText);
    EXPECT_EQ(rig.get("/old_objects.js?0"), full);
    webtest::FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    rig.app->classicPages().serveSettingsPage("/right/10178,800?0", reply, *rig.sessions);
    // The settings page is refused with the same bytes as the script, so both go through the same
    // answer.
    EXPECT_EQ(connection.raw, full);
    const std::string waiting = rig.get("/objects.js");
    const std::size_t at = waiting.find("GUI_INDEX = \"");
    ASSERT_NE(at, std::string::npos) << waiting.substr(0, 200);
    // The searched text is 13 characters long including the opening quote, so at + 13 is the first
    // digit of the id, and the next quote ends it.
    const std::string id = waiting.substr(at + 13, waiting.find('"', at + 13) - at - 13);
    // The first request that needs a slot for the waiting id, so the refusal comes here and not
    // when the id was handed out.
    EXPECT_EQ(rig.get("/update" + id + "/"), full) << "the page's id " << id << " waits for a slot";
    for (int i = 0; i < WebSessions::slotCount; ++i)
        EXPECT_TRUE(rig.sessions->holds(operators[static_cast<std::size_t>(i)], 2 * i + 3)) << i;
    // An operator's own id still gets the script, although new views are turned away.
    EXPECT_NE(rig.get("/objects.js?" + std::to_string(operators[0])).find("GUI_INDEX = "), std::string::npos);
}
