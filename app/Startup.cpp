#include "app/Startup.h"

#include "app/Version.h"

#include <fmt/format.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace app {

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

} // namespace app
