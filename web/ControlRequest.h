#pragma once

#include "web/RequestMutex.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

class Model;
class ParamRegistry;
struct PageSources;
class ReplyWriter;
class RowSynchronisation;
class WebSessions;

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
    // Hands a message to the operator's popup store (a message of kind 2 not yet shown).
    virtual void postPopupMessage(std::string_view text) = 0;
};

// The steps around both control APIs (/update and /json): the viewer of the request's session,
// the 409 reply for a session that is not live, the wait for the viewer's display refresh, the two
// stream feedback rows, the preparation of the rows for the viewer before anything is applied,
// and, after the reply, the Model's update step when a change asked for it and the row
// synchronisation. Runs on web workers under the server's request mutex (given up during the
// wait for the display refresh).
class ControlRequest {
public:
    static constexpr std::int32_t remoteSessionId = -1;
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
        ControlApiHost* host = nullptr; // null: the update step refreshes the rows only, popups go to the log
        ZozuzoriLogger::Logger* logger = nullptr;
        std::chrono::milliseconds refreshWait{150};
        std::chrono::milliseconds sessionErrorPause{50};
    };

    explicit ControlRequest(Parts parts);

    // The viewer (GuiIndex) of a session id: 29 for -1, else the session's. For a session that is
    // not live it sends the 409 reply, pauses, refreshes the feedback rows and answers -1: the
    // request ends there, without the after-step.
    int openSession(std::int32_t sessionId, ReplyWriter& reply, WebSessions& sessions);
    // Waits for the viewer's next display block (at most refreshWait); call before taking the
    // rows mutex.
    void waitForGuiRefresh(int viewer);
    // The same with the request mutex (when `lock` holds it) given up during the wait and taken
    // back after it. False when the request ends here: the mutex stayed busy (500 reply) or the
    // session lost its slot meanwhile (409 reply).
    bool waitForGuiRefresh(int viewer, std::int32_t sessionId, std::unique_lock<RequestMutex>* lock, ReplyWriter& reply,
        WebSessions& sessions);
    // Rows mutex held: the feedback rows, then the preparation of the rows for the viewer.
    void prepare(int viewer);
    // Rows mutex held, after the reply: the Model's update step when flagged, then the row
    // synchronisation.
    void finish();

    // The stream state and the output's playing state into the two feedback rows.
    void refreshFeedbackRows();
    // The preparation of the rows for a viewer before a request is applied: the refresh with the
    // status texts, the viewer's marks in the display histories, the plain refresh; the viewer's
    // redraw flag is cleared. Under the fault guard of its name: a failing step ends it, the
    // request goes on.
    void prepareParSet(int viewer);

    void postPopupMessage(std::string_view text);
    Model& model() noexcept { return *parts_.model; }
    ParamRegistry& rows() noexcept { return *parts_.rows; }
    std::recursive_mutex& rowsMutex() noexcept { return *parts_.rowsMutex; }
    ZozuzoriLogger::Logger* logger() noexcept { return parts_.logger; }

private:
    Parts parts_;
};
