#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts that the generated page scripts and the JSON control API carry inside string literals.
namespace ScriptText {

// The escaping of texts inside a script's string literal: a double quote, a single quote and a
// backslash get a backslash in front, a line feed becomes backslash and "n", a carriage return
// backslash and "r". `capacity` counts a terminator as the fixed buffers of the page writers do:
// copying stops once the output holds capacity - 2 characters or more (an escape pair is always
// completed, so at most capacity - 1 characters); a capacity below 3 gives the empty text. The
// source ends at its first zero byte.
std::string escapeForScript(std::string_view source, std::size_t capacity);

// A help text inside a script string literal: line feed as backslash and "n", carriage return as
// backslash and "r", double quote and backslash each with a backslash in front; everything else,
// the single quote included, as it stands. Appended to `out`.
void appendEscapedHelpText(std::string& out, std::string_view text);

// A text inside a JSON string, appended to `out`. Double quote and backslash get a backslash in
// front; a line feed is written as backslash and "n", a carriage return as backslash and "r"
// (with `lineBreaksAsN` both become backslash and "n", the form of the message list); the other
// control characters as \u00XX. Valid UTF-8 sequences pass unchanged; a byte that starts none is
// taken as a Latin-1 character and written as \u00XX, so the reply is always valid JSON and a
// text without such characters is written exactly as it stands.
void appendJsonEscaped(std::string& out, std::string_view text, bool lineBreaksAsN = false);

// The text as UTF-8: valid sequences as they stand, every byte that starts none taken as a Latin-1
// character (a text an older settings file or a stream carried), so that a page in one encoding
// shows it rather than a replacement mark.
std::string asUtf8(std::string_view text);

// A text inside HTML, as an element's text or a quoted attribute: &, <, >, " and ' as entities.
std::string escapeHtml(std::string_view text);

// The enumerations that both objects scripts define before anything uses them.
inline constexpr std::string_view widgetTypeLine
    = "const WIDGETTYPE = {OMITTED: 0, WAVE: 1, MPX: 2, RF: 3, PEQ: 4, DISPLAYONE: 5, DISPLAYTWO: 6, SLIDER: 7, "
      "BOOL_CHECK: 8, HEX: 9, DEC: 10, STRING: 11, ENUM: 12, BOOL_SWITCH: 13, ENUMACTION2: 14, MBBANDS: 15, "
      "BUTTON: 16, SPECTRUM: 17, ENUMACTION2A: 18, ZELTRAKOEKERROR: 19, ZOZUZORIRECEIVER: 20, HEADER: 21, "
      "DISPLAYDBS: 22, LINK: 23, BOOL_STATUS: 24, LISTMANAGER: 25, DCWAVE: 26};\n";
inline constexpr std::string_view scaleTypeLine
    = "const SCALETYPE = {None: 0,   Decibel: 1,   Percent: 2,   Hertz: 3,   Integer: 4};\n";

} // namespace ScriptText
