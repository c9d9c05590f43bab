#include "foundation/Logger.h"
#include "foundation/InstanceConfig.h"
#include "platform/Clock.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ZozuzoriLogger;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps whole raw entries, to look at the queued text byte by byte.
class RawSink : public LogSink {
public:
    void write(const char*, std::int32_t) override { }
    void writeEntry(const LogEntry& entry) override
    {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    }
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }

    std::vector<LogEntry> taken()
    {
        std::lock_guard lock(mutex);
        return entries;
    }

    std::mutex mutex;
    std::vector<LogEntry> entries;
};

// Holds the logger thread inside its first dispatch until released: while it is held, nothing
// leaves the queue, exactly as while the thread sleeps.
class BlockingSink : public LogSink {
public:
    void write(const char*, std::int32_t) override { }
    void writeEntry(const LogEntry& entry) override
    {
        std::unique_lock lock(mutex);
        taken.emplace_back(entry.text);
        if (!blockedOnce) {
            blockedOnce = true;
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
    }
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }

    void waitUntilInside()
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return inside; }));
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(mutex);
        return taken;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool blockedOnce = false;
    bool inside = false;
    bool released = false;
    std::vector<std::string> taken;
};

TEST(Logger, IgnoresCallsBeforeEnablingAndAfterShutdown)
{
    Logger logger;
    EXPECT_FALSE(logger.enabled());
    logger.log(LOG_CRITICAL, "before the sinks exist");
    auto capture = zoztest::attachCapture(logger);
    EXPECT_TRUE(logger.enabled());
    logger.log(LOG_INFO, "while enabled");
    logger.shutdown();
    EXPECT_FALSE(logger.enabled());
    logger.log(LOG_CRITICAL, "after shutdown");
    logger.enable(); // nothing enables it again
    EXPECT_FALSE(logger.enabled());
    logger.log(LOG_CRITICAL, "after enabling again");
    std::this_thread::sleep_for(150ms); // a full poll: anything queued would have been taken
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"while enabled"}));
}

TEST(Logger, TextIsCutAt510CharactersAndEndsInOneNewline)
{
    struct Case {
        std::size_t resultLength;
        std::size_t keptLength;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {509, 509}, {510, 510}, {511, 510}, {512, 510}, {513, 510}, {5000, 510}};

    Logger logger;
    auto raw = std::make_shared<RawSink>();
    logger.sinks.push_back(raw);
    logger.enable();
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        // Each case's text differs from its first character on: the logger sums up a line that
        // comes again within a second instead of writing it again.
        std::string text;
        for (std::size_t i = 0; i < c.resultLength; ++i)
            text.push_back(static_cast<char>(i == 0 ? 'A' + sent.size() : 'a' + i % 26));
        sent.push_back(text);
        logger.log(LOG_INFO, "{}", text);
    }
    logger.shutdown();

    const auto entries = raw->taken();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].resultLength);
        const LogEntry& e = entries[i];
        const std::string expected = sent[i].substr(0, cases[i].keptLength) + "\n";
        EXPECT_EQ(std::string(e.text), expected);
        EXPECT_LE(std::strlen(e.text), 511u);
        // Zero-filled behind the text: no stale characters of the formatting buffer.
        for (std::size_t k = expected.size(); k < sizeof e.text; ++k)
            ASSERT_EQ(e.text[k], '\0') << "at " << k;
    }
}

TEST(Logger, FormatsTheArgumentListsInUse)
{
    Logger logger;
    auto capture = zoztest::attachCapture(logger);
    const std::uint64_t ts = 18'446'744'073'709'551'615ull;
    const std::string port = "8854";
    const char* name = "Speakers";
    logger.log(LOG_INFO, "Successfully opened sound card");
    logger.log(LOG_INFO, "Changing soundcard to index {}", -3);
    logger.log(LOG_INFO, "Removed {} obsolete packets", 4'000'000'000u);
    logger.log(LOG_INFO, "Decoded packet {} from stream on port {}", ts, 8854);
    logger.log(LOG_INFO, "Packet speed: {:.14f}, Sound card speed: {:.14f}", 1.0, 0.5);
    logger.log(LOG_INFO, "Resetting soundcard speed counter (isFirstCallback: {}, hasHadHickup: {})", true, false);
    logger.log(LOG_INFO, "Buffer too full: cannot write {:d} samples in sliding window @ {}", 2040u,
        std::string("MPXModulator.pilot19Buffer"));
    logger.log(LOG_INFO, "Could not bind socket for port {}: {} ({})", port, name, 98);
    logger.log(LOG_INFO, "Buffer level not optimal: {:.2f}s ({:.0f}%, target {:.6f}s)", 0.125, 62.5, 0.2);
    logger.log(LOG_INFO,
        "No GPS lock. NMEA: {}, pulses: {}, pulses are reliable: {}, pulses match nmea data: {}, pulse level: {}, "
        "stream has gps: {}",
        true, false, true, false, true, false);
    logger.log(LOG_INFO, fmt::runtime("a text formatted by its caller: 100%"));
    logger.logWarning("Failed to join thread: {}", "resource deadlock would occur");
    logger.shutdown();

    EXPECT_EQ(capture->messages(),
        (std::vector<std::string>{
            "Successfully opened sound card",
            "Changing soundcard to index -3",
            "Removed 4000000000 obsolete packets",
            "Decoded packet 18446744073709551615 from stream on port 8854",
            "Packet speed: 1.00000000000000, Sound card speed: 0.50000000000000",
            "Resetting soundcard speed counter (isFirstCallback: true, hasHadHickup: false)",
            "Buffer too full: cannot write 2040 samples in sliding window @ MPXModulator.pilot19Buffer",
            "Could not bind socket for port 8854: Speakers (98)",
            "Buffer level not optimal: 0.12s (62%, target 0.200000s)",
            "No GPS lock. NMEA: true, pulses: false, pulses are reliable: true, pulses match nmea data: false, pulse "
            "level: true, stream has gps: false",
            "a text formatted by its caller: 100%",
            "Failed to join thread: resource deadlock would occur",
        }));
    const auto entries = capture->entries();
    EXPECT_EQ(entries.back().level, LOG_WARNING);
    EXPECT_EQ(entries.front().level, LOG_INFO);
}

// Real-time threads log: on the caller's thread a call formats into a stack buffer and copies the
// entry into the queue's ready-made nodes, whatever its arguments, and whether or not it fits.
TEST(Logger, LogCallsAllocateNothing)
{
    Logger disabled;
    Logger logger;
    auto raw = std::make_shared<RawSink>();
    logger.sinks.push_back(raw);
    logger.enable();
    const std::string name = "MPXModulator.pilot19Buffer";
    const std::string longText(2'000, 'x');
    logger.log(LOG_INFO, "warm-up {}", 1.5);

    zoztest::AllocationScope scope;
    disabled.log(LOG_INFO, "Decoded packet {}", std::uint64_t{1});
    for (int i = 0; i < Logger::queueCapacity + 20; ++i) { // the last ones meet a full queue
        logger.log(LOG_INFO, "Buffer too full: cannot write {:d} samples @ {} (writing {})", 2040u, name, 7u);
        logger.log(LOG_WARNING, "Packet speed: {:.14f}, Sound card speed: {:.14f}", 1e300, -1e-300);
        logger.log(LOG_ERROR, "{}", longText);
        logger.log(LOG_INFO, "Audio callback watchdog timeout. No data flow detected for {} seconds.", 0.1);
        logger.logWarning("Failed to join thread: {}", "text");
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(disabled.droppedEntries(), 0u) << "a disabled logger logs nothing, so it drops nothing";
    logger.shutdown();
}

TEST(Logger, StampsTheEntryWithTheWallClockOfTheCall)
{
    Logger logger;
    auto raw = std::make_shared<RawSink>();
    logger.sinks.push_back(raw);
    logger.enable();
    const std::int64_t before = platform::systemTicks();
    logger.log(LOG_ERROR, "now");
    const std::int64_t after = platform::systemTicks();
    logger.shutdown();
    const auto entries = raw->taken();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LOG_ERROR);
    EXPECT_GE(entries[0].time, before);
    EXPECT_LE(entries[0].time, after);
}

// A logger whose thread is held inside its first dispatch: while it is held, nothing leaves the
// queue, exactly as while the thread sleeps or a sink is slow.
class HeldLoggerTest : public testing::Test {
protected:
    void SetUp() override
    {
        logger.sinks.push_back(blocking);
        logger.enable();
        logger.log(LOG_INFO, "holds the thread");
        blocking->waitUntilInside(); // the queue is empty now and nothing leaves it
    }
    // Lets the thread go, ends the logger and gives the texts that reached the sink that begin
    // with `prefix`.
    std::vector<std::string> releaseAndTake(const std::string& prefix)
    {
        blocking->release();
        logger.shutdown();
        std::vector<std::string> taken;
        for (const std::string& text : blocking->texts())
            if (text.rfind(prefix, 0) == 0)
                taken.push_back(text);
        return taken;
    }

    Logger logger;
    std::shared_ptr<BlockingSink> blocking = std::make_shared<BlockingSink>();
};

// A burst of trace lines fills only the part of the queue kept for them: the warnings and errors
// that follow, up to the whole queue, all reach the sinks in order, and what was dropped is
// counted by level and said in the log.
TEST_F(HeldLoggerTest, AFullQueueDropsTraceAndDebugLinesButNoWarningOrErrorAndSaysHowMany)
{
    for (int i = 0; i < 1'000; ++i)
        logger.log(i % 2 == 0 ? LOG_TRACE : LOG_DEBUG, "low {}", i);
    const int importantRoom = Logger::queueCapacity - Logger::lowLevelRoom;
    std::vector<std::string> important;
    for (int i = 0; i < importantRoom; ++i) {
        const std::int32_t level = i % 3 == 0 ? LOG_ERROR : i % 3 == 1 ? LOG_WARNING : LOG_CRITICAL;
        logger.log(level, "important {}", i);
        important.push_back(fmt::format("important {}\n", i));
    }
    EXPECT_EQ(logger.droppedEntries(LOG_TRACE), 500u - Logger::lowLevelRoom / 2);
    EXPECT_EQ(logger.droppedEntries(LOG_DEBUG), 500u - Logger::lowLevelRoom / 2);
    EXPECT_EQ(
        logger.droppedEntries(LOG_WARNING) + logger.droppedEntries(LOG_ERROR) + logger.droppedEntries(LOG_CRITICAL),
        0u);
    // The queue is full now: the next warning has no room either, and that is counted apart.
    logger.log(LOG_WARNING, "one too many");
    EXPECT_EQ(logger.droppedEntries(LOG_WARNING), 1u);

    EXPECT_EQ(releaseAndTake("important "), important) << "every warning and error that found room, in order";
    EXPECT_EQ(releaseAndTake("Logger: "),
        std::vector<std::string>{"Logger: the queue was full; dropped 1 warning, 372 trace, 372 debug lines\n"});
}

// An info line is not a warning, but a flood of them must not push the warnings out either.
TEST_F(HeldLoggerTest, InfoLinesKeepTheLastPartOfTheQueueForWarnings)
{
    for (int i = 0; i < Logger::queueCapacity; ++i)
        logger.log(LOG_INFO, "info {}", i);
    EXPECT_EQ(logger.droppedEntries(LOG_INFO), static_cast<std::uint64_t>(Logger::queueCapacity - Logger::infoRoom));
    for (int i = 0; i < Logger::queueCapacity - Logger::infoRoom; ++i)
        logger.log(LOG_WARNING, "warning {}", i);
    EXPECT_EQ(logger.droppedEntries(LOG_WARNING), 0u);
    EXPECT_EQ(releaseAndTake("warning ").size(), static_cast<std::size_t>(Logger::queueCapacity - Logger::infoRoom));
    EXPECT_EQ(releaseAndTake("Logger: "),
        std::vector<std::string>{fmt::format(
            "Logger: the queue was full; dropped {} info lines\n", Logger::queueCapacity - Logger::infoRoom)});
}

TEST(Logger, ShutdownDeliversEverythingQueuedBeforeItAndNeverTheShutdownEntry)
{
    Logger logger;
    auto raw = std::make_shared<RawSink>();
    logger.sinks.push_back(raw);
    logger.enable();
    for (int i = 0; i < 100; ++i)
        logger.log(i % 6, "entry {}", i);
    logger.shutdown();
    const auto entries = raw->taken();
    ASSERT_EQ(entries.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(entries[i].level, i % 6);
        EXPECT_EQ(std::string(entries[i].text), fmt::format("entry {}\n", i));
    }
}

TEST(Logger, ShutdownOfAnIdleLoggerIsQuickAndASecondOneReturnsAtOnce)
{
    Logger logger;
    auto capture = zoztest::attachCapture(logger);
    std::this_thread::sleep_for(30ms); // let the thread fall asleep on the empty queue

    auto start = Clock::now();
    logger.shutdown();
    // At most the rest of the thread's 100-ms sleep and one 10-ms step (the sleep is cut short
    // by the shutdown, so in practice a few ms); the margin is for sanitizer builds run in parallel.
    EXPECT_LT(Clock::now() - start, 500ms);

    start = Clock::now();
    logger.shutdown();
    EXPECT_LT(Clock::now() - start, 100ms); // one push, no waiting
    EXPECT_EQ(capture->size(), 0u);
}

TEST(Logger, EntriesReachTheSinksWithinAboutOnePoll)
{
    Logger logger;
    auto capture = zoztest::attachCapture(logger);
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    logger.log(LOG_INFO, "soon");
    ASSERT_TRUE(capture->waitForCount(1, 2s));
    EXPECT_LT(Clock::now() - start, 1s); // one 100-ms poll, with room for a loaded machine
}

TEST(Logger, KeepsEachThreadsOrderAcrossConcurrentProducers)
{
    constexpr int threads = 4;
    constexpr int perThread = 60; // 240 in all: fits the queue even if the thread never drains
    Logger logger;
    auto capture = zoztest::attachCapture(logger);
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                logger.log(LOG_INFO, "{:d} {:d}", t, i);
        });
    go = true;
    for (auto& p : producers)
        p.join();
    logger.shutdown();

    const auto messages = capture->messages();
    ASSERT_EQ(messages.size(), std::size_t(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& m : messages) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "%d %d", &t, &i), 2) << m;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

TEST(Logger, ASinkThatThrowsDoesNotEndTheThread)
{
    class ThrowingSink : public LogSink {
    public:
        void write(const char*, std::int32_t) override { }
        void writeEntry(const LogEntry& entry) override
        {
            if (std::strcmp(entry.text, "bad\n") == 0)
                throw std::runtime_error("sink failure");
        }
        bool wantsFormattedLine() const override { return false; }
        void flush() override { }
    };
    Logger logger;
    logger.sinks.push_back(std::make_shared<ThrowingSink>());
    auto capture = zoztest::attachCapture(logger);
    testing::internal::CaptureStderr();
    logger.log(LOG_INFO, "bad");
    logger.log(LOG_INFO, "good");
    logger.shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sink failure"), std::string::npos);
    // The capture comes after the throwing sink in the list, so it misses "bad".
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"good"}));
}

// The thread is stuck in a sink past the 2,000-ms limit: shutdown lets it go, the Logger is
// destroyed, and when the sink returns the thread must neither touch the dead Logger (the
// sanitizer builds see to that) nor hand on what was still queued.
TEST(Logger, AThreadLetGoAtTheLimitOutlivesTheLoggerSafely)
{
    auto blocking = std::make_shared<BlockingSink>();
    {
        Logger logger;
        logger.sinks.push_back(blocking);
        logger.enable();
        logger.log(LOG_INFO, "stuck");
        blocking->waitUntilInside();
        logger.log(LOG_INFO, "queued behind");

        const auto start = Clock::now();
        logger.shutdown();
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, 1'900ms);
        EXPECT_LT(waited, 4'000ms); // 200 steps of 10 ms, with room for a loaded machine
    }
    blocking->release();
    // The thread ends and drops the last other reference to the sink with its shared state.
    const auto deadline = Clock::now() + 5s;
    while (blocking.use_count() > 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(blocking.use_count(), 1);
    EXPECT_EQ(blocking->texts(), (std::vector<std::string>{"stuck\n"}));
}

TEST(Logger, FromInstanceConfigIsTheConfigurationsLogger)
{
    ZozuzoriInstanceConfig config;
    EXPECT_EQ(&Logger::fromInstanceConfig(config), &config.logger);
}

TEST(CapturingLogSink, RefusesALoggerThatIsEnabledAlready)
{
    Logger logger;
    auto first = zoztest::attachCapture(logger, LOG_INFO);
    EXPECT_THROW(zoztest::attachCapture(logger), std::logic_error);
    logger.log(LOG_DEBUG, "below the minimum");
    logger.log(LOG_WARNING, "kept");
    logger.shutdown();
    const auto entries = first->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LOG_WARNING);
    EXPECT_EQ(entries[0].message, "kept");
    EXPECT_EQ(entries[0].line.substr(23), "  warning: kept\n");
}

} // namespace
