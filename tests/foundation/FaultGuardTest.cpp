/*
 * Checks how guarded steps run, fail and are reported. The fixture installs its own report
 * function before each test and puts the default back afterwards; the tests then run lambdas
 * through runGuarded and compare the returned bool, the recorded name and description pairs, and
 * the step name the platform shows during and after the step. The records are static and shared by
 * all tests of the fixture, so SetUp empties them first.
 */
#include "foundation/FaultGuard.h"

#include "platform/FaultReport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Records what the guard reports, in place of the application's report function.
class FaultGuardTest : public testing::Test {
protected:
    using Report = std::pair<std::string, std::string>;

    void SetUp() override
    {
        std::lock_guard lock(mutex);
        reports.clear();
        FaultGuard::setReportFunction(&record);
    }
    void TearDown() override { FaultGuard::setReportFunction(nullptr); }

    static std::vector<Report> recorded()
    {
        // Returns a copy made under the lock, so callers can compare it without holding the mutex.
        std::lock_guard lock(mutex);
        return reports;
    }

private:
    // The guard takes a plain function pointer without a context argument, so this function and
    // the data it fills have to be static.
    static void record(const char* stepName, const char* description) noexcept
    {
        // A step may fail on a thread other than the test's own, as in
        // FailingThreadBodyEndsOnlyThatThread.
        std::lock_guard lock(mutex);
        reports.emplace_back(stepName, description);
    }
    static inline std::mutex mutex;
    static inline std::vector<Report> reports;
};

TEST_F(FaultGuardTest, NormalStepRunsUnderItsNameAndReportsNothing)
{
    const char* seen = nullptr;
    EXPECT_TRUE(FaultGuard::runGuarded(FaultGuard::modelAutoSave, [&] { seen = platform::currentStepName(); }));
    EXPECT_STREQ(seen, "Model AutoSave");
    EXPECT_EQ(platform::currentStepName(), nullptr);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(FaultGuardTest, ThrowingStepIsReportedUnderItsNameAndEndsThere)
{
    bool ranPastTheThrow = false;
    const bool ended = FaultGuard::runGuarded(FaultGuard::loadSettings, [&] {
        throw std::runtime_error("settings file is damaged");
        ranPastTheThrow = true;
    });
    EXPECT_FALSE(ended); // "LoadSts" answers failure
    EXPECT_FALSE(ranPastTheThrow);
    EXPECT_EQ(recorded(), (std::vector<Report>{{"LoadSts", "settings file is damaged"}}));
    EXPECT_EQ(platform::currentStepName(), nullptr);

    // An int is not derived from std::exception and carries no text, so the report falls back to a
    // fixed description.
    EXPECT_FALSE(FaultGuard::runGuarded(FaultGuard::httpServer, [] { throw 42; }));
    EXPECT_EQ(recorded().back(), (Report{"HTTP Server", "unknown exception"}));
}

// A guarded step inside a guarded thread body: the inner failure is reported under the inner name,
// and the outer body goes on under its own name.
TEST_F(FaultGuardTest, NestedStepsReportUnderTheInnermostNameAndRestoreTheOuter)
{
    const char* afterInner = nullptr;
    // Starts as true so that the false expected below can only come from the inner call.
    bool innerEnded = true;
    EXPECT_TRUE(FaultGuard::runGuarded(FaultGuard::httpWorker, [&] {
        innerEnded = FaultGuard::runGuarded(FaultGuard::prepareParSet, [] { throw std::logic_error("no viewer"); });
        afterInner = platform::currentStepName();
    }));
    EXPECT_FALSE(innerEnded);
    EXPECT_STREQ(afterInner, "HTTP Worker");
    EXPECT_EQ(recorded(), (std::vector<Report>{{"Preparing ParSet for redraw (Model::prepareParSet)", "no viewer"}}));
}

// The failure ends the thread by its normal exit: it can be joined and the program runs on.
TEST_F(FaultGuardTest, FailingThreadBodyEndsOnlyThatThread)
{
    bool ended = true;
    std::thread worker([&] {
        ended = FaultGuard::runGuarded(FaultGuard::rdsDecodeThread, [] { throw std::runtime_error("bad group"); });
    });
    worker.join();
    EXPECT_FALSE(ended);
    EXPECT_EQ(recorded(), (std::vector<Report>{{"RDS::RunDecodeThread", "bad group"}}));
}

TEST_F(FaultGuardTest, DefaultReportGoesToStandardError)
{
    // Undoes what SetUp installed: null selects the default function, which is why the recorder
    // stays empty at the end.
    FaultGuard::setReportFunction(nullptr);
    EXPECT_EQ(FaultGuard::reportFunction(), &FaultGuard::reportToStandardError);

    testing::internal::CaptureStderr();
    FaultGuard::runGuarded(FaultGuard::parSetUpdate, [] { throw std::runtime_error("index out of range"); });
    // The step name takes the first line, the exception text follows in parentheses, and an empty
    // line closes the report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parset update by model\n(Exception: index out of range)\n\n");
    EXPECT_TRUE(recorded().empty());
}

} // namespace
