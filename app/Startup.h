#pragma once

#include <string>

namespace app {

// Flush-to-zero and denormals-are-zero for the SSE unit: the DSP chain runs long recursive
// filters whose tails would otherwise decay into denormal numbers that cost a hundred times the
// cycles of a normal multiply. Call it on every thread that processes samples; main does it first.
void initProcessor() noexcept;

// The banner's two lines: "This is Zozuzori <version>/build <id>.\n" and the sound-card library's
// version text followed by an empty line.
std::string bannerText(const char* soundLibraryVersion);

// The per-user settings file and the folder of the log files. The settings file is named after the
// program file (its name without folder and extension) in the user's home folder; the log folder
// is the settings file's name with "log" in place of its last three characters.
struct UserFiles {
    std::string settingsFile;
    std::string logFolder;
};
UserFiles userFiles(const char* homeFolder, const std::string& programPath);

} // namespace app
