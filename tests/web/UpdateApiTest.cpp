#include "ControlRig.h"

#include "tables/ParamIds.h"
#include "web/UpdateApi.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using webtest::ControlRig;
using webtest::textWords;
using webtest::wordsOf;
using Words = std::vector<std::uint16_t>;

const std::string binaryHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

Words append(Words a, const Words& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The words of a plain HTTP reply, after checking its head.
Words replyWords(const std::string& reply)
{
    EXPECT_TRUE(reply.starts_with(binaryHeader)) << reply.substr(0, 80);
    return wordsOf(std::string_view(reply).substr(binaryHeader.size()));
}

// A session for viewer 3 (id 42), with every change flag of the rows already seen.
struct SessionRig : ControlRig {
    SessionRig()
    {
        get("/objects.js");
        settle();
    }
};

TEST(UpdateApiTest, AForcedInitialGroupGivesTheWholeRecord)
{
    ControlRig rig;
    // 0x301A2: identifier 418, forced, initial; the remote viewer.
    const Words words = replyWords(rig.get("/update-1/301A2/"));
    const std::uint16_t width = static_cast<std::uint16_t>(rig.level->width());
    Words body = textWords("Level");
    body = append(body, {1, 1, 10, width, 0, 0, 0, 0xFFFF, 0xFFFF}); // steps, then the text-field block
    body = append(body, {100, 0, 25, 0, 50, 0}); // 100 positions, at 25, preset at 50
    body = append(body, textWords("25"));
    body = append(body, textWords("25"));
    Words expected{7, static_cast<std::uint16_t>(body.size()), 0, 418, 0, 0b1111};
    expected = append(expected, body);
    expected.push_back(9999);
    EXPECT_EQ(words, expected);
    // The remote viewer is always forced: the value data comes again, the description does not.
    const Words again = replyWords(rig.get("/update-1/1A2/"));
    ASSERT_GE(again.size(), 6u);
    EXPECT_EQ(again[5], 0b0111);
    EXPECT_EQ(again.back(), 9999);
}

TEST(UpdateApiTest, ADragMovesTheSliderAndAQuietPollSendsNothing)
{
    SessionRig rig;
    // Drag widget 418 to 0.5 (0x3F000000 as a decimal), normal mode.
    const Words words = replyWords(rig.get("/update42/1A2,1,1056964608,0/"));
    EXPECT_EQ(rig.level->current(), 50);
    ASSERT_GE(words.size(), 7u);
    EXPECT_EQ(words[0], 7);
    EXPECT_EQ(words[3], 418);
    EXPECT_EQ(words.back(), 9999);
    // The change takes the road of every viewer's edit, and the after-step runs once.
    EXPECT_TRUE(rig.model.settingsChanged.load());
    EXPECT_TRUE(rig.model.autoSaveEvent.isSignalled());
    EXPECT_EQ(rig.host.updates, 1);
    EXPECT_EQ(rig.sync.rowStates, 1);
    EXPECT_EQ(rig.sync.withStatus, 1);
    EXPECT_FALSE(rig.model.updatePending.load());
    // Nothing changed since: the poll answers with the head alone.
    EXPECT_EQ(rig.get("/update42/1A2/"), binaryHeader);
    EXPECT_EQ(rig.host.updates, 1);
    EXPECT_EQ(rig.sync.rowStates, 2);
}

TEST(UpdateApiTest, TheGroupGrammar)
{
    ControlRig rig;
    rig.settle();
    testing::internal::CaptureStderr();
    // "-" makes every later digit of the number count negatively: 12-3 is 117, 1-2 is 8.
    rig.get("/update-1/1A10,12-3,0/");
    EXPECT_EQ(rig.mode->value(kindLive), 117);
    rig.get("/update-1/1A10,1-2,0/");
    EXPECT_EQ(rig.mode->value(kindLive), 8);
    // A choice's halves make the low 32 bits of high x 65,536 + low, as a signed value: -1 both as
    // 65535,65535 and as 65535,-1.
    rig.get("/update-1/1A10,65535,65535/");
    EXPECT_EQ(rig.mode->value(kindLive), -1);
    rig.get("/update-1/1A10,1,0/");
    rig.get("/update-1/1A10,65535,-1/");
    EXPECT_EQ(rig.mode->value(kindLive), -1);
    rig.get("/update-1/1A10,8,0/");
    // A group without its closing "/" is never applied.
    rig.get("/update-1/1A10,1,0");
    EXPECT_EQ(rig.mode->value(kindLive), 8);
    // Lower-case hexadecimal is a bad character: "1a2" reads as identifier 0x12.
    rig.get("/update-1/1a2/");
    // Negative digits: -418 has the low 16 bits 65,118.
    rig.get("/update-1/-1A2/");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "Bad character in string - a2/\n");
    EXPECT_EQ(rig.host.popups,
        (std::vector<std::string>{
            "HttpServer: Got unknown widget ID: 18", "HttpServer: Got unknown widget ID: 65118"}));
    // Identifiers at the end of the space and beyond it are unknown too.
    rig.get("/update-1/3939/");
    EXPECT_EQ(rig.host.popups.back(), "HttpServer: Got unknown widget ID: 14649");
}

TEST(UpdateApiTest, AGroupTakes2048NumbersAndNoStaleOnes)
{
    ControlRig rig;
    // Widget 4122 (0x101A), a text of 2,046 bytes: with the word and the count 2,048 numbers.
    std::string path = "/update-1/101A,2046";
    for (int i = 0; i < 2046; ++i)
        path += ",65";
    testing::internal::CaptureStderr();
    rig.get(path + "/");
    EXPECT_EQ(rig.notes->value(kindLive), std::string(2046, 'A'));
    // One more comma is a bad character; its digits extend the last number (6566 & 0xFF).
    rig.get(path + ",66/");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.notes->value(kindLive), std::string(2045, 'A') + "\xA6");
    EXPECT_EQ(errors, "Bad character in string - ,66/\n");
    // A text takes only the numbers of its own group, whatever the count says, and a choice
    // without its high half takes nothing from an earlier group.
    rig.get("/update-1/101A,9,1,2,3,4,5,6,7,8,9/101A,10,66,67/1A10,117/");
    EXPECT_EQ(rig.notes->value(kindLive), "BC");
    EXPECT_EQ(rig.mode->value(kindLive), 1);
}

TEST(UpdateApiTest, AViewIndexOnlyReachesTheSessionsOwnPair)
{
    SessionRig rig;
    rig.get("/objects.js"); // a second session: viewer 5
    rig.settle();
    rig.level->setValue(30);
    // View 2 of viewer 3 would be viewer 5: it is served as viewer 30 instead.
    const Words words = replyWords(rig.get("/update42/801A2/"));
    ASSERT_GE(words.size(), 6u);
    EXPECT_EQ(words[4], 2);
    EXPECT_TRUE(rig.level->valueChangedFor.test(5));
    EXPECT_FALSE(rig.level->valueChangedFor.test(30));
    // View 1 is the session's second view, viewer 4.
    rig.get("/update42/401A2/");
    EXPECT_FALSE(rig.level->valueChangedFor.test(4));
    EXPECT_TRUE(rig.level->valueChangedFor.test(5));
}

TEST(UpdateApiTest, AButtonIsPressedOnlyWithTheRightToPressIt)
{
    SessionRig rig;
    rig.button->enabledFor.set(3, false);
    rig.get("/update42/C,0/");
    EXPECT_TRUE(rig.presses.empty());
    rig.button->enabledFor.set(3, true);
    rig.get("/update42/C,0/");
    EXPECT_EQ(rig.presses, std::vector<std::int32_t>{3});
    // A text a viewer may not edit stays as it is, and the reply says so: the row's record, its
    // editable bit clear. A read of it says nothing new.
    rig.notes->enabledFor.set(3, false);
    rig.settle();
    const Words refused = replyWords(rig.get("/update42/101A,2,72,73/"));
    EXPECT_EQ(rig.notes->value(kindLive), "");
    ASSERT_GE(refused.size(), 6u);
    EXPECT_EQ(refused[3], 4122);
    EXPECT_EQ(refused[5] & 4, 0) << "not editable for this viewer";
    EXPECT_EQ(rig.get("/update42/101A/"), binaryHeader);
}

TEST(UpdateApiTest, AnUnknownSessionGetsThe409ReplyAndNoAfterStep)
{
    ControlRig rig;
    rig.instance.timingHistory.streamState = 1;
    rig.instance.timingHistory.outputState = 2;
    EXPECT_EQ(rig.get("/update7/1A2,5/"),
        "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n"
        "\r\nSession is no longer active. If you "
        "are trying to remotely control Zozuzori, use (fake) session ID -1, so "
        "/update-1/...");
    EXPECT_EQ(rig.level->current(), 25);
    EXPECT_EQ(rig.sync.rowStates, 0);
    EXPECT_EQ(rig.sync.withStatus, 0);
    // The feedback rows are still brought up to date.
    EXPECT_EQ(rig.feedbackStream->current(), 1);
    EXPECT_EQ(rig.feedbackPlaying->current(), 2);
    // On a WebSocket: one binary frame, status 409 and the text padded to an even length.
    const auto frames = rig.frame("/update7/");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].byte0, 0x82);
    EXPECT_EQ(frames[0].payload.size(), 122u);
    EXPECT_EQ(frames[0].payload.substr(0, 2), "\x01\x99");
}

TEST(UpdateApiTest, AnEmptyRequestAnswersWithoutWords)
{
    ControlRig rig;
    EXPECT_EQ(rig.get("/update-1/"), binaryHeader);
    EXPECT_EQ(rig.get("/update-1"), binaryHeader);
    const auto frames = rig.frame("/update-1/");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].byte0, 0x82);
    EXPECT_EQ(frames[0].payload, std::string("\0\0", 2));
    EXPECT_EQ(rig.sync.rowStates, 3);
}

TEST(UpdateApiTest, TheFixedRecordModeSendsTheSameBytesWithoutTheHead)
{
    const struct {
        const char* path;
        bool headed; // a plain request gets the "200 OK" head first
    } cases[] = {{"/update-1/301A2/", true}, {"/update-1/", true}, {"/update7/1A2,5/", false}};
    for (const auto& c : cases) {
        ControlRig plain;
        ControlRig records;
        const std::string expected = plain.get(c.path);
        ASSERT_EQ(expected.starts_with(binaryHeader), c.headed) << c.path;
        EXPECT_EQ(records.record(c.path), c.headed ? expected.substr(binaryHeader.size()) : expected) << c.path;
        EXPECT_EQ(records.sync.rowStates, plain.sync.rowStates) << c.path;
    }
}

TEST(UpdateApiTest, BadCharactersAreReportedAFewTimesPerRequest)
{
    ControlRig rig;
    testing::internal::CaptureStderr();
    rig.get("/update-1/" + std::string(5000, 'z') + "1A2/");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
        "Bad character in string - " + std::string(64, 'z') + "\n" + "Bad character in string - " + std::string(64, 'z')
            + "\n" + "Bad character in string - " + std::string(64, 'z') + "\n" + "Bad character in string - "
            + std::string(64, 'z') + "\n" + "Bad characters in string: 4996 more not shown\n");
    EXPECT_EQ(rig.app->updateApi().counters().badCharacters, 5000u);
}

TEST(UpdateApiTest, ALongReplyLeavesInPartsThatEndWithWholeRecords)
{
    ControlRig rig;
    rig.notes->setValue(std::string(8000, 'n'));
    std::string path = "/update-1/";
    for (int i = 0; i < 20; ++i)
        path += "101A/";
    // Each record carries the text twice (4,001 words each): 20 of them pass 131,072 words once.
    const auto frames = rig.frame(path);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].byte0, 0x02);
    EXPECT_EQ(frames[1].byte0, 0x80);
    EXPECT_EQ(frames[0].payload.substr(0, 2), std::string("\0\0", 2));
    const Words first = wordsOf(std::string_view(frames[0].payload).substr(2));
    const Words second = wordsOf(frames[1].payload);
    EXPECT_GT(first.size(), 131072u - 18u);
    EXPECT_EQ(first.back(), 9999);
    EXPECT_EQ(second.back(), 9999);
    EXPECT_EQ((first.size() + second.size()) % 20, 0u);
    // The same bytes over plain HTTP, unframed.
    const Words plain = replyWords(rig.get(path));
    EXPECT_EQ(plain.size(), first.size() + second.size());
}

} // namespace

namespace {

// The viewers' edit rights as the log-in evaluation publishes them, applied to a row.
void applyEditRights(Param& row, std::int32_t rights)
{
    std::array<std::int32_t, 31> all{};
    all.fill(rights);
    row.applyAccessLevels(100, 0, 2, Param::Rights(all), Param::Rights(all));
}

} // namespace

// Dismissing operator messages is an action: an anonymous viewer under protection (edit rights
// bit 1 only) cannot clear the list by any path, a viewer logged in with edit rights can, and
// with protection off anyone can, as before. Reading the list never clears it.
TEST(UpdateApiTest, OnlyAViewerWithEditRightsClearsTheMessageList)
{
    struct Case {
        const char* what;
        std::int32_t rights;
        bool clears;
    };
    const Case rightsCases[] = {
        {"anonymous under protection", 2, false},
        {"logged in with quick rights", 0x406, true},
        {"logged in as administrator", 0x403, true},
        {"protection off", -1, true},
    };
    const char* const paths[] = {"/update42/2B4E,2/", "/json42/{\"11086\":{\"new_value\":\"2\"}}",
        "ws /update42/2B4E,2/", "ws /json42/{\"11086\":{\"new_value\":\"-1\"}}"};
    for (const Case& c : rightsCases) {
        for (const std::string path : paths) {
            SessionRig rig;
            for (int i = 0; i < 4; ++i)
                rig.messages->addMessage(("message " + std::to_string(i)).c_str(), i);
            applyEditRights(*rig.messages, c.rights);
            if (path.starts_with("ws "))
                rig.frame(std::string_view(path).substr(3));
            else
                rig.get(path);
            EXPECT_EQ(rig.messages->entry(2).count == 0, c.clears) << c.what << " " << path;
            EXPECT_EQ(rig.messages->entry(1).count, path.find("-1") != std::string::npos && c.clears ? 0 : 1)
                << c.what << " " << path;
        }
    }
    SessionRig rig;
    rig.messages->addMessage("kept", 0);
    rig.get("/json42/{\"11086\":{}}");
    rig.get("/update42/2B4E/");
    EXPECT_EQ(rig.messages->entry(0).count, 1) << "a read clears nothing";
}

// A new session often takes a viewer's slot whose change flags an earlier session took long ago.
// Its page's first request for a row the viewer may not see (the stream state, under protection,
// before a log-in) still learns that, and no value, so that it can say why it shows nothing; later
// polls of the row stay quiet.
TEST(UpdateApiTest, AFirstRequestForARowNotSeenGetsItsStateAlone)
{
    SessionRig rig;
    rig.level->allowedFor.set(3, false);
    rig.settle();
    const Words first = replyWords(rig.get("/update42/201A2/"));
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ(first, (Words{7, 0, 0, 418, 0, 0b0110, 9999})) << "not active, no description, no value";
    const Words again = replyWords(rig.get("/update42/1A2/"));
    EXPECT_TRUE(again.empty()) << "a later poll is quiet";
}

// A view's log-in is in use by what its operator does, never by its page's polling (every page
// asks several times a second, looked at or not): a page opened (a row it shows asked for its
// description), a value changed, a button pressed, a display zoomed count; polls, a display's size
// and a first request for a row the viewer may not see do not. On both control APIs.
TEST(UpdateApiTest, OnlyWhatTheOperatorDidPutsAViewInUse)
{
    struct Case {
        const char* what;
        const char* before; // the page's requests before, not judged ("" for none)
        const char* request;
        bool inUse;
    };
    const Case cases[] = {
        {"a poll of a row shown", "/update42/201A2/", "/update42/1A2/", false},
        {"a poll of a display at its size", "/update42/20005,512,128/", "/update42/10005,512,128/", false},
        {"a poll of the stream's drawing at its size", "/update42/32B97,512,40/", "/update42/12B97,512,40/", false},
        {"a page opened", "", "/update42/201A2/", true},
        {"a page opened again", "/update42/201A2/", "/update42/301A2/", true},
        {"a value changed", "/update42/201A2/", "/update42/1A2,1,1056964608,0/", true},
        {"a value typed that is refused", "/update42/201A2/", "/update42/1A2,1,4286578688,0/", true},
        {"a button pressed", "", "/update42/C,1/", true},
        {"a display zoomed", "/update42/20005,512,128/", "/update42/10005,512,128,32770/", true},
        {"a JSON read", "", "/json42/%7B%22418%22:%7B%7D%7D", false},
        {"a JSON change", "", "/json42/%7B%22418%22:%7B%22new_value%22:%2230%22%7D%7D", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionRig rig;
        if (*c.before != '\0')
            rig.get(c.before);
        const auto before = rig.accounts.lastUse(3);
        rig.get(c.request);
        EXPECT_EQ(rig.accounts.lastUse(3) > before, c.inUse);
    }
    // A row the viewer may not see, asked for its description with every poll (it never comes),
    // is no page opened.
    SessionRig rig;
    rig.level->allowedFor.set(3, false);
    rig.settle();
    rig.get("/update42/201A2/");
    const auto before = rig.accounts.lastUse(3);
    rig.get("/update42/201A2/");
    EXPECT_EQ(rig.accounts.lastUse(3), before);
}

// A log-in alone puts no view in use, so that scripts logging in an account push out no page whose
// operator acted: a press of the classic log-in button is no act of the view it logs in, while what
// its operator does next is; a press that logs nobody in is an act as before.
TEST(UpdateApiTest, ThePressThatLogsAViewInIsNoActOfIt)
{
    SessionRig rig;
    rig.login.protectionOn.setBoth(true);
    auto& account = rig.login.accounts[1];
    account.enabled.setBoth(true);
    account.userName.setBoth("op");
    account.password.setBoth("op-digest");
    rig.onPress = [&rig](std::int32_t viewer) { rig.accounts.submitLogin(viewer); };
    rig.get("/update42/C,1/");
    ASSERT_FALSE(rig.accounts.loggedIn(3));
    EXPECT_FALSE(rig.accounts.usedSinceLogIn(3));
    rig.login.loginName[3].setNew("op");
    rig.login.loginPassword[3].setNew("op-digest");
    rig.get("/update42/C,1/");
    ASSERT_TRUE(rig.accounts.loggedIn(3));
    EXPECT_FALSE(rig.accounts.usedSinceLogIn(3)) << "the log-in's own press";
    rig.get("/update42/1A2/");
    EXPECT_FALSE(rig.accounts.usedSinceLogIn(3)) << "a poll";
    rig.get("/update42/1A2,1,1056964608,0/");
    EXPECT_TRUE(rig.accounts.usedSinceLogIn(3)) << "a value changed";
}

// A page whose connection came in on a port the interface has left since (an open channel outlives
// the move) is told so with every reply, as the fresh session id is told: with the port when its
// viewer may see the port served on, "another port" otherwise; a connection on the port in use is
// told nothing.
TEST(UpdateApiTest, APageOnAPortLeftIsToldOfTheMoveAndThePortOnlyWhenItMaySeeIt)
{
    struct MovedConnection : webtest::FakeConnection {
        using FakeConnection::FakeConnection;
        std::uint16_t portMovedTo() const noexcept override { return movedTo; }
        std::uint16_t movedTo = 0;
    };
    struct Case {
        const char* what;
        std::uint16_t movedTo;
        bool maySeePort;
        const char* told; // nullptr: no line
    };
    const Case cases[] = {
        {"on the port in use", 0, true, nullptr},
        {"moved, the port seen", 8123, true, "8123"},
        {"moved, the port not seen", 8123, false, "another port"},
    };
    for (const bool webSocket : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (webSocket ? " (WebSocket)" : " (HTTP)"));
            ControlRig rig(false);
            rig.buildRows();
            auto* serving
                = rig.add<PDisplayText>(PARAM_WARNING_WEBINTE, 160, "port 8123", ParamItemList("Serving on|%s"));
            rig.finish();
            rig.get("/objects.js");
            rig.settle();
            serving->allowedFor.set(3, c.maySeePort);
            MovedConnection connection(webSocket);
            connection.movedTo = c.movedTo;
            ReplyWriter reply(connection, webSocket);
            WebRequest request;
            request.path = "/update42/201A2/";
            request.webSocket = webSocket;
            rig.app->serve(ApplicationRoute::update, request, reply, *rig.sessions);
            const std::string line = std::string(ControlRequest::movedHeader) + ": ";
            std::optional<std::string> told;
            if (webSocket) {
                for (const auto& frame : connection.frames)
                    if (frame.byte0 == 0x81 && frame.payload.starts_with(line))
                        told = frame.payload.substr(line.size());
                ASSERT_FALSE(connection.frames.empty());
                EXPECT_EQ(connection.frames.back().byte0 & 0x0F, 2) << "the reply itself follows";
            } else {
                const std::string head = connection.raw.substr(0, connection.raw.find("\r\n\r\n") + 2);
                if (const std::size_t at = head.find("\r\n" + line); at != std::string::npos)
                    told = head.substr(at + 2 + line.size(), head.find("\r\n", at + 2) - at - 2 - line.size());
                EXPECT_NE(connection.raw.find("\r\n\r\n"), std::string::npos);
            }
            EXPECT_EQ(told, c.told != nullptr ? std::optional<std::string>(c.told) : std::nullopt);
        }
    }
}

// A text row takes at most its width, whatever a request sends: a fixed-width text (an EON
// programme service name of 8 characters) is cut, not stored whole.
TEST(UpdateApiTest, ATextRowKeepsItsWidthOnEveryPath)
{
    const std::string longName(41, 'P');
    const char* const paths[] = {"json", "update"};
    for (const std::string kind : paths) {
        SessionRig rig;
        auto* ps = rig.add<PString>(
            13000, 8, "", ParamKey("EONPs000"), ParamName("RDS"), ParamName("EON PS   0"), ParamItemList("PS|%s"));
        rig.settle();
        if (kind == "json") {
            rig.get("/json42/{\"13000\":{\"new_value\":\"" + longName + "\"}}");
        } else {
            std::string group = "32C8," + std::to_string(longName.size());
            for (const char ch : longName)
                group += "," + std::to_string(static_cast<int>(ch));
            rig.get("/update42/" + group + "/");
        }
        EXPECT_EQ(ps->value(kindLive), std::string(8, 'P')) << kind;
    }
}
