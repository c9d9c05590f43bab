#pragma once

#include "web/ReplyWriter.h"
#include "web/RequestMessages.h"
#include "web/RequestMutex.h"
#include "web/WebSessions.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class AccountManager;
class Model;
class ParamRegistry;
struct PageSources;
class RowSynchronisation;

namespace ZozuzoriLogger {
class Logger;
}

// What the application provides to the control APIs.
class ControlApiHost {
public:
    virtual ~ControlApiHost() = default;
    // The Model's update step after accepted changes: the rows' values into the model and the
    // settings into the running chain, then the refresh of the pages as the internal user.
    virtual void updateParSet() = 0;
    // Why the latest update step put row `id` back to the value in force (the running program
    // could not take the new one); empty when it did not. A host whose chain takes every value a
    // row takes puts none back.
    virtual std::string refusal(std::int32_t /*id*/) { return {}; }
    // Why the change of row `id` that the latest update step took is not made in the running
    // program yet (it waits for a device that does not answer now, and is made once it does);
    // empty when it is made. A host whose chain takes every value at once has none.
    virtual std::string waiting(std::int32_t /*id*/) { return {}; }
    // Hands a message to the operator's popup store (a message of kind 2 not yet shown); the
    // control APIs log it themselves, in summary.
    virtual void postPopupMessage(std::string_view text) = 0;
};

// The steps around both control APIs (/update and /json): the viewer of the request's session,
// the 409 reply for a session that is not live, the wait for the viewer's display refresh, the two
// stream feedback rows, the preparation of the rows for the viewer before anything is applied,
// the reply's head held until the request's changes are in (a log-in gives the session a fresh
// id, which the reply carries), and, after the reply, the Model's update step when a change asked
// for it and the row synchronisation. Runs on web workers under the server's request mutex (given
// up during the wait for the display refresh).
class ControlRequest : public ReplyStart {
public:
    using SessionId = WebSessions::SessionId;
    static constexpr SessionId remoteSessionId = -1;
    // Names the fresh id a session takes at a log-in: a head line of the reply on plain HTTP,
    // "X-Zozuzori-Session: <id>", and on a WebSocket a text message of that line ahead of the reply.
    static constexpr std::string_view sessionHeader = "X-Zozuzori-Session";
    // Tells a page whose connection came in on a port the interface has left since where it went, as
    // sessionHeader is told: "X-Zozuzori-Moved: <port>" to a viewer who may see the port the server
    // serves on, "X-Zozuzori-Moved: another port" to any other (its next load at the old address
    // fails, so it must hear of the move; the port is the administrator's to give).
    static constexpr std::string_view movedHeader = "X-Zozuzori-Moved";
    static constexpr std::string_view anotherPort = "another port";
    static constexpr auto requestMutexWait = std::chrono::milliseconds(2000);
    static constexpr int remoteGuiIndex = 29;
    static constexpr std::string_view sessionErrorBody = "Session is no longer active. If you are trying to "
                                                         "remotely control Zozuzori, use (fake) session ID -1, so "
                                                         "/update-1/...";

    struct Parts {
        Model* model = nullptr;
        ParamRegistry* rows = nullptr; // the rows by identifier (the row set)
        std::recursive_mutex* rowsMutex = nullptr; // the row set's rows mutex
        const PageSources* sources = nullptr; // display histories and stream state; may be null
        RowSynchronisation* sync = nullptr;
        ControlApiHost* host = nullptr; // null: the update step refreshes the rows only, popups only to the log
        ZozuzoriLogger::Logger* logger = nullptr;
        std::chrono::milliseconds refreshWait{150};
        std::chrono::milliseconds sessionErrorPause{50};
        AccountManager* accounts = nullptr; // the JSON API's log-in, and whose views are in use; null: none
        RequestMessages::TimeSource now; // the clock of the messages' summaries; empty: the steady clock
    };

    explicit ControlRequest(Parts parts);

    // The viewer (GuiIndex) of a session id: 29 for -1, else the session's (a page's pending id
    // takes its slot now). For a session that is not live it sends the 409 reply, pauses,
    // refreshes the feedback rows and answers -1; for a pending id that no slot can take now the
    // 503 reply and -1: the request ends there, without the after-step.
    int openSession(SessionId sessionId, ReplyWriter& reply, WebSessions& sessions);
    // The viewer's operator did something (a page opened, a value changed, a button pressed): its
    // log-in is in use (AccountManager::noteUse). The page's polling alone is not.
    void noteUse(int viewer);
    // The number of the viewer's latest log-in (AccountManager::logInNumber; 0 without accounts):
    // a press that changed it logged the viewer in, which is no act of the view it starts.
    std::uint64_t logInNumber(int viewer) const;
    // Waits for the viewer's next display block (at most refreshWait); call before taking the
    // rows mutex.
    void waitForGuiRefresh(int viewer);
    // The same with the request mutex (when `lock` holds it) given up during the wait and taken
    // back after it. False when the request ends here: the mutex stayed busy (500 reply) or the
    // session lost its slot meanwhile (409 reply).
    bool waitForGuiRefresh(int viewer, SessionId sessionId, std::unique_lock<RequestMutex>* lock, ReplyWriter& reply,
        WebSessions& sessions);
    // Rows mutex held: the feedback rows, then the preparation of the rows for the viewer.
    void prepare(int viewer);
    // Rows mutex held, once prepared: the reply's `head` (empty on a channel) waits until the
    // reply's first bytes leave, which the control APIs keep until the request's changes are
    // applied (unless the reply outgrows its buffer first). When the viewer logged in by then, the
    // session takes a fresh id and the old one finds nothing from then on, so that an id known
    // before the log-in (handed over in a link, seen on a shared address) gives no rights; the
    // reply names the new id (sessionHeader).
    void holdReply(ReplyWriter& reply, std::string_view head, SessionId sessionId, int viewer, WebSessions& sessions);
    // After the reply: a log-in made once the reply had begun renews the id all the same; a
    // WebSocket is told in a text message after the reply, a plain connection cannot be told, and
    // its next request finds nothing (the client starts over with a new session).
    void replyEnded(ReplyWriter& reply);
    // Rows mutex held, after the reply: the Model's update step when flagged, then the row
    // synchronisation.
    void finish();
    // Rows mutex held, after a request entry changed row `id`: the Model's update step at once,
    // so that what is reported of the row is what the program keeps: the host's refusal
    // (ControlApiHost::refusal) when it put the row back, and why the change waits
    // (ControlApiHost::waiting) when it is not made yet; both empty otherwise.
    struct Settled {
        std::string refused;
        std::string waits;
    };
    Settled settle(std::int32_t id);

    // The stream state and the output's playing state into the two feedback rows.
    void refreshFeedbackRows();
    // The preparation of the rows for a viewer before a request is applied: the refresh with the
    // status texts, the viewer's marks in the display histories, the plain refresh; the viewer's
    // redraw flag is cleared. Under the fault guard of its name: a failing step ends it, the
    // request goes on.
    void prepareParSet(int viewer);

    // A popup a request causes (the message `text`, of the kind `kind` without its particulars):
    // posted to the host's store every time, and logged in summary with the other messages that
    // requests cause.
    void postPopupMessage(std::string_view kind, std::string_view text);
    // The log lines that requests cause, summed up by kind; the program writes their due lines
    // once a second.
    RequestMessages& messages() noexcept { return messages_; }
    Model& model() noexcept { return *parts_.model; }
    ParamRegistry& rows() noexcept { return *parts_.rows; }
    std::recursive_mutex& rowsMutex() noexcept { return *parts_.rowsMutex; }
    ZozuzoriLogger::Logger* logger() noexcept { return parts_.logger; }
    AccountManager* accounts() noexcept { return parts_.accounts; }

    void replyStarts(ReplyWriter& reply) override;

private:
    // The fresh id after a log-in of the held reply's viewer since holdReply; nothing otherwise.
    std::optional<SessionId> renewAfterLogIn();
    // What movedHeader says to the held reply's viewer on this connection; empty when nothing moved.
    std::string movedTo(ReplyWriter& reply) const;
    std::uint32_t logInsOf(int viewer) const;
    // The Model's update step (the host's, else the rows' refresh), under its fault guard.
    void update();

    struct HeldReply {
        std::string_view head;
        WebSessions* sessions = nullptr;
        SessionId id = 0;
        int viewer = -1;
        std::uint32_t logIns = 0;
    };

    Parts parts_;
    HeldReply held_;
    RequestMessages messages_;
};
