/*
 * Ties the parameter rows to the web server: builds the handlers for the control APIs, the
 * generated scripts and the classic pages over one shared set of parts, then passes each request
 * to one of them by its route. The constructors all end in the same one, which checks the parts
 * before the first handler is built on them. Questions about logins and rights go through two
 * callbacks in the parts, and a new session has its viewer's state reset under the rows' mutex.
 */
#include "web/ParamWebApplication.h"

#include "pages/PageActions.h"
#include "pages/PageSources.h"
#include "pages/ParSet.h"
#include "params/Model.h"
#include "params/Param.h"
#include "tables/HelpTexts.h"
#include "tables/ParamIds.h"
#include "web/ReplyWriter.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace {

// A synchronisation owned by the application wins over one in the parts. Throws before the
// handlers dereference the pointers; sources, host, logger and accounts are not checked and may be
// null here.
ParamWebApplication::Parts checked(ParamWebApplication::Parts parts, RowSynchronisation* ownSync)
{
    if (ownSync != nullptr)
        parts.sync = ownSync;
    if (parts.model == nullptr || parts.rows == nullptr || parts.rowsMutex == nullptr || parts.sync == nullptr)
        throw std::invalid_argument("ParamWebApplication needs the Model, its rows, their mutex and a synchronisation");
    return parts;
}

} // namespace

ParamWebApplication::ParamWebApplication(Parts parts)
    : ParamWebApplication(parts, nullptr)
{
}

// The two callbacks hold a reference to rows, so the ParSet must outlive this object. An index
// outside 0 to viewerCount - 1, such as -1, counts as not logged in and without rights.
ParamWebApplication::ParamWebApplication(
    Model& model, ParSet& rows, ControlApiHost* host, ZozuzoriLogger::Logger* logger, AccountManager* accounts)
    : ParamWebApplication(
        Parts{&model, &rows, &rows.rowsMutex(), &rows.sources(), host, nullptr, logger, {}, {},
            [&rows](int viewer) {
                std::lock_guard lock(rows.rowsMutex());
                return viewer >= 0 && viewer < ParSet::viewerCount && rows.loggedIn[static_cast<std::size_t>(viewer)];
            },
            [&rows](int viewer) {
                std::lock_guard lock(rows.rowsMutex());
                return viewer >= 0 && viewer < ParSet::viewerCount ? rows.rightsA[static_cast<std::size_t>(viewer)] : 0;
            },
            accounts},
        std::make_unique<ParSetRowSynchronisation>(rows))
{
}

// Members are initialised in declaration order, whatever is written here: ownSync_ must be
// declared before parts_, and parts_ and helpTexts_ before the handlers that use them.
ParamWebApplication::ParamWebApplication(Parts parts, std::unique_ptr<RowSynchronisation> ownSync)
    : ownSync_(std::move(ownSync))
    , parts_(checked(parts, ownSync_.get()))
    , helpTexts_(std::make_unique<HelpTextTable>())
    , request_(ControlRequest::Parts{parts_.model, parts_.rows, parts_.rowsMutex, parts_.sources, parts_.sync,
          parts_.host, parts_.logger, parts_.refreshWait, parts_.sessionErrorPause, parts_.accounts, parts_.now})
    , update_(request_)
    , json_(request_)
    , scripts_(*parts_.rows, *parts_.rowsMutex, *helpTexts_,
          parts_.startedMs != 0 ? parts_.startedMs
                                : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                      .count())
    , classic_(*parts_.rows, *parts_.rowsMutex)
{
    initHelpTexts(*helpTexts_);
}

ParamWebApplication::~ParamWebApplication() = default;

bool ParamWebApplication::ready() const
{
    // The flag is loaded first, so parSet is read only once it is set; a Model tied to other rows
    // counts as not ready.
    return parts_.model->ready.load() && parts_.model->parSet == parts_.rows;
}

void ParamWebApplication::serve(
    ApplicationRoute route, const WebRequest& request, ReplyWriter& reply, WebSessions& sessions)
{
    // These two routes serve plain HTTP and WebSocket frames alike, so they are settled before the
    // test below.
    switch (route) {
    case ApplicationRoute::update: return update_.handle(request.path, reply, sessions, request.lock);
    case ApplicationRoute::json: return json_.handle(request.path, reply, sessions, request.lock);
    default: break;
    }
    // The scripts and pages are plain HTTP replies; written into an upgraded WebSocket they would
    // break its framing, so a frame asking for one gets the framed 404.
    if (!reply.webSocket()) {
        switch (route) {
        case ApplicationRoute::objectsScript: return scripts_.writeObjectsJs(request.path, reply, sessions);
        case ApplicationRoute::oldObjectsScript: return scripts_.writeOldObjectsJs(request.path, reply, sessions);
        case ApplicationRoute::framesetPage: return classic_.serveFrameset(request.path, reply, sessions);
        case ApplicationRoute::menuPage: return classic_.serveMenuPage(request.path, reply, sessions);
        case ApplicationRoute::settingsPage: return classic_.serveSettingsPage(request.path, reply, sessions);
        default: break;
        }
    }
    reply.sendStatusPage(404, "NOT FOUND", "Page not found");
}

bool ParamWebApplication::loggedIn(int guiIndex)
{
    return parts_.loggedIn && parts_.loggedIn(guiIndex);
}

bool ParamWebApplication::mayReadLogs(WebSessions::SessionId session, WebSessions& sessions)
{
    if (!parts_.viewRights)
        return true;
    // Bits 1 and 4 make the mask 5: rights of 4 pass, rights of 2 do not.
    constexpr std::int32_t settingsSight = 1 | 4; // Admin or Settings
    // The remote-control viewer has every right exactly while protection is off.
    if ((parts_.viewRights(WebSessions::remoteGuiIndex) & settingsSight) != 0)
        return true;
    // Under protection only the session of a logged-in viewer with the right, from the address
    // that holds it: another client of that address has no such session.
    if (session == WebSessions::noSession || session == WebSessions::remoteSessionId)
        return false;
    const int viewer = sessions.findSession(session);
    return viewer >= 0 && loggedIn(viewer) && (parts_.viewRights(viewer) & settingsSight) != 0;
}

void ParamWebApplication::sessionCreated(int guiIndex)
{
    std::lock_guard lock(*parts_.rowsMutex);
    for (const ParamRegistry::Row& row : parts_.rows->rows()) {
        const ParamKind kind = row.param->kind;
        if (ParamKinds::isEnumeration(kind))
            row.param->refreshHook(guiIndex);
    }
    // Viewer slots are used again, so a login left by an earlier holder of this index must not
    // pass to the new session.
    if (parts_.sources != nullptr && parts_.sources->actions != nullptr)
        parts_.sources->actions->logOut(guiIndex);
}
