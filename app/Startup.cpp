#include "app/Startup.h"

#include "app/Version.h"

#include <fmt/format.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace app {

namespace {

// A program without a file name of its own (or with an empty one) uses the shared base name.
constexpr const char* defaultBaseName = "Zozuzori_Decoder";

} // namespace

void initProcessor() noexcept
{
#if defined(__SSE__)
    constexpr unsigned flushToZero = 0x8000;
    constexpr unsigned denormalsAreZero = 0x40; // every x86-64 processor has it
    _mm_setcsr(_mm_getcsr() | flushToZero | denormalsAreZero);
#endif
}

std::string bannerText(const char* soundLibraryVersion)
{
    return fmt::format("This is Zozuzori {}/build {}.\n{}\n\n", versionText, buildId,
        soundLibraryVersion != nullptr ? soundLibraryVersion : "");
}

UserFiles userFiles(const char* homeFolder, const std::string& programPath)
{
    // The file name starts after the last separator; an extension is removed only if it has one.
    const std::size_t slash = programPath.find_last_of('/');
    std::string baseName = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    const std::size_t dot = baseName.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        baseName.resize(dot);
    if (baseName.empty())
        baseName = defaultBaseName;

    UserFiles files;
    // Without a home folder the files are relative to the current folder.
    if (homeFolder != nullptr && *homeFolder != '\0')
        files.settingsFile = std::string(homeFolder) + "/";
    files.settingsFile += baseName + ".ini";
    files.logFolder = files.settingsFile.substr(0, files.settingsFile.size() - 3) + "log";
    return files;
}

} // namespace app
