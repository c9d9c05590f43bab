/*
 * Runs a real server on a local port and plays log-ins, account edits and password changes against
 * it, then searches whatever came back for the passwords and their digests. A small application
 * turns request paths into typed entries and lets the account manager judge them; the manager also
 * serves as the server's session hooks, so both work on one shared login state. Replies are
 * gathered in one string and log lines in a capturing sink. The steps build on each other: an
 * account has to be applied before anyone can log in with it.
 */
#include "foundation/Logger.h"
#include "params/PasswordDigest.h"
#include "web/AccountManager.h"
#include "web/HttpServer.h"
#include "web/UrlNumber.h"

#include "QuietAccountRows.h"
#include "WebTestClient.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FreePort.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

using NoRows = webtest::QuietAccountRows;

// Drives the log-in machinery the way the control API does: typed entries carry the digest the
// browser computes, and every reply reports all that the server tells a viewer about accounts.
class AccountApplication : public WebApplication {
public:
    // Keeps references, so the state and the manager have to outlive the application.
    AccountApplication(LoginState& state, AccountManager& manager)
        : state_(state)
        , manager_(manager)
    {
    }
    bool ready() const override { return true; }
    // Handles two kinds of request: the script route hands out a new session id as plain text, and
    // any other route is read as a command under /json. Whatever the command did, the answer is
    // the same full account report.
    void serve(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply, WebSessions& sessions) override
    {
        if (route == ApplicationRoute::objectsScript) {
            reply.sendHeader("application/javascript; charset=ISO-8859-1", ReplyWriter::CacheForm::oneHour);
            reply.sendString("GUI_INDEX=" + std::to_string(sessions.createSession()));
            return;
        }
        // /json<sid>/<command>/<a>/<b>/<c>
        std::string_view rest = request.path.substr(5);
        // The first five characters are /json, so the session id comes next. The lookup gives the
        // viewer number, negative when the id has no session.
        const int viewer = sessions.findSession(UrlNumber::readWide(rest));
        if (viewer < 0) {
            reply.sendStatusPage(409, "SESSION ERROR", ReplyWriter::sessionErrorBody);
            return;
        }
        std::vector<std::string> parts;
        // Collects what follows each slash: 42/edit/1/op/0 gives edit, 1, op, 0, the id before the
        // first slash being passed over. A slash at the end adds an empty part.
        for (std::size_t at = rest.find('/'); at != std::string_view::npos;) {
            const auto next = rest.find('/', at + 1);
            parts.emplace_back(
                rest.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
            at = next;
        }
        const auto g = static_cast<std::size_t>(viewer);
        // Login and apply fill the same two entries. Login submits them at once, while apply hands
        // them to the check that also puts pending account edits into effect.
        if (parts.size() >= 3 && parts[0] == "login") {
            state_.loginName[g].setNew(parts[1]);
            state_.loginPassword[g].setNew(parts[2]);
            manager_.submitLogin(viewer);
        } else if (parts.size() >= 3 && parts[0] == "apply") {
            state_.loginName[g].setNew(parts[1]);
            state_.loginPassword[g].setNew(parts[2]);
            manager_.validatePendingUserEdits(viewer);
        } else if (parts.size() >= 3 && parts[0] == "password") {
            auto& account = state_.accounts[static_cast<std::size_t>(std::stoi(parts[1]))];
            account.password.setNew(parts[2]);
            // Cleared first, so that a shorter text leaves no tail of a longer one behind. The
            // confirmation gets the same text as the password, so the two agree when the edit is
            // applied.
            account.passwordConfirmation.fill('\0');
            std::copy_n(
                parts[2].begin(), std::min<std::size_t>(parts[2].size(), 65), account.passwordConfirmation.begin());
        } else if (parts.size() >= 4 && parts[0] == "edit") {
            auto& account = state_.accounts[static_cast<std::size_t>(std::stoi(parts[1]))];
            // Sets pending values only. They take effect with a later apply, as does the
            // protection switch below.
            account.enabled.newValue = true;
            account.userName.setNew(parts[2]);
            account.ADMIN.newValue = std::stoi(parts[3]);
        } else if (parts.size() >= 2 && parts[0] == "protect") {
            state_.protectionOn.newValue = parts[1] == "on";
        }
        // Reports the effective and the pending user names along with the rights, so the search
        // covers edits that are not yet applied too.
        std::string json = "{ \"viewer\": " + std::to_string(viewer) + ", \"loggedInAs\": \""
            + std::string(state_.loggedInAs[g].data()) + "\", \"view\": " + std::to_string(manager_.viewRights(viewer))
            + ", \"edit\": " + std::to_string(manager_.editRights(viewer)) + ", \"accounts\": [";
        for (const auto& account : state_.accounts)
            json += "{\"name\": \"" + std::string(account.userName.oldValue.data()) + "\", \"pending\": \""
                + std::string(account.userName.newValue.data())
                + "\", \"enabled\": " + (account.enabled.oldValue ? "1" : "0") + "},";
        json += "] }\n";
        // A plain connection needs the HTTP head before the text; on a WebSocket the frames carry
        // the text by themselves.
        if (!reply.webSocket())
            reply.sendString("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n");
        reply.queueWebSocketText(json);
        reply.flushWebSocketText(true);
    }

private:
    LoginState& state_;
    AccountManager& manager_;
};

// A whole session of log-in, password change and account edit leaves neither a password nor its
// digest in any reply or any log line.
TEST(PasswordSecrecy, NoReplyAndNoLogLineCarriesAPasswordOrItsDigest)
{
    ZozuzoriLogger::Logger logger;
    // Attached before the manager and the server exist, so their first log lines are captured as
    // well.
    auto capture = zoztest::attachCapture(logger);
    LoginState state;
    NoRows rows;
    AccountManager manager(state, rows, &logger);
    AccountApplication application(state, manager);

    HttpServerParts parts;
    parts.application = &application;
    parts.sessionHooks = &manager;
    parts.logger = &logger;
    HttpServerSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(zoztest::freePort(SOCK_STREAM));
    HttpServer server(parts, settings);
    server.start();
    // The server takes its port in the background; this waits up to 200 times 5 ms, about a
    // second, and the assertion after it stops the test if no port came up.
    for (int i = 0; i < 200 && server.boundPort() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_NE(server.boundPort(), 0);

    const std::vector<std::string> passwords = {"Adm1n-Secret!", "0p-Secret-2", "0p-Changed-3"};
    // The digests count as secrets too, because a log-in entry carries the digest and not the
    // password. Each one is computed from the user name and the password together.
    std::vector<std::string> secrets = passwords;
    const std::string adminDigest = PasswordDigest::compute("Admin", passwords[0]);
    const std::string opDigest = PasswordDigest::compute("op", passwords[1]);
    const std::string opChanged = PasswordDigest::compute("op", passwords[2]);
    secrets.insert(secrets.end(), {adminDigest, opDigest, opChanged});

    std::string everything;
    // Opens a new connection per request and keeps the reply for the search at the end. The
    // targets themselves contain digests but are not collected, so a hit means that the server
    // sent one back.
    const auto request = [&](const std::string& target) {
        webtest::RawClient client(server.boundPort());
        client.send("GET " + target + " HTTP/1.0\r\n\r\n");
        std::string reply = client.readAll();
        everything += reply;
        return reply;
    };
    const std::string script = request("/objects.js");
    // GUI_INDEX= has ten characters, so the number starts at + 10.
    const std::int64_t sid = UrlNumber::readWide(std::string_view(script).substr(script.find("GUI_INDEX=") + 10));
    const std::string base = "/json" + std::to_string(sid) + "/";

    // Set the admin password and switch protection on, logged in by the same apply.
    request(base + "password/0/" + adminDigest);
    request(base + "protect/on");
    const std::string applied = request(base + "apply/Admin/" + adminDigest);
    EXPECT_NE(applied.find("\"loggedInAs\": \"Admin\""), std::string::npos);
    EXPECT_NE(applied.find("\"edit\": 1031"), std::string::npos);
    // Add an operator account, then log in with it from a second browser.
    request(base + "edit/1/op/0");
    request(base + "password/1/" + opDigest);
    request(base + "apply/Admin/" + adminDigest);
    const std::string other = request("/objects.js");
    const std::int64_t sid2 = UrlNumber::readWide(std::string_view(other).substr(other.find("GUI_INDEX=") + 10));
    const std::string base2 = "/json" + std::to_string(sid2) + "/";
    // A wrong password first, so that the reply and the log of a refused log-in are part of the
    // search.
    request(base2 + "login/op/" + PasswordDigest::compute("op", "wrong"));
    EXPECT_NE(request(base2 + "login/op/" + opDigest).find("\"loggedInAs\": \"op\""), std::string::npos);
    // The operator changes their own password, which logs them out.
    request(base2 + "password/1/" + opChanged);
    // Confirmed with the old digest, which is still in effect at this point; the log-in after it
    // has to use the new one.
    request(base2 + "apply/op/" + opDigest);
    EXPECT_NE(request(base2 + "login/op/" + opChanged).find("\"edit\": 1030"), std::string::npos);
    // Over a WebSocket too.
    {
        webtest::RawClient ws(server.boundPort());
        ws.send(webtest::upgradeRequest);
        everything += ws.readExactly(webtest::upgradeReply.size());
        // 0x81 is a final text frame. The handshake reply is read to its exact length before it,
        // so the rest of what arrives belongs to the command.
        ws.send(webtest::clientFrame(0x81, base + "login/Admin/" + adminDigest));
        everything += ws.readAll(500ms);
    }
    request("/log/");
    // The server stops before the logger shuts down, and both are finished before the captured
    // lines are read.
    server.stop();
    logger.shutdown();

    // Without this an empty capture would pass the search below with nothing checked.
    ASSERT_GT(capture->size(), 3u); // the session was logged (names only)
    for (const auto& secret : secrets) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        for (const auto& line : capture->messages())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // What the operator asked for was done: the effective passwords are the new digests.
    EXPECT_EQ(std::string(state.accounts[1].password.oldValue.data()), opChanged);
}

} // namespace
