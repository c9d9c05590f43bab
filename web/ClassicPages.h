#pragma once

#include "web/WebSessions.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

class Param;
class ParamRegistry;
class ReplyWriter;

// The classic, frame-based web interface: the frameset ("/ov"), the menu of settings pages
// ("/left/<page>?<session>") and the settings overview page of one page
// ("/right/<page>,<frame width>?<session>") with its skin style sheet, its widget script and one
// widget element per visible row. The texts are fixed to the byte; each page is gathered and sent
// in pieces, so the bytes on the connection are those of one send per text.
//
// The selected page, the column width and the layout marks exist once for the server, as the
// pages define them: the last "/left/" or "/right/" request of any browser selects the page. All
// of it runs on web workers under the server's request mutex; the rows are read under the row
// set's rows mutex (taken after the request mutex).
//
// Differences from the pages' own rules, each for a fault they would show:
// - a settings page for a session that is not live is a proper 409 reply, not an HTTP text inside
//   a 200 reply;
// - the texts inserted into the widget scripts are escaped for their script strings (a quote or a
//   backslash in a label can no longer break the widget's script element, nor "</" end it);
// - a password field never writes its live text into the page;
// - labels and values are written whole, and the page (UTF-8, whatever bytes a row holds) wraps
//   them in boxes that grow, in columns never narrower than their labels need;
// - a notice (a text row with nothing after its '|') is its words, and a text no one types is a
//   text, not a field;
// - sections that would show nothing, entries beyond their list's count, the rows that close the
//   tree and pages that no menu lists are left out.
class ClassicPages {
public:
    using SessionId = WebSessions::SessionId;
    static constexpr std::int32_t topPage = 10178; // ID_SUBLEVEL_GLOBAL, the menu's "Main"
    static constexpr int defaultColumnWidth = 224;
    static constexpr int maxColumnWidth = 400;

    static constexpr std::string_view htmlUtf8 = "text/html; charset=UTF-8";

    ClassicPages(ParamRegistry& rows, std::recursive_mutex& rowsMutex);

    // Whole replies, head included. `path` is the routed path. The frameset "/ov?<id>" carries the
    // session of a page that followed the interface to a new port (a navigation from the old port,
    // which the browser marks as another site's): it goes on with it where the requesting address
    // holds it, so that its operator stays logged in. That gives nobody more than the id already
    // gives: it works only from the address that holds it, and one known from before a log-in is
    // worth nothing after it.
    void serveFrameset(std::string_view path, ReplyWriter& reply, WebSessions& sessions);
    void serveMenuPage(std::string_view path, ReplyWriter& reply, WebSessions& sessions);
    void serveSettingsPage(std::string_view path, ReplyWriter& reply, WebSessions& sessions);

    // The page texts alone (without the reply head), as the routes send them; for the pieces'
    // tests. The settings page text is empty for a session that is not live.
    std::string framesetText(WebSessions& sessions, SessionId carried = WebSessions::noSession);
    std::string menuText(SessionId sessionId, WebSessions& sessions);
    std::string settingsText(int frameWidth, SessionId sessionId, WebSessions& sessions);
    // One widget element of a row for a session (empty for a session that is not live or a row
    // without a widget), `listed` being the row as the page lists it (a copy row, or the row).
    std::string widgetHtml(const Param& param, const Param& listed, SessionId sessionId, WebSessions& sessions);
    // One menu entry.
    std::string menuItem(const Param& page, SessionId sessionId, WebSessions& sessions);
    // The skin style sheet for the current column width (sets the box metrics).
    std::string skinCss();
    // The widget script with the two layout numbers of the page and the session's objects script.
    std::string widgetScript(int widthProcent, int widthPixels, SessionId sessionId) const;

    // Reads the page number of a "/left/" or "/right/" path into the selected page, as the router
    // does: the number after the prefix when anything follows it, 0 becoming the top page.
    void selectPage(std::string_view path, std::size_t prefixLength) noexcept;

    std::int32_t currentPageId() const noexcept { return currentPageId_; }
    void setCurrentPageId(std::int32_t id) noexcept { currentPageId_ = id; }
    int skinColumnWidth() const noexcept { return skinColumnWidth_; }
    void setSkinColumnWidth(int width) noexcept { skinColumnWidth_ = width; }

    // Where the report of an item text without '|' goes (the standard error stream).
    std::FILE* reportStream = stderr;

    // The reply for a settings page asked for with a session that is not live.
    static constexpr std::string_view sessionErrorPage
        = "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
          "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n<html><body bgcolor=#102030 "
          "style=\"color:#FFFFFF; font-family: Arial,Helvetica,sans-serif;\">Session is no longer active. <a "
          "href=\"/ov\" target=\"_top\" style=\"color:#FFFFFF;\">Open the web interface again</a></body></html>";

private:
    struct PathChain;

    // The GuiIndex of a session id for the menu and widget writers: 29 for -1, else a lookup that
    // ages every session; -1 when the session is not live.
    static int viewerOf(SessionId sessionId, WebSessions& sessions);
    void writeMenuTree(std::string& out, const PathChain& chain, int level, SessionId sessionId, WebSessions& sessions);
    void appendMenuItem(std::string& out, const Param& page, SessionId sessionId, WebSessions& sessions);
    void appendWidget(
        std::string& out, const Param& param, const Param& listed, SessionId sessionId, WebSessions& sessions);
    // Widgets of rows that are not listed on the page (the viewer's own log-in entries beside the
    // account edits), each when the viewer may see it.
    void appendStatus(std::string& out, int viewer, SessionId sessionId, WebSessions& sessions);
    void appendOwnRows(std::string& out, std::initializer_list<std::int32_t> ids, int viewer, SessionId sessionId,
        WebSessions& sessions);
    void closeSection(std::string& out);
    void closeColumn(std::string& out);
    // The object a row stands for: the row itself, or the registered row of a copy (null when
    // the copy names none).
    const Param* objectOf(const Param& row) const noexcept;

    ParamRegistry& rows_;
    std::recursive_mutex& rowsMutex_;
    std::int32_t currentPageId_ = topPage;
    bool sessionsFull_ = false; // the last settings page found no session to make
    int skinColumnWidth_ = 0;
    int skinBoxHeight_ = 80;
    int skinBoxMargin_ = 2;
    bool columnOpen_ = false;
    bool sectionOpen_ = false;
    bool filterOpen_ = false;
};
