/*
 * Puts the calling thread into its floating-point mode and formats the start-up banner.
 */
#include "app/Startup.h"

#include "app/Version.h"
#include "platform/FloatingPointMode.h"

#include <fmt/format.h>

namespace app {

void initProcessor() noexcept
{
    platform::flushSubnormals();
}

std::string bannerText(const char* soundLibraryVersion)
{
    // A null version text becomes an empty line.
    return fmt::format("This is Zozuzori {}/build {}.\n{}\n\n", versionText, buildId,
        soundLibraryVersion != nullptr ? soundLibraryVersion : "");
}

} // namespace app
