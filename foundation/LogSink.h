#pragma once

#include "foundation/LogEntry.h"
#include "platform/Clock.h"

#include <cstdint>
#include <ctime>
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

    // Called by the logger thread when the queue ran empty (at least every 100 ms while it is
    // idle), every few dozen entries while it is busy, and once more at the end (`atTheEnd`), with
    // the wall-clock time: a sink that holds something back for a while writes it out here.
    virtual void housekeeping(std::int64_t now, bool atTheEnd)
    {
        (void)now;
        (void)atTheEnd;
    }

    std::int32_t minLevel = 0;
};

// The local time of a tick count with its milliseconds, as the log lines show it (a time before
// 1970 still shows a millisecond field of 000 to 999).
struct LocalTimeOfTicks {
    std::tm local;
    int milliseconds;
};
LocalTimeOfTicks localTimeOfTicks(std::int64_t ticks);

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
    // Passes the logger thread's housekeeping on to every sink.
    void housekeeping(std::int64_t now, bool atTheEnd);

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
//
// Trace lines may make at most a third of the log: each line at info or worse written earns half
// a line of credit, up to a whole ring's release, and a release (its marker lines included) is
// paid for from it. A release writes the newest held lines that the credit pays for, saying how
// many earlier ones it leaves out, and waits for more credit while it could not write at least
// minimumRelease of them. So on a link that keeps failing the warnings and what the program did
// stay the bulk of a day's log, while the first trouble after a quiet spell shows the whole ring.
class LogTracer : public LogSink, public LogSinker {
public:
    static constexpr int ringSize = 512;
    static constexpr std::int64_t releaseInterval = 60 * platform::ticksPerSecond;
    static constexpr int kindCount = 32; // warning kinds whose last release is remembered
    // Credit in half lines: a written line at info or worse earns one, a line a release writes
    // costs two; it starts full, at a whole ring with its two markers and a note.
    static constexpr std::int64_t lineCost = 2;
    static constexpr std::int64_t creditLimit = (ringSize + 3) * lineCost;
    static constexpr std::int32_t minimumRelease = 32;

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
    // True when the ring may be released for a warning of this text at this time (and notes it).
    bool mayRelease(const LogEntry& entry);
    // The held lines the credit pays for now (with the markers and a note for what is left out);
    // 0 while that is fewer than minimumRelease and fewer than all held.
    std::int32_t paidFor() const noexcept;
    void release(std::int32_t lines);

    platform::TickClock clock_;
    std::unique_ptr<LogEntry[]> ring_; // ringSize whole entries, made once
    std::int32_t writeIndex_ = 0;
    std::int32_t heldCount_ = 0;
    Release releases_[kindCount];
    std::int32_t releaseCount_ = 0;
    std::int64_t credit_ = creditLimit;
};

// Builds the sink tree of one instance (behind the folding of repeated lines: the console at info
// and above; the tracer, which feeds the rotating log files in `logFolder` at trace and above) and
// enables the instance's logger.
void setUpLogSinks(ZozuzoriInstanceConfig& config, const std::string& logFolder);

// The operating system's message text for an error number, in a buffer of the calling thread that
// the next call on the same thread overwrites. Trailing line breaks are removed.
const char* systemErrorText(int errorCode) noexcept;

} // namespace ZozuzoriLogger
