// The widget script of the classic settings page: its constant text is web/classic/settings-page.js
// (built in as EmbeddedWebTexts::settingsPageScript); only the layout numbers, the box size and
// the session change from page to page.

#include "web/ClassicPages.h"
#include "web/EmbeddedWebTexts.h"

#include <fmt/format.h>

#include <string>

namespace {

constexpr std::string_view firstTitle = "<!--    Widget generation code - override to make new skin    -->";
constexpr std::string_view secondTitle = "<!--      Remaining JavaScript code. Controls behavior.       -->";

// The line of the script text that divides the box builders from the page state and handlers:
// each part is a script element of its own, under its own title.
constexpr std::string_view handlersMark = "// ---- page state and input handlers ----\n";

// The builders with the box size of the page's column width in place of its two placeholders.
std::string withBoxSize(std::string_view text, const std::string& width, const std::string& height)
{
    std::string out;
    for (;;) {
        const std::size_t at = text.find('@');
        const std::string_view rest = at == std::string_view::npos ? std::string_view() : text.substr(at);
        if (rest.starts_with("@boxWidth@") || rest.starts_with("@boxHeight@")) {
            const bool isWidth = rest.starts_with("@boxWidth@");
            out += text.substr(0, at);
            out += isWidth ? width : height;
            text.remove_prefix(at + (isWidth ? 10 : 11));
            continue;
        }
        if (at == std::string_view::npos) {
            out += text;
            return out;
        }
        out += text.substr(0, at + 1);
        text.remove_prefix(at + 1);
    }
}

} // namespace

std::string ClassicPages::widgetScript(int widthProcent, int widthPixels, SessionId sessionId) const
{
    const std::string commentLine = "<!-- -------------------------------------------------------- -->\n";
    const std::string emptyLine = "<!--" + std::string(58, ' ') + "-->\n";
    const auto box = [&](std::string_view title) {
        std::string text = commentLine + emptyLine;
        text += title;
        text += '\n';
        return text + emptyLine + commentLine;
    };
    const std::string_view script = EmbeddedWebTexts::settingsPageScript;
    const std::size_t mark = script.find(handlersMark);
    std::string_view builders = script.substr(0, mark);
    // The file's own head comment is for its readers, not for the page.
    while (builders.starts_with("//") && builders.find('\n') != std::string_view::npos)
        builders.remove_prefix(builders.find('\n') + 1);
    const std::string_view handlers
        = mark == std::string_view::npos ? std::string_view() : script.substr(mark + handlersMark.size());
    const std::string boxWidth = std::to_string(skinColumnWidth_ - skinBoxMargin_);
    const std::string boxHeight = std::to_string(skinBoxHeight_);

    std::string out = box(firstTitle);
    out += "<script type=\"text/javascript\">\n";
    out += fmt::format("    var width_procent = {};\n", widthProcent);
    out += fmt::format("    var width_pixels = {};\n", widthPixels);
    out += withBoxSize(builders, boxWidth, boxHeight);
    out += "</script>\n\n\n\n\n";
    out += box(secondTitle);
    out += "<script type=\"text/javascript\">\n";
    out += handlers;
    out += "</script>\n\n";
    out += "<script src=\"/image/jquery-1.8.3.min.js\"></script>\n";
    out += "<script src=\"/image/main.js\"></script>\n";
    out += "<script src=\"/image/zeltra.js\"></script>\n";
    out += fmt::format("<script src=\"../old_objects.js?{}\"></script>\n", sessionId);
    return out;
}
