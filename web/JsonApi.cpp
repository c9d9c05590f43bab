#include "web/JsonApi.h"

#include "params/Model.h"
#include "params/NumberText.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PCrvlReceiver.h"
#include "params/PDisplayOne.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PWave.h"
#include "params/PZeltraKoekError.h"
#include "params/ParamRegistry.h"
#include "params/ParamTextfield.h"
#include "tables/ParamIds.h"
#include "web/AccountManager.h"
#include "web/ControlParams.h"
#include "web/ControlRequest.h"
#include "web/ReplyWriter.h"
#include "web/ScriptText.h"
#include "web/UrlNumber.h"
#include "web/WebSessions.h"

#include <fmt/printf.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// 0 for a character that is no hexadecimal digit.
int hexValue(char c) noexcept
{
    int d = 0;
    std::from_chars(&c, &c + 1, d, 16);
    return d;
}

template <typename... Args> void appendFormatted(std::string& out, const char* format, const Args&... args)
{
    out += fmt::sprintf(format, args...);
}

// `"name": "value"` with the value escaped.
void appendTextField(std::string& out, const char* name, std::string_view value)
{
    out += '"';
    out += name;
    out += "\": \"";
    ScriptText::appendJsonEscaped(out, value);
    out += '"';
}

// The value of the option whose short name equals the text without its trailing blanks (the last
// such option), as the settings loader matches names.
std::optional<std::int32_t> optionByName(const PEnum& row, std::string_view text)
{
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    std::optional<std::int32_t> found;
    for (const OptionEntry& entry : row.options()) {
        if (entry.name != nullptr && text == entry.name)
            found = entry.value;
    }
    return found;
}

// Why a new value changed nothing: the row takes none, or the viewer may not change it.
std::string notChangedText(const Param& row)
{
    if (!row.isEnabledAtLevel(-1))
        return "not changed: it shows a value and takes none";
    return "not changed: this viewer may not change it; log in with an account that may";
}

// The members of a JSON text's outermost object as strings, in a request as the API takes them: a
// quoted key, a colon and a quoted value, or an object of such pairs one level down. Empty when
// the text is not of that form.
std::string_view skipBlanks(std::string_view text)
{
    while (
        !text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

bool take(std::string_view& text, char c)
{
    text = skipBlanks(text);
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

std::optional<std::string_view> quoted(std::string_view& text)
{
    if (!take(text, '"'))
        return std::nullopt;
    const std::size_t close = text.find('"');
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view found = text.substr(0, close);
    text.remove_prefix(close + 1);
    return found;
}

} // namespace

std::optional<JsonApi::LogInEntry> JsonApi::logInEntry(std::string_view text)
{
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    LogInEntry entry;
    bool user = false;
    bool password = false;
    if (!take(text, '{') || quoted(text) != std::optional<std::string_view>("login") || !take(text, ':')
        || !take(text, '{'))
        return std::nullopt;
    do {
        const auto key = quoted(text);
        if (!key || !take(text, ':'))
            return std::nullopt;
        const auto value = quoted(text);
        if (!value)
            return std::nullopt;
        if (*key == "user") {
            entry.user = *value;
            user = true;
        } else if (*key == "password") {
            entry.password = *value;
            password = true;
        } else {
            return std::nullopt;
        }
    } while (take(text, ','));
    if (!take(text, '}') || !take(text, '}') || !skipBlanks(text).empty() || !user || !password)
        return std::nullopt;
    return entry;
}

JsonApi::JsonApi(ControlRequest& request)
    : request_(request)
{
}

std::string JsonApi::urlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else if (i + 2 < text.size()) {
            out += static_cast<char>(16 * hexValue(text[i + 1]) + hexValue(text[i + 2]));
            i += 2;
        } else {
            // An escape cut short by the end: never read past it.
            if (i + 1 < text.size())
                out += static_cast<char>(16 * hexValue(text[i + 1]));
            else
                out += '%';
            break;
        }
    }
    return out;
}

void JsonApi::handle(
    std::string_view path, ReplyWriter& reply, WebSessions& sessions, std::unique_lock<RequestMutex>* requestLock)
{
    const std::string_view rest = path.substr(std::min<std::size_t>(path.size(), 5)); // after "/json"
    const ControlRequest::SessionId sessionId = UrlNumber::readWide(rest);
    if (request_.accounts() != nullptr) {
        const std::size_t at = rest.find('/');
        const std::string decoded = at == std::string_view::npos ? std::string() : urlDecode(rest.substr(at + 1));
        if (const auto entry = logInEntry(decoded)) {
            logIn(*entry, sessionId, reply, sessions);
            return;
        }
    }
    const int viewer = request_.openSession(sessionId, reply, sessions);
    if (viewer < 0)
        return;
    if (!request_.waitForGuiRefresh(viewer, sessionId, requestLock, reply, sessions))
        return;
    std::lock_guard lock(request_.rowsMutex());
    request_.prepare(viewer);
    reply.resetForRequest();
    request_.holdReply(reply, reply.channel() ? std::string_view() : header, sessionId, viewer, sessions);
    const std::size_t slash = rest.find('/');
    answer(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1), viewer, reply);
    request_.replyEnded(reply);
    request_.finish();
}

void JsonApi::logIn(
    const LogInEntry& entry, ControlRequest::SessionId sessionId, ReplyWriter& reply, WebSessions& sessions)
{
    AccountManager& accounts = *request_.accounts();
    const auto answer = [&](bool in, std::string_view text) {
        std::string out
            = in ? "{ \"login\": { \"value\": \"1\", \"text\": \"" : "{ \"login\": { \"value\": \"0\", \"text\": \"";
        ScriptText::appendJsonEscaped(out, text);
        out += "\" } }\n";
        reply.queueWebSocketText(out);
        reply.flushWebSocketText(true);
    };
    const auto refuse = [&](std::string_view text) {
        reply.resetForRequest();
        if (!reply.channel())
            reply.sendString(header);
        answer(false, text);
    };
    if (sessionId == ControlRequest::remoteSessionId) {
        refuse("The remote-control viewer does not log in: ask for a session (\"/objects.js\") and log in with "
               "its id.");
        return;
    }
    // A page that holds the id, in a slot or still waiting for one; the check comes before any slot
    // is taken, so that wrong tries cost no session.
    if (!sessions.knows(sessionId)) {
        reply.sendStatusPage(409, "SESSION ERROR", ControlRequest::sessionErrorBody);
        return;
    }
    AccountManager::Verdict verdict;
    {
        std::lock_guard lock(request_.rowsMutex());
        verdict = accounts.checkLogIn(entry.user, entry.password);
    }
    if (verdict.kind != AccountManager::Verdict::Kind::accepted) {
        refuse(verdict.text);
        return;
    }
    if (sessions.seatForLogIn(sessionId) < 0) {
        refuse("Log-in not made: every web session is held by an operator who is logged in. Try again later.");
        return;
    }
    const int viewer = request_.openSession(sessionId, reply, sessions);
    if (viewer < 0)
        return;
    std::lock_guard lock(request_.rowsMutex());
    request_.prepare(viewer);
    reply.resetForRequest();
    request_.holdReply(reply, reply.channel() ? std::string_view() : header, sessionId, viewer, sessions);
    accounts.logInChecked(viewer, entry.user, entry.password);
    const bool in = accounts.loggedIn(viewer);
    answer(in, in ? "Logged in as \"" + std::string(entry.user) + "\"." : "Log-in not made.");
    request_.replyEnded(reply);
    request_.finish();
}

void JsonApi::member(std::string_view body)
{
    if (!firstMember_)
        reply_->queueWebSocketText(", ");
    reply_->queueWebSocketText(body);
    firstMember_ = false;
}

void JsonApi::errorMember(std::string_view name)
{
    scratch_.clear();
    scratch_.push_back('"');
    scratch_.append(name.data(), name.size());
    // A name alone would leave the object without a value and the reply unreadable to any JSON
    // parser; with a value the reply stays valid and the quoted name stays as clients match it.
    scratch_.append("\": true");
    member(scratch_);
}

void JsonApi::answer(std::string_view encoded, int viewer, ReplyWriter& reply)
{
    reply_ = &reply;
    viewer_ = viewer;
    firstMember_ = true;
    stop_ = false;
    hasId_ = false;
    pairs_ = {};
    text_ = urlDecode(encoded);
    // A decoded zero byte ends the text.
    const std::size_t end = std::min(text_.find('\0'), text_.size());

    reply.queueWebSocketText("{ ");
    std::array<bool, maxDepth + 1> afterColon{};
    std::array<int, maxDepth + 1> pairIndex{};
    int depth = 0;
    for (std::size_t i = 0; i < end && !stop_; ++i) {
        const char c = text_[i];
        if (c == '{') {
            ++depth;
            if (depth > maxDepth) {
                errorMember("ERROR_TOO_MANY_OPENING_BRACKETS");
                depth = maxDepth;
                stop_ = true;
            } else if (depth == 2) {
                pairs_ = {};
            }
            afterColon[static_cast<std::size_t>(depth)] = false;
            pairIndex[static_cast<std::size_t>(depth)] = 0;
        } else if (c == '}') {
            --depth;
            if (depth < 0) {
                errorMember("ERROR_TOO_MANY_CLOSING_BRACKETS");
                depth = 0;
                break;
            }
            if (depth == 1 && !processEntry())
                break;
        } else if (c == ',') {
            const auto d = static_cast<std::size_t>(depth);
            if (!afterColon[d]) {
                errorMember("ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY");
                stop_ = true;
            }
            afterColon[d] = false;
            pairIndex[d] = std::min(pairIndex[d] + 1, maxPairs - 1);
        } else if (c == ':') {
            const auto d = static_cast<std::size_t>(depth);
            if (afterColon[d]) {
                errorMember("ERROR_SEMICOLON_FOUND_WITHOUT_KEY");
                stop_ = true;
            }
            afterColon[d] = true;
        } else if (c == '"') {
            const std::size_t close = text_.find('"', i + 1);
            if (close == std::string::npos || close >= end) {
                errorMember("ERROR_REACHED_END_WITHOUT_CLOSING_QUITE");
                stop_ = true;
                break;
            }
            const std::string_view string(text_.data() + i + 1, close - i - 1);
            if (depth == 1) {
                idText_ = string;
                hasId_ = true;
            } else if (depth == 2) {
                Pair& pair = pairs_[static_cast<std::size_t>(pairIndex[2])];
                if (afterColon[2]) {
                    pair.value = string;
                    pair.hasValue = true;
                } else {
                    pair.key = string;
                    pair.hasKey = true;
                }
            }
            i = close;
        }
    }
    if (depth != 0)
        errorMember("ERROR_NOT_ALL_BRACKETS_MATCHED");
    reply.queueWebSocketText(" }\n");
    reply.flushWebSocketText(true);
}

bool JsonApi::processEntry()
{
    if (!hasId_) {
        errorMember("ERROR_NO_ID_SENT");
        return false;
    }
    const std::string_view* newValue = nullptr;
    for (const Pair& pair : pairs_) {
        if (!pair.hasKey)
            break;
        if (pair.key == "forced")
            continue;
        if (pair.key == "new_value") {
            newValue = pair.hasValue ? &pair.value : nullptr;
            continue;
        }
        scratch_.clear();
        appendTextField(scratch_, "UNKNOWN_KEY_RECEIVED", pair.key);
        member(scratch_);
        stop_ = true;
    }
    const std::int32_t id = UrlNumber::read(idText_);
    hasId_ = false;
    Param* param = isParamIdInRange(id) ? request_.rows().paramById(id) : nullptr;
    if (param == nullptr) {
        scratch_.clear();
        appendFormatted(scratch_, "\"%d\": \"ERROR_UNKNOWN_ID\"", id);
        member(scratch_);
        return true;
    }
    // A value sent is what the script's or page's operator did; a read alone is no use.
    if (newValue != nullptr)
        request_.noteUse(viewer_);
    reportParameter(*param, id, newValue);
    return true;
}

void JsonApi::stateFields(std::string& out, const Param& param, bool enabled)
{
    appendFormatted(out, "\"enabled\": \"%d\", \"active\": \"%d\"", enabled ? 1 : 0,
        ControlParams::isActiveForGui(param, viewer_) ? 1 : 0);
}

void JsonApi::textField(std::string& out, const Param& param)
{
    out += ", ";
    appendTextField(out, "text", ControlParams::itemText(param, viewer_));
}

// The member of one row: the visit of the row's class writes its form when the row's kind is one
// the class answers in that form; every other row is reported unsupported.
class JsonApi::MemberWriter : public ParamVisitor {
public:
    // `operable`: the row's operable state before the entry changed anything.
    MemberWriter(JsonApi& api, std::string& out, const std::string_view* newValue, bool operable)
        : api_(api)
        , out_(out)
        , newValue_(newValue)
        , operable_(operable)
    {
    }

    bool written = false;

    void visitRow(Param&) override { }

    void visitBool(PBool& row) override
    {
        if (row.kind != ParamKinds::boolean || hidden(row))
            return;
        if (takes(row)) {
            if (const auto v = ControlParams::readInt32(*newValue_)) {
                ControlParams::setValueFromRequest(row, *v != 0);
                settle(row);
            } else {
                notTaken(row, "0 or 1");
            }
        }
        open(row);
        appendFormatted(out_, ", \"value\": \"%d\"", row.value(kindLive) ? 1 : 0);
        close(row);
    }

    void visitFloat(PFloat& row) override
    {
        if (!ParamKinds::isFloat(row.kind) || hidden(row))
            return;
        if (takes(row)) {
            if (const auto v = ControlParams::readFloat(*newValue_); v && row.isInRange(*v)) {
                ControlParams::setValueFromRequest(row, *v);
                settle(row);
            } else {
                // The reason that holds: the range only for a number outside it.
                notTaken(row,
                    NumberText::typedNumber(*newValue_) ? row.valueRange()
                                                        : std::string(NumberText::notANumber(*newValue_)));
            }
        }
        open(row);
        appendFormatted(out_, ", \"value\": \"%f\"", static_cast<double>(row.value(kindLive)));
        close(row);
    }

    void visitInt(PInt& row) override
    {
        if (!ParamKinds::isInteger(row.kind) || hidden(row))
            return;
        if (takes(row)) {
            // A row shown in hexadecimal is given its code in decimal digits, as "value" reports it.
            const bool code = row.kind == ParamKinds::hex;
            const auto v = code ? ControlParams::readCode(*newValue_) : ControlParams::readInt32(*newValue_);
            if (v && row.isInRange(*v)) {
                ControlParams::setValueFromRequest(row, static_cast<std::int64_t>(*v));
                settle(row);
            } else {
                // The reason that holds: what a value must be when the text is none ("8085.5" is
                // no port for not being a whole number), the range only for one outside it.
                const bool whole = code ? NumberText::typedDecimalCode(*newValue_).has_value()
                                        : NumberText::typedWholeNumber(*newValue_).has_value();
                notTaken(row, whole ? row.valueRange() : code ? "a code in decimal digits" : "a whole number");
            }
        }
        open(row);
        appendFormatted(out_, ", \"value\": \"%lld\"", static_cast<long long>(row.value(kindLive)));
        close(row);
    }

    void visitEnum(PEnum& row) override
    {
        if (!ParamKinds::isEnumeration(row.kind) || hidden(row))
            return;
        if (takes(row)) {
            // By short name, as the settings file names options; a name the table does not
            // hold changes nothing (and the operator is told), and a change is range-checked and
            // saved like any other.
            const auto v = optionByName(row, *newValue_);
            const bool taken = v && row.isInRange(*v);
            if (taken)
                ControlParams::setValueFromRequest(row, *v);
            else
                notTaken(row, "the name of one of its options");
            if (row.kind == ParamKinds::enumeration13)
                row.guiHook(api_.viewer_);
            if (taken)
                settle(row);
        }
        open(row);
        out_ += ", ";
        appendTextField(out_, "value", row.valueText(0));
        close(row);
    }

    void visitString(PString& row) override { text(row); }
    // A read-out the program writes (the last ancillary data, for one): reported like a text,
    // never set from a request.
    void visitDisplayText(PDisplayText& row) override { text(row); }

    void visitWave(PWave& row) override
    {
        if (row.kind != ParamKinds::wave || hidden(row))
            return;
        const ControlParams::WaveLevel level = ControlParams::waveLevel(row, api_.viewer_);
        showsOnly();
        open(row);
        appendFormatted(out_, ", \"value\": \"%f\", \"value_db\": \"%f\"", static_cast<double>(level.value),
            static_cast<double>(level.decibels));
        end();
    }

    void visitButton(PButton& row) override
    {
        if (row.kind != ParamKinds::button || hidden(row))
            return;
        // Only an entry with a new value presses the button: a read never acts (reading the
        // "Log out" row must not log the viewer out).
        if (takes(row))
            ControlParams::triggerFromRequest(api_.request_.model(), api_.viewer_, row);
        // Enabled as the viewer's rights stand after the press.
        open(row, operable_ && row.isEnabledAtLevel(api_.viewer_));
        close(row);
    }

    void visitMessageList(PZeltraKoekError& row) override
    {
        if (row.kind != ParamKinds::messageList || hidden(row))
            return;
        if (newValue_ != nullptr && row.mayClear(api_.viewer_)) {
            if (const auto v = ControlParams::readInt32(*newValue_))
                row.clearMessages(*v);
        } else if (newValue_ != nullptr) {
            refused_ = "not changed: this viewer may not clear the messages";
        }
        out_ += "{ ";
        bool first = true;
        // Oldest message first, so that a reader that keeps the members' order reads them as they
        // happened; the member name is the entry's index, which dismissing takes.
        for (const PZeltraKoekError::EntryView& entry : row.entriesInTimeOrder()) {
            if (entry.count == 0)
                continue;
            appendFormatted(
                out_, "%s\"%d\": { \"count\": %d, \"text\": \"", first ? "" : ", ", entry.index, entry.count);
            ScriptText::appendJsonEscaped(out_, entry.text, true);
            out_ += "\" }";
            first = false;
        }
        if (!refused_.empty()) {
            out_ += first ? "" : ", ";
            appendTextField(out_, "refused", refused_);
        }
        out_ += " }";
        written = true;
    }

    void visitMeter(PDisplayOne& row) override
    {
        if (row.kind != ParamKinds::displayOne || hidden(row))
            return;
        const PDisplayOne::Readings r = row.readMeterValues(api_.viewer_);
        showsOnly();
        open(row);
        appendFormatted(out_,
            ", \"main\": \"%f\", \"2nd\": \"%f\", \"limit\": \"%f\", \"gate\": \"%f\", \"median\": \"%f\", "
            "\"release_hold\": \"%f\", \"color\": \"%d\", \"db_range\": \"%f\", \"error\": \"\"",
            static_cast<double>(r[PDisplayOne::main]), static_cast<double>(r[PDisplayOne::second]),
            static_cast<double>(r[PDisplayOne::limit]), static_cast<double>(r[PDisplayOne::gate]),
            static_cast<double>(r[PDisplayOne::median]), static_cast<double>(r[PDisplayOne::releaseHold]),
            row.scale.color, static_cast<double>(std::abs(static_cast<float>(row.scale.range))));
        close(row);
    }

    void visitReceiver(PCrvlReceiver& row) override
    {
        if (row.kind != ParamKinds::receiverStatus || hidden(row))
            return;
        const ControlParams::ReceiverCounts counts = ControlParams::receiverCounts(row);
        showsOnly();
        open(row);
        appendFormatted(out_,
            ", \"total_count\": \"%d\", \"keyframes_received\": \"%d\", \"packets_received\": \"%d\", "
            "\"packets_recovered\": \"%d\", \"played_silence\": \"%d\"",
            counts.total, counts.keyframes, counts.received, counts.recovered, counts.playedSilence);
        end();
    }

private:
    // What the viewer's rights do not show is neither read nor changed: its state alone, as the
    // binary API and the pages give it to that viewer (a new value refused).
    bool hidden(const Param& row)
    {
        if (row.allowedFor.test(api_.viewer_))
            return false;
        open(row);
        if (newValue_ != nullptr)
            refused_ = "not changed: this viewer may not change it; log in with an account that may";
        end();
        return true;
    }
    // A new value is applied only when the entry has one and the viewer may edit the row; one that
    // the viewer may not apply is refused, and the reply says so.
    bool takes(const Param& row)
    {
        if (newValue_ == nullptr)
            return false;
        if (row.isEnabledAtLevel(api_.viewer_))
            return true;
        refused_ = notChangedText(row);
        return false;
    }
    // A row that only shows a reading: a new value for it is refused.
    void showsOnly()
    {
        if (newValue_ != nullptr)
            refused_ = "not changed: it shows a value and takes none";
    }
    // A value the row does not take: told in the message list and in the reply.
    void notTaken(Param& row, std::string_view range)
    {
        row.tellNotTaken(*newValue_, range);
        refused_ = given() + " not taken, it takes " + std::string(range);
    }
    // A new value the row took: the program's update step follows at once, so that the member
    // reads the row as the program keeps it, and a value the program put back (it could not play
    // it) is refused with its reason, which the program told the operator too; one that the
    // program takes once a device answers says so.
    void settle(const Param& row)
    {
        ControlRequest::Settled settled = api_.request_.settle(row.id);
        if (!settled.refused.empty())
            refused_ = given() + " not taken: " + settled.refused;
        waits_ = std::move(settled.waits);
    }
    // The new value as the reply quotes it: at most 40 characters, control characters as '?'.
    std::string given() const
    {
        std::string text = "\"";
        for (const char c : newValue_->substr(0, 40))
            text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        return text + (newValue_->size() > 40 ? "...\"" : "\"");
    }

    void open(const Param& row) { open(row, operable_); }
    void open(const Param& row, bool enabled)
    {
        out_ += "{ ";
        api_.stateFields(out_, row, enabled);
    }
    // The display text and the object's end.
    void close(const Param& row)
    {
        api_.textField(out_, row);
        end();
    }
    // The object's end, with the refusal of a new value when there was one, and why a new value
    // taken is not in force yet.
    void end()
    {
        if (!refused_.empty()) {
            out_ += ", ";
            appendTextField(out_, "refused", refused_);
        }
        if (!waits_.empty()) {
            out_ += ", ";
            appendTextField(out_, "waits", waits_);
        }
        out_ += " }";
        written = true;
    }

    // A text, or a display text (a status the program writes), which is read like a text and
    // never set here; a password field's value is never sent.
    void text(TextValueParam& row)
    {
        if ((row.kind != ParamKinds::text && row.kind != ParamKinds::displayText) || hidden(row))
            return;
        if (row.kind == ParamKinds::displayText) {
            showsOnly();
        } else if (takes(row)) {
            ControlParams::setValueFromRequest(row, *newValue_);
            settle(row);
        }
        open(row);
        out_ += ", ";
        appendTextField(out_, "value", row.isPassword() ? std::string() : row.value(kindLive));
        close(row);
    }

    JsonApi& api_;
    std::string& out_;
    const std::string_view* newValue_;
    const bool operable_;
    std::string refused_;
    std::string waits_;
};

void JsonApi::reportParameter(Param& param, std::int32_t id, const std::string_view* newValue)
{
    std::string& out = scratch_;
    out.clear();
    appendFormatted(out, "\"%d\": ", id);
    if (param.isGraph() && param.allowedFor.test(viewer_))
        param.graphData(viewer_, request_.model().viewerTimeOffset[static_cast<std::size_t>(viewer_)].load());
    MemberWriter writer(*this, out, newValue, ControlParams::isOperable(param));
    param.accept(writer);
    if (!writer.written) {
        out.clear();
        appendFormatted(out, "\"%d\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\"", id);
    }
    member(out);
}
