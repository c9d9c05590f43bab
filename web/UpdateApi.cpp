#include "web/UpdateApi.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"
#include "params/Model.h"
#include "params/Param.h"
#include "params/ParamRegistry.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WaveRenderContext.h"
#include "params/WordWriter.h"
#include "tables/ParamIds.h"
#include "web/ControlParams.h"
#include "web/ControlRequest.h"
#include "web/ReplyWriter.h"
#include "web/RequestPeer.h"
#include "web/UrlNumber.h"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <mutex>
#include <string>

UpdateApi::UpdateApi(ControlRequest& request)
    : request_(request)
    , words_(std::make_unique<std::uint16_t[]>(bufferWords))
    , render_(std::make_unique<WaveRenderContext>())
{
}

UpdateApi::~UpdateApi() = default;

void UpdateApi::handle(
    std::string_view path, ReplyWriter& reply, WebSessions& sessions, std::unique_lock<RequestMutex>* requestLock)
{
    const std::string_view rest = path.substr(std::min<std::size_t>(path.size(), 7)); // after "/update"
    const ControlRequest::SessionId sessionId = UrlNumber::readWide(rest);
    const int viewer = request_.openSession(sessionId, reply, sessions);
    if (viewer < 0)
        return;
    // The fixed-record mode does not follow the pace of the displays.
    if (!reply.fixedRecords() && !request_.waitForGuiRefresh(viewer, sessionId, requestLock, reply, sessions))
        return;
    std::lock_guard lock(request_.rowsMutex());
    request_.prepare(viewer);
    request_.holdReply(reply, reply.channel() ? std::string_view() : header, sessionId, viewer, sessions);
    const std::size_t slash = rest.find('/');
    runGroups(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1), viewer, reply);
    request_.replyEnded(reply);
    request_.finish();
}

void UpdateApi::runGroups(std::string_view groups, int viewer, ReplyWriter& reply)
{
    position_ = firstWord;
    lastRecordEnd_ = firstWord;
    reports_ = 0;
    popups_ = 0;
    int index = 0;
    bool hexadecimal = true;
    bool negative = false;
    values_[0] = 0;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const char c = groups[k];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hexadecimal && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (c == '-') {
            negative = true;
        } else if (digit >= 0) {
            // Modulo 2^32, so a decimal up to 4,294,967,295 gives its bit pattern (floats are sent
            // that way); a minus makes every later digit of the number count negatively.
            const std::uint32_t base = hexadecimal ? 16U : 10U;
            const auto d = static_cast<std::uint32_t>(digit);
            auto& value = values_[static_cast<std::size_t>(index)];
            const std::uint32_t scaled = static_cast<std::uint32_t>(value) * base;
            value = static_cast<std::int32_t>(negative ? scaled - d : scaled + d);
        } else if (c == ',' && index < maxValues - 1) {
            ++index;
            values_[static_cast<std::size_t>(index)] = 0;
            hexadecimal = false;
            negative = false;
        } else if (c == '/') {
            endGroup(viewer, index, reply, groups.substr(k));
            index = 0;
            values_[0] = 0;
            hexadecimal = true;
            negative = false;
        } else {
            reportBadCharacter(groups.substr(k));
        }
    }
    // Digits after the last "/" belong to no group.
    sendPart(reply, true);
    if (reports_ > maxReports)
        std::fprintf(reportStream, "Bad characters in string: %d more not shown\n", reports_ - maxReports);
    if (popups_ > maxReports)
        request_.messages().log(ZozuzoriLogger::LOG_WARNING, "HttpServer: more unknown widget IDs in one request",
            RequestPeer::current(),
            fmt::format("HttpServer: {:d} more unknown widget IDs in one request", popups_ - maxReports));
}

void UpdateApi::reportBadCharacter(std::string_view rest)
{
    ++counters_.badCharacters;
    // One request of bad characters must not flood the error stream while the request mutex is
    // held: a few reports with the start of the rest, then a count.
    if (++reports_ > maxReports)
        return;
    const std::string_view shown = rest.substr(0, std::min(rest.size(), reportedText));
    std::fprintf(reportStream, "Bad character in string - %.*s\n", static_cast<int>(shown.size()), shown.data());
    std::fflush(reportStream);
}

void UpdateApi::endGroup(int viewer, int count, ReplyWriter& reply, std::string_view)
{
    const std::int32_t id = values_[0] & 0xFFFF;
    Param* param = isParamIdInRange(id) ? request_.rows().paramById(id) : nullptr;
    if (param == nullptr) {
        ++counters_.unknownWidgets;
        if (++popups_ <= maxReports) {
            char text[64];
            std::snprintf(text, sizeof text, "HttpServer: Got unknown widget ID: %d", id);
            request_.postPopupMessage("HttpServer: Got unknown widget ID", text);
        }
        return;
    }
    applyWidgetUpdate(*param, viewer, count);
    if (position_ > lastRecordEnd_) {
        words_[static_cast<std::size_t>(position_)] = endOfRecord;
        ++position_;
        lastRecordEnd_ = position_;
        if (position_ > partWords) {
            sendPart(reply, false);
            position_ = firstWord;
            lastRecordEnd_ = firstWord;
        }
    }
}

void UpdateApi::applyWidgetUpdate(Param& param, int viewer, int count)
{
    const std::int32_t word = values_[0];
    const UpdateContext context{nullptr, 0, viewer, render_.get()};
    UpdateRecord record = UpdateRecord::fromFirstValue(context, word);
    // A view index pairs a session's viewer with the next index (its second view); any other
    // index would reach another session's viewer and consume that viewer's change flags.
    if (record.view != 0 && record.view != 1)
        record.viewer = 30;
    if ((word & (1 << 17)) != 0)
        param.held.store(true, std::memory_order_relaxed);
    record.initial = param.held.load(std::memory_order_relaxed);

    Model& model = request_.model();
    if (param.isGraph())
        param.graphData(viewer, model.viewerTimeOffset[static_cast<std::size_t>(viewer)].load());
    const std::uint64_t logIn = request_.logInNumber(viewer);
    param.readWords(context, ReceivedValues(values_, count), record);

    const bool active = ControlParams::isActiveForGui(param, viewer);
    // What the page's operator did, not its polling: values beyond a display's size (a change, a
    // press, a zoom), or a row the viewer sees asked for its description (a page opened; a page
    // asks for that once per row it shows). A press that logged the viewer in (its log-in
    // button) is not: a log-in alone puts no view in use.
    if ((count > record.sizeValues || ((word & (1 << 17)) != 0 && active)) && request_.logInNumber(viewer) == logIn)
        request_.noteUse(viewer);
    const bool valuesDue = active
        && (param.valueChangedFor.test(record.viewer) || param.itemValue(record.viewer) != 0 || record.forced
            || record.initial);
    if (!valuesDue)
        record.initial = false;
    const bool stateChanged = param.stateChangedFor.take(viewer);
    const bool dirty = param.takeDirty(viewer);
    // Values the viewer may not apply: the row's record goes back all the same, its editable bit
    // clear, so that the reply says the write was refused.
    const bool refusedWrite = count > 0 && !param.isEnabledAtLevel(viewer);
    // A page's first request for a row its viewer may not see is answered with the row's state
    // alone: the page then says why it shows nothing ("Log in to see ...") rather than wait for
    // ever. A new session in a viewer's slot finds that slot's change flags long taken.
    const bool firstAskedUnseen = (word & (1 << 17)) != 0 && !active;
    if (!stateChanged && !dirty && !valuesDue && !refusedWrite && !firstAskedUnseen)
        return;

    const int start = position_;
    // One word stays free behind the record for its end mark.
    WordWriter words(std::span<std::uint16_t>(words_.get(), bufferWords - 1), position_);
    const unsigned bits = (active ? 1U : 0U) | (ControlParams::isOperable(param) ? 2U : 0U)
        | (param.isEnabledAtLevel(viewer) ? 4U : 0U) | (record.initial ? 8U : 0U);
    words.word(static_cast<std::uint32_t>(param.widgetType()));
    words.word(0);
    words.word(0);
    words.word(static_cast<std::uint32_t>(param.id));
    words.word(static_cast<std::uint32_t>(record.view));
    words.word(bits);
    if (record.initial) {
        const std::string item = ControlParams::itemText(param, record.viewer);
        const std::string_view label = std::string_view(item).substr(0, item.find('|'));
        words.text(label, maxLabel);
        param.writeWidgetWords(words);
        param.held.store(false, std::memory_order_relaxed);
    }
    if (valuesDue)
        param.writeWords(context, record, words);
    if (words.dropped() > 0) {
        // Never reached by the program's own rows (the largest record is far below the room a
        // record always has); a record that does not fit is left out whole.
        position_ = start;
        if (++counters_.droppedRecords == 1 && request_.logger() != nullptr)
            request_.logger()->log(ZozuzoriLogger::LOG_WARNING,
                "HttpServer: the record of widget {:d} does not fit the reply and is left out", param.id);
        return;
    }
    const auto length = static_cast<std::uint32_t>(position_ - start - 6);
    words_[static_cast<std::size_t>(start + 1)] = static_cast<std::uint16_t>(length & 0xFFFFU);
    words_[static_cast<std::size_t>(start + 2)] = static_cast<std::uint16_t>(length >> 16);
}

void UpdateApi::sendPart(ReplyWriter& reply, bool final)
{
    std::uint16_t* first = words_.get() + firstWord;
    const auto count = static_cast<std::size_t>(position_ - firstWord);
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i)
            first[i] = static_cast<std::uint16_t>((first[i] >> 8) | (first[i] << 8));
    }
    reply.sendBinaryMessage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(first), 2 * count), final, 0);
}
