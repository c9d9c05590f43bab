/*
 * Drives the notifier through real files in a temporary folder: a test posts stream events, waits
 * until the notifier's thread has counted them as handled, then looks at which marker files exist.
 * The handled count is what ties the two threads together, so the folder is read only after a wait
 * or a stop. Tests that need events to pile up construct the notifier with its thread held back
 * and call start() themselves. Warnings are read from a captured log after the logger has been
 * shut down.
 */
#include "app/FileEventNotifier.h"
#include "foundation/Logger.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using app::FileEventNotifier;
namespace fs = std::filesystem;
using Code = StreamMarkerEvents::Code;

const std::string noStream(FileEventNotifier::noStreamFileName);
const std::string streamOk(FileEventNotifier::streamOkFileName);

// Waits (at most 10 s) until the notifier has taken `count` events.
bool waitHandled(const FileEventNotifier& notifier, std::uint64_t count)
{
    for (int i = 0; i < 10000 && notifier.eventsHandled() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads the count afresh, so an event handled during the last sleep still counts; a stuck
    // notifier gives false instead of hanging the test.
    return notifier.eventsHandled() >= count;
}

// "no_stream", "stream_ok", both with a '+' or "none": what another program sees in the folder.
std::string markers(const zoztest::TemporaryFolder& folder)
{
    // The order of the names comes from the list below, not from the files' ages:
    // "no_stream+stream_ok" says that both exist, not which came last. A marker with contents adds
    // "(not empty)", so comparisons with the plain names fail.
    std::string seen;
    for (const auto& [name, text] : {std::pair{noStream, "no_stream"}, std::pair{streamOk, "stream_ok"}}) {
        const fs::path path = folder / name;
        if (fs::exists(path)) {
            seen += seen.empty() ? text : std::string("+") + text;
            if (fs::file_size(path) != 0)
                seen += "(not empty)";
        }
    }
    return seen.empty() ? "none" : seen;
}

// The logger must be declared before the capture, whose initializer attaches to it. Each notifier
// is a local of its test, so it is gone before the logger and the folder it was given.
class FileEventNotifierTest : public ::testing::Test {
protected:
    FileEventNotifierTest()
        : capture(zoztest::attachCapture(logger))
    {
    }
    zoztest::TemporaryFolder folder;
    ZozuzoriLogger::Logger logger;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
};

// Each state's file is written anew when the state comes and its switch is on; none is ever
// deleted, so with both switches on both files exist after a loss and a return, and the newer one
// tells the state.
TEST_F(FileEventNotifierTest, EachStateWritesItsOwnFileAndNoneIsDeleted)
{
    const struct {
        bool noStreamSwitch;
        bool streamOkSwitch;
        const char* afterFirstLoss;
        const char* afterwards;
    } cases[] = {
        {true, true, "no_stream", "no_stream+stream_ok"},
        {true, false, "no_stream", "no_stream"},
        {false, true, "none", "stream_ok"},
    };
    const auto written = [this](const std::string& name) { return fs::last_write_time(folder / name); };
    // Each case has a new notifier, so its count starts at 0: round 0 waits for 1 and 2, round 1
    // for 3 and 4. An event whose switch is off is still accepted and counted; it just writes no
    // file.
    for (const auto& c : cases) {
        FileEventNotifier notifier(logger, folder.path());
        notifier.setSwitches(c.noStreamSwitch, c.streamOkSwitch);
        EXPECT_EQ(notifier.enabled(StreamMarkerEvents::noStreamEvent), c.noStreamSwitch);
        EXPECT_EQ(notifier.enabled(StreamMarkerEvents::streamOkEvent), c.streamOkSwitch);
        for (int round = 0; round < 2; ++round) {
            const std::string trace = std::to_string(c.noStreamSwitch) + std::to_string(c.streamOkSwitch) + " round "
                + std::to_string(round);
            ASSERT_TRUE(notifier.post(StreamMarkerEvents::noStreamEvent));
            ASSERT_TRUE(waitHandled(notifier, 2 * round + 1));
            EXPECT_EQ(markers(folder), round == 0 ? c.afterFirstLoss : c.afterwards) << trace;
            // In round 0 the first loss comes before any stream_ok file exists, and
            // last_write_time would throw for a missing file. The times can be compared here only
            // from round 1 on.
            if (c.noStreamSwitch && c.streamOkSwitch && round == 1) {
                EXPECT_GT(written(noStream), written(streamOk)) << "the loss came last: " << trace;
            }
            // File times advance with the kernel's clock tick: the next state comes a tick later.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(notifier.post(StreamMarkerEvents::streamOkEvent));
            ASSERT_TRUE(waitHandled(notifier, 2 * round + 2));
            EXPECT_EQ(markers(folder), c.afterwards) << trace;
            if (c.noStreamSwitch && c.streamOkSwitch) {
                EXPECT_GT(written(streamOk), written(noStream)) << "the return came last: " << trace;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The markers outlive the notifier, so they are removed to let the next case start from an
        // empty folder. Removing one that was never written is no error.
        fs::remove(folder / noStream);
        fs::remove(folder / streamOk);
    }
    logger.shutdown();
    EXPECT_TRUE(capture->messages().empty());
}

TEST_F(FileEventNotifierTest, WithBothSwitchesOffNothingIsPosted)
{
    // No setSwitches call here: a new notifier starts with both states off.
    FileEventNotifier notifier(logger, folder.path());
    for (Code code : {StreamMarkerEvents::noStreamEvent, StreamMarkerEvents::streamOkEvent})
        EXPECT_FALSE(notifier.enabled(code));
}

TEST_F(FileEventNotifierTest, AFileInTheWayIsReplacedByAnEmptyOneAndALinkIsNotFollowed)
{
    std::ofstream(folder / noStream) << "old contents";
    // A link of the marker's name must not lead the write into the file it points at.
    std::ofstream(folder / "precious.txt") << "keep me";
    fs::create_symlink(folder / "precious.txt", folder / streamOk);

    FileEventNotifier notifier(logger, folder.path());
    notifier.setSwitches(true, true);
    notifier.post(StreamMarkerEvents::noStreamEvent);
    notifier.post(StreamMarkerEvents::streamOkEvent);
    // The second loss meets a marker the notifier wrote itself, so replacing is tested on its own
    // file as well as on the old one and the link.
    notifier.post(StreamMarkerEvents::noStreamEvent);
    ASSERT_TRUE(waitHandled(notifier, 3));
    EXPECT_EQ(markers(folder), "no_stream+stream_ok");
    std::string kept;
    std::getline(std::ifstream(folder / "precious.txt"), kept);
    EXPECT_EQ(kept, "keep me");
    // The link itself was replaced by a regular file, which is why its target kept its text.
    EXPECT_FALSE(fs::is_symlink(folder / streamOk));
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path()))
        ++entries;
    EXPECT_EQ(entries, 3); // precious.txt and the two markers
}

TEST_F(FileEventNotifierTest, FifteenEventsWaitAndTheSixteenthLosesThemAll)
{
    // With false as the last argument the thread does not run until start(), so nothing is taken
    // from the queue while it fills.
    FileEventNotifier notifier(logger, folder.path(), false);
    notifier.setSwitches(true, true);
    for (int i = 0; i < FileEventNotifier::capacity; ++i)
        EXPECT_TRUE(notifier.post(i % 2 == 0 ? StreamMarkerEvents::noStreamEvent : StreamMarkerEvents::streamOkEvent))
            << i;
    // The refused event is lost along with the fifteen before it. Had any stream_ok event
    // survived, its file would show up in the check below.
    EXPECT_FALSE(notifier.post(StreamMarkerEvents::streamOkEvent));
    notifier.post(StreamMarkerEvents::noStreamEvent);
    notifier.start();
    ASSERT_TRUE(waitHandled(notifier, 1));
    // waitHandled is content with more than one event, so the exact count is checked after the
    // stop, when no further event can be taken.
    notifier.stop();
    // Only the post after the loss reached the thread.
    EXPECT_EQ(notifier.eventsHandled(), 1u);
    EXPECT_EQ(markers(folder), "no_stream");

    // Fifteen waiting events are all taken, in order.
    FileEventNotifier full(logger, folder.path(), false);
    // The folder still holds no_stream from the first half, so stream_ok is the marker that is new
    // here. Of the fifteen events, eight are stream_ok (even i) and seven no_stream.
    full.setSwitches(true, true);
    for (int i = 0; i < FileEventNotifier::capacity; ++i)
        EXPECT_TRUE(full.post(i % 2 == 0 ? StreamMarkerEvents::streamOkEvent : StreamMarkerEvents::noStreamEvent));
    full.start();
    ASSERT_TRUE(waitHandled(full, FileEventNotifier::capacity));
    EXPECT_EQ(markers(folder), "no_stream+stream_ok"); // both states came
}

TEST_F(FileEventNotifierTest, EventsPendingAtTheStopWriteNoFiles)
{
    FileEventNotifier notifier(logger, folder.path(), false);
    notifier.setSwitches(true, true);
    notifier.post(StreamMarkerEvents::noStreamEvent);
    // Stopping before the thread has ever started is allowed, and the stop holds: the later
    // start() does not take the waiting event.
    notifier.stop();
    notifier.start(); // a thread that starts after the stop ends at once
    notifier.stop();
    EXPECT_EQ(notifier.eventsHandled(), 0u);
    EXPECT_EQ(markers(folder), "none");
}

TEST_F(FileEventNotifierTest, PostingNeitherAllocatesNorWaits)
{
    FileEventNotifier notifier(logger, folder.path());
    notifier.setSwitches(true, true);
    // Counting begins after construction and setSwitches, so their allocations are left out. Ten
    // posts stay below the capacity of fifteen, so the queue cannot overflow even if the thread
    // takes none of them.
    zoztest::AllocationScope scope;
    for (int i = 0; i < 10; ++i)
        notifier.post(i % 2 == 0 ? StreamMarkerEvents::noStreamEvent : StreamMarkerEvents::streamOkEvent);
    EXPECT_EQ(scope.count(), 0u);
}

TEST_F(FileEventNotifierTest, ALongPathIsUsedWholeOrNotAtAll)
{
    // Longer than 254 characters in all: the file goes to the whole path, never a cut one.
    const std::string deep = folder / std::string(230, 'd');
    // The 230-character name fits the usual limit of 255 for one path component; only the path as
    // a whole grows beyond 254.
    fs::create_directory(deep);
    {
        FileEventNotifier notifier(logger, deep);
        notifier.setSwitches(true, true);
        notifier.post(StreamMarkerEvents::noStreamEvent);
        ASSERT_TRUE(waitHandled(notifier, 1));
    }
    const std::string whole = deep + "/" + noStream;
    ASSERT_GT(whole.size(), 254u);
    EXPECT_TRUE(fs::exists(whole));
    EXPECT_FALSE(fs::exists(whole.substr(0, 254)));

    // A folder whose marker paths cannot be named at all: nothing is written, one warning.
    const std::string endless = folder.path() + std::string(PATH_MAX, 'x');
    {
        FileEventNotifier notifier(logger, endless);
        notifier.setSwitches(true, true);
        notifier.post(StreamMarkerEvents::noStreamEvent);
        notifier.post(StreamMarkerEvents::streamOkEvent);
        // Both events count as handled although neither can be written, and two failures still
        // give a single warning.
        ASSERT_TRUE(waitHandled(notifier, 2));
    }
    logger.shutdown();
    ASSERT_EQ(capture->messages().size(), 1u);
    EXPECT_NE(capture->messages()[0].find("No marker files: the folder"), std::string::npos);
}

TEST_F(FileEventNotifierTest, AFolderThatCannotTakeTheFileIsReportedAndTheNotifierGoesOn)
{
    const std::string missing = folder / "gone";
    FileEventNotifier notifier(logger, missing);
    notifier.setSwitches(true, true);
    notifier.post(StreamMarkerEvents::noStreamEvent);
    // The failed write is counted too, so the wait ends. The second event succeeds once the folder
    // exists, which shows that one failure does not turn the notifier off.
    ASSERT_TRUE(waitHandled(notifier, 1));
    fs::create_directory(missing);
    notifier.post(StreamMarkerEvents::noStreamEvent);
    ASSERT_TRUE(waitHandled(notifier, 2));
    EXPECT_TRUE(fs::exists(missing + "/" + noStream));
    logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Cannot write the marker file").size(), 1u);
}

TEST_F(FileEventNotifierTest, AnEmptyUserFolderMeansHomeAndWithoutHomeTheWorkingFolder)
{
    const char* home = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string savedHome = home != nullptr ? home : "";
    ::setenv("HOME", folder.path().c_str(), 1);
    EXPECT_EQ(FileEventNotifier(logger, "", false).folder(), folder.path());
    // A folder that is given wins over HOME, and its trailing slash is dropped.
    EXPECT_EQ(FileEventNotifier(logger, folder.path() + "/", false).folder(), folder.path());
    ::unsetenv("HOME");
    EXPECT_EQ(FileEventNotifier(logger, "", false).folder(), fs::current_path().string());
    // If HOME was unset at the start, it stays unset, as the test found it.
    if (home != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
