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

TEST(StartupTest, UserFilesFollowTheProgramName)
{
    struct Case {
        const char* home;
        const char* program;
        const char* settings;
        const char* logs;
    };
    const Case cases[] = {
        {"/home/op", "/usr/bin/zozuzori-decoder", "/home/op/zozuzori-decoder.ini", "/home/op/zozuzori-decoder.log"},
        {"/home/op", "/opt/zz/my.decoder.bin", "/home/op/my.decoder.ini", "/home/op/my.decoder.log"},
        // A dot in a folder name is no extension.
        {"/home/op", "/opt/tools.old/decoder", "/home/op/decoder.ini", "/home/op/decoder.log"},
        // Without a home folder the files lie in the current folder.
        {nullptr, "/usr/bin/zozuzori-decoder", "zozuzori-decoder.ini", "zozuzori-decoder.log"},
        {"", "/usr/bin/zozuzori-decoder", "zozuzori-decoder.ini", "zozuzori-decoder.log"},
        {"/root", "", "/root/Zozuzori_Decoder.ini", "/root/Zozuzori_Decoder.log"},
    };
    for (const Case& c : cases) {
        const app::UserFiles files = app::userFiles(c.home, c.program);
        EXPECT_EQ(files.settingsFile, c.settings) << c.program;
        EXPECT_EQ(files.logFolder, c.logs) << c.program;
    }
}

TEST(StartupTest, ProcessorFlushesDenormalsToZero)
{
    const unsigned saved = _mm_getcsr();
    app::initProcessor();
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    // The smallest normal float halved is a denormal; with flush-to-zero the product is 0.
    volatile float smallest = 1.1754943508e-38f;
    volatile float half = 0.5f;
    EXPECT_EQ(smallest * half, 0.0f);
    _mm_setcsr(saved);
}

} // namespace
