#include "SettingsTree.h"

#include "foundation/FaultGuard.h"
#include "params/AutoSave.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using settingstest::Tree;

// The real file operations, noting the simulated time of every save that put a settings file in
// place; the first `failures` saves fail at their first step.
class RecordingFiles : public SystemFileOperations {
public:
    explicit RecordingFiles(const std::int64_t& nowMs)
        : now_(nowMs)
    {
    }
    std::vector<std::int64_t> saves;
    int failures = 0;
    std::function<void()> afterSave;

    int openForWriting(const std::string& path) override
    {
        if (failures > 0) {
            --failures;
            return -1;
        }
        return SystemFileOperations::openForWriting(path);
    }
    bool rename(const std::string& from, const std::string& to) override
    {
        const bool renamed = SystemFileOperations::rename(from, to);
        if (renamed && from.ends_with(".NEW")) {
            saves.push_back(now_);
            if (afterSave) {
                afterSave();
            }
        }
        return renamed;
    }

private:
    const std::int64_t& now_;
};

// A simulated clock for the autosave's event wait: time passes only inside the wait, and the
// scripted viewer changes happen at their times, each signalling the event as a real change does.
struct Timeline {
    explicit Timeline(Model& owner)
        : model(owner)
    {
    }

    Model& model;
    std::int64_t nowMs = 0;
    std::int64_t endMs = 0;
    std::vector<std::int64_t> changesMs;
    std::function<void()> change;
    std::size_t next = 0;

    bool wait(std::chrono::milliseconds timeout)
    {
        if (model.autoSaveEvent.waitFor(0ms)) {
            return true; // signalled before the wait began
        }
        const std::int64_t deadline = nowMs + timeout.count();
        if (next < changesMs.size() && changesMs[next] < deadline) {
            nowMs = changesMs[next++];
            change();
            return model.autoSaveEvent.waitFor(0ms);
        }
        nowMs = deadline;
        if (nowMs >= endMs) {
            model.stopRequested = true;
        }
        return false;
    }
};

struct AutoSaveTest : ::testing::Test {
    Model model;
    zoztest::TemporaryFolder folder;
    std::string file = folder / "decoder.ini";
    Tree tree{model};
    Timeline timeline{model};
    RecordingFiles files{timeline.nowMs};
    SettingsStore store{model, tree.registry, files};
    std::atomic<bool> loaded{true};
    AutoSave autoSave{model, store, file, loaded};
    int nextPort = 1000;

    AutoSaveTest()
    {
        autoSave.wait = [this](std::chrono::milliseconds timeout) { return timeline.wait(timeout); };
        autoSave.now = [this] { return std::chrono::milliseconds(timeline.nowMs); };
        // A viewer types a new port: the user path that marks the settings changed.
        timeline.change = [this] { ASSERT_TRUE(tree.port->setFromText(std::to_string(++nextPort), false)); };
    }

    void everySeconds(int from, int step, int until)
    {
        for (int t = from; t <= until; t += step) {
            timeline.changesMs.push_back(t * 1000LL);
        }
    }
};

} // namespace

// A steady stream of changes (a playout system sending a text every few seconds) is saved at the
// latest 60 s after the first change not yet saved, and 30 s after the last one when it stops.
TEST_F(AutoSaveTest, SteadyChangesAreSavedAtLeastEverySixtySeconds)
{
    struct Case {
        int stepSeconds;
        std::vector<std::int64_t> saves;
    };
    const Case cases[] = {
        {10, {60'000, 120'000, 180'000, 240'000, 300'000}},
        {29, {60'000, 147'000, 234'000, 320'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepSeconds);
        timeline.nowMs = 0;
        timeline.next = 0;
        timeline.changesMs.clear();
        files.saves.clear();
        model.stopRequested = false;
        everySeconds(0, c.stepSeconds, 290); // five minutes of changes
        timeline.endMs = 400'000;
        autoSave.run();
        EXPECT_EQ(files.saves, c.saves);
        EXPECT_FALSE(model.settingsChanged);
        IniMap map;
        ASSERT_TRUE(readIniFile(file, map));
        EXPECT_EQ(map["Web interface"]["Port"], std::to_string(nextPort)) << "the last change is in the file";
    }
}

// A value changed every 5 s for 100 s: before the 100 s are over, the file holds a value set
// less than a minute earlier.
TEST_F(AutoSaveTest, AValueChangedEveryFiveSecondsReachesTheFileWithinTheHundredSeconds)
{
    everySeconds(0, 5, 100);
    std::vector<std::pair<std::int64_t, std::string>> filePorts; // at every save
    files.afterSave = [&] {
        IniMap map;
        ASSERT_TRUE(readIniFile(file, map));
        filePorts.emplace_back(timeline.nowMs, map["Web interface"]["Port"]);
    };
    timeline.endMs = 100'000;
    autoSave.run();
    ASSERT_FALSE(filePorts.empty()) << "nothing saved in 100 s";
    EXPECT_EQ(filePorts.front(), (std::pair<std::int64_t, std::string>{60'000, "1012"}))
        << "the value set at 55 s, saved at 60 s";
}

TEST_F(AutoSaveTest, SeparateBurstsAreSavedSeparately)
{
    timeline.changesMs = {5'000, 20'000, 100'000, 200'000, 229'000};
    timeline.endMs = 400'000;
    autoSave.run();
    EXPECT_EQ(files.saves, (std::vector<std::int64_t>{50'000, 130'000, 259'000}));
}

TEST_F(AutoSaveTest, NothingIsSavedBeforeTheSettingsWereLoaded)
{
    loaded = false;
    timeline.changesMs = {1'000};
    timeline.endMs = 100'000;
    autoSave.run();
    EXPECT_TRUE(files.saves.empty());
    EXPECT_FALSE(model.settingsChanged) << "the flag is cleared at the time-out";
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AutoSaveTest, AFailedSaveIsRetriedAtTheNextTimeOut)
{
    files.failures = 1;
    timeline.changesMs = {0};
    timeline.endMs = 200'000;
    autoSave.run();
    EXPECT_EQ(files.saves, (std::vector<std::int64_t>{60'000}));
}

namespace {

const char* reportedStep = nullptr;

void recordReport(const char* stepName, const char*) noexcept
{
    reportedStep = stepName;
}

} // namespace

TEST_F(AutoSaveTest, AnExceptionEndsTheAutosaveUnderItsName)
{
    autoSave.wait = [](std::chrono::milliseconds) -> bool { throw std::runtime_error("clock broke"); };
    FaultGuard::setReportFunction(&recordReport);
    autoSave.run();
    FaultGuard::setReportFunction(nullptr);
    EXPECT_STREQ(reportedStep, "Model AutoSave");
}

TEST_F(AutoSaveTest, TheModelRunsTheAutosaveOnItsOwnThread)
{
    autoSave.wait = [this](std::chrono::milliseconds timeout) { return model.autoSaveEvent.waitFor(timeout); };
    autoSave.period = 20ms;
    model.startAutoSave([this] { autoSave.run(); });
    ASSERT_TRUE(tree.port->setFromText("5555", false));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    model.stop(); // joins: what the thread recorded is visible from here on
    EXPECT_FALSE(model.autoSaveThread.joinable());
    ASSERT_EQ(files.saves.size(), 1U);
    IniMap map;
    ASSERT_TRUE(readIniFile(file, map));
    EXPECT_EQ(map["Web interface"]["Port"], "5555");
}
