/*
 * Carries a control request from session id to after-step. openSession yields the viewer; then
 * come the display wait, prepare and holdReply under the rows mutex, the caller's changes (settled
 * one by one where their outcome is reported), and replyEnded and finish once the reply is out.
 * holdReply, replyStarts and replyEnded share `held_`, which describes a single reply, so replies
 * must not overlap on one object. The Model's `updatePending` flag links a change to the update
 * step that settle or finish runs.
 */
#include "web/ControlRequest.h"

#include "foundation/FaultGuard.h"
#include "foundation/InstanceConfig.h"
#include "foundation/LogEntry.h"
#include "foundation/Logger.h"
#include "pages/CommonBase.h"
#include "pages/DisplayHistories.h"
#include "pages/PageSources.h"
#include "params/Model.h"
#include "params/PInt.h"
#include "params/ParamRegistry.h"
#include "tables/ParamIds.h"
#include "web/AccountManager.h"
#include "web/ControlParams.h"
#include "web/ReplyWriter.h"
#include "web/RequestPeer.h"
#include "web/RowSynchronisation.h"
#include "web/WebSessions.h"

#include <fmt/format.h>

#include <mutex>

// The pointers are borrowed and must outlive this object. `model`, `rows`, `rowsMutex` and `sync`
// are used without a null test; `sources`, `host` and `accounts` are tested before use.
ControlRequest::ControlRequest(Parts parts)
    : parts_(parts)
    , messages_(parts.logger, parts.now)
{
}

int ControlRequest::openSession(SessionId sessionId, ReplyWriter& reply, WebSessions& sessions)
{
    // The remote id has no entry to look up: it maps straight to its fixed viewer and creates no
    // work mark.
    if (sessionId == remoteSessionId) {
        reply.connection().servedRemoteViewer();
        return remoteGuiIndex;
    }
    const int viewer = sessions.findSession(sessionId);
    if (viewer >= 0) {
        reply.connection().servedSession(sessions.loggedIn(viewer));
        // The page's requests keep its session at work: over a channel for as long as the channel
        // is open, over plain HTTP while they keep coming.
        WebSessions::ChannelMark mark = sessions.noteWork(sessionId);
        // Only a channel keeps the mark; for a plain request it ends with this block.
        if (reply.channel())
            reply.connection().carrySession(std::move(mark));
        return viewer;
    }
    if (viewer == WebSessions::allInUse) {
        // The page keeps its id and may ask again (or log in, which takes a slot).
        reply.sendStatusPage(503, "SESSIONS IN USE", WebSessions::allInUseText);
        return -1;
    }
    reply.sendStatusPage(409, "SESSION ERROR", sessionErrorBody);
    // The pause slows a client that keeps guessing ids; the server takes it after the reply,
    // holding neither a worker nor the request mutex, so it holds up nobody else. The fixed-record
    // mode answers at once.
    if (!reply.fixedRecords())
        reply.connection().pauseAfterReply(parts_.sessionErrorPause);
    // The caller stops at -1 and never reaches prepare, so the feedback rows are refreshed here,
    // under a lock taken for that alone.
    std::lock_guard lock(*parts_.rowsMutex);
    refreshFeedbackRows();
    return -1;
}

void ControlRequest::noteUse(int viewer)
{
    if (parts_.accounts != nullptr)
        parts_.accounts->noteUse(viewer);
}

std::uint64_t ControlRequest::logInNumber(int viewer) const
{
    return parts_.accounts != nullptr ? parts_.accounts->logInNumber(viewer) : 0;
}

void ControlRequest::waitForGuiRefresh(int viewer)
{
    if (parts_.sources != nullptr)
        DisplayHistories::waitForGuiRefresh(*parts_.sources, viewer, parts_.refreshWait);
}

bool ControlRequest::waitForGuiRefresh(
    int viewer, SessionId sessionId, std::unique_lock<RequestMutex>* lock, ReplyWriter& reply, WebSessions& sessions)
{
    // With no lock held there is nothing to give up, and the session is not checked again after
    // the wait.
    if (lock == nullptr || !lock->owns_lock()) {
        waitForGuiRefresh(viewer);
        return true;
    }
    // The wait needs nothing that the mutex guards: other requests go on meanwhile.
    lock->unlock();
    waitForGuiRefresh(viewer);
    // On a timeout the lock stays released, so a caller that gets false must not assume it owns
    // the mutex; after the 409 below it does.
    if (!lock->try_lock_for(requestMutexWait)) {
        messages_.log(ZozuzoriLogger::LOG_WARNING, "HttpServer: request refused, the server stayed busy",
            RequestPeer::current(),
            fmt::format("HttpServer: request refused, the server stayed busy for {} ms",
                static_cast<int>(requestMutexWait.count())));
        reply.sendStatusPage(reply.webSocket(), 500, "SERVER ERROR", "500 Server error");
        return false;
    }
    // The session may have given its slot to another browser while the mutex was free.
    if (sessionId != remoteSessionId && !sessions.holds(sessionId, viewer)) {
        reply.sendStatusPage(409, "SESSION ERROR", sessionErrorBody);
        return false;
    }
    return true;
}

void ControlRequest::prepare(int viewer)
{
    refreshFeedbackRows();
    prepareParSet(viewer);
}

void ControlRequest::holdReply(
    ReplyWriter& reply, std::string_view head, SessionId sessionId, int viewer, WebSessions& sessions)
{
    // The log-in count is noted before the request's changes are applied; renewAfterLogIn compares
    // against it. `head` is only a view, so its text must live until replyEnded.
    held_ = HeldReply{head, &sessions, sessionId, viewer, logInsOf(viewer)};
    reply.startWith(this);
}

std::uint32_t ControlRequest::logInsOf(int viewer) const
{
    const CommonBase* common = parts_.sources != nullptr ? parts_.sources->common : nullptr;
    // Zero stands for no count. The same zero comes back at the later comparison, so such a viewer
    // never triggers a renewal.
    if (common == nullptr || viewer < 0 || viewer >= LoginState::viewerCount)
        return 0;
    return common->login.logIns[static_cast<std::size_t>(viewer)];
}

std::optional<ControlRequest::SessionId> ControlRequest::renewAfterLogIn()
{
    if (held_.sessions == nullptr || held_.id == remoteSessionId)
        return std::nullopt;
    const std::uint32_t logIns = logInsOf(held_.viewer);
    if (logIns == held_.logIns)
        return std::nullopt;
    // Noted before the renewal, so one log-in is handled once: after replyStarts has renewed the
    // id, replyEnded finds equal counts and does nothing. A renewal that fails is not tried again
    // either.
    held_.logIns = logIns;
    const SessionId fresh = held_.sessions->renewId(held_.id);
    if (fresh == WebSessions::noSession)
        return std::nullopt;
    held_.id = fresh;
    return fresh;
}

std::string ControlRequest::movedTo(ReplyWriter& reply) const
{
    const std::uint16_t port = reply.connection().portMovedTo();
    if (port == 0)
        return {};
    const Param* serving = parts_.rows->paramById(PARAM_WARNING_WEBINTE);
    // The port number goes out only if the row exists and is active for this viewer; a missing row
    // counts as no right to see it.
    if (serving != nullptr && held_.viewer >= 0 && ControlParams::isActiveForGui(*serving, held_.viewer))
        return std::to_string(port);
    return std::string(anotherPort);
}

void ControlRequest::replyStarts(ReplyWriter& reply)
{
    const std::optional<SessionId> fresh = renewAfterLogIn();
    const std::string moved = movedTo(reply);
    if (reply.webSocket()) {
        // Sent ahead of the reply, as a WebSocket reply has no head to carry the lines.
        if (fresh)
            reply.sendTextMessage(fmt::format("{}: {}", sessionHeader, *fresh));
        if (!moved.empty())
            reply.sendTextMessage(fmt::format("{}: {}", movedHeader, moved));
        return;
    }
    if (held_.head.empty())
        return;
    std::string head(held_.head);
    // The head must end with its blank line. Inserting two characters before the end puts the new
    // line ahead of that final CRLF: "A: 1\r\n\r\n" becomes "A: 1\r\nX-Zozuzori-Session:
    // 7\r\n\r\n". The moved line then goes in after it by the same rule.
    if (fresh)
        head.insert(head.size() - 2, fmt::format("{}: {}\r\n", sessionHeader, *fresh));
    if (!moved.empty())
        head.insert(head.size() - 2, fmt::format("{}: {}\r\n", movedHeader, moved));
    reply.sendString(head);
}

void ControlRequest::replyEnded(ReplyWriter& reply)
{
    // Detached first, so that the message below does not count as the start of another reply.
    reply.startWith(nullptr);
    if (const std::optional<SessionId> fresh = renewAfterLogIn(); fresh && reply.webSocket())
        reply.sendTextMessage(fmt::format("{}: {}", sessionHeader, *fresh));
    // Drops the borrowed head and session pointer, which may not outlive the request.
    held_ = {};
}

void ControlRequest::refreshFeedbackRows()
{
    const auto* instance = parts_.sources != nullptr ? parts_.sources->instance : nullptr;
    // Without an instance both rows keep their last values.
    if (instance == nullptr)
        return;
    if (auto* row = parts_.rows->paramAs<PInt>(PARAM_CRVL_FEEDBACK_STREAM_STATUS))
        row->setValue(instance->timingHistory.streamState.load());
    if (auto* row = parts_.rows->paramAs<PInt>(PARAM_CRVL_FEEDBACK_AUDIO_PLAYING_NOW))
        row->setValue(instance->timingHistory.outputState.load());
}

void ControlRequest::prepareParSet(int viewer)
{
    FaultGuard::runGuarded(FaultGuard::prepareParSet, [&] {
        parts_.sync->syncAsInternalUserWithStatus();
        if (parts_.sources != nullptr)
            DisplayHistories::markSampleHistory(*parts_.sources, viewer);
        // Cleared between the two refreshes, so a redraw flag raised by the second one survives
        // for the viewer.
        if (viewer >= 0 && viewer < Model::viewerCount)
            parts_.model->redrawFlags[static_cast<std::size_t>(viewer)].store(0, std::memory_order_relaxed);
        parts_.sync->syncAsInternalUser();
    });
}

void ControlRequest::finish()
{
    // The exchange clears the flag before the step runs, so a change flagged during the step is
    // kept for the next one.
    if (parts_.model->updatePending.exchange(false))
        update();
    parts_.sync->syncRowStates();
}

ControlRequest::Settled ControlRequest::settle(std::int32_t id)
{
    // Without a flagged change no step runs, and the host is not asked: its answers would concern
    // an earlier step. Taking the flag here also spares finish a second step for the same change.
    if (!parts_.model->updatePending.exchange(false))
        return {};
    update();
    if (parts_.host == nullptr)
        return {};
    return {parts_.host->refusal(id), parts_.host->waiting(id)};
}

void ControlRequest::update()
{
    FaultGuard::runGuarded(FaultGuard::parSetUpdate, [&] {
        if (parts_.host != nullptr)
            parts_.host->updateParSet();
        else
            parts_.sync->syncAsInternalUser();
    });
}

void ControlRequest::postPopupMessage(std::string_view kind, std::string_view text)
{
    const std::string_view client = RequestPeer::current();
    if (parts_.host != nullptr) {
        parts_.host->postPopupMessage(text);
        // The log summary takes `kind` as its key and the full text as the detail, so popups
        // differing only in particulars are summed together.
        messages_.log(ZozuzoriLogger::LOG_INFO, "Popup: " + std::string(kind), client, "Popup: " + std::string(text));
        return;
    }
    messages_.log(ZozuzoriLogger::LOG_WARNING, kind, client, text);
}
