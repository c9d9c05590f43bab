// One operator's whole session with the web interface, sent through the server's request pass
// (WebRouter::handleRequest, the step after a request's head is read) to the program's own page
// set with the program's update step after a change (the rows into their records, the RDS
// settings into the encoder, the rows brought up to date), and every reply compared byte for
// byte with the replies recorded in data/session-replies.txt. The session: the files, pages and
// scripts a browser loads, the pages read before logging in, a refused and an accepted log-in,
// every page read through the classic pages and the JSON API, changes to each kind of saved
// setting (decoder settings, stream ports, RDS basic data, alternative frequencies, other
// networks, programme codes, the web interface, the accounts) read back through both control
// APIs and a WebSocket, buttons pressed, every page read through the binary control API as the
// web application reads it, requests that must be refused (unknown rows, values out of range or
// of the wrong form, sessions that do not exist), every page again and the log-out.
// ZOZ_RECORD_SESSION_REPLIES=1 writes the file anew instead.
//
// Nothing in a reply depends on the run, so no byte is replaced before comparing: session ids
// come from a fixed draw sequence, the sessions' clock stands still, the log folder holds one
// file of fixed bytes and no page of the session shows the uptime or a clock. The test runs the
// session twice on two page sets and requires the same bytes, so that a reply that follows the
// run shows as such and not as a change.
//
// The file holds one block a request: "### <n> <request>" ("{S}" standing for the session id,
// "{P}" for the one a log-in replaced) then the reply, escaped so that every byte is visible
// (backslash, carriage return, the other control bytes but newline and tab, and a '#' that begins
// a line as \\, \r, \xNN); a reply the same as an earlier one as "\=same as reply <n>"; an image
// or a packed application file that is longer than 4096 bytes as its head, its length and the
// FNV-1a digest of its body. Bytes from 0x80 up are escaped too in a reply that is not UTF-8 text.

#include "app/SettingsTransfer.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "pages/AccountPageRows.h"
#include "pages/CommonBase.h"
#include "pages/PageActions.h"
#include "pages/ParSet.h"
#include "params/Model.h"
#include "params/PString.h"
#include "params/ParamKind.h"
#include "params/PasswordDigest.h"
#include "rds/RdsEncoder.h"
#include "settings/DecoderSettings.h"
#include "tables/ParamIds.h"
#include "tests/web/FakeConnection.h"
#include "web/AccountManager.h"
#include "web/ControlRequest.h"
#include "web/EmbeddedWebFiles.h"
#include "web/LogViewer.h"
#include "web/LoginButtons.h"
#include "web/ParamWebApplication.h"
#include "web/ReplyWriter.h"
#include "web/RequestMutex.h"
#include "web/RowSynchronisation.h"
#include "web/WebFiles.h"
#include "web/WebRouter.h"
#include "web/WebSessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using webtest::FakeConnection;

constexpr std::string_view adminName = "admin";
constexpr std::string_view adminPassword = "s3cret";

// The Model's update step after an accepted change, as the program runs it: the rows into their
// records, the RDS settings into the encoder, then the pages brought up to date for every viewer
// (rows such as "Sending TA now" show what the encoder does).
class SessionControl final : public ControlApiHost {
public:
    SessionControl(ParSet& rows, RdsSettingsTransfer& rds)
        : rows_(rows)
        , rds_(rds)
    {
    }
    void updateParSet() override
    {
        std::lock_guard lock(rows_.rowsMutex());
        rows_.syncWithModel();
        rds_.apply();
        rows_.syncAsInternalUser();
    }
    void postPopupMessage(std::string_view text) override { popups.emplace_back(text); }
    std::vector<std::string> popups;

private:
    ParSet& rows_;
    RdsSettingsTransfer& rds_;
};

// How a request reaches the server: a plain HTTP request, a WebSocket message, or a record of
// the fixed-record channel (bare replies without an HTTP head).
enum class Channel { http, webSocket, records };

// The program's page set with password protection on and one administrator, behind the
// server's request pass.
struct SessionRig {
    std::filesystem::path folder;
    std::unique_ptr<ZozuzoriInstanceConfig> config = std::make_unique<ZozuzoriInstanceConfig>();
    Model model;
    DecoderSettings decoder;
    CommonBase common;
    RdsEncoder rds{RdsEncoder::Options{}};
    RdsSettings rdsSettings;
    LoginButtons actions{common.login, &config->statusMessages, nullptr};
    std::unique_ptr<ParSet> rows;
    std::unique_ptr<RdsSettingsTransfer> rdsTransfer;
    std::unique_ptr<AccountManager> accounts;
    std::unique_ptr<SessionControl> control;
    std::unique_ptr<ParSetRowSynchronisation> sync;
    std::unique_ptr<ParamWebApplication> application;
    std::uint64_t nextDraw = 0x1A2B3C4D5E6F01; // ids wider than 32 bits, as the program draws them
    std::unique_ptr<WebSessions> sessions;
    std::unique_ptr<WebFiles> files;
    std::unique_ptr<LogViewer> logs;
    RequestMutex requestMutex;
    std::unique_ptr<WebRouter> router;

    explicit SessionRig(std::filesystem::path where)
        : folder(std::move(where))
    {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "logs");
        std::ofstream(folder / "logs" / "zozuzori-decoder.log", std::ios::binary)
            << "2026-01-01 00:00:00 INFO Started\n2026-01-01 00:00:01 WARNING <b>\"quoted\"</b>\n";
        config->setStatusSink(std::make_shared<StandaloneZozuzoriStatus>(*config));

        common.login.protectionOn.setBoth(true);
        UserAccount& admin = common.login.accounts[0];
        admin.enabled.setBoth(true);
        admin.userName.setBoth(std::string(adminName));
        admin.password.setBoth(PasswordDigest::compute(adminName, adminPassword));

        PageSources sources;
        sources.model = &model;
        sources.decoder = &decoder;
        sources.common = &common;
        sources.rds = &rds;
        sources.rdsSettings = &rdsSettings;
        sources.instance = config.get();
        sources.actions = &actions;
        sources.logger = &config->logger;
        sources.versionText = "session";
        rows = std::make_unique<ParSet>(std::move(sources));
        model.parSet = rows.get();
        model.ready = true;
        accounts = std::make_unique<AccountManager>(common.login, rows->accounts(), &config->logger);
        actions.attach(*accounts, *rows);
        rdsTransfer = std::make_unique<RdsSettingsTransfer>(rdsSettings, rds);
        rdsTransfer->apply();
        control = std::make_unique<SessionControl>(*rows, *rdsTransfer);
        sync = std::make_unique<ParSetRowSynchronisation>(*rows);

        ParamWebApplication::Parts parts;
        parts.model = &model;
        parts.rows = rows.get();
        parts.rowsMutex = &rows->rowsMutex();
        parts.sources = &rows->sources();
        parts.host = control.get();
        parts.sync = sync.get();
        parts.logger = &config->logger;
        parts.refreshWait = std::chrono::milliseconds(0);
        parts.sessionErrorPause = std::chrono::milliseconds(0);
        parts.startedMs = 1781510400000; // a fixed start: the replies do not depend on the run
        parts.loggedIn = [this](int viewer) {
            std::lock_guard lock(rows->rowsMutex());
            return viewer >= 0 && viewer < ParSet::viewerCount && rows->loggedIn[static_cast<std::size_t>(viewer)];
        };
        application = std::make_unique<ParamWebApplication>(parts);
        sessions = std::make_unique<WebSessions>(
            application.get(), [this] { return nextDraw++; },
            [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); });
        files = std::make_unique<WebFiles>(WebFiles::Folders{folder.string(), (folder / ".web").string()});
        addEmbeddedWebFiles(*files);
        logs = std::make_unique<LogViewer>((folder / "logs").string());
        router = std::make_unique<WebRouter>(WebRouter::Parts{
            files.get(), logs.get(), application.get(), sessions.get(), &requestMutex, &config->logger});
    }

    ~SessionRig()
    {
        model.parSet = nullptr;
        config->setStatusSink(nullptr);
        std::filesystem::remove_all(folder);
    }

    // One request; the bytes on the connection (a WebSocket message's frames each as its first
    // byte in hexadecimal and its payload).
    std::string send(std::string_view path, Channel channel)
    {
        const bool webSocket = channel == Channel::webSocket;
        FakeConnection connection(webSocket);
        ReplyWriter reply(connection, webSocket, channel == Channel::records);
        router->handleRequest(path, reply);
        std::string out = connection.raw;
        for (const auto& frame : connection.frames) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "[frame ";
            out += digits[frame.byte0 >> 4];
            out += digits[frame.byte0 & 15];
            out += "]";
            out += frame.payload;
        }
        return out;
    }
};

// ---- the transcript's form ----------------------------------------------------------------------

bool isUtf8Text(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0)
            return false;
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > bytes.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 2)
                return false;
        i += length;
    }
    return true;
}

// `ends`, when given, receives for each byte where its escaped form ends. Bytes from 0x80 up
// are kept as they are in UTF-8 text and escaped in other bytes.
std::string escaped(std::string_view bytes, std::vector<std::size_t>* ends = nullptr)
{
    const bool text = isUtf8Text(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        // A '#' that begins a line is escaped too, so that "### " at a line's start is always a
        // request's heading.
        else if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F || (u >= 0x80 && !text)
            || (c == '#' && (out.empty() || out.back() == '\n'))) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else
            out += c;
        if (ends != nullptr)
            ends->push_back(out.size());
    }
    return out;
}

// The reply as the transcript holds it.
std::string transcriptForm(std::string_view reply)
{
    const std::size_t headEnd = reply.find("\r\n\r\n");
    const std::string_view head = reply.substr(0, headEnd);
    const bool file = head.find("Content-Encoding: gzip") != std::string_view::npos
        || head.find("Content-Type: image/") != std::string_view::npos;
    if (!file || reply.size() <= 4096 || isUtf8Text(reply))
        return escaped(reply);
    const std::size_t bodyAt = headEnd + 4;
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (std::size_t i = bodyAt; i < reply.size(); ++i) {
        digest ^= static_cast<unsigned char>(reply[i]);
        digest *= 0x100000001b3ULL;
    }
    std::ostringstream out;
    out << escaped(reply.substr(0, bodyAt)) << "<" << reply.size() - bodyAt << " bytes, FNV-1a " << std::hex << digest
        << ">";
    return out.str();
}

// ---- the session --------------------------------------------------------------------------------

struct Exchange {
    std::string request; // as the transcript names it
    std::string reply; // the transcript form
    std::string raw; // the bytes sent
};

class Session {
public:
    explicit Session(SessionRig& rig)
        : rig_(rig)
    {
    }

    // Sends one request; "{S}" in the path stands for the session id in use, "{P}" for the one
    // it replaced at the last log-in. A reply that names a fresh id (a log-in's) makes it the one
    // in use, as the pages take it up.
    void get(const std::string& path, Channel channel = Channel::http)
    {
        std::string real = path;
        for (const auto& [mark, id] : {std::pair{"{S}", session_}, std::pair{"{P}", previous_}}) {
            for (std::size_t at = real.find(mark); at != std::string::npos; at = real.find(mark))
                real.replace(at, 3, std::to_string(id));
        }
        Exchange e;
        e.request = (channel == Channel::webSocket        ? "FRAME "
                            : channel == Channel::records ? "RECORD "
                                                          : "GET ")
            + path;
        e.raw = rig_.send(real, channel);
        e.reply = transcriptForm(e.raw);
        const std::string fresh = std::string(ControlRequest::sessionHeader) + ": ";
        if (const std::size_t at = e.raw.find(fresh); at != std::string::npos) {
            previous_ = session_;
            session_ = std::stoll(e.raw.substr(at + fresh.size()));
        }
        exchanges_.push_back(std::move(e));
    }

    // The session id the last reply gave (an objects script's GUI_INDEX).
    void takeSession()
    {
        const std::string& reply = exchanges_.back().raw;
        const std::string mark = "GUI_INDEX = \"";
        const std::size_t at = reply.find(mark);
        ASSERT_NE(at, std::string::npos) << reply;
        session_ = std::stoll(reply.substr(at + mark.size()));
    }

    // A JSON request over the given entries: each an identifier with a new value, or without one
    // (a read).
    void json(const std::vector<std::pair<std::int32_t, std::string>>& entries, Channel channel = Channel::http,
        const std::string& sessionText = "{S}")
    {
        std::string body;
        for (const auto& [id, value] : entries) {
            body += body.empty() ? "{" : ",";
            body += "\"" + std::to_string(id) + "\":{";
            if (!value.empty())
                body += value == "-" ? "" : "\"new_value\":\"" + value + "\"";
            body += "}";
        }
        get("/json" + sessionText + "/" + body + "}", channel);
    }
    void read(
        const std::vector<std::int32_t>& ids, Channel channel = Channel::http, const std::string& sessionText = "{S}")
    {
        std::vector<std::pair<std::int32_t, std::string>> entries;
        for (const std::int32_t id : ids)
            entries.emplace_back(id, "");
        json(entries, channel, sessionText);
    }

    // The transcript: each reply under its request's heading; a reply the same as an earlier one
    // as a reference to it (a form escaped() never writes: a backslash and "=").
    std::string transcript() const
    {
        std::string out = "# Replies of one web session, recorded by SessionRepliesTest (see there for the form).\n";
        for (std::size_t i = 0; i < exchanges_.size(); ++i) {
            out += "### " + std::to_string(i + 1) + " " + exchanges_[i].request + "\n";
            std::size_t same = 0;
            while (same < i && exchanges_[same].reply != exchanges_[i].reply)
                ++same;
            out += same < i ? std::string(sameAs) + std::to_string(same + 1) : exchanges_[i].reply;
            out += "\n";
        }
        return out;
    }
    static constexpr std::string_view sameAs = "\\=same as reply ";
    const std::vector<Exchange>& exchanges() const noexcept { return exchanges_; }

private:
    SessionRig& rig_;
    std::int64_t session_ = 0;
    std::int64_t previous_ = 0;
    std::vector<Exchange> exchanges_;
};

// The pages of the row set in their order, each with the identifiers of its rows.
std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> pagesOf(const ParSet& rows)
{
    std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> pages;
    for (const auto& row : rows.rows()) {
        const Param& p = *row.param;
        if (p.kind == ParamKinds::subLevel) {
            pages.emplace_back(p.id, std::vector<std::int32_t>{});
            continue;
        }
        if (pages.empty() || p.id < 0 || p.kind == ParamKinds::copy)
            continue;
        auto& ids = pages.back().second;
        if (std::find(ids.begin(), ids.end(), p.id) == ids.end())
            ids.push_back(p.id);
    }
    return pages;
}

void readEveryPage(Session& s, const ParSet& rows)
{
    for (const auto& [page, ids] : pagesOf(rows)) {
        s.get("/left/" + std::to_string(page) + "?{S}");
        s.get("/right/" + std::to_string(page) + ",1000?{S}");
        // The JSON API in parts of 40 rows, as the application reads a page.
        for (std::size_t from = 0; from < ids.size(); from += 40)
            s.read(std::vector<std::int32_t>(
                ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + std::min(ids.size(), from + 40)));
    }
}

std::string hexWord(std::uint32_t word)
{
    std::ostringstream out;
    out << std::uppercase << std::hex << word;
    return out.str();
}

// The whole session, on a fresh page set.
std::string sessionTranscript(const std::filesystem::path& folder, std::vector<Exchange>* exchanges = nullptr)
{
    SessionRig rig(folder);
    Session s(rig);
    const std::int32_t g = 3; // the GuiIndex of the first session
    const ParSet& rows = *rig.rows;

    // What a browser loads first: the application, its page list and scripts, the classic frames.
    for (const char* path : {"/", "/index.html", "/modern/", "/layout.json", "/js/dynamic-min.js",
             "/js/objectsloader-min.js", "/css/styles.css", "/images/logo.svg", "/favicon.ico", "/p/10178"})
        s.get(path);
    s.get("/objects.js?0");
    s.takeSession();
    s.get("/objects.js?{S}");
    s.get("/old_objects.js?{S}");
    s.get("/ov");
    for (const char* path : {"/files/main.js", "/files/zeltra.js", "/files/includes.js", "/files/white.html",
             "/files/AboutZozuzoriDecoder.html", "/image/zivuzod.png", "/image/web__s.gif", "/empty/", "/log", "/log/",
             "/log/zozuzori-decoder.log", "/log/missing.log", "/websocket", "/html/none.html", "/files/none.png",
             "/script.exe", "/instance2/objects.js?{S}"})
        s.get(path);

    // Before logging in, under protection: the menu, a page and some rows.
    s.get("/left/?{S}");
    s.get("/right/0,1000?{S}");
    s.read({PARAM_CRVL_Decoder_Port, PARAM_FM_RDS_PI, PARAM_WebserverPort, NOPARAM_LoggedInAs_0 + g});
    s.json({{PARAM_CRVL_Decoder_Port, "9000"}});

    // A wrong password, then the right one, as the application sends them: the entries (the
    // password as its digest), then the button in the next request.
    s.json({{NOSAVEPARAM_USERNAME2_0 + g, std::string(adminName)},
        {NOSAVEPARAM_PASSWORD2_0 + g, PasswordDigest::compute(adminName, "wrong")}});
    s.json({{NOSAVEPARAM_PASSWORD_LOGIN2_0 + g, "1"}});
    s.read({NOPARAM_LoggedInAs_0 + g, ID_ZELTRA_KOEK_ERRORS});
    s.json({{NOSAVEPARAM_USERNAME2_0 + g, std::string(adminName)},
        {NOSAVEPARAM_PASSWORD2_0 + g, PasswordDigest::compute(adminName, adminPassword)}});
    s.json({{NOSAVEPARAM_PASSWORD_LOGIN2_0 + g, "1"}});
    s.read({NOPARAM_LoggedInAs_0 + g, ID_ZELTRA_KOEK_ERRORS});
    // The log-in gave the session a fresh id: the one of before finds nothing.
    s.read({PARAM_CRVL_Decoder_Port}, Channel::http, "{P}");
    s.get("/objects.js?{S}");

    readEveryPage(s, rows);

    // Changes of each kind of saved setting, each read back.
    const std::vector<std::pair<std::int32_t, std::string>> changes{
        // decoder settings
        {PARAM_DSO_Volume, "0.5"},
        {PARAM_fmoutputtilt_on, "1"},
        {PARAM_fmoutputtilt_rc, "12.5"},
        {PARAM_DEM_DeeemphasisTime, "1"},
        // stream ports
        {PARAM_CRVL_Decoder_PORTCOUNT, "2"},
        {PARAM_CRVL_Decoder_Port, "24301"},
        {PARAM_CRVL_Decoder_PORTCOUNT + 1, "24302"},
        {PARAM_CRVL_Decoder_SubscribeMulticastIP, "239.1.2.3"},
        // RDS basic data and programme codes
        {PARAM_FM_RDS_PI, "54177"}, // D3A1
        {NOSAVEPARAM_RdsPS, "ZOZU FM"},
        {PARAM_FM_RDS_PTY, "10"},
        {PARAM_FM_RDS_TP, "1"},
        {PARAM_FM_RDS_TA, "1"},
        {PARAM_FM_RDS_RadioTextEnabled, "1"},
        {NOSAVEPARAM_RdsRadioText, "Now on air"},
        {PARAM_FM_RDS_Music, "0"},
        {PARAM_FM_RDS_DynamicPTY, "1"},
        {PARAM_FM_RDS_PTYNEnabled, "1"},
        {NOSAVEPARAM_RdsPtynText, "ROCKNEWS"},
        {PARAM_FM_RDS_ClockTimeEnabled, "0"},
        {PARAM_FM_RDS_TA_TIMEOUT_ON, "1"},
        {PARAM_FM_RDS_TA_TIMEOUT_VALUE, "45"},
        {PARAM_FM_RDS_GS_ON, "1"},
        {PARAM_FM_RDS_GS, "0A 2A 0A 4A"},
        {PARAM_FM_RDS_EXGS, "0A 3A"},
        // alternative frequencies
        {PARAM_FM_RDS_AFAB, "1"},
        {PARAM_FM_RDS_AltFreq1, "98.5"},
        {PARAM_FM_RDS_AFB_TUNINGFREQ, "101.1"},
        {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0, "88.1 90.2"},
        {PARAM_RDS_AFB_SAME_875, "1"},
        // other networks
        {PARAM_UECP_EonPsnSelection_on, "1"},
        {PARAM_LISTMANAGER_EON, "2"},
        {PARAM_UECP_EonOn_S000, "1"},
        {PARAM_UECP_EonPsnPi_S000, "C123"},
        {PARAM_UECP_EonPsnPs_S000, "OTHER"},
        {PARAM_UECP_EonPsnPty_S000, "5"},
        // web interface
        {PARAM_WebserverPort, "24310"},
        {PARAM_WebServer_Whitelist, "127.0.0.1 10.0.0.0/8"},
        {PARAM_WebServer_LowBandwidth, "1"},
    };
    for (const auto& change : changes) {
        s.json({change});
        s.read({change.first});
    }
    // Several changes in one request, and through a WebSocket.
    s.json({{PARAM_FM_RDS_PTY, "3"}, {PARAM_FM_RDS_PI, "54178"}, {PARAM_CRVL_Decoder_PORTCOUNT, "1"}});
    s.json({{PARAM_FM_RDS_PTY, "4"}}, Channel::webSocket);
    s.read({PARAM_FM_RDS_PTY, PARAM_FM_RDS_PI, PARAM_CRVL_Decoder_PORTCOUNT}, Channel::webSocket);

    // Accounts: a second account, applied by its button.
    s.json({{PARAM_LISTMANAGER_Login, "2"}, {NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 1, "1"},
        {NOSAVEPARAM_PASSWORD_USERNAME_0 + 1, "operator"},
        {NOSAVEPARAM_PASSWORD_STRING_0 + 1, PasswordDigest::compute("operator", "pass2")},
        {NOSAVEPARAM_PASSWORD2_STRING_0 + 1, PasswordDigest::compute("operator", "pass2")},
        {NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + 1, "0"}});
    // The apply is authorised by the operator's own log-in entries.
    s.json({{NOSAVEPARAM_USERNAME2_0 + g, std::string(adminName)},
        {NOSAVEPARAM_PASSWORD2_0 + g, PasswordDigest::compute(adminName, adminPassword)}});
    s.json({{NOSAVEPARAM_PASSWORD_ACTIVATE, "1"}});
    s.read({PARAM_LISTMANAGER_Login, PARAM_PASSWORD_USERNAME_0 + 1, PARAM_PASSWORD_PROTECTIONON_0 + 1,
        ID_ZELTRA_KOEK_ERRORS});
    // Another button: the RDS counters' reset.
    s.json({{PARAM_RDS_RESET_COUNTERS, "1"}});

    // The update API: the initial records of some widgets, then a change through it.
    const std::uint32_t initial = 1U << 17;
    const std::uint32_t forced = 1U << 16;
    for (const std::int32_t id : {PARAM_FM_RDS_PI, PARAM_CRVL_Decoder_Port, PARAM_FM_RDS_PTY, PARAM_DSO_Volume})
        s.get("/update{S}/" + hexWord(static_cast<std::uint32_t>(id) | initial) + "/");
    s.get("/update{S}/" + hexWord(static_cast<std::uint32_t>(PARAM_FM_RDS_PTY)) + ",7/");
    s.get("/update{S}/" + hexWord(static_cast<std::uint32_t>(PARAM_FM_RDS_PTY)) + "/");

    // Every page as the web application reads it through the binary control API: each row's
    // first record whole (the initial and forced bits), in parts of 40 rows, then a poll of the
    // same rows, which reports only what changed since.
    for (const auto& [page, ids] : pagesOf(rows)) {
        for (const std::uint32_t bits : {initial | forced, 0U}) {
            for (std::size_t from = 0; from < ids.size(); from += 40) {
                std::string groups;
                for (std::size_t i = from; i < std::min(ids.size(), from + 40); ++i)
                    groups += hexWord(static_cast<std::uint32_t>(ids[i]) | bits) + "/";
                s.get("/update{S}/" + groups);
            }
        }
    }

    // Refused: unknown rows, values out of range or of the wrong form, malformed requests,
    // sessions that do not exist.
    s.read({99999, 14000, -5});
    s.json({{PARAM_CRVL_Decoder_Port, "70000"}});
    s.json({{PARAM_CRVL_Decoder_Port, "0"}});
    s.json({{PARAM_CRVL_Decoder_Port, "abc"}});
    s.json({{PARAM_DSO_Volume, "1e9"}});
    s.json({{PARAM_FM_RDS_PI, "XYZ1"}});
    s.json({{PARAM_FM_RDS_PI, "D3A3"}}); // hexadecimal, where the API takes the number
    s.json({{PARAM_DSO_Volume, "-3.5"}});
    s.json({{PARAM_FM_RDS_PTY, "99"}});
    s.json({{PARAM_LISTMANAGER_EON, "300"}});
    s.json({{PARAM_WebserverPort, "-1"}});
    s.json({{NOSAVEPARAM_RdsPS, "MUCH TOO LONG A NAME"}});
    s.read({PARAM_CRVL_Decoder_Port, PARAM_DSO_Volume, PARAM_FM_RDS_PI, PARAM_FM_RDS_PTY, PARAM_LISTMANAGER_EON,
        PARAM_WebserverPort, NOSAVEPARAM_RdsPS});
    s.get("/json{S}/{\"" + std::to_string(PARAM_FM_RDS_PI) + "\":{\"new_value\":");
    s.get("/json{S}/not json");
    s.get("/update{S}/ZZZ/");
    s.get("/update{S}/FFFFF/");
    s.json({{PARAM_FM_RDS_PTY, "2"}}, Channel::http, "424242");
    s.json({{PARAM_FM_RDS_PTY, "2"}}, Channel::webSocket, "424242");
    s.get("/right/0,1000?424242");
    s.get("/left/?424242");
    s.get("/objects.js?424242");
    s.get("/update424242/" + hexWord(static_cast<std::uint32_t>(PARAM_FM_RDS_PTY) | initial) + "/");

    // The remote-control viewer (session -1); the binary control API through a WebSocket; routes
    // that serve only plain HTTP asked for in a WebSocket message; the fixed-record channel.
    const std::string ptyWord = hexWord(static_cast<std::uint32_t>(PARAM_FM_RDS_PTY) | initial);
    s.read(
        {PARAM_FM_RDS_PTY, PARAM_FM_RDS_PI, NOPARAM_LoggedInAs_0 + WebSessions::remoteGuiIndex}, Channel::http, "-1");
    s.get("/update-1/" + ptyWord + "/");
    s.get("/update{S}/" + ptyWord + "/", Channel::webSocket);
    s.get("/update{S}/" + hexWord(static_cast<std::uint32_t>(PARAM_FM_RDS_PTY)) + ",6/", Channel::webSocket);
    for (const char* path : {"/log/", "/log", "/files/main.js", "/empty/", "/websocket", "/ov", "/objects.js?{S}",
             "/left/?{S}", "/right/0,1000?{S}", "/index.html"})
        s.get(path, Channel::webSocket);
    s.read({PARAM_FM_RDS_PTY, PARAM_FM_RDS_PI}, Channel::records);
    s.get("/update{S}/" + ptyWord + "/", Channel::records);
    s.json({{PARAM_FM_RDS_PTY, "2"}}, Channel::records, "424242");

    // Every page after the changes, then the log-out and what a viewer sees after it.
    readEveryPage(s, rows);
    s.json({{NOSAVEPARAM_PASSWORD_LOGOUT2_0 + g, "1"}});
    s.read({NOPARAM_LoggedInAs_0 + g, PARAM_CRVL_Decoder_Port, PARAM_FM_RDS_PI});
    s.json({{PARAM_FM_RDS_PTY, "9"}});
    s.get("/left/?{S}");
    s.get("/right/0,1000?{S}");

    std::string out = s.transcript();
    if (exchanges != nullptr)
        *exchanges = s.exchanges();
    return out;
}

std::string recordedFile()
{
    return std::string(ZOZ_APP_DATA_DIR) + "/session-replies.txt";
}

std::filesystem::path scratch(std::string_view name)
{
    return std::filesystem::temp_directory_path()
        / ("zoz-session-" + std::to_string(::getpid()) + "-" + std::string(name));
}

struct Block {
    std::string request;
    std::string reply; // the transcript form, references resolved
};

// The recorded transcript's blocks.
std::vector<Block> blocksOf(const std::string& transcript)
{
    std::vector<Block> blocks;
    std::istringstream in(transcript);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("### ")) {
            if (!blocks.empty())
                blocks.back().reply = text.substr(0, text.size() - 1);
            const std::size_t blank = line.find(' ', 4);
            blocks.push_back({blank == std::string::npos ? "" : line.substr(blank + 1), {}});
            text.clear();
        } else if (!blocks.empty())
            text += line + "\n";
    }
    if (!blocks.empty())
        blocks.back().reply = text.substr(0, text.size() - 1);
    for (Block& block : blocks) {
        if (block.reply.starts_with(Session::sameAs)) {
            const std::size_t earlier = std::stoul(block.reply.substr(Session::sameAs.size()));
            block.reply = earlier >= 1 && earlier <= blocks.size() ? blocks[earlier - 1].reply : "(no such reply)";
        }
    }
    return blocks;
}

// Where the first reply differs from the recorded one: its request, the byte of the reply sent
// and the bytes around it in both; empty when every reply is the recorded one.
std::string firstDifference(const std::vector<Exchange>& now, const std::vector<Block>& recorded)
{
    for (std::size_t i = 0; i < std::max(now.size(), recorded.size()); ++i) {
        std::ostringstream message;
        message << "reply " << i + 1 << ": ";
        if (i >= now.size())
            return message.str() + "the recorded session goes on with " + recorded[i].request;
        const Exchange& e = now[i];
        if (i >= recorded.size())
            return message.str() + "the recorded session ended before " + e.request;
        if (e.request != recorded[i].request)
            return message.str() + "the session now sends " + e.request + " where the recorded one sent "
                + recorded[i].request;
        const std::string& a = recorded[i].reply;
        const std::string& b = e.reply;
        if (a == b)
            continue;
        std::size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        // The byte sent whose escaped form holds the first difference.
        std::vector<std::size_t> ends;
        const bool whole = escaped(e.raw, &ends) == b;
        const std::size_t sent
            = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
        const auto around = [at](const std::string& text) {
            const std::size_t from = at >= 100 ? at - 100 : 0;
            return text.substr(from, at - from) + " >>>" + text.substr(at, 100);
        };
        message << e.request << "\n  differs from the recorded reply ";
        if (whole)
            message << "first at byte " << sent << " of the " << e.raw.size() << " bytes sent";
        else
            message << "(" << e.raw.size() << " bytes sent, written as a digest) first at character " << at
                    << " of its form";
        message << " (escaped as in the file; \">>>\" marks the difference):\n  recorded: ..." << around(a)
                << "\n  now:      ..." << around(b);
        return message.str();
    }
    return {};
}

TEST(SessionRepliesTest, EveryReplyOfARecordedSessionIsTheRecordedOne)
{
    std::vector<Exchange> exchanges;
    const std::string transcript = sessionTranscript(scratch("a"), &exchanges);
    // Two sessions on two page sets give the same bytes: nothing in a reply depends on the run.
    std::vector<Exchange> again;
    if (sessionTranscript(scratch("b"), &again) != transcript)
        FAIL() << "a reply follows the run, not the session (\"recorded\" is the first run, \"now\" the second):\n"
               << firstDifference(again, blocksOf(transcript));
    if (const char* record = std::getenv("ZOZ_RECORD_SESSION_REPLIES");
        record != nullptr && std::string(record) == "1") {
        std::ofstream(recordedFile(), std::ios::binary) << transcript;
        GTEST_SKIP() << "recorded " << recordedFile();
    }
    std::ifstream file(recordedFile(), std::ios::binary);
    ASSERT_TRUE(file) << recordedFile();
    const std::string recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<Block> blocks = blocksOf(recorded);
    const std::string difference = firstDifference(exchanges, blocks);
    if (!difference.empty()) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < std::min(exchanges.size(), blocks.size()); ++i)
            differing += exchanges[i].reply != blocks[i].reply ? 1 : 0;
        FAIL() << difference << "\n(" << differing << " of " << exchanges.size()
               << " replies differ; the recorded replies are in " << recordedFile() << ")";
    }
    EXPECT_EQ(transcript, recorded) << "the replies agree, the file's other lines do not";
}

} // namespace
