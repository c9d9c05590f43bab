/*
 * Checks fault reports from their parts up to a process that really dies. The first tests stay in
 * the test process: they nest step names and compare formatFaultReport() with whole expected texts
 * for descriptions filled in by hand. The death tests then fault in child processes, since the
 * handler ends the process it reports on. Their helpers install the handler first and then, except
 * for the read, name a step, because the report takes its version and step name from these.
 */
#include "platform/FaultReport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>

#include <string>

namespace {

TEST(FaultReportTest, StepNameScopeRestoresThePreviousStep)
{
    EXPECT_EQ(platform::currentStepName(), nullptr);
    {
        platform::StepNameScope outer("Model AutoSave");
        {
            platform::StepNameScope inner("LoadSts");
            EXPECT_STREQ(platform::currentStepName(), "LoadSts");
        }
        EXPECT_STREQ(platform::currentStepName(), "Model AutoSave");
    }
    EXPECT_EQ(platform::currentStepName(), nullptr);
}

// `size` may be smaller than the buffer but not larger. The returned length must count the
// characters really written, without the terminator, also when the report was cut.
std::string format(const platform::FaultDescription& fault, std::size_t size = 1024)
{
    char out[2048];
    const std::size_t length = platform::formatFaultReport(fault, "9.9.9/build abc", out, size);
    EXPECT_EQ(length, std::string(out).size());
    return out;
}

TEST(FaultReportTest, EachKindOfFaultHasItsText)
{
    // The number is only known at run time, so the expected line is built from offsetInfo() itself
    // and the reports can be compared whole.
    const std::string offset = "Offset-info: 0x" + [] {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(platform::offsetInfo()));
        return std::string(hex);
    }() + ", version 9.9.9/build abc.\n";

    // The last three values are the access part: true prints it, 1 becomes "read/write=1" and 0
    // becomes "r/w location=0x0".
    platform::FaultDescription write{
        "HTTP Worker", platform::accessViolationCode, 0x55d0c0ffee12, "/usr/bin/zoz", true, 1, 0};
    EXPECT_EQ(format(write),
        "HTTP Worker\n(Exception 0xc0000005 at address 0x55d0c0ffee12 of /usr/bin/zoz, read/write=1, r/w "
        "location=0x0)\n"
            + offset);

    // A null step name and a null module both print as "-".
    platform::FaultDescription execute{nullptr, platform::accessViolationCode, 0x1000, nullptr, true, 8, 0x1000};
    EXPECT_EQ(format(execute),
        "-\n(Exception 0xc0000005 at address 0x1000 of -, read/write=8, r/w location=0x1000)\n" + offset);

    // Without the three access values the report closes after the module.
    platform::FaultDescription divide{"LoadSts", platform::divideByZeroCode, 0xabc, "/lib/libx.so"};
    EXPECT_EQ(format(divide), "LoadSts\n(Exception 0xc0000094 at address 0xabc of /lib/libx.so)\n" + offset);

    // With a description set, its text stands in place of address and module.
    platform::FaultDescription thrown{"Model AutoSave", platform::cppExceptionCode};
    thrown.description = "std::bad_alloc";
    EXPECT_EQ(format(thrown), "Model AutoSave\n(Exception 0xe06d7363: std::bad_alloc)\n" + offset);

    // Offset-info stays the same within one run.
    EXPECT_EQ(platform::offsetInfo(), platform::offsetInfo());
}

TEST(FaultReportTest, ALongReportIsCutAndAlwaysTerminated)
{
    const std::string name(2000, 'n');
    platform::FaultDescription fault{name.c_str(), platform::illegalInstructionCode};
    // The name alone is longer than the buffer, so the cut falls inside it: size 1024 leaves 1023
    // characters and the terminator, 10 leaves 9, and 1 leaves just the terminator.
    EXPECT_EQ(format(fault), name.substr(0, 1023));
    EXPECT_EQ(format(fault, 10), name.substr(0, 9));
    EXPECT_EQ(format(fault, 1), "");
}

void faultInStep(int signal)
{
    platform::installFaultHandler("9.9.9-test/build abc");
    platform::StepNameScope step("HTTP Worker");
    raise(signal);
}

// A page that exists but may not be touched, at a fixed address so that the report can be
// matched: a real access violation without a null pointer, which the undefined-behaviour checks
// would stop before the processor does.
volatile int* forbiddenPage()
{
    // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping, and a kernel that does
    // not know the flag may pick another address. Both end in the abort below, whose output does
    // not match the expected report.
    void* page = ::mmap(
        reinterpret_cast<void*>(0x40000000), 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page != reinterpret_cast<void*>(0x40000000))
        std::abort();
    return static_cast<volatile int*>(page);
}

void writeToForbiddenPage()
{
    platform::installFaultHandler("9.9.9-test/build abc");
    platform::StepNameScope step("HTTP Worker");
    *forbiddenPage() = 1;
}

int readFromForbiddenPage()
{
    platform::installFaultHandler("9.9.9-test/build abc");
    // No step is named here, so the report has to begin with "-".
    return *forbiddenPage();
}

TEST(FaultReportDeathTest, TheReportNamesStepCodeAddressesAndVersionThenTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Code address and module path differ between builds and are matched by pattern; the location
    // is exact, thanks to the page's fixed address. The write gives read/write=1, the read below
    // 0.
    EXPECT_DEATH(writeToForbiddenPage(),
        "HTTP Worker\n\\(Exception 0xc0000005 at address 0x[0-9a-f]+ of [^,]+, read/write=1, r/w "
        "location=0x40000000\\)\n"
        "Offset-info: 0x[0-9a-f]+, version 9\\.9\\.9-test/build abc\\.\n\n"
        "Fatal SIGSEGV \\(access violation\\): the process ends\\.\nBacktrace:");
    EXPECT_DEATH(readFromForbiddenPage(),
        "\n-\n\\(Exception 0xc0000005 at address 0x[0-9a-f]+ of [^,]+, read/write=0, r/w location=0x40000000\\)\n");
    // No division takes place: a raised SIGFPE is enough for code 0xc0000094, as SIGILL is for
    // 0xc000001d.
    EXPECT_DEATH(faultInStep(SIGFPE),
        "HTTP Worker\n\\(Exception 0xc0000094 at address 0x[0-9a-f]+ of [^)]+\\)\nOffset-info: 0x[0-9a-f]+, version "
        "9\\.9\\.9-test/build abc\\.\n\nFatal SIGFPE");
    EXPECT_DEATH(faultInStep(SIGILL), "HTTP Worker\n\\(Exception 0xc000001d at address");
}

} // namespace
