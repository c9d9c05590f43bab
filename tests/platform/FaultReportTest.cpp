#include "platform/FaultReport.h"

#include <gtest/gtest.h>

#include <signal.h>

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

void faultInStep(int signal)
{
    platform::installFaultHandler("9.9.9-test/build abc");
    platform::StepNameScope step("HTTP Worker");
    raise(signal);
}

TEST(FaultReportDeathTest, FaultReportNamesStepSignalAndVersion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(faultInStep(SIGSEGV),
        "Fatal fault in HTTP Worker: SIGSEGV \\(access violation\\) at address 0x[0-9a-f]+\n"
        "(.|\n)*Version: 9\\.9\\.9-test/build abc\nBacktrace:");
    EXPECT_DEATH(faultInStep(SIGFPE), "Fatal fault in HTTP Worker: SIGFPE");
}

} // namespace
