// A thread that runs a step under the abort trap comes back from an abort in that step; every
// other abort, and a SIGABRT sent from elsewhere, still ends the process.
#include "platform/AbortTrap.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// With a null new set pthread_sigmask() changes nothing and only copies out the calling thread's
// mask, so the answer holds for the thread that asks.
bool abortBlocked()
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGABRT) == 1;
}

TEST(AbortTrapTest, AStepThatAbortsComesBackAndTheThreadGoesOn)
{
    int steps = 0;
    auto aborting = [&steps] {
        ++steps;
        std::abort();
    };
    auto returning = [&steps] { ++steps; };
    // By default a signal stays blocked while its handler runs, and leaving the handler by a jump
    // need not unblock it. The mask is checked right after each abort, and the rounds show that
    // the trap works again afterwards.
    for (int round = 0; round < 50; ++round) {
        EXPECT_FALSE(platform::runTrappingAbort(aborting)) << round;
        EXPECT_FALSE(abortBlocked()) << "the handler's mask outlived it, round " << round;
        EXPECT_TRUE(platform::runTrappingAbort(returning)) << round;
    }
    // Each round counts one aborting and one returning step, 50 * 2 = 100: what a step did before
    // its abort stays done.
    EXPECT_EQ(steps, 100);
}

TEST(AbortTrapTest, NestedStepsComeBackToTheInnermost)
{
    bool innerAborted = false;
    bool outerWentOn = false;
    auto inner = [] { std::abort(); };
    auto outer = [&] {
        // Were the abort to come back to the outer call instead, outerWentOn would stay false and
        // the outer step would be reported as aborted.
        innerAborted = !platform::runTrappingAbort(inner);
        outerWentOn = true;
    };
    EXPECT_TRUE(platform::runTrappingAbort(outer));
    EXPECT_TRUE(innerAborted);
    EXPECT_TRUE(outerWentOn);

    // After an inner step that returned, an abort of the outer one comes back to the outer.
    auto returning = [] {};
    auto abortingAfterInner = [&] {
        EXPECT_TRUE(platform::runTrappingAbort(returning));
        std::abort();
    };
    EXPECT_FALSE(platform::runTrappingAbort(abortingAfterInner));
}

TEST(AbortTrapTest, ThreadsAbortingAtOnceEachComeBackToTheirOwnStep)
{
    constexpr int threadCount = 8;
    constexpr int rounds = 50;
    // Sized before the threads start and never resized; each thread writes its own element only,
    // so no lock is needed, and the joins come before the comparison.
    std::vector<int> comeBack(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&comeBack, t] {
            auto aborting = [] { std::abort(); };
            for (int round = 0; round < rounds; ++round)
                comeBack[static_cast<std::size_t>(t)] += platform::runTrappingAbort(aborting) ? 0 : 1;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(comeBack, std::vector<int>(threadCount, rounds));
}

// A library loaded into a namespace of its own calls that namespace's copy of the C library, whose
// failed assertion writes its message and aborts on its own.
TEST(AbortTrapTest, AnAssertionOfAnotherCopyOfTheCLibraryComesBackToo)
{
    // LM_ID_NEWLM loads the library afresh in a new namespace, so its internal call to abort()
    // does not pass through the program's own copy.
    void* copy = ::dlmopen(LM_ID_NEWLM, "libc.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(copy, nullptr) << ::dlerror();
    using AssertFail = void (*)(const char*, const char*, unsigned int, const char*);
    const auto assertFail = reinterpret_cast<AssertFail>(::dlsym(copy, "__assert_fail"));
    ASSERT_NE(assertFail, nullptr);
    // Equal addresses would mean that the loop below only tests the ordinary C library again.
    ASSERT_NE(reinterpret_cast<void*>(assertFail), ::dlsym(RTLD_DEFAULT, "__assert_fail")) << "not another copy";
    auto failing = [assertFail] { assertFail("err == 0", "library.c", 800, "Initialize"); };
    for (int round = 0; round < 3; ++round) {
        ::testing::internal::CaptureStderr();
        const bool returned = platform::runTrappingAbort(failing);
        // The capture redirects the file descriptor, not a stream object, so it also gets what the
        // other copy writes through its own stderr.
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(returned) << round;
        EXPECT_NE(told.find("Initialize: Assertion `err == 0' failed"), std::string::npos) << told;
        EXPECT_FALSE(abortBlocked()) << round;
    }
}

// The second abort runs after the step has ended: a trap still armed by then would swallow it.
void abortAfterATrappedOne()
{
    auto aborting = [] { std::abort(); };
    if (!platform::runTrappingAbort(aborting))
        std::abort();
}

void abortOnAnotherThreadWhileAStepRuns()
{
    // The trapping thread only waits in join(); the aborting thread has no step of its own to come
    // back to.
    auto waiting = [] { std::thread([] { std::abort(); }).join(); };
    platform::runTrappingAbort(waiting);
}

void signalSentDuringAStep()
{
    // The signal number is the same as for abort(), so the number alone cannot decide whether to
    // come back.
    auto signalled = [] { ::kill(::getpid(), SIGABRT); };
    platform::runTrappingAbort(signalled);
}

void abortAfterAStepThatThrew()
{
    // An exception leaves the step neither by a return nor by an abort, and the trap has to be
    // disarmed on that way out too.
    auto throwing = [] { throw std::runtime_error("step failed"); };
    try {
        platform::runTrappingAbort(throwing);
    } catch (const std::runtime_error&) {
        std::abort();
    }
}

TEST(AbortTrapDeathTest, EveryOtherAbortStillEndsTheProcess)
{
    // This style runs the test program anew for each death test instead of only forking, which
    // matters as earlier tests start threads. A helper that returned normally would fail its
    // EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(abortAfterATrappedOne(), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(abortOnAnotherThreadWhileAStepRuns(), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(signalSentDuringAStep(), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(abortAfterAStepThatThrew(), ::testing::KilledBySignal(SIGABRT), "");
}

} // namespace
