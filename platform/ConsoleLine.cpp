/*
 * Takes one clock reading for a whole block of text and prints the block line by line to a stdio
 * stream, flushing once at the end.
 */
#include "platform/ConsoleLine.h"

#include "platform/Clock.h"

#include <ctime>

namespace platform {

void writeConsoleLines(std::FILE* stream, const char* level, std::string_view text) noexcept
{
    const std::int64_t now = systemTicks();
    const std::int64_t seconds = now / ticksPerSecond;
    const std::tm local = localTime(seconds);
    // For 12,345,678 ticks, 1,234 whole milliseconds leave 234 after second 1.
    const auto milliseconds = static_cast<int>((now / ticksPerMillisecond) % 1'000);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty())
            std::fprintf(stream, "%d-%02d-%02d %02d:%02d:%02d.%03d %s: %.*s\n", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, level,
                static_cast<int>(line.size()), line.data());
        // After the last line the rest must become empty: npos + 1 would wrap to 0 and repeat that
        // line forever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    std::fflush(stream);
}

} // namespace platform
