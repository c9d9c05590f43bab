/*
 * Checks the start-up banner's exact text and that processor setup makes denormal floats count as
 * zero.
 */
#include "app/Startup.h"
#include "app/Version.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <string>

namespace {

TEST(StartupTest, BannerNamesVersionBuildAndSoundLibrary)
{
    const std::string expected = std::string("This is Zozuzori ") + app::versionText + "/build " + app::buildId
        + ".\nPortAudio V19.6.0-devel\n\n";
    EXPECT_EQ(app::bannerText("PortAudio V19.6.0-devel"), expected);
}

TEST(StartupTest, ProcessorFlushesDenormalsToZero)
{
    // The control register belongs to the thread, so it is put back at the end for later tests.
    const unsigned saved = _mm_getcsr();
    app::initProcessor();
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    // The smallest normal float halved is a denormal; with flush-to-zero the product is 0.
    volatile float smallest = 1.1754943508e-38f;
    // Volatile keeps the compiler from folding the product itself.
    volatile float half = 0.5f;
    EXPECT_EQ(smallest * half, 0.0f);
    _mm_setcsr(saved);
}

} // namespace
