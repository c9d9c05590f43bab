/*
 * Writes the two JavaScript replies that describe the parameter rows to a browser page. Each
 * request takes the rows' mutex, settles its session first and sends nothing more when that fails,
 * since the error reply has then gone out. Header, fixed definitions and row lines follow in that
 * order; the row lines gather in a buffer that is sent whenever it passes sendThreshold. The short
 * script lists just the widget type of each row, while the classic one asks declaration() for a
 * call per row: it prepares the shared arguments, and a visitor picks the call by the row's class
 * and kind.
 */
#include "web/ObjectsScripts.h"

#include "params/PBool.h"
#include "params/PDisplayOne.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamRegistry.h"
#include "params/ParamSlider.h"
#include "tables/HelpTexts.h"
#include "web/ControlParams.h"
#include "web/EmbeddedWebTexts.h"
#include "web/ReplyWriter.h"
#include "web/ScriptText.h"
#include "web/UrlNumber.h"
#include "web/WebSessions.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// Counted before escaping, so the cut never falls inside an escape sequence; with 100 here and 200
// below, a half fits whole as long as escaping adds no more than one character to each.
constexpr std::size_t partLength = 100; // characters of each half of an item text
constexpr std::size_t partCapacity = 200; // an escaped half
constexpr std::size_t textCapacity = 16384; // an escaped text value

const char* flag(bool value) noexcept
{
    // Both letters go into the calls without quotes, so the page must know T and F as names. This
    // T has nothing to do with the table T of writeObjectsJs, which belongs to the other script.
    return value ? "T" : "F";
}

// A slider position as the script takes it: within 0 to 1, and 0 for a position that is no number.
double clampedPosition(float position) noexcept
{
    // NaN compares false with everything, so the clamp below would hand it on, and it would be
    // printed as a word instead of a number.
    if (std::isnan(position))
        return 0.0;
    return std::clamp(static_cast<double>(position), 0.0, 1.0);
}

// For numbers without a fixed range: 37.5 stays 37.5, while NaN and both infinities become 0,
// because printf would write them as nan or inf, which the script would read as names.
double finiteOrZero(float value) noexcept
{
    return std::isfinite(value) ? static_cast<double>(value) : 0.0;
}

bool isRowDeclared(const Param& param) noexcept
{
    return param.id >= 0 && param.kind != ParamKinds::copy;
}

} // namespace

ObjectsScripts::ObjectsScripts(
    ParamRegistry& rows, std::recursive_mutex& rowsMutex, const HelpTextTable& helpTexts, std::int64_t startedMs)
    : rows_(rows)
    , rowsMutex_(rowsMutex)
    , helpTexts_(helpTexts)
    , startedMs_(startedMs)
{
}

// Sends the error reply itself, so a caller that gets a negative viewer must return without
// writing. On success without a seat the viewer is a plain 0, which means no more than that the
// session is known.
ObjectsScripts::Session ObjectsScripts::resolveSession(
    std::string_view path, std::size_t nameLength, ReplyWriter& reply, WebSessions& sessions, bool seat)
{
    Session session;
    // nameLength is the length of the bare path, 11 for "/objects.js", so "/objects.js?57" has its
    // question mark at index 11 and the number is read from index 12. Without a query the id stays
    // 0.
    if (path.size() > nameLength && path[nameLength] == '?')
        session.id = UrlNumber::readWide(path.substr(nameLength + 1));
    if (session.id == 0)
        session.id = sessions.createSession();
    if (!seat) {
        // The application's script needs no viewer: the id waits until the page uses it.
        session.viewer = sessions.knows(session.id) ? 0 : -1;
    } else {
        // -1 gives the remote-control viewer without touching a slot; a page's id takes its slot
        // now, which ages the other slots once more.
        session.viewer = sessions.findSession(session.id);
        // Has to come before the general test for a negative viewer, and returns at once, so that
        // the 503 is not followed by the 409.
        if (session.viewer == WebSessions::allInUse) {
            reply.sendStatusPage(503, "SESSIONS IN USE", WebSessions::allInUseText);
            return session;
        }
        // The widget model is the classic page's first step of its work.
        if (session.viewer >= 0)
            sessions.noteWork(session.id);
    }
    if (session.viewer < 0)
        reply.sendString(sessionErrorReply);
    return session;
}

void ObjectsScripts::writeObjectsJs(std::string_view path, ReplyWriter& reply, WebSessions& sessions)
{
    // Held until the last piece is sent, so code that honours the mutex cannot change rows between
    // pieces; a slow send therefore delays everyone else who needs it.
    std::lock_guard lock(rowsMutex_);
    const Session session = resolveSession(path, 11, reply, sessions, false);
    if (session.viewer < 0)
        return;
    reply.sendString(ReplyWriter::header(contentType, ReplyWriter::CacheForm::oneHour, false));
    reply.sendString("let WEBSOCKETS_SUPPORTED = true ;\n\n");
    reply.sendString(fmt::sprintf(
        "let GUI_INDEX = \"%d\";\nlet ZOZ_STARTED = %lld;\n", session.id, static_cast<long long>(startedMs_)));
    reply.sendString(ScriptText::widgetTypeLine);
    reply.sendString(ScriptText::scaleTypeLine);
    reply.sendString("let WIDGETS = {};\n");
    reply.sendString("let T = {};\n");
    if (reply.failed())
        return;
    // The sizes agree with the literals DeclarationWriter puts in its calls, such as 2048 for a
    // wave and 64 for a spectrum; changing one place alone makes the two scripts differ.
    std::string buffer = "const MAX_SIZE_X_WAVE =         2048;\n"
                         "const MAX_SIZE_X_CRVLRECEIVER = 1024;\n"
                         "const MAX_SIZE_X_MBBANDS =      1024;\n"
                         "const MAX_SIZE_X_PEQ =          2048;\n"
                         "const MAX_SIZE_X_RF =           1024;\n"
                         "const MAX_SIZE_X_SPECTRUM =     64;\n"
                         "const MAX_SIZE_X_MPX =          1024;\n"
                         "const MAX_KOEK_ERRORS =         64;\n";
    for (const ParamRegistry::Row& row : rows_.rows()) {
        const Param& param = *row.param;
        if (!isRowDeclared(param))
            continue;
        buffer += fmt::sprintf("T[%d]=%d;", param.id, static_cast<int>(param.widgetType()));
        if (buffer.size() > sendThreshold) {
            reply.sendString(buffer);
            buffer.clear();
        }
    }
    if (!buffer.empty())
        reply.sendString(buffer);
    reply.sendString("\n");
}

void ObjectsScripts::writeOldObjectsJs(std::string_view path, ReplyWriter& reply, WebSessions& sessions)
{
    std::lock_guard lock(rowsMutex_);
    const Session session = resolveSession(path, 15, reply, sessions, true);
    if (session.viewer < 0)
        return;
    reply.sendString(ReplyWriter::header(contentType, ReplyWriter::CacheForm::oneHour, false));
    reply.sendString("var WEBSOCKETS_SUPPORTED = true ;\n\n");
    reply.sendString(fmt::sprintf(
        "var GUI_INDEX = \"%d\";\nvar ZELTRA_STARTED = %lld;\n\n", session.id, static_cast<long long>(startedMs_)));
    reply.sendString(ScriptText::widgetTypeLine);
    reply.sendString(ScriptText::scaleTypeLine);
    reply.sendString(EmbeddedWebTexts::widgetLibrary);
    if (reply.failed())
        return;
    std::string buffer;
    for (const ParamRegistry::Row& row : rows_.rows()) {
        const Param& param = *row.param;
        if (!isRowDeclared(param))
            continue;
        // The help line assigns to a property of WIDGET[id], so it has to follow the call that
        // declares the same row.
        buffer += declaration(param, session.viewer);
        buffer += helpLine(param.id);
        // Sent whole lines at a time, so no line is ever cut.
        if (buffer.size() > sendThreshold) {
            reply.sendString(buffer);
            buffer.clear();
        }
    }
    if (!buffer.empty())
        reply.sendString(buffer);
    reply.sendString("}\n\n");
}

std::string ObjectsScripts::helpLine(std::int32_t id) const
{
    if (!helpTexts_.published(id))
        return {};
    std::string line = fmt::sprintf("WIDGET[%d].help = \"", id);
    ScriptText::appendEscapedHelpText(line, helpTexts_.text(id));
    line += "\";\n";
    return line;
}

namespace {

// The declaration call of one row: the visit of the row's class writes its call when the row's kind
// is one the class declares; a row of any other class is declared by its kind alone, or by the
// fallback line. The prefix (id, enabled, active), the label and value texts and the editable flag
// are the row's whatever its class.
class DeclarationWriter final : public ConstParamVisitor {
public:
    // `hidden`: the viewer's rights do not show the row, which is declared with its kind alone and
    // neutral values (nothing of what it holds).
    DeclarationWriter(int viewer, bool hidden, const std::string& prefix, const std::string& labels,
        const std::string& values, const char* editable)
        : viewer_(viewer)
        , hidden_(hidden)
        , p(prefix.c_str())
        , l(labels.c_str())
        , v(values.c_str())
        , editable_(editable)
    {
    }

    std::string line;

    void visitRow(const Param& row) override
    {
        // Also where the other visits end up when the kind does not fit their class. Uses only the
        // shared arguments and fixed sizes, so nothing here depends on hidden_.
        switch (row.kind) {
        case ParamKinds::subLevel:
        case ParamKinds::heading: line = fmt::sprintf("AddHeader(%s,%s,%s);\n", p, l, v); return;
        case ParamKinds::wave: line = fmt::sprintf("AddWave(%s,%s,%s,%d);\n", p, l, v, 2048); return;
        case ParamKinds::dcWave: line = fmt::sprintf("AddDcWave(%s,%s,%s,%d);\n", p, l, v, 2048); return;
        case ParamKinds::mpx: line = fmt::sprintf("AddMpx(%s,%s,%s,%d);\n", p, l, v, 1024); return;
        case ParamKinds::multiband: line = fmt::sprintf("AddMbBands(%s,%s,%s,%d);\n", p, l, v, 1024); return;
        case ParamKinds::button: line = fmt::sprintf("AddButton(%s,%s,%s);\n", p, l, v); return;
        case ParamKinds::rf: line = fmt::sprintf("AddRf(%s,%s,%s,%d);\n", p, l, v, 1024); return;
        case ParamKinds::spectrum: line = fmt::sprintf("AddSpectrum(%s,%s,%s,%d);\n", p, l, v, 64); return;
        case ParamKinds::messageList: line = fmt::sprintf("AddKoekError(%s,%s,%s,%d);\n", p, l, v, 64); return;
        case ParamKinds::receiverStatus: line = fmt::sprintf("AddCrvlReceiver(%s,%s,%s,%d);\n", p, l, v, 1024); return;
        // The text after the call is a comment in the generated script, so the line break at the
        // end is what keeps it from swallowing the next declaration.
        default: line = fmt::sprintf("AddWidget(%s,%s,%s,false,false); // No info available\n", p, l, v); return;
        }
    }

    void visitBool(const PBool& row) override
    {
        if (row.kind != ParamKinds::boolean)
            return visitRow(row);
        line = fmt::sprintf("AddBool(%s,%s,%s,%s,%d,%d,%d);\n", p, l, v, editable_,
            !hidden_ && row.value(kindLive) ? 1 : 0, row.style, row.showInverted.load() ? 1 : 0);
    }

    void visitFloat(const PFloat& row) override
    {
        if (!ParamKinds::isFloat(row.kind))
            return visitRow(row);
        const ParamSlider& slider = row;
        int normal = 1;
        int drag = 1;
        int fast = 10;
        if (ParamKinds::hasOwnStepSizes(row.kind))
            slider.stepSizes(normal, drag, fast);
        // The number alone; escaped, so that no text of a row can end the script's string.
        const std::string web
            = hidden_ ? std::string() : ScriptText::escapeForScript(ControlParams::webText(row, viewer_), textCapacity);
        line = fmt::sprintf("AddSlider(%s,%s,%s,%s,\"%s\",%f,%f,%.1f,%d,%d,%d);\n", p, l, v, editable_, web.c_str(),
            hidden_ ? 0.0 : clampedPosition(slider.position(kindLive)),
            hidden_ ? 0.0 : clampedPosition(slider.position(2)), finiteOrZero(slider.stepCount()), normal, drag, fast);
    }

    void visitInt(const PInt& row) override
    {
        switch (row.kind) {
        case ParamKinds::integer: {
            const ParamSlider& slider = row;
            const float steps = slider.stepCount();
            const std::string web = hidden_
                ? std::string()
                : ScriptText::escapeForScript(ControlParams::webText(row, viewer_), textCapacity);
            line = fmt::sprintf("AddSlider(%s,%s,%s,%s,\"%s\",", p, l, v, editable_, web.c_str());
            // The three cases fill the same two arguments of the call begun above. Without a
            // positive step count the script gets undefined for both positions; NaN steps also end
            // there, as the comparison is false, and are then printed as 0.0.
            if (hidden_)
                line += "0.000000,0.000000";
            else if (steps > 0.0F)
                line
                    += fmt::sprintf("%f,%f", finiteOrZero(slider.position(kindLive)), finiteOrZero(slider.position(2)));
            else
                line += "undefined,undefined";
            line += fmt::sprintf(",%.1f,1,1,1);\n", finiteOrZero(steps));
            return;
        }
        // Sent as a quoted string, so all 64 bits arrive; a JavaScript number is exact only up to
        // 2^53. No zeros are added here: 255 goes out as ff, with the digit count as a separate
        // argument.
        case ParamKinds::hex:
            line = fmt::sprintf("AddHex(%s,%s,%s,%s,\"%llx\",%d);\n", p, l, v, editable_,
                hidden_ ? 0ULL : static_cast<unsigned long long>(row.value(kindLive)), row.digits);
            return;
        case ParamKinds::dec:
            line = fmt::sprintf("AddDec(%s,%s,%s,%s,\"%lld\",%d);\n", p, l, v, editable_,
                hidden_ ? 0LL : static_cast<long long>(row.value(kindLive)), row.digits);
            return;
        case ParamKinds::listManager: {
            // Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1 and 4294967297
            // becomes 1.
            const auto low32 = [](std::int64_t x) {
                return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x)));
            };
            // A hidden row gives its minimum as the current value, which agrees with the limits
            // sent beside it and tells nothing of the real one.
            line = fmt::sprintf("AddListManager(%s,%s,%s,%d,%d,%d);\n", p, l, v,
                low32(hidden_ ? row.minimum : row.value(kindLive)), low32(row.minimum), low32(row.maximum));
            return;
        }
        default: return visitRow(row);
        }
    }

    void visitEnum(const PEnum& row) override
    {
        if (!ParamKinds::isEnumeration(row.kind))
            return visitRow(row);
        line = fmt::sprintf("AddEnum(%s,%s,%s,%d,%d);\n", p, l, v, hidden_ ? 0 : static_cast<int>(row.value(kindLive)),
            row.kind == ParamKinds::enumeration14 ? 1 : 0);
    }

    void visitString(const PString& row) override
    {
        if (row.kind != ParamKinds::text)
            return visitRow(row);
        // A password's text is not sent, even to a viewer with full rights: the argument stays
        // empty and the flag T tells the page that it is one.
        const bool password = row.isPassword();
        const std::string text
            = password || hidden_ ? std::string() : ScriptText::escapeForScript(row.value(kindLive), textCapacity);
        const std::int32_t hashWith = row.hashWithId();
        line = fmt::sprintf("AddString(%s,%s,%s,%s,%d,\"%s\",%d);\n", p, l, editable_, flag(password),
            hashWith == -1 ? 0 : hashWith, text.c_str(), row.maxLength);
    }

    void visitDisplayText(const PDisplayText& row) override
    {
        if (row.kind != ParamKinds::displayText)
            return visitRow(row);
        const std::string text
            = hidden_ ? std::string() : ScriptText::escapeForScript(row.value(kindLive), textCapacity);
        line = fmt::sprintf(
            "AddDisplayText(%s,%s,%s,%s,%s,\"%s\",%d);\n", p, l, v, editable_, "F", text.c_str(), row.maxLength);
    }

    void visitPeq(const PPeq& row) override
    {
        if (row.kind != ParamKinds::peq)
            return visitRow(row);
        line = fmt::sprintf("AddPEQ(%s,%s,%s,%d,%d);\n", p, l, v, 2048, row.isPercentage ? 1 : 0);
    }

    void visitMeter(const PDisplayOne& row) override
    {
        // Only the scale is sent, no reading, so hidden_ plays no part. The displayDbs form takes
        // neither label nor value text, and no color or scale type.
        const PDisplayOne::Scale& s = row.scale;
        switch (row.kind) {
        case ParamKinds::displayOne:
        case ParamKinds::displayTwo:
            line = fmt::sprintf("%s(%s,%s,%s,%d,%d,%d,%d,%d,%d);\n",
                row.kind == ParamKinds::displayOne ? "AddDisplayOne" : "AddDisplayTwo", p, l, v, s.color, s.scaleType,
                s.range, s.start, s.primaryStep, s.secondaryStep);
            return;
        case ParamKinds::displayDbs:
            line
                = fmt::sprintf("AddDisplayDbs(%s,%d,%d,%d,%d);\n", p, s.range, s.start, s.primaryStep, s.secondaryStep);
            return;
        default: return visitRow(row);
        }
    }

    void visitLink(const PLink& row) override
    {
        if (row.kind != ParamKinds::link)
            return visitRow(row);
        // Always declared enabled and active; the URL goes in as it is stored.
        const std::string always = fmt::sprintf("%d,T,T", row.id);
        line = fmt::sprintf(
            "AddLink(%s,%s,%s,\"%s\",%s);\n", always.c_str(), l, v, row.url.c_str(), row.isUpload ? "true" : "false");
    }

private:
    const int viewer_;
    const bool hidden_;
    // Borrowed from strings of declaration(), which must outlive the visit and stay unchanged. l
    // and v already carry their quotes, so the formats add none.
    const char* const p;
    const char* const l;
    const char* const v;
    const char* const editable_;
};

} // namespace

std::string ObjectsScripts::declaration(const Param& param, int viewer) const
{
    const ParamKind kind = param.kind;
    const bool operable = ControlParams::isOperable(param);
    // A button's call has no editable flag, so the viewer's level is folded into enabled; for
    // other kinds enabled says nothing about that level.
    const bool enabled = kind == ParamKinds::button ? operable && param.isEnabledAtLevel(viewer) : operable;
    const std::string prefix
        = fmt::sprintf("%d,%s,%s", param.id, flag(enabled), flag(ControlParams::isActiveForGui(param, viewer)));

    std::string labels = "\"";
    std::string values = "\"";
    // What the viewer's rights do not show is declared with its label alone (as the page layout
    // names it to anyone), without its value: under password protection a page that has not
    // logged in reads no more here than through the control APIs.
    const bool hidden = viewer >= 0 && !param.allowedFor.test(viewer);
    const std::string item = ControlParams::itemText(param, viewer);
    if (!item.empty()) {
        const std::size_t bar = item.find('|');
        const std::string_view whole(item);
        // "Gain|dB" gives the label Gain and the value dB. Without a bar, find returns npos, so
        // min picks 100 and the start of the text is the label, with an empty value. A bar at the
        // very end also works, since substr accepts a start equal to the length.
        const std::string_view label = whole.substr(0, std::min(bar, partLength));
        const std::string_view value
            = bar == std::string::npos ? std::string_view() : whole.substr(bar + 1, partLength);
        labels += ScriptText::escapeForScript(label, partCapacity);
        // A text row carries its value in its own argument, never in the value texts.
        if (kind != ParamKinds::text && !hidden)
            values += ScriptText::escapeForScript(value, partCapacity);
    }
    labels += '"';
    values += '"';
    // Made only after both texts have their closing quotes: the writer keeps bare pointers, which
    // further appending could leave dangling.
    DeclarationWriter writer(viewer, hidden, prefix, labels, values, flag(param.isEnabledAtLevel(viewer)));
    param.accept(writer);
    return std::move(writer.line);
}
