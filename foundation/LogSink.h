#pragma once

#include "foundation/LogEntry.h"
#include "platform/Clock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZozuzoriInstanceConfig;

namespace ZozuzoriLogger {

// A destination of log entries. The logger thread is the only caller, so sinks need no locking
// against each other.
class LogSink {
public:
    virtual ~LogSink() = default;

    // The formatted, newline-terminated line and its length (the NUL follows it).
    virtual void write(const char* line, std::int32_t length) = 0;
    virtual void writeEntry(const LogEntry& entry) = 0;
    // True: the sinker calls write with the formatted line; false: writeEntry with the raw entry.
    virtual bool wantsFormattedLine() const = 0;
    virtual void flush() = 0;

    // What LogSinker::dispatch calls for a sink that wants the formatted line: the line together
    // with the entry it was made from. The default ignores the entry and calls write; a sink that
    // acts on the level (the file sink flushes after warnings) overrides it.
    virtual void writeFormatted(const LogEntry& entry, const char* line, std::int32_t length)
    {
        (void)entry;
        write(line, length);
    }

    std::int32_t minLevel = 0;
};

// A list of sinks and the line buffer; base of the Logger and of the trace-holding sink.
class LogSinker {
public:
    virtual ~LogSinker() = default;

    // Offers the entry to every sink at or above its minimum level, in the order added; the line
    // is formatted at most once, and only when some sink wants it.
    void dispatch(const LogEntry& entry);

    // Formats the entry into lineBuffer as
    // "YYYY-MM-DD hh:mm:ss.mmm <level>: <text>\n" in local time; at most 510 characters precede
    // the newline.
    const char* formatLine(const LogEntry& entry, std::int32_t& length);

    std::vector<std::shared_ptr<LogSink>> sinks;
    char lineBuffer[512] = {};
};

// Writes lines to standard output and flushes it.
class StdoutLogSink : public LogSink {
public:
    void write(const char* line, std::int32_t length) override;
    void writeEntry(const LogEntry&) override { }
    bool wantsFormattedLine() const override { return true; }
    void flush() override { }
};

// Holds trace entries back in a ring of 512 and writes them, framed by two markers, only when a
// warning or worse follows; every other entry goes straight to its own sinks. A warning is always
// written, but releases the ring at most once a minute per kind of warning (its text without
// digits), so that a warning that comes back every second does not write the ring every second.
// Identical lines below warning level in a row are written once, then summed up as
// "... repeated N times".
class LogTracer : public LogSink, public LogSinker {
public:
    static constexpr int ringSize = 512;
    static constexpr std::int64_t releaseInterval = 60 * platform::ticksPerSecond;
    static constexpr int kindCount = 32; // warning kinds whose last release is remembered

    // The clock stamps the two marker entries framing a release.
    explicit LogTracer(platform::TickClock clock = platform::systemTicks);

    void write(const char*, std::int32_t) override { }
    void writeEntry(const LogEntry& entry) override;
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }

    std::int32_t heldCount() const noexcept { return heldCount_; }

private:
    struct Release {
        std::uint64_t kind = 0;
        std::int64_t time = 0;
    };

    void dispatchMarker(std::int32_t level);
    // Dispatches an entry, folding identical lines below warning level into one count.
    void forward(const LogEntry& entry);
    void writeRepeats(std::int64_t time);
    // True when the ring may be released for a warning of this text at this time (and notes it).
    bool mayRelease(const LogEntry& entry);

    platform::TickClock clock_;
    std::unique_ptr<LogEntry[]> ring_; // ringSize whole entries, made once
    std::int32_t writeIndex_ = 0;
    std::int32_t heldCount_ = 0;
    Release releases_[kindCount];
    std::int32_t releaseCount_ = 0;
    LogEntry last_; // the last line forwarded below warning level
    bool haveLast_ = false;
    std::uint64_t repeats_ = 0;
};

// Builds the sink tree of one instance (console at info and above; the tracer, which feeds the
// rotating log files in `logFolder` at trace and above) and enables the instance's logger.
void setUpLogSinks(ZozuzoriInstanceConfig& config, const std::string& logFolder);

// The operating system's message text for an error number, in a buffer of the calling thread that
// the next call on the same thread overwrites. Trailing line breaks are removed.
const char* systemErrorText(int errorCode) noexcept;

} // namespace ZozuzoriLogger
