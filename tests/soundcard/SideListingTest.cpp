// The listing of the devices beside the streams that play: through a copy of the library of its
// own, on a thread of its own, both kept from one listing to the next, and never left behind while
// the sound server it waits on is still there.
#include "soundcard/SideListing.h"

#include "tests/soundcard/ScriptedPortaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::eventually;
using zoztest::ScriptedPortaudio;

// Numbers every thread that asks, once: unlike a thread's id, which the system gives again to a
// thread started after another ended, the number of a new thread is new.
int threadNumber()
{
    static std::atomic<int> threads{0};
    thread_local const int number = ++threads;
    return number;
}

// A copy of the library that notes the threads it is initialised on.
class ListingCopy : public ScriptedPortaudio {
public:
    ListingCopy()
    {
        addDevice({"system", addHostApi("JACK Audio Connection Kit", paJACK)});
        addDevice({"visitor", 0});
    }
    PaError initialize() override
    {
        {
            std::lock_guard lock(threadsMutex);
            threads.insert(threadNumber());
        }
        return ScriptedPortaudio::initialize();
    }
    std::set<int> initializingThreads()
    {
        std::lock_guard lock(threadsMutex);
        return threads;
    }

private:
    std::mutex threadsMutex;
    std::set<int> threads;
};

class SideListingTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A listing that hangs comes back once released; nothing it uses may go before.
        for (auto& copy : copies)
            copy->releaseHangs();
        for (auto& copy : copies)
            EXPECT_TRUE(copy->waitUntilNoneHangs());
    }

    SideListing::Source source()
    {
        return [this](std::string&) -> PortaudioLibrary* {
            std::lock_guard lock(copiesMutex);
            copies.push_back(std::make_unique<ListingCopy>());
            return copies.back().get();
        };
    }
    ListingCopy& copy(std::size_t n)
    {
        std::lock_guard lock(copiesMutex);
        return *copies.at(n);
    }
    std::size_t copyCount()
    {
        std::lock_guard lock(copiesMutex);
        return copies.size();
    }

    // Begins a listing; true when one began.
    bool begin(SideListing& listing)
    {
        std::string why;
        return listing.begin(
            192000.0, nullptr, nullptr, [this] { ++done; }, why);
    }
    // The listing's devices, once it has ended.
    std::vector<std::string> result(SideListing& listing)
    {
        std::vector<std::string> names;
        std::optional<SideListing::Result> taken;
        if (!eventually([&] { return (taken = listing.take()).has_value(); }))
            return {"(no result)"};
        for (const ListedDevice& device : taken->devices)
            names.push_back(device.identity.device);
        return names;
    }

    std::mutex copiesMutex;
    std::vector<std::unique_ptr<ListingCopy>> copies;
    std::atomic<int> done{0};
};

using Names = std::vector<std::string>;

// A station whose clients come and go for years lists again and again: every listing runs through
// the one copy, on the one thread, and initialises and terminates the copy once each.
TEST_F(SideListingTest, EveryListingRunsThroughOneCopyOnOneThread)
{
    SideListing listing(source(), 10.0);
    for (int n = 1; n <= 20; ++n) {
        ASSERT_TRUE(begin(listing)) << n;
        EXPECT_EQ(result(listing), (Names{"system", "visitor"})) << n;
        ASSERT_TRUE(eventually([&] { return done.load() == n; }));
        EXPECT_FALSE(listing.busy());
    }
    ASSERT_EQ(copyCount(), 1u);
    EXPECT_EQ(copy(0).initializingThreads().size(), 1u);
    EXPECT_EQ(copy(0).initializeCalls.load(), 20);
    EXPECT_EQ(copy(0).terminateCalls.load(), 20);
    EXPECT_EQ(copy(0).initializationDepth(), 0);
}

// A listing that waits on its sound server is waited for as long as the server is still there
// (stalled), however long past its deadline: a copy left then would keep its client on that
// server, unanswered. Once the server has gone, the copy is left for good with its thread, and the
// next listing runs through a fresh copy on a thread of its own; the left one's result, should it
// come, is dropped.
TEST_F(SideListingTest, AListingIsLeftOnlyOnceItsServerHasGone)
{
    SideListing listing(source(), 0.05);
    ASSERT_TRUE(begin(listing));
    ASSERT_EQ(result(listing), (Names{"system", "visitor"}));

    copy(0).hangInitializations = 1;
    copy(0).serverThere = true;
    ASSERT_TRUE(begin(listing));
    ASSERT_TRUE(eventually([&] { return copy(0).hangingCalls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // four deadlines
    EXPECT_FALSE(begin(listing)) << "waited for: its server is still there";
    EXPECT_TRUE(listing.busy());
    EXPECT_EQ(copyCount(), 1u);
    // The server runs again.
    copy(0).releaseHangs();
    EXPECT_EQ(result(listing), (Names{"system", "visitor"}));
    EXPECT_FALSE(listing.busy());

    ASSERT_TRUE(copy(0).waitUntilNoneHangs());
    copy(0).hangAgain();
    copy(0).hangInitializations = 1;
    ASSERT_TRUE(begin(listing));
    ASSERT_TRUE(eventually([&] { return copy(0).hangingCalls.load() == 1; }));
    copy(0).serverThere = false; // the server has gone
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(begin(listing)) << "left for good";
    EXPECT_EQ(result(listing), (Names{"system", "visitor"}));
    ASSERT_EQ(copyCount(), 2u);
    EXPECT_EQ(copy(1).initializeCalls.load(), 1);
    const std::set<int> first = copy(0).initializingThreads();
    const std::set<int> second = copy(1).initializingThreads();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(first.contains(*second.begin())) << "the left thread hangs on";
    // The left listing comes back: nothing of it is taken.
    copy(0).releaseHangs();
    ASSERT_TRUE(copy(0).waitUntilNoneHangs());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(listing.take().has_value());
    ASSERT_TRUE(begin(listing));
    EXPECT_EQ(result(listing), (Names{"system", "visitor"}));
    EXPECT_EQ(copyCount(), 2u);
    EXPECT_EQ(copy(1).initializingThreads(), second) << "the thread of the fresh copy lists on";
}

// A sound server that goes while the listing copy joins it makes the library abort its
// initialisation: the process lives on, the listing ends with the reason, the copy is never called
// again (its termination among others), and the next listing runs through another copy.
TEST_F(SideListingTest, AnInitialisationThatAbortsCostsTheCopyAndNotTheProcess)
{
    SideListing listing(source(), 10.0);
    ASSERT_TRUE(begin(listing));
    ASSERT_EQ(result(listing), (Names{"system", "visitor"}));

    copy(0).abortInitializations = 1;
    ASSERT_TRUE(begin(listing));
    std::optional<SideListing::Result> aborted;
    ASSERT_TRUE(eventually([&] { return (aborted = listing.take()).has_value(); }));
    EXPECT_FALSE(aborted->listed);
    EXPECT_TRUE(aborted->devices.empty());
    EXPECT_NE(aborted->error.find("aborted its initialisation"), std::string::npos) << aborted->error;
    EXPECT_TRUE(eventually([&] { return done.load() == 2 && !listing.busy(); }));
    const int callsAfterAbort = copy(0).calls.load();
    EXPECT_EQ(copy(0).terminateCalls.load(), 1) << "only the first listing's";

    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(begin(listing)) << n;
        EXPECT_EQ(result(listing), (Names{"system", "visitor"})) << n;
    }
    EXPECT_EQ(copyCount(), 2u);
    EXPECT_EQ(copy(1).initializeCalls.load(), 3);
    EXPECT_EQ(copy(0).calls.load(), callsAfterAbort) << "the aborted copy was called again";
}

// A sound server that goes after the listing copy found it still there and before the copy closed
// its client makes the library abort its termination: the process lives on, the listing keeps
// the devices it read, the copy is never called again, and the next listing runs through another.
TEST_F(SideListingTest, ATerminationThatAbortsCostsTheCopyAndNotTheProcessNorTheListing)
{
    SideListing listing(source(), 10.0);
    ASSERT_TRUE(begin(listing));
    ASSERT_EQ(result(listing), (Names{"system", "visitor"}));

    copy(0).abortTerminations = 1;
    ASSERT_TRUE(begin(listing));
    EXPECT_EQ(result(listing), (Names{"system", "visitor"}));
    EXPECT_TRUE(eventually([&] { return done.load() == 2 && !listing.busy(); }));
    const int callsAfterAbort = copy(0).calls.load();
    EXPECT_EQ(copy(0).terminateCalls.load(), 2);

    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(begin(listing)) << n;
        EXPECT_EQ(result(listing), (Names{"system", "visitor"})) << n;
    }
    EXPECT_EQ(copyCount(), 2u);
    EXPECT_EQ(copy(1).initializeCalls.load(), 3);
    EXPECT_EQ(copy(1).initializationDepth(), 0);
    EXPECT_EQ(copy(0).calls.load(), callsAfterAbort) << "the aborted copy was called again";
}

} // namespace
