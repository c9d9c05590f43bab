#include "web/LogViewer.h"

#include "web/SafePath.h"
#include "web/ScriptText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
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
    return ScriptText::escapeHtml(text);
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
        reply.sendString("<a href=\"" + shown + "#" + std::string(newestAnchor) + "\">" + shown + "</a><BR/>\n");
    }
    reply.sendString("<BR/>\nEnd of list.<BR/>");
}

void LogViewer::writeLogFile(ReplyWriter& reply, std::string_view request) const
{
    // "<name>" shows the last part of the file, "<name>?before=<offset>" the part that ends there.
    std::string_view name = request;
    std::optional<std::uint64_t> before;
    if (const std::size_t mark = request.find('?'); mark != std::string_view::npos) {
        name = request.substr(0, mark);
        const std::string_view query = request.substr(mark + 1);
        constexpr std::string_view key = "before=";
        if (query.starts_with(key)) {
            std::uint64_t offset = 0;
            const char* first = query.data() + key.size();
            const auto [end, error] = std::from_chars(first, query.data() + query.size(), offset);
            if (error == std::errc() && end != first)
                before = offset;
        }
    }
    reply.sendString("Log file <b>" + escapeHtml(name) + "</b><BR/>\n<BR/><tt>\n");
    std::optional<SafePath::ReadOnlyFile> file;
    if (name.starts_with(filePrefix) && name.size() <= maxNameLength && name.find('/') == std::string_view::npos)
        file = SafePath::openInside(logFolder_, name);
    struct stat info { };
    if (!file || ::fstat(file->fd(), &info) != 0) {
        // The name alone: the machine's folder layout is nobody's business but the operator's.
        reply.sendString("<font color=#FF0000><b>File not found</b></font> - " + escapeHtml(name) + "<BR/>\n");
        return;
    }

    // The part shown: at most pageBytes ending at `before` (or the end of the file), starting at
    // the first whole line in it, so that a day's log opens at once and the parts join without a
    // line lost or shown twice.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t end = std::min(before.value_or(size), size);
    std::uint64_t start = end > pageBytes ? end - pageBytes : 0;
    std::array<std::uint8_t, 4096> block{};
    const auto readAt = [&](std::uint64_t at, std::uint64_t limit) -> std::size_t {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - at));
        const ssize_t n = want == 0 ? 0 : ::pread(file->fd(), block.data(), want, static_cast<off_t>(at));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    };
    if (start > 0) {
        // Only a part that begins right after a line end begins with a whole line.
        bool found = false;
        std::uint64_t at = start - 1;
        while (!found && at < end) {
            const std::size_t n = readAt(at, end);
            if (n == 0)
                break;
            for (std::size_t i = 0; i < n; ++i) {
                if (block[i] == '\n') {
                    at += i + 1;
                    found = true;
                    break;
                }
            }
            if (!found)
                at += n;
        }
        // A line longer than a part is shown from the middle rather than not at all.
        if (found)
            start = std::min(at, end);
    }
    const std::string link = escapeHtml(name);
    // The earlier part, read backwards in time, opens at its end too.
    const std::string atNewest = "#" + std::string(newestAnchor);
    if (start > 0)
        reply.sendString(
            "<a href=\"" + link + "?before=" + std::to_string(start) + atNewest + "\">Earlier part</a><BR/>\n");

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

    for (std::uint64_t at = start;;) {
        if (reply.failed() || stopping())
            return;
        const std::size_t n = readAt(at, end);
        if (n == 0)
            break;
        at += n;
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
    // An unfinished last line (the logger may be writing it) is left out. The page opens here,
    // at its newest line, when its link names the anchor.
    reply.sendString("<a id=\"" + std::string(newestAnchor) + "\"></a>");
    if (end < size) {
        reply.sendString("<BR/>\n<a href=\"" + link + "?before=" + std::to_string(std::min(end + pageBytes, size))
            + "\">Later part</a> <a href=\"" + link + atNewest + "\">Last part</a><BR/>");
        return;
    }
    reply.sendString("<BR/>\nEnd of file.<BR/>");
}
