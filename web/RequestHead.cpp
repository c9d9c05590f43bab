#include "web/RequestHead.h"

#include <array>
#include <vector>

namespace RequestHead {

std::size_t end(std::string_view received, std::size_t from) noexcept
{
    // The empty line in each spelling, longest first where two begin at the same byte.
    static constexpr std::array<std::string_view, 5> marks = {"\r\n\r\n", "\r\n\n", "\n\r\n", "\n\n", "\r\r"};
    for (std::size_t at = from > 3 ? from - 3 : 0; at < received.size(); ++at) {
        if (received[at] != '\r' && received[at] != '\n')
            continue;
        for (const std::string_view mark : marks) {
            if (received.substr(at, mark.size()) == mark)
                return at + mark.size();
        }
    }
    return incomplete;
}

namespace {

// The lines of a head, each without its ending (CRLF, LF or CR), up to the first empty line.
std::vector<std::string_view> linesOf(std::string_view head)
{
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t stop = head.find_first_of("\r\n");
        const std::string_view line = head.substr(0, stop);
        if (line.empty() && !lines.empty())
            break;
        if (!line.empty())
            lines.push_back(line); // empty lines before the request line are skipped
        if (stop == std::string_view::npos)
            break;
        head.remove_prefix(stop + (head.substr(stop, 2) == "\r\n" ? 2 : 1));
    }
    return lines;
}

std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const std::size_t stop = line.find_first_of(" \t");
        words.push_back(line.substr(0, stop));
        line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    return words;
}

} // namespace

std::string normalised(std::string_view head)
{
    const std::vector<std::string_view> lines = linesOf(head);
    if (lines.empty())
        return {};
    const std::vector<std::string_view> words = wordsOf(lines.front());
    if (words.size() < 2)
        return {};
    // The path ends at its first blank; a version, when there is one, is the last word.
    const bool versioned = words.size() > 2 && words.back().starts_with("HTTP/");
    std::string text;
    text.reserve(head.size() + 16);
    text.append(words[0]).append(" ").append(words[1]).append(" ");
    text.append(versioned ? words.back() : std::string_view("HTTP/1.0")).append("\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i)
        text.append(lines[i]).append("\r\n");
    text.append("\r\n");
    return text;
}

} // namespace RequestHead
