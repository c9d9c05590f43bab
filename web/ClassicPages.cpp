#include "web/ClassicPages.h"

#include "pages/ParSet.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PEnum.h"
#include "params/PHr.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/ParamRegistry.h"
#include "params/ParamSlider.h"
#include "tables/ParamIds.h"
#include "web/ControlParams.h"
#include "web/ReplyWriter.h"
#include "web/ScriptText.h"
#include "web/UrlNumber.h"
#include "web/WebSessions.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::string_view imageBase = "/image/";
constexpr std::size_t labelLimit = 31;
constexpr std::size_t valueLimit = 32;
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

int depthOf(const Param& row) noexcept
{
    const auto* page = dynamic_cast<const PSubLevel*>(&row);
    return page != nullptr ? page->depth : 0;
}

bool usesItemText(ParamKind kind) noexcept
{
    return (kind >= 2 && kind <= 14) || kind == 16 || kind == 30 || kind == 40 || kind == 52 || kind == 53;
}

bool isDisplayKind(ParamKind kind) noexcept
{
    return kind == 17 || kind == 18 || kind == 19 || (kind >= 21 && kind <= 28) || kind == 31 || kind == 32
        || kind == 45 || kind == 48 || kind == 50;
}

bool isWidgetKind(ParamKind kind) noexcept
{
    return (kind >= 1 && kind <= 14) || (kind >= 16 && kind <= 19) || (kind >= 21 && kind <= 28)
        || (kind >= 30 && kind <= 32) || kind == 45 || kind == 48 || kind == 50 || kind == 52 || kind == 53;
}

// Choices whose menu actions the classic page does not draw.
bool isSkippedAction(std::int32_t id) noexcept
{
    return id == 10371 || id == 10372 || id == 10373 || id == 10375 || id == 10376;
}

double finiteOrZero(double value) noexcept
{
    return std::isfinite(value) ? value : 0.0;
}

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
    ParSet::PagePath path;
};

ClassicPages::ClassicPages(ParamRegistry& rows, std::recursive_mutex& rowsMutex)
    : rows_(rows)
    , rowsMutex_(rowsMutex)
{
}

int ClassicPages::viewerOf(std::int32_t sessionId, WebSessions& sessions)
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

std::string ClassicPages::framesetText(WebSessions& sessions)
{
    const std::int32_t session = sessions.createSession();
    if (session == WebSessions::noSession)
        return {};
    std::string out = "<html>\n<head>\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
           "user-scalable=no\" />\n";
    out += "<title>Zozuzori web interface</title>\n";
    out += "<script type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;</script></head>\n";
    out += "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n";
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

void ClassicPages::serveFrameset(ReplyWriter& reply, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    const std::string page = framesetText(sessions);
    if (page.empty()) {
        reply.sendStatusPage(503, "SESSIONS IN USE", WebSessions::allInUseText);
        return;
    }
    reply.sendHeader(htmlUtf8, ReplyWriter::CacheForm::noCache);
    reply.sendString(page);
}

// ----------------------------------------------------------------------------------------------
// Menu

std::string ClassicPages::menuItem(const Param& page, std::int32_t sessionId, WebSessions& sessions)
{
    std::string out;
    appendMenuItem(out, page, sessionId, sessions);
    return out;
}

void ClassicPages::appendMenuItem(std::string& out, const Param& page, std::int32_t sessionId, WebSessions& sessions)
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
    std::string& out, const PathChain& chain, int level, std::int32_t sessionId, WebSessions& sessions)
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
        if (!row.visibleState() || !visibleTo(*object, viewer))
            continue;
        if (level > lowest && object == chain.path.path[static_cast<std::size_t>(level - 1)])
            writeMenuTree(out, chain, level - 1, sessionId, sessions);
        else
            appendMenuItem(out, *object, sessionId, sessions);
    }
}

std::string ClassicPages::menuText(std::int32_t sessionId, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    std::string out = "<html>\n<head>\n<title>Zozuzori web interface - index</title>\n<style type=\"text/css\">\n"
                      "a { text-decoration:none; }\n</style>\n</head>\n"
                      "<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; "
                      "\">\n";
    PathChain chain{ParSet::findPagePath(rows_, currentPageId_)};
    const int length = chain.path.pathLength;
    if (length > 0 && chain.path.path[static_cast<std::size_t>(length - 1)] != nullptr
        && chain.path.path[static_cast<std::size_t>(length - 1)]->id == topPage) {
        writeMenuTree(out, chain, length - 1, sessionId, sessions);
    } else if (const Param* top = rows_.paramById(topPage)) {
        // Also for a page that is no page of the tree (the path is empty): the top entry alone.
        appendMenuItem(out, *top, sessionId, sessions);
    }
    out += "<font size=1><br/></font>\n</body>\n</html>\n";
    return out;
}

void ClassicPages::serveMenuPage(std::string_view path, ReplyWriter& reply, WebSessions& sessions)
{
    selectPage(path, 6);
    const std::int32_t session = UrlNumber::readAfter(path, '?');
    reply.sendHeader(htmlUtf8, ReplyWriter::CacheForm::noCache);
    reply.sendString(menuText(session, sessions));
}

// ----------------------------------------------------------------------------------------------
// Widget markup

std::string ClassicPages::widgetHtml(
    const Param& param, const Param& listed, std::int32_t sessionId, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    std::string out;
    appendWidget(out, param, listed, sessionId, sessions);
    return out;
}

void ClassicPages::appendWidget(
    std::string& out, const Param& param, const Param& listed, std::int32_t sessionId, WebSessions& sessions)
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
            label = item->substr(0, std::min(item->size(), labelLimit));
    } else {
        label = item->substr(0, std::min(bar, labelLimit));
        for (std::size_t i = bar + 1; i < item->size() && value.size() < valueLimit; ++i) {
            if ((*item)[i] != '|')
                value += (*item)[i];
        }
    }

    // An inactive row (an entry beyond a list's count) is drawn greyed.
    const bool enabled = param.operable.load(std::memory_order_relaxed) && param.active.load(std::memory_order_relaxed);
    std::string call;
    std::string_view style = "panel2";
    int textAlign = 0;
    if (kind == 1) {
        call = "''";
    } else if (kind == ParamKinds::boolean) {
        const auto* row = dynamic_cast<const PBool*>(&param);
        const bool on = row != nullptr && row->value(kindLive);
        const bool inverted = row != nullptr && row->showInverted.load(std::memory_order_relaxed);
        const char* state = on != inverted ? (enabled ? "on" : "on-disabled") : (enabled ? "off" : "off-disabled");
        call = formatted("WidgetBool(%d, %d, '%s', \"%s\", %d)", param.id, on ? 1 : 0, state,
            scriptString(label).c_str(), inverted ? 1 : 0);
        textAlign = 2;
    } else if (kind >= 3 && kind <= 8) {
        const auto* slider = dynamic_cast<const ParamSlider*>(&param);
        const float position = slider != nullptr ? slider->position(kindLive) : 0.0F;
        const float step = slider != nullptr ? 1.0F / slider->stepCount() : 0.0F;
        call = formatted("WidgetSlider(%d, %f, %f, '%s', '%s', %d)", param.id, finiteOrZero(position),
            finiteOrZero(step), scriptString(value).c_str(), scriptString(label).c_str(), enabled ? 1 : 0);
        textAlign = -2;
    } else if (kind == ParamKinds::hex || kind == ParamKinds::dec) {
        const auto* row = dynamic_cast<const PInt*>(&param);
        const long long live = row != nullptr ? static_cast<long long>(row->value(kindLive)) : 0;
        const int digits = row != nullptr ? row->digits : 0;
        call = kind == ParamKinds::hex ? formatted("WidgetHex(%d, '%04llX', %d)", param.id, live, digits)
                                       : formatted("WidgetDec(%d, '%lld', %d)", param.id, live, digits);
    } else if (kind >= ParamKinds::enumeration && kind <= ParamKinds::enumeration14) {
        if (isSkippedAction(param.id))
            return;
        const auto* row = dynamic_cast<const PEnum*>(&param);
        call = formatted("WidgetEnum(%d, '", param.id);
        if (row != nullptr) {
            const OptionTable options = row->options();
            const auto count = static_cast<std::int32_t>(options.size());
            const bool unknown = row->unknownActive.load(std::memory_order_relaxed);
            const std::int32_t live = row->value(kindLive);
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
                if (row->isIndexOutOfRange(i)) {
                    labelText = row->choiceLabel();
                } else {
                    const OptionEntry& entry = options[static_cast<std::size_t>(i)];
                    labelText = entry.label != nullptr ? entry.label : "";
                    optionValue = entry.value;
                }
                std::string element;
                if (kind == ParamKinds::enumeration14 && labelText.empty())
                    element = "<option>";
                else
                    element = formatted("<option value=\"%d\"%s>", optionValue, i == selected ? " selected" : "");
                appendMarkup(element, labelText, optionRoom > element.size() ? optionRoom - element.size() : 0);
                if (element.size() + 9 <= optionRoom - 1)
                    element += "</option>";
                if (call.size() + element.size() <= optionListRoom)
                    call += element;
            }
        }
        if (call.size() + 2 <= optionListRoom)
            call += "')";
        textAlign = -1;
    } else if (kind == ParamKinds::text) {
        const auto* row = dynamic_cast<const PString*>(&param);
        std::string text;
        // A password field never shows its value (the stored digest), whatever it holds.
        if (row != nullptr && !row->isPassword())
            appendMarkup(text, row->value(kindLive), textFieldRoom);
        call = formatted("WidgetString(%d, '%s')", param.id, text.c_str());
        textAlign = -1;
    } else if (kind == ParamKinds::listManager) {
        const auto* row = dynamic_cast<const PListManager*>(&param);
        call = row != nullptr
            ? formatted("WidgetListManager(%d, %lld, %lld, %lld)", param.id, static_cast<long long>(row->current()),
                static_cast<long long>(row->minimum), static_cast<long long>(row->maximum))
            : std::string("''");
        textAlign = -1;
    } else if (isDisplayKind(kind)) {
        call = formatted("Html5(%d)", param.id);
    } else if (kind == ParamKinds::button) {
        call = formatted("WidgetClickableButton(%d)", param.id);
        textAlign = 3;
    } else if (kind == ParamKinds::heading) {
        call = formatted("WidgetOpenButton(%d, 0)", param.id);
        style = "closed";
    } else {
        call = formatted("'%s Unknown type %d'", scriptString(value).c_str(), kind);
        style = "empty";
    }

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
    const std::string base(imageBase);
    const char* const image = base.c_str();

    std::string out = commentBox("<!--        CSS definitions - override to make new skin       -->");
    out += "<style type=\"text/css\">\n";
    out += "    body {font-family: Arial,Helvetica,sans-serif;}\n";
    out += "    table {border: 0; table-layout: fixed;}\n";
    out += "    td { padding:0px; text-align:left; }\n";
    out += "    th { padding:0px; text-align:left; font-size: 15px;}\n";
    out += "    tr { vertical-align:top; }\n";
    out += "    td.test { background-color: #E0E0E0 }\n";
    out += formatted("    div.enabled  { position:relative; width:100%%; height:100%%; color: #FFFFFF; "
                     "text-overflow:ellipsis;white-space:nowrap; font-size: %2dpx;}\n",
        11);
    out += formatted("    div.disabled { position:relative; width:100%%; height:100%%; color: #808080; "
                     "text-overflow:ellipsis;white-space:nowrap; font-size: %2dpx;}\n",
        11);
    out += "    select.enabled { background-color: #FFFFFF;}\n";
    out += "    select.disabled { background-color: #8090A0;}\n";
    out += "    input.enabled { background-color: #FFFFFF;}\n";
    out += "    input.disabled { background-color: #8090A0;}\n";
    out += "    div.newline {position: relative; clear: left;}\n";
    out += "    div.br-jumptonewline-emptyspace { position: relative; clear: left;                       height: "
           "8px;}\n";
    out += "    div.br-jumptonewline        { position: relative; clear: left;}\n";
    out += "    div.column-0-cols {float: left;}\n";
    for (int n = 1; n <= 8; ++n)
        out += formatted("    div.column-%d-cols {width:%4dpx; float: left;}\n", n, n * w + 4);
    out += formatted("    div.column-horizontal-separator {float: left; width: %dpx;}\n", 5);
    for (int n = 1; n <= 8; ++n)
        out += formatted("    div.hr-container-open-%d-cols { position: relative; float:left; width:%4dpx; "
                         "background-image: url(%sweb__bg_container.png);}\n",
            n, n * w + 4, image);
    out += "    div.hr-container-closed     { position: relative; float: left; position: absolute; visibility: "
           "hidden;}\n";
    out += "    div.hr-top                  { position: relative; clear: left;                       height: 20px; "
           "z-index: 1;}\n";
    out += formatted("    div.hr-heading              { position: absolute;            width:100%%; height: 19px;    "
                     "            top: 2px;    text-align: center; font-size: 11px; font-weight: 2000; color: "
                     "#000000; background-image: url(%sweb__bg_containerHeader.png);}\n",
        image);
    out += formatted("    div.hr-separatorcontainer   { position: relative; clear: left; background-image: "
                     "url(%sweb__bg_container.png);}\n",
        image);
    out += "    div.hr-separatortop         { position: relative; clear: left;                       height: "
           "0px;}\n";
    out += formatted("    div.hr-separatorheading     { position: relative;            top:  0px; width:%dpx; height: "
                     "13px;                             text-align: left; font-size: 11px; font-weight: 500; color: "
                     "#FFFFFF; z-index: 1;}\n",
        w);
    out += "    div.hr-empty-space-below    { position: relative; width: 100%; height: 10px; float: left;}\n";
    out += formatted("    div.filter-subcontainer     { position: absolute; width:100%%; height: 100%%; z-index: 0; "
                     "left: -%dpx; top: 5px; }\n",
        2);
    out += "    div.filter-container        { position: relative; float: left; background-image: url(";
    out += imageBase;
    out += "web__bg_small.png); padding-left: 3px; width: 100%;}\n";
    out += "    div.filter-content          { position: relative; float: left; top: 3px;}\n";
    out += formatted("    div.box                     { position: relative; left: 5px; top:  0px; width:%3dpx; "
                     "height:%3dpx; float: left;}\n",
        boxWidth, skinBoxHeight_);
    out += "    div.box-background          { position: absolute;            top:  0px; width: 100%; height: "
           "100%;}\n";
    out += "    img.box-background-image    {                                           width: 100%; height: 100%; "
           "z-index:-10;}\n";
    out += formatted("    div.box-text                { position: absolute; left:  5%%; top:%3dpx; width:  90%%;      "
                     "                    overflow:hidden; text-align: center;}\n",
        3);
    out += formatted("    div.box-text-left           { position: absolute; left:  5%%; top:%3dpx; width:  90%%;      "
                     "                    overflow:hidden; text-align: left;}\n",
        0);
    out += formatted("    div.box-text-checkbox       { position: absolute; left:  5%%; top:%3dpx; width:  78%%;      "
                     "                    overflow:hidden; text-align: center; z-index:30;}\n",
        11);
    out += formatted("    div.box-text-button         { position: absolute; left:  5%%; top:%3dpx; width:  90%%;      "
                     "                    overflow:hidden; text-align: center; z-index:30;}\n",
        11);
    out += "    div.content                 { position: absolute;            top:  0px; width: 100%; height: 100%; "
           "}\n";
    out += "    div.content-checkbox        {  }\n";
    out += "    img.content-checkbox-gui    {                                                                      "
           "z-index:-20;}\n";
    out += "    img.content-button-gui      {                                                                      "
           "z-index:-20;}\n";
    out += formatted("    div.content-slider          { position: absolute; left: 0px; top:%3dpx; width: 100%%; "
                     "height: 100%%;}\n",
        3);
    out += "    div.content-slider-gui      { position: absolute; left:  5%; top:  0px; width:  90%;}\n";
    out += formatted("    img.content-slider-gui-back { position: absolute;            top:%3dpx; width: 100%%; "
                     "height:%3dpx; z-index:2;}\n",
        2, 28);
    out += formatted("    img.content-slider-gui-bar  { position: absolute;            top:%3dpx;              "
                     "height:%3dpx; z-index:3;}\n",
        2, 28);
    out += formatted("    div.content-slider-value-text { position: absolute; left: 3px; top:%3dpx; width:  93%%;  "
                     "             z-index:4; overflow:hidden; text-align: %s;}\n",
        18, "right");
    out += formatted("    div.content-slider-title-text { position: absolute; right: 2px; top:%3dpx; width:  93%%; "
                     "              z-index:4; overflow:hidden; text-align: left;}\n",
        6);
    out += formatted("    img.content-slider-capture  { position: absolute;            top:%3dpx; width: 100%%; "
                     "height:%3dpx; z-index:5;}\n",
        4, 30);
    out += formatted("    div.content-enum            { position: absolute; left: 0px; top:%3dpx; width: 100%%;     "
                     "                                      text-align: center;}\n",
        13);
    out += " select.content-enum-gui        {                                           width:  90%;}\n";
    out += formatted("    div.content-string          { position: absolute; left: 0px; top:%3dpx; width: 100%%;     "
                     "                                      text-align: center;}\n",
        12);
    out += "  input.content-string-gui      {                                           width:  90%;}\n";
    out += formatted("    div.content-hex             { position: absolute; left: 0px; top:%3dpx; width: 100%%;     "
                     "                                      text-align: center;}\n",
        12);
    out += "  input.content-hex-gui         {                                           width:  90%;}\n";
    out += formatted("    div.content-dec             { position: absolute; left: 0px; top:%3dpx; width: 100%%;     "
                     "                                      text-align: center;}\n",
        12);
    out += "  input.content-dec-gui         {                                           width:  90%;}\n";
    out += "</style>\n\n\n\n\n";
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

std::string ClassicPages::settingsText(int frameWidth, std::int32_t sessionId, WebSessions& sessions)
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
        if (const auto* level = dynamic_cast<const PSubLevel*>(page))
            pageDepth = level->depth;
    }

    filterOpen_ = true;
    std::string out = "<div class=\"filter-container\">";
    out += "<div class=\"filter-content\">";

    // Measuring walk: per line (rows between breaks) the widest heading, summed.
    long long lines = 0;
    long long pixels = 0;
    {
        bool skip = false;
        bool end = false;
        int line = 0;
        int linePixels = 0;
        for (std::size_t i = first; i < list.size() && !end; ++i) {
            const Param& row = *list[i].param;
            if (row.kind == ParamKinds::subLevel) {
                if (depthOf(row) > pageDepth)
                    skip = true;
                else
                    end = true;
            }
            const Param* object = objectOf(row);
            if (object == nullptr || !visibleTo(row, viewer) || !visibleTo(*object, viewer) || skip)
                continue;
            if (object->kind == ParamKinds::lineBreak) {
                lines += line;
                pixels += linePixels;
                line = 0;
                linePixels = 0;
            } else if (object->kind == ParamKinds::heading) {
                const auto* heading = dynamic_cast<const PHr*>(object);
                line = std::max(line, heading != nullptr ? heading->columns : 1);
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
        const long long width = (static_cast<long long>(frameWidth) - 9 * lines - pixels) / std::max(lines, 1LL);
        skinColumnWidth_ = static_cast<int>(std::clamp<long long>(width, -(1LL << 30), maxColumnWidth));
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
    out += commentBox("<!--                    Generated code                        -->");

    // Writing walk.
    bool skip = false;
    bool end = false;
    bool noColumn = true;
    for (std::size_t i = first; i < list.size() && !end; ++i) {
        const Param& row = *list[i].param;
        if (row.kind == ParamKinds::subLevel) {
            if (depthOf(row) > pageDepth)
                skip = true;
            else
                end = true;
        }
        if (!visibleTo(row, viewer))
            continue;
        const Param* object = objectOf(row);
        if (object == nullptr || skip)
            continue;
        const ParamKind kind = object->kind;
        if (kind == ParamKinds::lineBreak) {
            const auto* br = dynamic_cast<const PBr*>(object);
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
            const auto* heading = dynamic_cast<const PHr*>(object);
            out += formatted("<div id=\"hr-open-%d\" class=\"hr-container-open-%d-cols\">", object->id,
                heading != nullptr ? heading->columns : 1);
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
        } else if (isWidgetKind(kind)) {
            appendWidget(out, *object, row, sessionId, sessions);
        }
    }

    closeSection(out);
    closeColumn(out);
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
    const std::int32_t session = bare ? 0 : UrlNumber::readAfter(path, '?');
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
    reply.sendHeader(htmlLatin1, ReplyWriter::CacheForm::noCache);
    std::string_view rest(page);
    while (!rest.empty() && !reply.failed()) {
        const std::size_t n = std::min(rest.size(), sendPiece);
        reply.sendString(rest.substr(0, n));
        rest.remove_prefix(n);
    }
}
