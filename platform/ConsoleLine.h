#pragma once

#include <cstdio>
#include <string_view>

namespace platform {

// Writes text to a console stream in the form of the program's log lines, one line per line of
// text (empty lines left out): "YYYY-MM-DD hh:mm:ss.mmm <level>: <line>", local time now. For what
// is printed before the logger exists or where it cannot be reached (the start banner, a thread
// whose priority could not be set), so that every console line has a time and a level. `level`
// is the level's name as log lines show it, right-aligned in eight characters ("    info").
void writeConsoleLines(std::FILE* stream, const char* level, std::string_view text) noexcept;

} // namespace platform
