#pragma once

#include "web/ClassicPages.h"
#include "web/ControlRequest.h"
#include "web/JsonApi.h"
#include "web/ObjectsScripts.h"
#include "web/RowSynchronisation.h"
#include "web/UpdateApi.h"
#include "web/WebApplication.h"
#include "web/WebSessions.h"

#include <functional>
#include <memory>

class AccountManager;
class Model;
class ParSet;
class ParamRegistry;
struct HelpTextTable;
struct PageSources;

namespace ZozuzoriLogger {
class Logger;
}

// The web server's application side over the parameter pages: the two control APIs (/update and
// /json), the two generated objects scripts and the classic pages ("/ov", "/left/", "/right/"), on
// the row set of the Model. Pages and scripts are plain HTTP replies: a WebSocket frame asking for
// one gets the framed 404.
//
// It is also the server's session hook: a new session's viewer gets its option lists marked
// changed (every enumeration row's refresh hook) and is logged out through the pages' log-out
// action, so that a login never carries over to another browser.
//
// Runs on web workers under the server's request mutex; takes the row set's rows mutex (after the
// request mutex) while it reads or changes rows.
class ParamWebApplication final : public WebApplication, public SessionHooks {
public:
    struct Parts {
        Model* model = nullptr; // required; its parSet must be `rows` while the pages are served
        ParamRegistry* rows = nullptr; // required: the row set
        std::recursive_mutex* rowsMutex = nullptr; // required: the row set's rows mutex
        const PageSources* sources = nullptr; // display histories, stream state, log-out action
        ControlApiHost* host = nullptr; // the Model's update step and the popup store
        RowSynchronisation* sync = nullptr; // required, unless built from the row set itself
        ZozuzoriLogger::Logger* logger = nullptr;
        std::chrono::milliseconds refreshWait{150};
        std::chrono::milliseconds sessionErrorPause{50};
        // Whether a viewer is logged in (a logged-in session in use keeps its slot); null: none is.
        std::function<bool(int)> loggedIn;
        // A viewer's view rights (bit 0 Admin, bit 2 Settings; -1 every right while protection
        // is off); null: every viewer has every right.
        std::function<std::int32_t(int)> viewRights;
        AccountManager* accounts = nullptr; // the JSON API's log-in entry; null: none
        RequestMessages::TimeSource now; // the clock of the messages' summaries; empty: the steady clock
        // When the program started, in milliseconds since 1970 (0: when this application was
        // built, which the program does once as it starts). The pages are told it, so that a page
        // whose session ended can tell a restart of the decoder from a session given away.
        std::int64_t startedMs = 0;
    };

    explicit ParamWebApplication(Parts parts);
    // The program's form: the row set's rows, mutex, sources and row synchronisation.
    ParamWebApplication(Model& model, ParSet& rows, ControlApiHost* host, ZozuzoriLogger::Logger* logger,
        AccountManager* accounts = nullptr);
    ~ParamWebApplication() override;

    bool ready() const override;
    void serve(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply, WebSessions& sessions) override;
    bool mayReadLogs(WebSessions::SessionId session, WebSessions& sessions) override;
    void sessionCreated(int guiIndex) override;
    bool loggedIn(int guiIndex) override;

    UpdateApi& updateApi() noexcept { return update_; }
    ObjectsScripts& scripts() noexcept { return scripts_; }
    ClassicPages& classicPages() noexcept { return classic_; }
    // The log lines that requests cause, summed up; the program writes the due ones once a second.
    RequestMessages* requestMessages() noexcept override { return &request_.messages(); }
    const HelpTextTable& helpTexts() const noexcept { return *helpTexts_; }

private:
    ParamWebApplication(Parts parts, std::unique_ptr<RowSynchronisation> ownSync);

    std::unique_ptr<RowSynchronisation> ownSync_;
    Parts parts_;
    std::unique_ptr<HelpTextTable> helpTexts_;
    ControlRequest request_;
    UpdateApi update_;
    JsonApi json_;
    ObjectsScripts scripts_;
    ClassicPages classic_;
};
