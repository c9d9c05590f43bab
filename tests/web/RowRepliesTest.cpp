// Every reply the web interface writes for a row, for a page set that holds every row class with
// every kind it takes and a plain row of every kind code: the control API's members (read and
// written), the classic pages' widget markup and settings pages, and the objects scripts'
// declarations and whole scripts. Compared byte for byte with the replies recorded in
// data/row-replies.txt, so that a change of how the web interface tells the rows apart cannot
// change a reply. ZOZ_RECORD_ROW_REPLIES=1 writes the file anew instead.

#include "ControlRig.h"

#include "params/PDisplayOne.h"
#include "params/PFloatDb.h"
#include "params/PListManager.h"
#include "params/PMpx.h"
#include "web/ClassicPages.h"
#include "web/ObjectsScripts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using webtest::ControlRig;
using webtest::FakeConnection;

constexpr std::int32_t plainBase = 9000; // a plain row of kind k has the identifier 9000 + k
constexpr int highestKind = 55;

struct EveryKindRig : ControlRig {
    EveryKindRig()
        : ControlRig(false)
    {
        buildRows();
        const ParamName section("Every kind");
        // Each class with each kind it takes, in states that make every argument of its replies
        // differ from its neighbours'.
        add<PBool>(8100, false, 1, ParamKey("Sw1"), section, ParamName("Switch"), ParamItemList("Switch|%s"));
        auto* status
            = add<PBool>(8101, true, 2, ParamKey("Sw2"), section, ParamName("Status"), ParamItemList("Status|%s"));
        status->showInverted = true;
        add<PFloatDb>(8102, -6.0F, 1, ParamKey("Gain"), section, ParamName("Gain"), ParamItemList("Gain|%s dB"));
        for (const ParamKind kind : {5, 6, 7}) {
            auto* row = add<PFloat>(8100 + kind, kind, -10.0F, 10.0F, 20.0F, 2.5F, 1, 1.0F, ParamKey(), section,
                ParamName("Float"), ParamItemList("Float|%.1f"), 1.0F);
            row->setValue(-3.5F);
        }
        auto* count = add<PListManager>(
            8108, 2, 8, 8, 3, ParamKey("Count"), section, ParamName("Count"), "Entries|", [](std::int64_t) {},
            [](std::int64_t, std::int64_t) {}, [](std::int64_t, bool) {});
        count->setValue(4);
        add<PEnum>(8113, webtest::modeOptions, false, 4, 8, ParamKey("E13"), section, ParamName("E13"),
            ParamItemList("Action|%s"), ParamKinds::enumeration13);
        add<PEnum>(8114, webtest::modeOptions, true, 4, 117, ParamKey("E14"), section, ParamName("E14"),
            ParamItemList("Either|%s"), ParamKinds::enumeration14);
        add<PMpx>(8123, nullptr, 1.0F)->items = ParamItemList("MPX|");
        auto* meter = add<PDisplayOne>(
            8118, ParamKinds::displayOne, ParamItemList("Level|dB"), PDisplayOne::Scale{3, 1, -40, 0, 10, 5});
        meter->setReading(PDisplayOne::main, -12.5F);
        meter->setReading(PDisplayOne::second, -20.0F, 3);
        add<PDisplayOne>(
            8119, ParamKinds::displayTwo, ParamItemList("Pair|x"), PDisplayOne::Scale{4, 2, -60, -10, 20, 10});
        add<PDisplayOne>(
            8120, ParamKinds::displayDbs, ParamItemList("Scale|y"), PDisplayOne::Scale{0, 0, -30, 0, 6, 3});
        add<PPeq>(8117, ParamItemList("EQ|flat"), false);
        add<PLink>(8152, ParamItemList("Manual|open"), "https://example.invalid/m?a=1&b=2", true);
        messages->addMessage("Two\r\nlines \"quoted\"", 0);
        messages->addMessage("<b>second</b>", 3);
        port->allowedFor.set(3, false);
        button->enabledFor.set(3, false);
        notes->setValue("two \"lines\"\nC:\\x <end>");
        password->setValue("digest-never-shown");
        level->operable = false;

        // A page of plain rows: one of every kind code, the page kind last (it ends the page).
        add<PSubLevel>(8200, 1, nullptr, ParamName("Plain"), ParamItemList("Plain"));
        for (ParamKind kind = 0; kind <= highestKind; ++kind) {
            if (kind != ParamKinds::subLevel)
                add<Param>(plainBase + kind, kind, ParamItemList(("Plain " + std::to_string(kind) + "|v").c_str()));
        }
        add<Param>(plainBase + ParamKinds::subLevel, ParamKinds::subLevel, ParamItemList("Plain 15|v"));
        finish();
    }
};

std::string recordedFile()
{
    return std::string(ZOZ_WEB_DATA_DIR) + "/row-replies.txt";
}

// The replies of every row one after the other, each under a line that names what it is.
std::string everyReply()
{
    EveryKindRig rig;
    std::ostringstream out;
    const std::int64_t session = rig.sessions->createSession();
    const ObjectsScripts& scripts = rig.app->scripts();
    ClassicPages& pages = rig.app->classicPages();

    for (const auto& owned : rig.owned) {
        const Param& row = *owned;
        const std::string name = std::to_string(row.id) + " kind " + std::to_string(row.kind);
        for (const int viewer : {3, 5})
            out << "## declaration " << name << " viewer " << viewer << "\n" << scripts.declaration(row, viewer);
        out << "## widget " << name << "\n" << pages.widgetHtml(row, row, session, *rig.sessions) << "\n";
    }
    for (const auto& owned : rig.owned) {
        const std::string id = std::to_string(owned->id);
        const std::string name = id + " kind " + std::to_string(owned->kind);
        out << "## json read " << name << "\n" << rig.get("/json-1/{\"" + id + "\":{}}") << "\n";
        for (const char* value : {"7", "0.25", "many", "-1", "text \\\"q\\\""})
            out << "## json write " << value << " " << name << "\n"
                << rig.get("/json-1/{\"" + id + "\":{\"new_value\":\"" + value + "\"}}") << "\n";
        out << "## json read again " << name << "\n" << rig.get("/json-1/{\"" + id + "\":{}}") << "\n";
    }
    const std::string s = std::to_string(session);
    for (const std::string& path : {"/objects.js?" + s, "/old_objects.js?" + s, std::string("/objects.js?-1")})
        out << "## " << path << "\n" << rig.get(path) << "\n";
    for (const std::string page : {"10178", "8200"}) {
        FakeConnection connection(false);
        ReplyWriter reply(connection, false);
        pages.serveSettingsPage("/right/" + page + ",1000?" + s, reply, *rig.sessions);
        out << "## settings page " << page << "\n" << connection.raw << "\n";
    }
    std::string all = "/json-" + s + "/{";
    for (const auto& owned : rig.owned)
        all += "\"" + std::to_string(owned->id) + "\":{},";
    all.back() = '}';
    out << "## json all\n" << rig.get(all) << "\n";
    return out.str();
}

TEST(RowRepliesTest, EveryReplyOfEveryRowKindIsTheRecordedOne)
{
    const std::string replies = everyReply();
    // Two page sets built alike give the same bytes: nothing in a reply depends on the run.
    ASSERT_EQ(replies, everyReply());
    if (const char* record = std::getenv("ZOZ_RECORD_ROW_REPLIES"); record != nullptr && std::string(record) == "1") {
        std::ofstream(recordedFile(), std::ios::binary) << replies;
        GTEST_SKIP() << "recorded " << recordedFile();
    }
    std::ifstream file(recordedFile(), std::ios::binary);
    ASSERT_TRUE(file) << recordedFile();
    const std::string recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Line by line, so that a difference names its row.
    std::istringstream now(replies);
    std::istringstream before(recorded);
    std::string heading;
    for (std::string a, b; std::getline(now, a) && std::getline(before, b);) {
        if (a.starts_with("## "))
            heading = a;
        ASSERT_EQ(a, b) << heading;
    }
    EXPECT_EQ(replies, recorded);
}

} // namespace
