#pragma once

#include "foundation/LogSink.h"
#include "foundation/Logger.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zoztest {

// One entry as a capture saw it.
struct CapturedEntry {
    std::int32_t level;
    std::string message; // the entry's text without its final newline
    std::string line; // the formatted log line, "YYYY-MM-DD hh:mm:ss.mmm <level>: <text>\n"
};

// A log sink that records every entry it is offered. The logger thread writes; any thread may
// read at any time (every accessor copies under the sink's own mutex). After Logger::shutdown()
// every entry logged before it has been recorded.
class CapturingLogSink : public ZozuzoriLogger::LogSink {
public:
    void write(const char* line, std::int32_t length) override; // a bare line: level unknown (-1)
    void writeEntry(const ZozuzoriLogger::LogEntry& entry) override;
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }

    std::vector<std::string> lines() const; // formatted lines, each ending in '\n'
    std::vector<std::string> messages() const; // texts without the newline: what tests assert
    std::vector<CapturedEntry> entries() const;
    std::size_t size() const;
    // Messages that contain `part`, in order.
    std::vector<std::string> messagesContaining(const std::string& part) const;
    void clear();

    // Waits until at least `count` entries were recorded; false on time-out. The logger thread
    // looks at its queue every 100 ms, so allow well over that.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The logger takes its queue every 100 ms (sooner when it fills) and drops what does not fit:
    // a burst of trace lines meets no room beyond the part of the queue kept for them, and can
    // crowd out a trace line a test counts. Logs a marker through `logger` (whose
    // sinks include this one) and waits until it came through: the queue is then empty. False
    // when no marker came through within a few seconds.
    bool settle(ZozuzoriLogger::Logger& logger);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<CapturedEntry> entries_;
    ZozuzoriLogger::LogSinker formatter_; // used by the logger thread only
    int settleMarkers_ = 0;
};

// Appends a capture to the logger's sinks with the given minimum level and enables the logger;
// the usual set-up of a test that asserts log texts:
//
//     ZozuzoriInstanceConfig config;
//     auto capture = zoztest::attachCapture(config.logger);
//     ... code under test logs through config.logger ...
//     config.logger.shutdown();  // drains: everything logged so far is now in the capture
//     EXPECT_EQ(capture->messages(), (std::vector<std::string>{"FIFO x: ..."}));
//
// Attach every sink before the logger is enabled: the logger thread takes its list of sinks when
// the logger is first enabled, so this throws std::logic_error on a logger that is enabled already.
std::shared_ptr<CapturingLogSink> attachCapture(ZozuzoriLogger::Logger& logger, int minLevel = 0);

} // namespace zoztest
