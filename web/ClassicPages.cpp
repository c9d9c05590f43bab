#include "web/ClassicPages.h"

#include "pages/PagePath.h"
#include "pages/PageTable.h"
#include "params/ItemFormat.h"
#include "params/LoginState.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHr.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/ParamRegistry.h"
#include "params/ParamSlider.h"
#include "tables/ParamIds.h"
#include "web/ControlParams.h"
#include "web/EmbeddedWebTexts.h"
#include "web/ReplyWriter.h"
#include "web/ScriptText.h"
#include "web/UrlNumber.h"
#include "web/WebSessions.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A column narrower than this leaves a label a word a line: columns that do not fit beside each
// other go below each other instead.
constexpr int minColumnWidth = 200;
// What a page's vertical scroll bar takes of its frame's width.
constexpr int scrollBarRoom = 20;
constexpr std::size_t textFieldRoom = 8192; // a text field's escaped value
constexpr std::size_t optionRoom = 8192; // one option element with its label
constexpr std::size_t optionListRoom = 32767; // the whole option list of a choice
constexpr std::size_t menuLabelRoom = 127;
// Texts are sent once this much has gathered; the bytes on the connection do not depend on it.
constexpr std::size_t sendPiece = 32768;

template <typename... Args> std::string formatted(const char* format, const Args&... args)
{
    return fmt::sprintf(format, args...);
}

// A text inside a script string of a widget element: the script escaping, and "<" written as its
// escape so that no text can close the element's script tag.
// The text with every "@name@" replaced by what `value` gives for the name.
template <typename Value> std::string fillPlaceholders(std::string_view text, Value value)
{
    std::string out;
    out.reserve(text.size() + 256);
    while (!text.empty()) {
        const std::size_t open = text.find('@');
        const std::size_t close = open == std::string_view::npos ? open : text.find('@', open + 1);
        if (close == std::string_view::npos) {
            out += text;
            break;
        }
        out += text.substr(0, open);
        out += value(text.substr(open + 1, close - open - 1));
        text.remove_prefix(close + 1);
    }
    return out;
}

std::string scriptString(std::string_view text)
{
    std::string escaped = ScriptText::escapeForScript(text, 4 * text.size() + 3);
    std::string out;
    out.reserve(escaped.size());
    for (const char c : escaped) {
        if (c == '<')
            out += "\\x3C";
        else
            out += c;
    }
    return out;
}

// The markup escaping of text-field values and option labels (quotes as character references,
// line breaks as script escapes), with the backslash doubled for the script string that carries
// it and the angle brackets as references. Stops at `room` characters, never inside an escape.
void appendMarkup(std::string& out, std::string_view text, std::size_t room)
{
    std::size_t used = 0;
    for (const char c : text) {
        if (c == '\0')
            break;
        std::string_view piece;
        switch (c) {
        case '"': piece = "&#34;"; break;
        case '\'': piece = "&#39;"; break;
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\\': piece = "\\\\"; break;
        case '<': piece = "&#60;"; break;
        case '>': piece = "&#62;"; break;
        default: piece = std::string_view(&c, 1); break;
        }
        if (used + piece.size() > room)
            return;
        out += piece;
        used += piece.size();
    }
}

// The menu label's escaping, exactly as the menu writes it: quotes as character references, line
// breaks as backslash escapes; cut at 127 bytes, also inside a reference.
std::string menuLabel(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\0' || out.size() >= menuLabelRoom)
            break;
        switch (c) {
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    out.resize(std::min(out.size(), menuLabelRoom));
    return out;
}

// Shown to a viewer: the row is shown and the viewer's rights allow it (the rights pass leaves
// the viewer's level out of the pages of this program).
bool visibleTo(const Param& row, int viewer)
{
    return row.visibleState() && row.allowedFor.test(viewer);
}

// What the page layout reads of a row, each from the row's own class: a page's depth, a heading's
// columns, a line break's form; null where the row is of another class.
class LayoutOf final : public ConstParamVisitor {
public:
    explicit LayoutOf(const Param& row) { row.accept(*this); }

    const PSubLevel* page = nullptr;
    const PHr* heading = nullptr;
    const PBr* lineBreak = nullptr;

    void visitRow(const Param&) override { }
    void visitSubLevel(const PSubLevel& row) override { page = &row; }
    void visitHeading(const PHr& row) override { heading = &row; }
    void visitLineBreak(const PBr& row) override { lineBreak = &row; }
};

int depthOf(const Param& row)
{
    const PSubLevel* page = LayoutOf(row).page;
    return page != nullptr ? page->depth : 0;
}

// A heading's columns; 1 for a row of the heading kind that is no heading.
int columnsOf(const Param& row)
{
    const PHr* heading = LayoutOf(row).heading;
    return heading != nullptr ? heading->columns : 1;
}

bool usesItemText(ParamKind kind) noexcept
{
    return (kind >= ParamKinds::boolean && kind <= ParamKinds::enumeration14) || kind == ParamKinds::text
        || kind == ParamKinds::button || kind == ParamKinds::heading || kind == ParamKinds::link
        || kind == ParamKinds::listManager || kind == ParamKinds::displayText || kind == ParamKinds::wave
        || kind == ParamKinds::mpx;
}

bool isWidgetKind(ParamKind kind) noexcept
{
    return (kind >= ParamKinds::labelOnly && kind <= ParamKinds::enumeration14) || kind == ParamKinds::text
        || kind == ParamKinds::displayText || ParamKinds::isCanvas(kind) || kind == ParamKinds::button
        || kind == ParamKinds::link || kind == ParamKinds::listManager;
}

// Choices whose menu actions the classic page does not draw.
bool isSkippedAction(std::int32_t id) noexcept
{
    return id == ID_ENUMACTION_RESET || id == ID_ENUMACTION_LOAD || id == ID_ENUMACTION_SAVE
        || id == ID_ENUMACTION_ABOUT || id == ID_ENUMACTION_HELP;
}

double finiteOrZero(double value) noexcept
{
    return std::isfinite(value) ? value : 0.0;
}

// The widget call inside a row's box, with the box's style and the alignment of its text: the visit
// of the row's class writes the call when the row's kind is one the class draws; a row of any other
// class is drawn by its kind alone, with an empty value where the kind's class would have one.
class WidgetCallWriter final : public ConstParamVisitor {
public:
    WidgetCallWriter(const std::string& label, const std::string& value, bool enabled)
        : label_(label)
        , value_(value)
        , enabled_(enabled)
    {
    }

    std::string call;
    std::string_view style = "panel2";
    int textAlign = 0;

    void visitRow(const Param& row) override
    {
        const ParamKind kind = row.kind;
        if (kind == ParamKinds::labelOnly) {
            call = "''";
        } else if (kind == ParamKinds::boolean) {
            switchCall(row, false, false);
        } else if (ParamKinds::isSlider(kind)) {
            sliderCall(row, 0.0F, 0.0F);
        } else if (kind == ParamKinds::hex || kind == ParamKinds::dec) {
            numberCall(row, 0, 0);
        } else if (ParamKinds::isEnumeration(kind)) {
            call = formatted("WidgetEnum(%d, '", row.id);
            closeChoices();
        } else if (kind == ParamKinds::text) {
            textCall(row, std::string());
        } else if (kind == ParamKinds::displayText && row.items.count > 0
            && ItemFormat::afterBar(row.items.item[0]).empty()) {
            // A notice: its label says it all; it stands on the page while it applies.
            call = formatted("WidgetNotice(%d, %d)", row.id, row.active.load(std::memory_order_relaxed) ? 1 : 0);
            textAlign = -1;
        } else if (kind == ParamKinds::displayText) {
            // A text the program shows (a counter, the last ancillary data): read, never typed.
            std::string text;
            // Escaped for the script string it stands in once, as a text field's value is: escaped
            // once more, a line break would reach the page as a backslash and an "n".
            appendMarkup(text, value_, textFieldRoom);
            call = formatted("WidgetText(%d, '%s')", row.id, text.c_str());
            textAlign = -1;
        } else if (kind == ParamKinds::listManager) {
            call = "''";
            textAlign = -1;
        } else if (ParamKinds::isCanvas(kind)) {
            call = formatted("Html5(%d)", row.id);
        } else if (kind == ParamKinds::button) {
            call = formatted("WidgetClickableButton(%d)", row.id);
            textAlign = 3;
        } else if (kind == ParamKinds::heading) {
            call = formatted("WidgetOpenButton(%d, 0)", row.id);
            style = "closed";
        } else {
            call = formatted("'%s Unknown type %d'", scriptString(value_).c_str(), kind);
            style = "empty";
        }
    }

    void visitBool(const PBool& row) override
    {
        if (row.kind != ParamKinds::boolean)
            return visitRow(row);
        switchCall(row, row.value(kindLive), row.showInverted.load(std::memory_order_relaxed));
    }

    void visitFloat(const PFloat& row) override
    {
        if (!ParamKinds::isSlider(row.kind))
            return visitRow(row);
        slider(row, row);
    }

    void visitInt(const PInt& row) override
    {
        if (ParamKinds::isSlider(row.kind))
            return slider(row, row);
        if (row.kind != ParamKinds::hex && row.kind != ParamKinds::dec)
            return visitRow(row);
        numberCall(row, static_cast<long long>(row.value(kindLive)), row.digits);
    }

    void visitListManager(const PListManager& row) override
    {
        if (row.kind != ParamKinds::listManager)
            return visitInt(row);
        call = formatted("WidgetListManager(%d, %lld, %lld, %lld)", row.id, static_cast<long long>(row.current()),
            static_cast<long long>(row.minimum), static_cast<long long>(row.maximum));
        textAlign = -1;
    }

    void visitEnum(const PEnum& row) override
    {
        if (!ParamKinds::isEnumeration(row.kind))
            return visitRow(row);
        call = formatted("WidgetEnum(%d, '", row.id);
        const OptionTable options = row.options();
        const auto count = static_cast<std::int32_t>(options.size());
        const bool unknown = row.unknownActive.load(std::memory_order_relaxed);
        const std::int32_t live = row.value(kindLive);
        std::int32_t selected = count;
        if (!unknown && live != PEnum::noChoice) {
            for (std::int32_t i = 0; i < count; ++i) {
                if (options[static_cast<std::size_t>(i)].value == live) {
                    selected = i;
                    break;
                }
            }
        }
        const std::int32_t entries = count + (unknown ? 1 : 0);
        for (std::int32_t i = 0; i < entries; ++i) {
            std::string labelText;
            std::int32_t optionValue = PEnum::noChoice;
            if (row.isIndexOutOfRange(i)) {
                labelText = row.choiceLabel();
            } else {
                const OptionEntry& entry = options[static_cast<std::size_t>(i)];
                labelText = entry.label != nullptr ? entry.label : "";
                optionValue = entry.value;
            }
            std::string element;
            if (row.kind == ParamKinds::enumeration14 && labelText.empty())
                element = "<option>";
            else
                element = formatted("<option value=\"%d\"%s>", optionValue, i == selected ? " selected" : "");
            appendMarkup(element, labelText, optionRoom > element.size() ? optionRoom - element.size() : 0);
            if (element.size() + 9 <= optionRoom - 1)
                element += "</option>";
            if (call.size() + element.size() <= optionListRoom)
                call += element;
        }
        closeChoices();
    }

    void visitString(const PString& row) override
    {
        if (row.kind != ParamKinds::text)
            return visitRow(row);
        std::string text;
        // A password field never shows its value (the stored digest), whatever it holds.
        if (!row.isPassword())
            appendMarkup(text, row.value(kindLive), textFieldRoom);
        // A text nobody types (a state, the name logged in) is shown whole, as a text.
        if (!row.isPassword() && !row.isEnabledAtLevel(-1)) {
            call = formatted("WidgetText(%d, '%s')", row.id, text.c_str());
            textAlign = -1;
            return;
        }
        textCall(row, text);
    }

private:
    void switchCall(const Param& row, bool on, bool inverted)
    {
        const char* state = on != inverted ? (enabled_ ? "on" : "on-disabled") : (enabled_ ? "off" : "off-disabled");
        call = formatted("WidgetBool(%d, %d, '%s', \"%s\", %d)", row.id, on ? 1 : 0, state,
            scriptString(label_).c_str(), inverted ? 1 : 0);
        textAlign = 2;
    }

    void slider(const Param& row, const ParamSlider& slider)
    {
        sliderCall(row, slider.position(kindLive), 1.0F / slider.stepCount());
    }

    void sliderCall(const Param& row, float position, float step)
    {
        call = formatted("WidgetSlider(%d, %f, %f, '%s', '%s', %d)", row.id, finiteOrZero(position), finiteOrZero(step),
            scriptString(value_).c_str(), scriptString(label_).c_str(), enabled_ ? 1 : 0);
        textAlign = -2;
    }

    void numberCall(const Param& row, long long live, int digits)
    {
        call = row.kind == ParamKinds::hex ? formatted("WidgetHex(%d, '%04llX', %d)", row.id, live, digits)
                                           : formatted("WidgetDec(%d, '%lld', %d)", row.id, live, digits);
    }

    void closeChoices()
    {
        if (call.size() + 2 <= optionListRoom)
            call += "')";
        textAlign = -1;
    }

    void textCall(const Param& row, const std::string& text)
    {
        call = formatted("WidgetString(%d, '%s')", row.id, text.c_str());
        textAlign = -1;
    }

    const std::string& label_;
    const std::string& value_;
    const bool enabled_;
};

const std::string commentLine = "<!-- -------------------------------------------------------- -->\n";
const std::string emptyCommentLine = "<!--" + std::string(58, ' ') + "-->\n";

std::string commentBox(std::string_view title)
{
    std::string box = commentLine + emptyCommentLine;
    box += title;
    box += '\n';
    box += emptyCommentLine + commentLine;
    return box;
}

} // namespace

// The chain of pages from the selected page up to the top page and the levels opened.
struct ClassicPages::PathChain {
    PagePath path;
};

ClassicPages::ClassicPages(ParamRegistry& rows, std::recursive_mutex& rowsMutex)
    : rows_(rows)
    , rowsMutex_(rowsMutex)
{
}

int ClassicPages::viewerOf(SessionId sessionId, WebSessions& sessions)
{
    if (sessionId == WebSessions::remoteSessionId)
        return WebSessions::remoteGuiIndex;
    return sessions.findSession(sessionId);
}

const Param* ClassicPages::objectOf(const Param& row) const noexcept
{
    if (row.kind == ParamKinds::copy)
        return rows_.paramById(row.id);
    return &row;
}

void ClassicPages::selectPage(std::string_view path, std::size_t prefixLength) noexcept
{
    if (path.size() <= prefixLength)
        return;
    const std::int32_t page = UrlNumber::read(path.substr(prefixLength));
    currentPageId_ = page == 0 ? topPage : page;
}

// ----------------------------------------------------------------------------------------------
// Frameset

std::string ClassicPages::framesetText(WebSessions& sessions, SessionId carried)
{
    const SessionId session = carried > 0 && sessions.knows(carried) ? carried : sessions.createSession();
    if (session == WebSessions::noSession)
        return {};
    std::string out = "<html>\n<head>\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
           "user-scalable=no\" />\n";
    out += "<title>Zozuzori web interface</title>\n";
    out += "<script type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;";
    // A page that left for a new port, or whose session ended, names itself in the address
    // ("#<page>,<width>"): it opens again where it was, not at the start picture.
    out += formatted(
        "function zeltra_reopen() { var m = /^#(\\d+),(\\d+)$/.exec(window.location.hash); if (!m) return; "
        "history.replaceState(null, '', window.location.pathname + window.location.search); "
        "window.frames.left.location.replace('left/' + m[1] + '?%lld'); "
        "window.frames.right.location.replace('right/' + m[1] + ',' + m[2] + '?%lld'); }",
        static_cast<long long>(session), static_cast<long long>(session));
    out += "</script></head>\n";
    out += "<FRAMESET ID=\"LeftSet\" cols=\"168,1,*\" border=\"0\" framespacing=\"0\" onload=\"zeltra_reopen()\">\n";
    out += formatted("  <FRAME src=\"left/?%d\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" "
                     "scrolling=\"no\" noresize>\n",
        session);
    // The divider is a built-in file: an installation without the html folder has it too.
    out += "  <FRAME src=\"/files/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
           "name=\"white\" scrolling=\"no\" noresize>\n";
    out += formatted("    <FRAME src=\"empty/?%d\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                     "name=\"right\" scrolling=\"auto\" noresize>\n",
        session);
    out += "</FRAMESET>\n";
    out += "<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n";
    out += "</html>\n";
    return out;
}

void ClassicPages::serveFrameset(std::string_view path, ReplyWriter& reply, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    const std::string page = framesetText(sessions, UrlNumber::readWideAfter(path, '?'));
    if (page.empty()) {
        reply.sendStatusPage(503, "SESSIONS IN USE", WebSessions::allInUseText);
        return;
    }
    reply.sendHeader(htmlUtf8, ReplyWriter::CacheForm::noCache);
    reply.sendString(page);
}

// ----------------------------------------------------------------------------------------------
// Menu

std::string ClassicPages::menuItem(const Param& page, SessionId sessionId, WebSessions& sessions)
{
    std::string out;
    appendMenuItem(out, page, sessionId, sessions);
    return out;
}

void ClassicPages::appendMenuItem(std::string& out, const Param& page, SessionId sessionId, WebSessions& sessions)
{
    const int viewer = viewerOf(sessionId, sessions);
    if (viewer < 0)
        return;
    const bool selected = page.id == currentPageId_;
    out += selected ? "<div style=\"background-image: url(/image/web__subselection_headerselected.png); width:100%; "
                      "height:21px; left:4px; top:3px;\">"
                    : "<div style=\"background-image: url(/image/web__subselection_headernotselected.png); "
                      "width:100%; height:21px; left:4px; top:3px;\">";
    out += "<a href=\"../left/";
    out += formatted("%d", page.id);
    out += formatted("?%d", sessionId);
    out += "\" onClick=\"parent.right.location='../right/";
    out += formatted("%d", page.id);
    out += ",'+parent.right.innerWidth+";
    out += formatted("'?%d'", sessionId);
    out += "\"><font color=#";
    out += selected ? "000000>" : "FFFFFF>";
    for (int level = 0; level < depthOf(page); ++level)
        out += "&nbsp;&nbsp;&nbsp;";
    out += menuLabel(ControlParams::itemText(page, viewer));
    for (int i = 0; i < 40; ++i)
        out += "&nbsp;";
    out += "</font></a>";
    out += "</div>\n";
}

void ClassicPages::writeMenuTree(
    std::string& out, const PathChain& chain, int level, SessionId sessionId, WebSessions& sessions)
{
    const int viewer = viewerOf(sessionId, sessions);
    if (viewer < 0)
        return;
    const Param* node = chain.path.path[static_cast<std::size_t>(level)];
    if (node == nullptr || !visibleTo(*node, viewer))
        return;
    appendMenuItem(out, *node, sessionId, sessions);
    const int lowest = chain.path.firstListed;
    if (chain.path.marks[static_cast<std::size_t>(level)] == 0) {
        if (level > lowest)
            writeMenuTree(out, chain, level - 1, sessionId, sessions);
        return;
    }
    if (!isParamIdInRange(node->id))
        return;
    const int nodeDepth = depthOf(*node);
    const auto& list = rows_.rows();
    for (std::size_t i = static_cast<std::size_t>(rows_.rowIndexById(node->id)) + 1; i < list.size(); ++i) {
        const Param& row = *list[i].param;
        const Param* object = objectOf(row);
        if (object == nullptr || object->kind != ParamKinds::subLevel)
            continue;
        const int depth = depthOf(*object);
        if (depth <= nodeDepth)
            return;
        if (depth > nodeDepth + 1)
            continue;
        // A page no menu lists (its rows are edited through copies on another page) is left out.
        if (!row.visibleState() || !visibleTo(*object, viewer) || !isInMenu(object->id))
            continue;
        if (level > lowest && object == chain.path.path[static_cast<std::size_t>(level - 1)])
            writeMenuTree(out, chain, level - 1, sessionId, sessions);
        else
            appendMenuItem(out, *object, sessionId, sessions);
    }
}

std::string ClassicPages::menuText(SessionId sessionId, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    std::string out = "<html>\n<head>\n<title>Zozuzori web interface - index</title>\n<style type=\"text/css\">\n"
                      "a { text-decoration:none; }\n</style>\n</head>\n"
                      "<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; "
                      "\">\n";
    const std::size_t head = out.size();
    PathChain chain{PagePath::find(rows_, currentPageId_)};
    const int length = chain.path.pathLength;
    if (length > 0 && chain.path.path[static_cast<std::size_t>(length - 1)] != nullptr
        && chain.path.path[static_cast<std::size_t>(length - 1)]->id == topPage) {
        writeMenuTree(out, chain, length - 1, sessionId, sessions);
    } else if (const Param* top = rows_.paramById(topPage)) {
        // Also for a page that is no page of the tree (the path is empty): the top entry alone.
        appendMenuItem(out, *top, sessionId, sessions);
    }
    if (out.size() == head) {
        // Under password protection a viewer not logged in may see none of the tree, not even its
        // top page, and would be left without the way to log in: the account page alone.
        const int viewer = viewerOf(sessionId, sessions);
        const Param* account = rows_.paramById(ID_OPEN_ACCOUNT);
        if (viewer >= 0 && account != nullptr && visibleTo(*account, viewer))
            appendMenuItem(out, *account, sessionId, sessions);
    } else {
        // The log files in a window of their own, below the pages of a viewer who sees them, under
        // the page's session: under protection only a logged-in session with the right reads them.
        out += formatted("<div style=\"background-image: url(/image/web__subselection_headernotselected.png); "
                         "width:100%%; height:21px; left:4px; top:3px;\"><a href=\"/log/%lld/\" target=\"_blank\" "
                         "rel=\"noopener\" id=\"log-files\"><font color=#FFFFFF><span style=\"padding-left:1.2em\">Log "
                         "files</span></font></a></div>\n",
            static_cast<long long>(sessionId));
    }
    out += "<font size=1><br/></font>\n</body>\n</html>\n";
    return out;
}

void ClassicPages::serveMenuPage(std::string_view path, ReplyWriter& reply, WebSessions& sessions)
{
    selectPage(path, 6);
    const SessionId session = UrlNumber::readWideAfter(path, '?');
    reply.sendHeader(htmlUtf8, ReplyWriter::CacheForm::noCache);
    reply.sendString(ScriptText::asUtf8(menuText(session, sessions)));
}

// ----------------------------------------------------------------------------------------------
// Widget markup

std::string ClassicPages::widgetHtml(
    const Param& param, const Param& listed, SessionId sessionId, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    std::string out;
    appendWidget(out, param, listed, sessionId, sessions);
    return out;
}

void ClassicPages::appendWidget(
    std::string& out, const Param& param, const Param& listed, SessionId sessionId, WebSessions& sessions)
{
    const int viewer = viewerOf(sessionId, sessions);
    if (viewer < 0)
        return;
    const ParamKind kind = param.kind;

    // Label and value text: the first item text split at its first '|'.
    std::optional<std::string> item;
    if (usesItemText(kind))
        item = param.itemText(viewer, 0);
    else
        item = std::string(" | ");
    std::string label;
    std::string value;
    const std::size_t bar = item ? item->find('|') : std::string::npos;
    if (!item || bar == std::string::npos) {
        std::fprintf(reportStream, "Missing split in entry \"%s\"\n", item ? item->c_str() : "(null)");
        if (item)
            label = *item;
    } else {
        // Whole: the page wraps what its box cannot hold on one line.
        label = item->substr(0, bar);
        for (std::size_t i = bar + 1; i < item->size(); ++i) {
            if ((*item)[i] != '|')
                value += (*item)[i];
        }
    }

    // An inactive row (an entry beyond a list's count) is drawn greyed.
    const bool enabled = param.operable.load(std::memory_order_relaxed) && param.active.load(std::memory_order_relaxed);
    // Choices whose menu actions the page does not draw get no box at all.
    if (ParamKinds::isEnumeration(kind) && isSkippedAction(param.id))
        return;
    WidgetCallWriter writer(label, value, enabled);
    param.accept(writer);
    const std::string& call = writer.call;
    const std::string_view style = writer.style;
    const int textAlign = writer.textAlign;

    const int width = listed.boxWidth >= 0 ? listed.boxWidth : param.boxWidth;
    const int height = listed.boxHeight >= 0 ? listed.boxHeight : param.boxHeight;
    out += "<script type=\"text/javascript\">document.write(";
    out += formatted("BoxIn(%d, '%s', \"%s\", %d, '%s', %s, %d, %d)", param.id, std::string(style).c_str(),
        scriptString(label).c_str(), textAlign, enabled ? "enabled" : "disabled", "false", width, height);
    out += " + ";
    out += call;
    out += " + ";
    out += "BoxOut()";
    out += ");</script>";
}

// ----------------------------------------------------------------------------------------------
// Skin style sheet

std::string ClassicPages::skinCss()
{
    if (skinColumnWidth_ < 1)
        skinColumnWidth_ = defaultColumnWidth;
    skinBoxHeight_ = 80;
    skinBoxMargin_ = 2;
    const int w = skinColumnWidth_;
    const int boxWidth = skinColumnWidth_ - skinBoxMargin_;

    std::string out = commentBox("<!--        CSS definitions - override to make new skin       -->");
    out += fillPlaceholders(EmbeddedWebTexts::skinStyleSheet, [&](std::string_view name) -> std::string {
        if (name == "columnWidth")
            return formatted("%d", w);
        if (name == "boxWidth")
            return formatted("%3d", boxWidth);
        if (name == "boxHeight")
            return formatted("%3d", skinBoxHeight_);
        if (name.size() == 7 && name.starts_with("column") && name[6] >= '1' && name[6] <= '8')
            return formatted("%4d", (name[6] - '0') * w + 4);
        return {};
    });
    out += "\n\n\n\n";
    return out;
}

// ----------------------------------------------------------------------------------------------
// Settings overview page

void ClassicPages::closeSection(std::string& out)
{
    if (!sectionOpen_)
        return;
    sectionOpen_ = false;
    out += "</div>\n";
    out += "<div class=\"hr-empty-space-below\"></div>\n";
}

void ClassicPages::closeColumn(std::string& out)
{
    if (!columnOpen_)
        return;
    columnOpen_ = false;
    out += "</div>\n";
    out += "<div class=\"column-horizontal-separator\">&nbsp;</div>\n";
}

void ClassicPages::appendOwnRows(
    std::string& out, std::initializer_list<std::int32_t> ids, int viewer, SessionId sessionId, WebSessions& sessions)
{
    for (const std::int32_t id : ids) {
        const Param* extra = rows_.paramById(id);
        if (extra != nullptr && visibleTo(*extra, viewer))
            appendWidget(out, *extra, *extra, sessionId, sessions);
    }
}

void ClassicPages::appendStatus(std::string& out, int viewer, SessionId sessionId, WebSessions& sessions)
{
    // The top page holds no settings of its own: it shows what the web application's status page
    // shows, the stream at a glance and the operator messages.
    out += "<div class=\"column-1-cols\"><div class=\"hr-top\"><div class=\"hr-heading\">&nbsp;<B>Status</B>"
           "</div></div>\n";
    // The stream state in words, and the newest messages, come first: that is what the operator
    // opens this page for. A viewer whose rights do not show them is told so.
    const Param* stream = rows_.paramById(PARAM_CRVL_FEEDBACK_STREAM_STATUS);
    const Param* playing = rows_.paramById(PARAM_CRVL_FEEDBACK_AUDIO_PLAYING_NOW);
    const bool stateShown = stream != nullptr && playing != nullptr && visibleTo(*stream, viewer);
    out += "<div id=\"zeltra-stream-state\" style=\"color:#FFFFFF; font-size:11pt; font-weight:bold; padding:4px "
           "8px;\"";
    if (stateShown)
        out += formatted(" data-stream=\"%d\" data-playing=\"%d\">Connecting</div>\n", stream->id, playing->id);
    else
        out += ">Log in to see the stream state</div>\n";
    if (const Param* messages = rows_.paramById(ID_ZELTRA_KOEK_ERRORS);
        messages != nullptr && visibleTo(*messages, viewer))
        out += formatted("<div id=\"messages_%d\" class=\"zeltra-messages\"></div>", messages->id);
    else
        out += "<div id=\"zeltra-messages-hidden\" style=\"color:#A8B4C0; font-size:9pt; padding:2px 8px;\">Log in "
               "to see the messages</div>";
    out += "<div class=\"br-jumptonewline\"></div>";
    appendOwnRows(out,
        {PARAM_CRVL_FEEDBACK_LOSSMEASUREMENT, OUTPUT_CRVLRECEIVER, NOSAVEPARAM_CRVL_DECODER_RESAMPLING,
            OUTPUT_FM_RDS_PS, NOSAVEPARAM_GPO},
        viewer, sessionId, sessions);
    out += "</div>\n";
}

std::string ClassicPages::settingsText(int frameWidth, SessionId sessionId, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    if (sessionId == 0)
        sessionId = sessions.createSession();
    if (sessionId == WebSessions::noSession) {
        sessionsFull_ = true;
        return {};
    }
    if (sessionId == WebSessions::remoteSessionId || sessionId < 0)
        return {};
    const int viewer = sessions.findSession(sessionId);
    if (viewer == WebSessions::allInUse)
        sessionsFull_ = true;
    if (viewer < 0)
        return {};

    columnOpen_ = false;
    sectionOpen_ = false;
    filterOpen_ = false;

    const auto& list = rows_.rows();
    std::size_t first = list.size();
    int pageDepth = 100;
    if (const Param* page = rows_.paramById(currentPageId_)) {
        first = static_cast<std::size_t>(rows_.rowIndexById(currentPageId_)) + 1;
        // A registered row that is no page has no depth: its rows end at the next page row.
        if (const PSubLevel* level = LayoutOf(*page).page)
            pageDepth = level->depth;
    }

    // The rows that close the tree (the ancillary data, the message list) belong to no page: the
    // status page shows them.
    std::size_t end = list.size();
    if (const int closing = rows_.rowIndexById(NOSAVEPARAM_GPO);
        closing >= 0 && static_cast<std::size_t>(closing) >= first)
        end = static_cast<std::size_t>(closing);
    // An entry of a counted list beyond its count is not drawn, as in the application: the page
    // is drawn anew when the count changes.
    const auto unusedEntry = [](const Param& object) {
        return !object.active.load(std::memory_order_relaxed) && !listEntryTitleOf(object.id).empty();
    };
    // A heading whose section would show nothing is left out with it.
    const auto sectionShowsRows = [&](std::size_t heading) {
        for (std::size_t j = heading + 1; j < end; ++j) {
            const Param& row = *list[j].param;
            const Param* object = objectOf(row);
            if (row.kind == ParamKinds::subLevel)
                return false;
            // Rows the viewer does not see start nothing and end nothing (another viewer's heading).
            if (object == nullptr || !visibleTo(row, viewer) || !visibleTo(*object, viewer))
                continue;
            if (object->kind == ParamKinds::heading)
                return false;
            const PBr* br = LayoutOf(*object).lineBreak;
            if (br != nullptr && br->startsColumns)
                return false;
            if (isWidgetKind(object->kind) && !unusedEntry(*object))
                return true;
        }
        return false;
    };

    filterOpen_ = true;
    std::string out = "<div class=\"filter-container\">";
    out += "<div class=\"filter-content\">";

    // Measuring walk: per line (rows between breaks) the widest heading, summed.
    long long lines = 0;
    long long pixels = 0;
    int widest = 1; // columns of the widest block drawn
    {
        bool skip = false;
        bool ended = false;
        int line = 0;
        int linePixels = 0;
        for (std::size_t i = first; i < end && !ended; ++i) {
            const Param& row = *list[i].param;
            if (row.kind == ParamKinds::subLevel) {
                if (depthOf(row) > pageDepth)
                    skip = true;
                else
                    ended = true;
            }
            const Param* object = objectOf(row);
            if (object == nullptr || !visibleTo(row, viewer) || !visibleTo(*object, viewer) || skip)
                continue;
            if (object->kind == ParamKinds::heading && !sectionShowsRows(i))
                continue;
            if (object->kind == ParamKinds::lineBreak) {
                lines += line;
                pixels += linePixels;
                line = 0;
                linePixels = 0;
                if (const PBr* br = LayoutOf(*object).lineBreak; br != nullptr && br->startsColumns)
                    widest = std::max(widest, br->columns);
            } else if (object->kind == ParamKinds::heading) {
                line = std::max(line, columnsOf(*object));
                widest = std::max(widest, columnsOf(*object));
                // Headings carry no pixel width of their own in this program.
                linePixels = std::max(0, line);
            }
        }
        lines += line;
        pixels += linePixels;
    }
    if (frameWidth <= 0) {
        skinColumnWidth_ = defaultColumnWidth;
    } else {
        long long width = (static_cast<long long>(frameWidth) - 9 * lines - pixels) / std::max(lines, 1LL);
        // The widest block of columns (a heading or a column break over several) fits the frame,
        // beside the page's vertical scroll bar, so that no page scrolls sideways in a window wide
        // enough for it.
        width = std::min(width, (static_cast<long long>(frameWidth) - scrollBarRoom - 9 * widest) / widest);
        skinColumnWidth_ = static_cast<int>(std::clamp<long long>(width, minColumnWidth, maxColumnWidth));
    }
    const int widthProcent = static_cast<int>(std::min<long long>(lines, 1 << 30));
    const int widthPixels = static_cast<int>(std::min<long long>(pixels, 1 << 30));

    out += "<HTML>\n";
    out += "<HEAD>\n";
    out += "<TITLE>Zozuzori settings overview</TITLE>\n";
    out += skinCss();
    out += widgetScript(widthProcent, widthPixels, sessionId);
    out += "</HEAD>\n";
    out += "<BODY bgcolor=#102030 ontouchmove=\"if (block_slide) {event.preventDefault(); return false;}\" "
           "onmouseup=\"mouse_up_old();\" onresize=\"slider_place_all();\" oncontextmenu=\"return false;\">\n";
    out += "<img border=1 src=\"/image/web__s.gif\" width=776 height=1><BR> <!-- demand minimum width 7x54*2 + 20 "
           "-->\n";
    out += "\n";
    // Why the viewer's log-in ended when the viewer did not end it (a further view of its account
    // logged in, an administrator's apply), or why its last try was refused: said where every page
    // opens, as the page drawn anew after the log-out shows the anonymous face.
    if (const Param* notice = rows_.paramById(NOPARAM_LoginNotice_0 + viewer);
        notice != nullptr && visibleTo(*notice, viewer)) {
        out += "<div id=\"zeltra-logged-out\" style=\"color:#000000; background:#f0ad4e; font-size:10pt; "
               "font-weight:bold; padding:4px 8px; margin:2px 0;\">";
        out += ScriptText::escapeHtml(ItemFormat::afterBar(ControlParams::itemText(*notice, viewer)));
        out += "</div>\n";
    }
    // The viewer's own log-in and log-out buttons, which every page asks about: a log-in ended
    // elsewhere (a further view of its account, an administrator's apply) is seen on whatever page
    // is open, which is then drawn anew with the notice above and no state of the log-in left.
    if (viewer >= 0 && viewer < LoginState::viewerCount)
        out += formatted("<div id=\"zeltra-log-in-state\" data-login=\"%d\" data-logout=\"%d\" "
                         "data-login-page=\"%d\" style=\"display:none\"></div>\n",
            NOSAVEPARAM_PASSWORD_LOGIN2_0 + viewer, NOSAVEPARAM_PASSWORD_LOGOUT2_0 + viewer, ID_OPEN_ACCOUNT);
    out += commentBox("<!--                    Generated code                        -->");

    // Writing walk.
    bool skip = false;
    bool ended = false;
    bool noColumn = true;
    std::string entryTitle;
    for (std::size_t i = first; i < end && !ended; ++i) {
        const Param& row = *list[i].param;
        if (row.kind == ParamKinds::subLevel) {
            if (depthOf(row) > pageDepth)
                skip = true;
            else
                ended = true;
        }
        if (!visibleTo(row, viewer))
            continue;
        const Param* object = objectOf(row);
        if (object == nullptr || skip || unusedEntry(*object))
            continue;
        // The viewer's log-out notice stands above the page (above), not once more in its block.
        if (object->id >= NOPARAM_LoginNotice_0 && object->id <= NOPARAM_LoginNotice_30)
            continue;
        const ParamKind kind = object->kind;
        if (kind == ParamKinds::heading && !sectionShowsRows(i))
            continue;
        if (kind == ParamKinds::lineBreak) {
            const PBr* br = LayoutOf(*object).lineBreak;
            if (br != nullptr && br->startsColumns) {
                if (!noColumn) {
                    closeSection(out);
                    closeColumn(out);
                }
                out += formatted("<div class=\"column-%d-cols\">", br->columns);
                columnOpen_ = true;
                noColumn = false;
            } else if (br != nullptr && br->newLine) {
                out += "<div class=\"br-jumptonewline\"></div>";
            } else {
                out += "<div class=\"br-jumptonewline-emptyspace\"></div>";
            }
        } else if (kind == ParamKinds::heading) {
            if (noColumn) {
                out += formatted("<div class=\"column-%d-cols\">", 1);
                columnOpen_ = true;
                noColumn = false;
            }
            std::optional<std::string> title = object->itemText(viewer, 0);
            closeSection(out);
            sectionOpen_ = true;
            out += formatted("<div id=\"hr-closed-%d\" class=\"hr-container-closed\">", object->id);
            out += "<div class=\"hr-top\"></div>";
            appendWidget(out, *object, *object, sessionId, sessions);
            out += "</div>\n";
            out += formatted(
                "<div id=\"hr-open-%d\" class=\"hr-container-open-%d-cols\">", object->id, columnsOf(*object));
            out += "<div class=\"hr-top\">";
            out += formatted("<div class=\"hr-heading\" onclick=\"clck_openclose(%d);\">&nbsp;", object->id);
            out += "<B>";
            if (title && !title->empty()) {
                if (title->back() == '|')
                    title->pop_back();
                out += *title;
            }
            out += "</B>";
            out += "</div></div>\n";
            out += "<div class=\"filter-subcontainer\"></div>\n";
        } else if (object->id == NOSAVEPARAM_PASSWORD_ACTIVATE) {
            // The apply is authorised by the operator's own user name and password, typed on
            // this same page beside the button; the operator messages below it say why an apply
            // was refused.
            appendOwnRows(
                out, {NOSAVEPARAM_USERNAME2_0 + viewer, NOSAVEPARAM_PASSWORD2_0 + viewer}, viewer, sessionId, sessions);
            appendWidget(out, *object, row, sessionId, sessions);
            out += "<div class=\"br-jumptonewline\"></div>";
            appendOwnRows(out, {NOSAVEPARAM_RIGHTS_ISSUE_0 + viewer}, viewer, sessionId, sessions);
            // A list the page's library fills with the messages' texts, the width of the section.
            if (const Param* messages = rows_.paramById(ID_ZELTRA_KOEK_ERRORS);
                messages != nullptr && visibleTo(*messages, viewer))
                out += formatted("<div id=\"messages_%d\" class=\"zeltra-messages\"></div>", messages->id);
        } else if (isWidgetKind(kind)) {
            // The entries of a counted list (stream ports, accounts, EON lines) are numbered, each
            // on a line of its own; an entry beyond the count is greyed like its rows.
            if (const std::string& title = listEntryTitleOf(object->id); title != entryTitle) {
                entryTitle = title;
                if (!title.empty()) {
                    out += formatted("<div class=\"br-jumptonewline\"></div><div id=\"entry_%d\" "
                                     "class=\"zeltra-entry\" style=\"color:#FFFFFF; font-size:9pt; font-weight:bold; "
                                     "padding:4px 8px 0 8px;\">",
                        object->id);
                    out += title;
                    out += "</div><div class=\"br-jumptonewline\"></div>";
                }
            }
            appendWidget(out, *object, row, sessionId, sessions);
        }
    }

    closeSection(out);
    closeColumn(out);
    if (currentPageId_ == ID_SUBLEVEL_GLOBAL)
        appendStatus(out, viewer, sessionId, sessions);
    if (filterOpen_) {
        filterOpen_ = false;
        out += "</div></div>\n";
    }
    out += "</BODY>\n";
    out += "</HTML>\n";
    return out;
}

void ClassicPages::serveSettingsPage(std::string_view path, ReplyWriter& reply, WebSessions& sessions)
{
    selectPage(path, 7);
    const bool bare = path.size() <= 7;
    const int width = bare ? 0 : UrlNumber::readAfter(path, ',');
    const SessionId session = bare ? 0 : UrlNumber::readWideAfter(path, '?');
    sessionsFull_ = false;
    std::string page = settingsText(width, session, sessions);
    if (page.empty() && sessionsFull_) {
        reply.sendStatusPage(503, "SESSIONS IN USE", WebSessions::allInUseText);
        return;
    }
    if (page.empty()) {
        // Decided before any byte is sent: the frame gets a real error reply.
        reply.sendString(sessionErrorPage);
        return;
    }
    // One encoding for every page of the interface, the texts of the rows included.
    page = ScriptText::asUtf8(page);
    reply.sendHeader(htmlUtf8, ReplyWriter::CacheForm::noCache);
    std::string_view rest(page);
    while (!rest.empty() && !reply.failed()) {
        const std::size_t n = std::min(rest.size(), sendPiece);
        reply.sendString(rest.substr(0, n));
        rest.remove_prefix(n);
    }
}
