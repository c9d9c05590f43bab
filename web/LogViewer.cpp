#include "web/LogViewer.h"

#include "web/SafePath.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

LogViewer::LogViewer(std::string logFolder, const std::atomic<bool>* stopping)
    : logFolder_(std::move(logFolder))
    , stopping_(stopping)
{
}

std::string LogViewer::escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

LogViewer::LineStyle LogViewer::styleOf(std::string_view line) noexcept
{
    const auto at = [&](std::size_t column) { return column < line.size() ? line[column] : '\0'; };
    if (line.starts_with("--"))
        return {"#000000", true};
    const bool markedBold = at(24) == '-';
    if (at(24) == 'c')
        return {"#FF0000", false};
    if (at(25) == 'w')
        return {"#DF6F00", markedBold};
    if (at(27) == 'd')
        return {"#A0A0A0", markedBold};
    if (at(27) == 't')
        return {"#808080", markedBold};
    if (at(28) == 'i')
        return {"#009F00", markedBold};
    switch (at(23)) {
    case 'c': return {"#FF0000", false};
    case 'd': return {"#A0A0A0", false};
    case 'i': return {"#009F00", false};
    case 't': return {"#808080", false};
    case 'w': return {"#DF6F00", false};
    default: return {"#0000FF", false};
    }
}

void LogViewer::writeLogList(ReplyWriter& reply) const
{
    reply.sendString("Zozuzori log files:<BR/>\n<BR/>\n");
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(logFolder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statError;
        if (name.starts_with(filePrefix) && name.size() <= maxNameLength && !it->is_directory(statError))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (auto it = names.rbegin(); it != names.rend() && !reply.failed(); ++it) {
        const std::string shown = escapeHtml(*it);
        reply.sendString("<a href=\"" + shown + "\">" + shown + "</a><BR/>\n");
    }
    reply.sendString("<BR/>\nEnd of list.<BR/>");
}

void LogViewer::writeLogFile(ReplyWriter& reply, std::string_view name) const
{
    reply.sendString("Log file <b>" + escapeHtml(name) + "</b><BR/>\n<BR/><tt>\n");
    std::optional<SafePath::ReadOnlyFile> file;
    if (name.starts_with(filePrefix) && name.size() <= maxNameLength && name.find('/') == std::string_view::npos)
        file = SafePath::openInside(logFolder_, name);
    if (!file) {
        // The name alone: the machine's folder layout is nobody's business but the operator's.
        reply.sendString("<font color=#FF0000><b>File not found</b></font> - " + escapeHtml(name) + "<BR/>\n");
        return;
    }

    std::string line;
    line.reserve(maxLineLength);
    std::size_t linesSent = 0;
    const auto show = [&] {
        const LineStyle style = styleOf(line);
        std::string piece = "<font color=\"";
        piece += style.colour;
        piece += "\">";
        piece += style.bold ? "<b>" : "";
        piece += escapeHtml(line);
        piece += style.bold ? "</b>" : "";
        piece += "</font><BR/>\n";
        reply.sendString(piece);
        line.clear();
        // A long file must not hog the machine: a short pause after every 256 lines.
        if (++linesSent % 256 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    std::array<std::uint8_t, 4096> block{};
    for (;;) {
        if (reply.failed() || stopping())
            return;
        const std::size_t n = file->read(block);
        if (n == 0)
            break;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(block[i]);
            if (c == '\n' || c == '\r') {
                if (!line.empty())
                    show();
                continue;
            }
            if (line.size() == maxLineLength)
                show();
            line += c;
        }
    }
    // An unfinished last line (the logger may be writing it) is left out.
    reply.sendString("<BR/>\nEnd of file.<BR/>");
}
