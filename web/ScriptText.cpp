/*
 * Turns raw text into forms that can stand in script literals, JSON strings and HTML, each in one
 * pass from front to back. The JSON and UTF-8 writers share one sequence check and treat a byte
 * that fails it as a single character, then go on at the next byte. The other writers work byte by
 * byte and leave bytes above 0x7F as they are.
 */
#include "web/ScriptText.h"

namespace ScriptText {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there (overlong forms,
// surrogates and code points above U+10FFFF count as invalid, as JSON parsers judge them).
std::size_t utf8SequenceAt(std::string_view text, std::size_t i) noexcept
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t length = 0;
    std::uint32_t low = 0;
    std::uint32_t code = 0;
    // The leads 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        low = 0x80;
        code = c & 0x1FU;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = 0x800;
        code = c & 0x0FU;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = 0x10000;
        code = c & 0x07U;
    } else {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end of a text cut off inside a
    // sequence.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0U) != 0x80U)
            return 0;
        code = (code << 6) | (next & 0x3FU);
    }
    // The bytes E0 80 80 decode to 0, below the 0x800 that three bytes must reach, so they are
    // refused as overlong.
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

void appendUnicodeEscape(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

} // namespace

std::string asUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = utf8SequenceAt(text, i); length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // The two-byte form of a code point from 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0U | (c >> 6));
            out += static_cast<char>(0x80U | (c & 0x3FU));
            ++i;
        }
    }
    return out;
}

std::string escapeForScript(std::string_view source, std::size_t capacity)
{
    std::string out;
    // Also keeps the subtraction below from wrapping round for a capacity of 0 or 1.
    if (capacity < 3)
        return out;
    const std::size_t stopAt = capacity - 2;
    for (const char c : source) {
        // With a capacity of 4 copying stops at 2 characters: from a"b the letter and the escaped
        // quote give 3, and b is left out.
        if (c == '\0' || out.size() >= stopAt)
            break;
        switch (c) {
        case '"':
        case '\'':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Entities go to a separate output and are not scanned again, so their own ampersands are not
    // escaped twice.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// The single quote stays bare, so the literal around the text must use double quotes. Unlike
// escapeForScript, there is no length limit and a zero byte does not end the text.
void appendEscapedHelpText(std::string& out, std::string_view text)
{
    for (const char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
}

void appendJsonEscaped(std::string& out, std::string_view text, bool lineBreaksAsN)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceAt(text, i);
            // Only the one byte is consumed, so a valid character right after a stray lead byte is
            // still recognised.
            if (length == 0) {
                appendUnicodeEscape(out, c);
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        // A carriage return and line feed pair is not merged: with `lineBreaksAsN` it gives two
        // line breaks.
        case '\r': out += lineBreaksAsN ? "\\n" : "\\r"; break;
        default:
            if (c < 0x20)
                appendUnicodeEscape(out, c);
            else
                out += static_cast<char>(c);
            break;
        }
        ++i;
    }
}

} // namespace ScriptText
