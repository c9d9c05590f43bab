// The classic pages: frameset, menu, settings overview page, skin style sheet, widget script and
// widget markup, byte for byte where the pages fix them, and the generated widget scripts run in
// node to show that no text of a row can break them.

#include "ControlRig.h"

#include "web/ClassicPages.h"

#include "params/PListManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

using webtest::ControlRig;
using webtest::FakeConnection;

// Page tree T{A, B{B1, B2}, C}; B2 holds the layout of a worked example: a new-column break of 4,
// heading H (4 columns) with two sliders, a plain line break, heading K (4 columns) with a switch.
struct ClassicRig : ControlRig {
    PSubLevel* top = nullptr;
    PSubLevel* a = nullptr;
    PSubLevel* b = nullptr;
    PSubLevel* b1 = nullptr;
    PSubLevel* b2 = nullptr;
    PSubLevel* c = nullptr;
    PInt* gain = nullptr;
    PInt* trim = nullptr;
    PBool* mute = nullptr;
    PHr* h = nullptr;
    PHr* k = nullptr;
    PString* secret = nullptr;
    PString* name = nullptr;
    PHex* hex = nullptr;
    PDec* dec = nullptr;
    PEnum* choice = nullptr;

    ClassicRig()
        : ControlRig(false)
    {
        const ParamName section("Test");
        top = add<PSubLevel>(10178, 0, "Configuration", ParamName("Main"), ParamItemList("Main"));
        name = add<PString>(4122, 64, "plain", ParamKey("Name"), section, ParamName("Name"), ParamItemList("Name|%s"));
        a = add<PSubLevel>(101, 1, nullptr, ParamName("A"), ParamItemList("A"));
        b = add<PSubLevel>(102, 1, nullptr, ParamName("B"), ParamItemList("B"));
        b1 = add<PSubLevel>(103, 2, nullptr, ParamName("B1"), ParamItemList("B1"));
        b2 = add<PSubLevel>(104, 2, nullptr, ParamName("B2"), ParamItemList("B2"));
        add<PBr>(false, true, 4);
        h = add<PHr>(20, "Input", 4);
        gain = add<PInt>(418, ParamKinds::integer, 0, 100, 100, 50, ParamKey("Gain"), section, ParamName("Gain"),
            ParamItemList("Port|%d"));
        gain->setValue(25);
        trim = add<PInt>(419, ParamKinds::integer, 0, 10, 10, 0, ParamKey("Trim"), section, ParamName("Trim"),
            ParamItemList("Trim|%d"));
        add<PBr>(false, false, 0);
        k = add<PHr>(21, "Output", 4);
        mute = add<PBool>(524, true, 1, ParamKey("Mute"), section, ParamName("Mute"), ParamItemList("Mute|%s"));
        c = add<PSubLevel>(105, 1, nullptr, ParamName("C"), ParamItemList("C"));
        secret = add<PString>(
            13623, 64, "", ParamKey("Pass"), section, ParamName("Password"), ParamItemList("Password|%s"));
        secret->passwordFlag = true;
        secret->setSaltSource(name);
        hex = add<PHex>(119, 4, 255, ParamKey("Pi"), section, ParamName("PI"), ParamItemList("PI|%s"));
        dec = add<PDec>(525, -5, ParamKey("Port"), section, ParamName("Port"), ParamItemList("Port|%d"));
        choice = add<PEnum>(6672, webtest::modeOptions, false, 4, 1, ParamKey("Mode"), section, ParamName("Mode"),
            ParamItemList("Mode|%s"));
        button = add<PButton>(12, ParamAction::Action([](Model&, std::int32_t) {}), ParamItemList("Start|"));
        wave = add<PWave>(5, ParamKinds::wave, nullptr, nullptr, 0.5F);
        wave->items = ParamItemList("Scope|");
        finish();
    }

    ClassicPages& pages() { return app->classicPages(); }
    std::int64_t newSession() { return sessions->createSession(); }

    std::string serveSettings(std::string_view path)
    {
        FakeConnection connection(false);
        ReplyWriter reply(connection, false);
        pages().serveSettingsPage(path, reply, *sessions);
        return connection.raw;
    }
    std::string serveMenu(std::string_view path)
    {
        FakeConnection connection(false);
        ReplyWriter reply(connection, false);
        pages().serveMenuPage(path, reply, *sessions);
        return connection.raw;
    }
};

std::string entry(int page, int level, bool selected, const std::string& session, const std::string& label)
{
    std::string text = std::string("<div style=\"background-image: url(/image/web__subselection_header")
        + (selected ? "selected" : "notselected") + ".png); width:100%; height:21px; left:4px; top:3px;\">";
    text += "<a href=\"../left/" + std::to_string(page) + "?" + session
        + "\" onClick=\"parent.right.location='../right/" + std::to_string(page) + ",'+parent.right.innerWidth+'?"
        + session + "'\"><font color=#" + (selected ? "000000>" : "FFFFFF>");
    for (int i = 0; i < level; ++i)
        text += "&nbsp;&nbsp;&nbsp;";
    text += label;
    for (int i = 0; i < 40; ++i)
        text += "&nbsp;";
    return text + "</font></a></div>\n";
}

// The labels of the menu's entries in order.
std::vector<std::string> menuLabels(const std::string& page)
{
    std::vector<std::string> labels;
    const std::regex label("<font color=#[0-9A-F]{6}>(?:&nbsp;&nbsp;&nbsp;)*([^&<]*)&nbsp;");
    for (std::sregex_iterator it(page.begin(), page.end(), label), end; it != end; ++it)
        labels.push_back((*it)[1]);
    return labels;
}

TEST(ClassicPagesTest, FramesetOpensASessionForItsFrames)
{
    ClassicRig rig;
    const std::string page = rig.pages().framesetText(*rig.sessions);
    const std::size_t at = page.find("left/?");
    ASSERT_NE(at, std::string::npos);
    const std::int64_t session = std::stoll(page.substr(at + 6));
    ASSERT_GT(session, 0);
    const std::string s = std::to_string(session);
    EXPECT_EQ(rig.sessions->slots()[0].age, -1) << "the frames' first request takes the slot";
    EXPECT_EQ(rig.sessions->findSession(session), 3);
    EXPECT_EQ(page,
        "<html>\n<head>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
        "user-scalable=no\" />\n<title>Zozuzori web interface</title>\n<script type=\"text/javascript\">var "
        "top_gui_index = -1;var right_gui_index = -1;function zeltra_reopen() { var m = "
        "/^#(\\d+),(\\d+)$/.exec(window.location.hash); if (!m) return; history.replaceState(null, '', "
        "window.location.pathname + window.location.search); window.frames.left.location.replace('left/' + m[1] + '?"
            + s + "'); window.frames.right.location.replace('right/' + m[1] + ',' + m[2] + '?" + s
            + "'); }</script></head>\n<FRAMESET ID=\"LeftSet\" cols=\"168,1,*\" "
              "border=\"0\" framespacing=\"0\" onload=\"zeltra_reopen()\">\n  <FRAME src=\"left/?"
            + s
            + "\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" scrolling=\"no\" noresize>\n  "
              "<FRAME src=\"/files/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
              "name=\"white\" scrolling=\"no\" noresize>\n    <FRAME src=\"empty/?"
            + s
            + "\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"right\" scrolling=\"auto\" "
              "noresize>\n</FRAMESET>\n<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n"
              "</html>\n");
    // Every load is a new browser view.
    const std::string again = rig.pages().framesetText(*rig.sessions);
    const std::int64_t second = std::stoll(again.substr(again.find("left/?") + 6));
    EXPECT_NE(second, session);
    EXPECT_EQ(rig.sessions->findSession(second), 5);

    // A page that followed the interface to a new port carries its session along and goes on with
    // it; an id the address does not hold (made up, or gone with a restart) gets a new session.
    const auto sessionOf = [](const std::string& text) { return std::stoll(text.substr(text.find("left/?") + 6)); };
    EXPECT_EQ(sessionOf(rig.pages().framesetText(*rig.sessions, session)), session);
    const std::int64_t madeUp = session == 12345 ? 12346 : 12345;
    const std::int64_t fresh = sessionOf(rig.pages().framesetText(*rig.sessions, madeUp));
    EXPECT_NE(fresh, madeUp);
    EXPECT_NE(fresh, session);
    EXPECT_GT(sessionOf(rig.pages().framesetText(*rig.sessions, WebSessions::remoteSessionId)), 0)
        << "the remote-control id is no page's session";
}

TEST(ClassicPagesTest, MenuOpensTheChainOfTheSelectedPageAndMarksIt)
{
    ClassicRig rig;
    const std::int64_t session = rig.newSession();
    const std::string s = std::to_string(session);

    // B2 selected: the whole chain fits, every level opens.
    const std::string reply = rig.serveMenu("/left/104?" + s);
    EXPECT_EQ(rig.pages().currentPageId(), 104);
    ASSERT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
                                  "no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"
                                  "<html>\n<head>\n<title>Zozuzori web interface - index</title>\n"));
    EXPECT_EQ(menuLabels(reply), (std::vector<std::string>{"Main", "A", "B", "B1", "B2", "C"}));
    EXPECT_NE(reply.find(entry(104, 2, true, s, "B2")), std::string::npos);
    EXPECT_NE(reply.find(entry(101, 1, false, s, "A")), std::string::npos);
    EXPECT_TRUE(reply.ends_with("<font size=1><br/></font>\n</body>\n</html>\n"));
    // Below the pages, the log files, under the page's session.
    const std::size_t logs = reply.find("<a href=\"/log/" + s + "/\" target=\"_blank\"");
    EXPECT_NE(logs, std::string::npos);
    EXPECT_GT(logs, reply.find(entry(105, 1, false, s, "C")));

    // "/left/?<session>" reads no page number: the top page, with its direct sub-pages.
    EXPECT_EQ(menuLabels(rig.serveMenu("/left/?" + s)), (std::vector<std::string>{"Main", "A", "B", "C"}));
    EXPECT_EQ(rig.pages().currentPageId(), ClassicPages::topPage);
    // A bare "/left/" keeps the page and has no session: no entries.
    rig.pages().setCurrentPageId(104);
    EXPECT_TRUE(menuLabels(rig.serveMenu("/left/")).empty());
    EXPECT_EQ(rig.serveMenu("/left/").find("/log/"), std::string::npos) << "no link without a menu";
    EXPECT_EQ(rig.pages().currentPageId(), 104);
    // A page that is none of the tree: the top entry alone.
    EXPECT_EQ(menuLabels(rig.serveMenu("/left/99999?" + s)), (std::vector<std::string>{"Main"}));

    // The remote viewer's links carry -1; no session ages for it.
    const std::int32_t ageBefore = rig.sessions->slots()[0].age;
    const std::string remote = rig.pages().menuItem(*rig.b, -1, *rig.sessions);
    EXPECT_EQ(remote, entry(102, 1, false, "-1", "B"));
    EXPECT_EQ(rig.sessions->slots()[0].age, ageBefore);
    // An unknown session writes nothing, yet ages the others.
    EXPECT_EQ(rig.pages().menuItem(*rig.b, 123456, *rig.sessions), "");
    EXPECT_EQ(rig.sessions->slots()[0].age, ageBefore + 1);
}

TEST(ClassicPagesTest, MenuLabelsAreEscapedAndCutAtTheirRoom)
{
    ClassicRig rig;
    rig.a->items = ParamItemList("Say \"hi\" it's\r\nA|B");
    EXPECT_EQ(rig.pages().menuItem(*rig.a, -1, *rig.sessions),
        entry(101, 1, false, "-1", "Say &#34;hi&#34; it&#39;s\\r\\nA|B"));
    // Item texts hold at most 100 characters; 25 letters and 20 quotes escape to 125 bytes, and
    // the 21st quote's reference is cut after its second byte.
    rig.a->items = ParamItemList((std::string(25, 'x') + std::string(30, '"')).c_str());
    std::string cut(25, 'x');
    for (int i = 0; i < 20; ++i)
        cut += "&#34;";
    EXPECT_EQ(rig.pages().menuItem(*rig.a, -1, *rig.sessions), entry(101, 1, false, "-1", cut + "&#"));
}

TEST(ClassicPagesTest, SettingsPageOfTheWorkedExample)
{
    ClassicRig rig;
    const std::int64_t session = rig.newSession();
    const std::string s = std::to_string(session);
    const std::string reply = rig.serveSettings("/right/104,1000?" + s);
    EXPECT_EQ(rig.pages().currentPageId(), 104);
    // Two lines of 4 columns: (1000 - 9 x 8 - 8) / 8 is 115, raised to the 200 that a column's
    // labels need; columns that do not fit beside each other go below each other.
    EXPECT_EQ(rig.pages().skinColumnWidth(), 200);

    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
                             "no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";
    ASSERT_TRUE(reply.starts_with(head
        + "<div class=\"filter-container\"><div class=\"filter-content\"><HTML>\n"
          "<HEAD>\n<TITLE>Zozuzori settings overview</TITLE>\n"));
    EXPECT_NE(reply.find("    var width_procent = 8;\n    var width_pixels = 8;\n"), std::string::npos);
    EXPECT_NE(reply.find("<script src=\"../old_objects.js?" + s + "\"></script>\n</HEAD>\n<BODY bgcolor=#102030 "),
        std::string::npos);

    const std::string marker = "<!--                    Generated code                        -->\n";
    const std::size_t body = reply.find(marker);
    ASSERT_NE(body, std::string::npos);
    const std::string rows = reply.substr(reply.find("-->\n", body + marker.size() + 66) + 4);
    const auto widget = [&](Param& p) { return rig.pages().widgetHtml(p, p, session, *rig.sessions); };
    const std::string expected = "<div class=\"column-4-cols\">"
                                 "<div id=\"hr-closed-20\" class=\"hr-container-closed\"><div class=\"hr-top\"></div>"
        + widget(*rig.h)
        + "</div>\n<div id=\"hr-open-20\" class=\"hr-container-open-4-cols\"><div class=\"hr-top\"><div "
          "class=\"hr-heading\" onclick=\"clck_openclose(20);\">&nbsp;<B>Input</B></div></div>\n"
          "<div class=\"filter-subcontainer\"></div>\n"
        + widget(*rig.gain) + widget(*rig.trim) + "<div class=\"br-jumptonewline-emptyspace\"></div>"
        + "</div>\n<div class=\"hr-empty-space-below\"></div>\n"
          "<div id=\"hr-closed-21\" class=\"hr-container-closed\"><div class=\"hr-top\"></div>"
        + widget(*rig.k)
        + "</div>\n<div id=\"hr-open-21\" class=\"hr-container-open-4-cols\"><div class=\"hr-top\"><div "
          "class=\"hr-heading\" onclick=\"clck_openclose(21);\">&nbsp;<B>Output</B></div></div>\n"
          "<div class=\"filter-subcontainer\"></div>\n"
        + widget(*rig.mute)
        + "</div>\n<div class=\"hr-empty-space-below\"></div>\n"
          "</div>\n<div class=\"column-horizontal-separator\">&nbsp;</div>\n"
          "</div></div>\n</BODY>\n</HTML>\n";
    EXPECT_EQ(rows, expected);
}

TEST(ClassicPagesTest, SettingsPageColumnWidthsAndPageBounds)
{
    ClassicRig rig;
    const std::int64_t session = rig.newSession();
    const std::string s = std::to_string(session);
    struct Case {
        std::string path;
        int width;
    };
    // B2 has two lines of 4 columns; page B shows no row of its own (its sub-pages' rows are theirs).
    const Case cases[] = {
        {"/right/104?" + s, 224},
        {"/right/104,100?" + s, 200}, // 2: never narrower than a column's labels need
        {"/right/104,30?" + s, 200}, // -6
        {"/right/104,-5?" + s, 224},
        {"/right/104,100000?" + s, 400},
        {"/right/102,1000?" + s, 400},
        // The widest block (one column here) fits the frame beside its vertical scroll bar:
        // (300 - 20 - 9) / 1.
        {"/right/102,300?" + s, 271},
    };
    for (const Case& c : cases) {
        const std::string reply = rig.serveSettings(c.path);
        EXPECT_EQ(rig.pages().skinColumnWidth(), c.width) << c.path;
        // A width below 1 reaches the style sheet as 224.
        const std::string css = std::to_string((c.width < 1 ? 224 : c.width) + 4);
        EXPECT_NE(reply.find(
                      "    div.column-1-cols {width:" + std::string(4 - css.size(), ' ') + css + "px; float: left;}\n"),
            std::string::npos)
            << c.path;
    }
    // Page B ends at its first sub-page: nothing of B1's or B2's rows.
    const std::string pageB = rig.serveSettings("/right/102,1000?" + s);
    EXPECT_EQ(pageB.find("hr-open-20"), std::string::npos);
    EXPECT_EQ(pageB.find("<script type=\"text/javascript\">document.write("), std::string::npos);
}

TEST(ClassicPagesTest, SettingsPageSessionRules)
{
    ClassicRig rig;
    // The remote viewer and a session that is not live get a real 409 reply, with no 200 head.
    for (const std::string path : {"/right/104,1000?-1", "/right/104,1000?777"}) {
        const std::string reply = rig.serveSettings(path);
        EXPECT_TRUE(reply.starts_with("HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html; charset=UTF-8\r\n"))
            << path;
        EXPECT_NE(reply.find("Session is no longer active."), std::string::npos);
        EXPECT_EQ(reply.find("200 OK"), std::string::npos);
    }
    // No session: one is opened, and the page's objects script serves it.
    const std::string reply = rig.serveSettings("/right/");
    const std::int64_t made = rig.sessions->slots()[0].id;
    ASSERT_GT(made, 0);
    EXPECT_NE(reply.find("../old_objects.js?" + std::to_string(made) + "\""), std::string::npos);
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n"));
}

TEST(ClassicPagesTest, WidgetCallsOfEachKind)
{
    ClassicRig rig;
    auto& pages = rig.pages();
    const auto widget = [&](Param& p) { return pages.widgetHtml(p, p, -1, *rig.sessions); };
    const std::string open = "<script type=\"text/javascript\">document.write(";
    const std::string close = " + BoxOut());</script>";

    EXPECT_EQ(widget(*rig.gain),
        open
            + "BoxIn(418, 'panel2', \"Port\", -2, 'enabled', false, 100, 50) + WidgetSlider(418, 0.250000, 0.010000, "
              "'25', 'Port', 1)"
            + close);
    EXPECT_EQ(widget(*rig.hex),
        open + "BoxIn(119, 'panel2', \"PI\", 0, 'enabled', false, 100, 50) + WidgetHex(119, '00FF', 4)" + close);
    rig.hex->setValue(74565);
    EXPECT_NE(widget(*rig.hex).find("WidgetHex(119, '12345', 4)"), std::string::npos);
    EXPECT_NE(widget(*rig.dec).find("WidgetDec(525, '-5', 5)"), std::string::npos);
    EXPECT_EQ(widget(*rig.h),
        open + "BoxIn(20, 'closed', \"Input\", 0, 'enabled', false, 100, 50) + WidgetOpenButton(20, 0)" + close);
    EXPECT_NE(widget(*rig.button).find("BoxIn(12, 'panel2', \"Start\", 3, 'enabled'"), std::string::npos);
    EXPECT_NE(widget(*rig.wave).find("BoxIn(5, 'panel2', \"Scope\", 0, "), std::string::npos);
    EXPECT_NE(widget(*rig.wave).find(" + Html5(5) + BoxOut()"), std::string::npos);
    // A display says what it shows, as in the web application.
    rig.wave->items = ParamItemList("MPX output|");
    EXPECT_NE(widget(*rig.wave).find("BoxIn(5, 'panel2', \"MPX output\", 0, "), std::string::npos);
    // A list's count: its count, limits and the two commands, not an unknown kind.
    PListManager ports(
        &rig.model, 8431, 0, 8, 128, 1, ParamKey("Ports"), ParamName("Test"), ParamName("Ports"), "Zozuzori ports|",
        [](std::int64_t) {}, [](std::int64_t, std::int64_t) {}, [](std::int64_t, bool) {});
    const std::string list = widget(ports);
    EXPECT_NE(list.find(" + WidgetListManager(8431, 1, 1, 8) + BoxOut()"), std::string::npos) << list;
    EXPECT_EQ(list.find("Unknown type"), std::string::npos) << list;

    // Switch: style by value, inversion and the enabled state.
    struct SwitchCase {
        bool value;
        bool inverted;
        bool enabled;
        std::string call;
    };
    const SwitchCase switches[] = {
        {true, false, true, "WidgetBool(524, 1, 'on', \"Mute\", 0)"},
        {false, false, true, "WidgetBool(524, 0, 'off', \"Mute\", 0)"},
        {true, false, false, "WidgetBool(524, 1, 'on-disabled', \"Mute\", 0)"},
        {true, true, true, "WidgetBool(524, 1, 'off', \"Mute\", 1)"},
    };
    for (const SwitchCase& c : switches) {
        rig.mute->setValue(c.value);
        rig.mute->showInverted = c.inverted;
        rig.mute->operable = c.enabled;
        const std::string text = widget(*rig.mute);
        EXPECT_NE(text.find(c.call), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("'") + (c.enabled ? "enabled" : "disabled") + "'"), std::string::npos);
    }

    // Choices: the live value selected; none when it matches no option.
    rig.choice->setValue(8);
    EXPECT_NE(widget(*rig.choice)
                  .find("WidgetEnum(6672, '<option value=\"0\">None</option><option value=\"1\">50 "
                        "us</option><option value=\"8\" selected>Eight</option><option "
                        "value=\"117\">Many</option><option value=\"-1\">Custom</option>')"),
        std::string::npos);
    // A copy row lends its box size where it has one.
    auto* copy = rig.add<PCopy>(418);
    copy->boxWidth = 400;
    copy->boxHeight = -1;
    EXPECT_NE(pages.widgetHtml(*rig.gain, *copy, -1, *rig.sessions).find("false, 400, 50)"), std::string::npos);
}

// A label and a value are written whole: the page wraps what its box cannot hold on one line.
TEST(ClassicPagesTest, ItemTextsSplitAtTheFirstBarAndStayWhole)
{
    ClassicRig rig;
    const auto call = [&](const char* item) {
        rig.trim->items = ParamItemList(item);
        return rig.pages().widgetHtml(*rig.trim, *rig.trim, -1, *rig.sessions);
    };
    EXPECT_NE(call("A|B|C").find("WidgetSlider(419, 0.000000, 0.100000, 'BC', 'A', 1)"), std::string::npos);
    const std::string longLabel = "Device path (/dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/...)";
    EXPECT_NE(call((longLabel + "|v").c_str()).find("'v', '" + longLabel + "', 1)"), std::string::npos);
    const std::string longValue = "Nothing to sync to, fallback to non-GPS behavior";
    EXPECT_NE(call(("x|" + longValue).c_str()).find("'" + longValue + "', 'x', 1)"), std::string::npos);

    // No bar: reported, and the widget is written with the text as its label.
    char report[256] = {};
    std::FILE* stream = fmemopen(report, sizeof report, "w");
    rig.app->classicPages().reportStream = stream;
    const std::string text = call("NoBar");
    std::fclose(stream);
    EXPECT_STREQ(report, "Missing split in entry \"NoBar\"\n");
    EXPECT_NE(text.find("BoxIn(419, 'panel2', \"NoBar\""), std::string::npos);
    EXPECT_NE(text.find("WidgetSlider(419, 0.000000, 0.100000, '', 'NoBar', 1)"), std::string::npos);
}

TEST(ClassicPagesTest, PasswordFieldsNeverWriteTheirValue)
{
    ClassicRig rig;
    rig.secret->setFromText("hunter2", false);
    ASSERT_FALSE(rig.secret->value(kindLive).empty());
    const std::string text = rig.pages().widgetHtml(*rig.secret, *rig.secret, -1, *rig.sessions);
    EXPECT_NE(text.find("WidgetString(13623, '')"), std::string::npos) << text;
    EXPECT_EQ(text.find(rig.secret->value(kindLive)), std::string::npos);
}

TEST(ClassicPagesTest, SkinStyleSheetFollowsTheColumnWidth)
{
    ClassicRig rig;
    auto& pages = rig.pages();
    pages.setSkinColumnWidth(0);
    const std::string css = pages.skinCss();
    EXPECT_EQ(pages.skinColumnWidth(), 224);
    EXPECT_TRUE(css.starts_with("<!-- -------------------------------------------------------- -->\n<!--"
        + std::string(58, ' ') + "-->\n<!--        CSS definitions - override to make new skin       -->\n"));
    EXPECT_TRUE(css.ends_with("    div.content-list            { position: relative; padding: 1px 5% 4px; text-align: "
                              "right;}\n</style>\n\n\n\n\n"));
    int ruleLines = 0;
    for (std::size_t at = css.find("<style type=\"text/css\">\n") + 24; at < css.size();) {
        const std::size_t end = css.find('\n', at);
        const std::string line = css.substr(at, end - at);
        if (line == "</style>")
            break;
        ++ruleLines;
        at = end + 1;
    }
    EXPECT_EQ(ruleLines, 80);
    // Every metric of the style sheet's text was filled in: a misspelt placeholder stays visible.
    EXPECT_EQ(css.find('@'), std::string::npos) << css;
    for (const int n : {1, 2, 3, 4, 5, 6, 7, 8}) {
        const std::string width = std::to_string(n * 224 + 4);
        EXPECT_NE(css.find("    div.column-" + std::to_string(n) + "-cols {width:" + std::string(4 - width.size(), ' ')
                      + width + "px; float: left;}\n"),
            std::string::npos);
    }
    // A box is at least its size and grows with its texts.
    EXPECT_NE(css.find("width:222px; min-height: 80px; display: inline-block;"), std::string::npos);
    EXPECT_NE(css.find("url(/image/web__bg_containerHeader.png)"), std::string::npos);

    pages.setSkinColumnWidth(1);
    const std::string narrow = pages.skinCss();
    EXPECT_EQ(pages.skinColumnWidth(), 1);
    EXPECT_NE(narrow.find("width: -1px; min-height: 80px;"), std::string::npos);
    EXPECT_NE(narrow.find("div.column-8-cols {width:  12px;"), std::string::npos);
}

TEST(ClassicPagesTest, WidgetScriptFixedLines)
{
    ClassicRig rig;
    auto& pages = rig.pages();
    pages.setSkinColumnWidth(400);
    pages.skinCss();
    const std::string script = pages.widgetScript(5, 6, 123);
    EXPECT_TRUE(script.starts_with("<!-- -------------------------------------------------------- -->\n<!--"
        + std::string(58, ' ') + "-->\n<!--    Widget generation code - override to make new skin    -->\n"));
    EXPECT_NE(script.find("<script type=\"text/javascript\">\n    var width_procent = 5;\n    var width_pixels = 6;\n"),
        std::string::npos);
    EXPECT_NE(script.find("\n      w = 398 * width_prc / 100;      h = 80 * height_prc / 100;\n"), std::string::npos);
    EXPECT_NE(script.find("<!--      Remaining JavaScript code. Controls behavior.       -->\n"), std::string::npos);
    EXPECT_TRUE(script.ends_with("<script src=\"/image/jquery-1.8.3.min.js\"></script>\n<script "
                                 "src=\"/image/main.js\"></script>\n<script src=\"/image/zeltra.js\"></script>\n"
                                 "<script src=\"../old_objects.js?123\"></script>\n"));
}

// Runs every widget element of a page in node with builders that hand back their arguments: each
// element must parse, and each text must arrive as the row holds it, whatever quotes, backslashes,
// line breaks or closing tags it carries.
TEST(ClassicPagesTest, WidgetElementsCarryAnyTextIntactIntoTheirScripts)
{
    if (std::system("node --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "node is not installed; the scripts are not run";
    ClassicRig rig;
    const std::string nasty = "it's \"x\" C:\\u0041\\ </script><b>";
    rig.trim->items = ParamItemList(("L'a\"b\\|" + nasty).c_str());
    rig.name->setValue(nasty);
    rig.mute->items = ParamItemList("</script>'\"\\|%s");

    std::string elements;
    for (Param* p : std::initializer_list<Param*>{rig.trim, rig.name, rig.mute})
        elements += rig.pages().widgetHtml(*p, *p, -1, *rig.sessions) + "\n";
    // The browser's split of the script elements: the text between the tags, as the HTML parser sees it.
    std::string program = "var out = [];\n"
                          "function BoxIn(id, style, text) { out.push(['label', id, text]); return ''; }\n"
                          "function BoxOut() { return ''; }\n"
                          "function WidgetSlider(id, value, step, txt, title) { out.push(['slider', txt, title]); "
                          "return ''; }\n"
                          "function WidgetString(id, value) { out.push(['string', value]); return ''; }\n"
                          "function WidgetBool(id, value, style, text) { out.push(['bool', text]); return ''; }\n"
                          "var document = { write: function() {} };\n";
    const std::regex element("<script type=\"text/javascript\">(.*?)</script>");
    int count = 0;
    for (std::sregex_iterator it(elements.begin(), elements.end(), element), end; it != end; ++it) {
        program += (*it)[1].str() + "\n";
        ++count;
    }
    ASSERT_EQ(count, 3);
    program += "console.log(JSON.stringify(out));\n";
    const std::string file = ::testing::TempDir() + "classic_widgets.js";
    std::ofstream(file) << program;
    const std::string command = "node " + file + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string result;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        result += buffer;
    EXPECT_EQ(pclose(pipe), 0) << result;
    const auto parsed = nlohmann::json::parse(result);
    // Value and label texts keep their first 32 and 31 characters.
    EXPECT_EQ(parsed[0][2], "L'a\"b\\");
    EXPECT_EQ(parsed[1][1], nasty.substr(0, 32));
    EXPECT_EQ(parsed[1][2], "L'a\"b\\");
    // The text field's value is markup: quotes as references, brackets as references.
    EXPECT_EQ(parsed[3][1], "it&#39;s &#34;x&#34; C:\\u0041\\ &#60;/script&#62;&#60;b&#62;");
    EXPECT_EQ(parsed[5][1], "</script>'\"\\");
}

} // namespace

// The page of the account edits: the apply is authorised by the viewer's own log-in entries, which
// stand beside the apply button (no other viewer's), and the operator messages below it say why an
// apply was refused.
TEST(ClassicPagesTest, AccountEditsPageCarriesTheViewersOwnEntriesAndTheMessages)
{
    ControlRig rig(false);
    const ParamName section("User rights");
    rig.add<PSubLevel>(10178, 0, "Configuration", ParamName("Main"), ParamItemList("Main"));
    rig.add<PSubLevel>(ID_SUBLEVEL_PASSWORD_ACCOUNTS, 1, nullptr, ParamName("Accounts"), ParamItemList("Accounts"));
    rig.add<PHr>(ID_OPEN_PASSWORD_LOGIN2A, "Modify user accounts", 1);
    rig.add<PButton>(NOSAVEPARAM_PASSWORD_ACTIVATE, ParamAction::Action([](Model&, std::int32_t) {}),
        ParamItemList("Apply changes (BE CAREFUL!)|"));
    // The entries live on a page of their own, each seen by its viewer alone (3 is the first
    // session's).
    rig.add<PSubLevel>(ID_OPEN_ACCOUNT, 1, nullptr, ParamName("Account"), ParamItemList("Account"));
    for (const int g : {3, 5}) {
        auto* name = rig.add<PString>(
            NOSAVEPARAM_USERNAME2_0 + g, 32, "", ParamKey(), section, ParamName("User"), ParamItemList("User name|%s"));
        auto* password = rig.add<PString>(NOSAVEPARAM_PASSWORD2_0 + g, 64, "", ParamKey(), section,
            ParamName("Password"), ParamItemList("Password|%s"));
        password->passwordFlag = true;
        password->setSaltSource(name);
        for (int v = 0; v < Param::viewerCount; ++v) {
            name->allowedFor.set(v, v == g);
            password->allowedFor.set(v, v == g);
        }
    }
    rig.add<PZeltraKoekError>();
    rig.finish();

    const std::int64_t session = rig.sessions->createSession();
    ASSERT_EQ(rig.sessions->findSession(session), 3);
    FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    rig.app->classicPages().serveSettingsPage(
        "/right/" + std::to_string(ID_SUBLEVEL_PASSWORD_ACCOUNTS) + ",1000?" + std::to_string(session), reply,
        *rig.sessions);
    const std::string& page = connection.raw;
    const auto at = [&](const std::string& text) { return page.find(text); };
    const std::size_t name = at("WidgetString(" + std::to_string(NOSAVEPARAM_USERNAME2_0 + 3) + ", '')");
    const std::size_t password = at("WidgetString(" + std::to_string(NOSAVEPARAM_PASSWORD2_0 + 3) + ", '')");
    const std::size_t apply = at("WidgetClickableButton(" + std::to_string(NOSAVEPARAM_PASSWORD_ACTIVATE) + ")");
    const std::size_t messages = at("<div id=\"messages_" + std::to_string(ID_ZELTRA_KOEK_ERRORS) + "\"");
    ASSERT_NE(apply, std::string::npos) << page;
    ASSERT_NE(name, std::string::npos) << page;
    EXPECT_LT(name, password);
    EXPECT_LT(password, apply);
    EXPECT_NE(messages, std::string::npos);
    EXPECT_GT(messages, apply);
    EXPECT_EQ(at("WidgetString(" + std::to_string(NOSAVEPARAM_USERNAME2_0 + 5)), std::string::npos)
        << "another viewer's entries";

    // A viewer who may see nothing of the tree, not even the top page (under protection, before
    // logging in), is still shown the way to log in, and no more.
    const auto menu = [&] {
        FakeConnection menuConnection(false);
        ReplyWriter menuReply(menuConnection, false);
        rig.app->classicPages().serveMenuPage("/left/?" + std::to_string(session), menuReply, *rig.sessions);
        return menuLabels(menuConnection.raw);
    };
    EXPECT_EQ(menu(), (std::vector<std::string>{"Main", "Accounts", "Account"}));
    rig.registry.paramById(10178)->allowedFor.set(3, false);
    EXPECT_EQ(menu(), (std::vector<std::string>{"Account"}));
    rig.registry.paramById(ID_OPEN_ACCOUNT)->allowedFor.set(3, false);
    EXPECT_TRUE(menu().empty());
}

// What a settings page leaves out, and how it shows what no one types: a list's entries beyond its
// count, a heading with nothing under it and the rows that close the tree (the status page shows
// them) are not drawn; a notice is its words, a text no one types is a text; a byte that is no
// UTF-8 reaches the page as the Latin-1 character it stands for; the menu leaves out a page that
// no menu lists.
TEST(ClassicPagesTest, APageShowsWhatItHoldsAndNoMore)
{
    ControlRig rig(false);
    const ParamName section("Zeltra Zozuzori Decoder");
    rig.add<PSubLevel>(10178, 0, "Configuration", ParamName("Main"), ParamItemList("Main"));
    rig.add<PSubLevel>(ID_OPEN_LOGIN, 1, nullptr, ParamName("Log in"), ParamItemList("Log in"));
    rig.add<PSubLevel>(ID_SUBLEVEL_CRVL, 1, nullptr, ParamName("Crvl"), ParamItemList("Crvl"));
    rig.add<PHr>(20, "Nothing here", 1);
    rig.add<PHr>(21, "Stream", 1);
    // The ports of the program's list: one in use, two beyond the count.
    const auto portId = [](int n) { return n == 0 ? PARAM_CRVL_Decoder_Port : PARAM_CRVL_Decoder_PORTCOUNT + n; };
    for (int n = 0; n < 3; ++n) {
        auto* port = rig.add<PDec>(portId(n), 8854, ParamKey(), section, ParamName("Port"), ParamItemList("Port|%d"));
        port->setActive(n == 0);
    }
    rig.add<PDisplayText>(
        ID_OPEN_ACCOUNT_TEXT, 0, "", ParamItemList("No user accounts have been set up. You have full access.|"));
    auto* version = rig.add<PString>(
        NOSAVEPARAM_SWVERSION, 32, "caf\xE9", ParamKey(), section, ParamName("Version"), ParamItemList("Version|%s"));
    version->setEnabled(false);
    rig.add<PDisplayText>(
        ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE, 256, "Two lines:\nthe 'second' \\ here.", ParamItemList("WARNING|%s"));
    rig.add<PDisplayText>(NOSAVEPARAM_GPO, 64, "ancillary", ParamItemList("Last received ancillary data|%s"));
    rig.finish();

    const std::int64_t session = rig.sessions->createSession();
    FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    rig.app->classicPages().serveSettingsPage(
        "/right/" + std::to_string(ID_SUBLEVEL_CRVL) + ",1000?" + std::to_string(session), reply, *rig.sessions);
    const std::string& page = connection.raw;
    const auto has = [&](const std::string& text) { return page.find(text) != std::string::npos; };
    EXPECT_TRUE(has("Content-Type: text/html; charset=UTF-8\r\n"));
    EXPECT_TRUE(has("WidgetDec(" + std::to_string(portId(0)) + ", '8854'")) << page;
    EXPECT_TRUE(has(">Port 1</div>"));
    for (const int n : {1, 2}) {
        EXPECT_FALSE(has("WidgetDec(" + std::to_string(portId(n)) + ",")) << "entry " << n;
        EXPECT_FALSE(has(">Port " + std::to_string(n + 1) + "</div>"));
    }
    EXPECT_FALSE(has("hr-open-20")) << "the heading with nothing under it";
    EXPECT_TRUE(has("hr-open-21"));
    EXPECT_TRUE(has("BoxIn(13571, 'panel2', \"No user accounts have been set up. You have full access.\", -1"));
    EXPECT_TRUE(has("WidgetNotice(13571, 1)"));
    EXPECT_TRUE(has("WidgetText(" + std::to_string(NOSAVEPARAM_SWVERSION) + ", 'caf\xC3\xA9')")) << page;
    EXPECT_FALSE(has("caf\xE9'"));
    // A line break, a quote and a backslash escaped once for the script string they stand in: the
    // page shows a line break, not a backslash and an "n".
    EXPECT_TRUE(has("WidgetText(" + std::to_string(ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE)
        + ", 'Two lines:\\nthe &#39;second&#39; \\\\ here.')"))
        << page;
    EXPECT_FALSE(has("BoxIn(" + std::to_string(NOSAVEPARAM_GPO) + ",")) << "a closing row on the last page";

    const std::string menu = rig.app->classicPages().menuText(session, *rig.sessions);
    EXPECT_EQ(menuLabels(menu), (std::vector<std::string>{"Main", "Crvl"}));
}
