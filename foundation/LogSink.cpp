#include "foundation/LogSink.h"

#include "foundation/FileLogSink.h"
#include "foundation/InstanceConfig.h"
#include "foundation/Logger.h"
#include "foundation/RepeatedLineFolder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ZozuzoriLogger {

namespace {

constexpr std::size_t lineCapacity = sizeof(LogSinker::lineBuffer); // 512
constexpr std::size_t maxLineText = lineCapacity - 2; // 510 before the newline

// Rounded towards minus infinity, so that a time before 1970 keeps its milliseconds in 0 to 999.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t q = value / divisor;
    return (value % divisor < 0) ? q - 1 : q;
}

// strerror_r comes in two forms; glibc gives the GNU one (returns the text, maybe not in buf)
// unless the XSI one (returns an error number, text in buf) is selected.
[[maybe_unused]] const char* pickErrorText(char* result, char*)
{
    return result;
}
[[maybe_unused]] const char* pickErrorText(int result, char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}

} // namespace

void LogSinker::dispatch(const LogEntry& entry)
{
    bool lineMade = false;
    std::int32_t length = 0;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        const std::shared_ptr<LogSink> sink = sinks[i]; // held for this step
        if (!sink || entry.level < sink->minLevel)
            continue;
        if (sink->wantsFormattedLine()) {
            if (!lineMade) {
                formatLine(entry, length);
                lineMade = true;
            }
            sink->writeFormatted(entry, lineBuffer, length);
        } else {
            sink->writeEntry(entry);
        }
    }
}

void LogSinker::housekeeping(std::int64_t now, bool atTheEnd)
{
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        const std::shared_ptr<LogSink> sink = sinks[i];
        if (sink)
            sink->housekeeping(now, atTheEnd);
    }
}

LocalTimeOfTicks localTimeOfTicks(std::int64_t ticks)
{
    const std::int64_t seconds = floorDiv(ticks, platform::ticksPerSecond);
    const std::int64_t milliseconds = floorDiv(ticks, platform::ticksPerMillisecond) - seconds * 1'000;
    return {platform::localTime(seconds), static_cast<int>(milliseconds)};
}

const char* LogSinker::formatLine(const LogEntry& entry, std::int32_t& length)
{
    const auto [local, milliseconds] = localTimeOfTicks(entry.time);
    // An entry made elsewhere may fill all 513 characters; never read past them.
    const std::string_view text(entry.text, strnlen(entry.text, sizeof entry.text));

    std::size_t n = fmt::format_to_n(lineBuffer, lineCapacity, "{:d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}: {}",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
        levelName(entry.level), text)
                        .size;
    // n >= 1: the date alone is longer. A text that already ends in a newline keeps it; otherwise
    // one goes after the text, or over its 511th character when the line is too long.
    if (lineBuffer[std::min(n - 1, maxLineText)] != '\n') {
        lineBuffer[std::min(n, maxLineText)] = '\n';
        ++n;
    }
    lineBuffer[std::min(n, maxLineText + 1)] = '\0';
    length = static_cast<std::int32_t>(std::min(n, maxLineText + 1));
    return lineBuffer;
}

void StdoutLogSink::write(const char* line, std::int32_t)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

LogTracer::LogTracer(platform::TickClock clock)
    : clock_(std::move(clock))
    , ring_(new LogEntry[ringSize])
{
}

void LogTracer::writeEntry(const LogEntry& entry)
{
    if (entry.level == LOG_TRACE) {
        ring_[writeIndex_] = entry;
        writeIndex_ = (writeIndex_ + 1) % ringSize;
        heldCount_ = std::min(heldCount_ + 1, ringSize);
        return;
    }
    dispatch(entry);
    if (entry.level >= LOG_INFO && entry.level <= LOG_CRITICAL)
        credit_ = std::min(credit_ + 1, creditLimit);
    if (entry.level > LOG_INFO && heldCount_ > 0) {
        const std::int32_t lines = paidFor();
        if (lines > 0 && mayRelease(entry))
            release(lines);
    }
}

std::int32_t LogTracer::paidFor() const noexcept
{
    constexpr std::int64_t markers = 2;
    const std::int64_t affordable = credit_ / lineCost;
    std::int64_t lines = heldCount_;
    if (lines + markers > affordable)
        lines = affordable - markers - 1; // and a note for the lines left out
    if (lines < std::min(heldCount_, minimumRelease))
        return 0;
    return static_cast<std::int32_t>(lines);
}

void LogTracer::release(std::int32_t lines)
{
    const std::int32_t leftOut = heldCount_ - lines;
    credit_ -= (lines + 2 + (leftOut > 0 ? 1 : 0)) * lineCost;
    dispatchMarker(LOG_TRACE_BEGIN);
    if (leftOut > 0) {
        // Stamped like the first line written after it, so the lines keep their order in time.
        LogEntry note(LOG_TRACE, ring_[(writeIndex_ - lines + ringSize) % ringSize].time);
        fmt::format_to_n(note.text, sizeof note.text - 1,
            "... {} earlier trace lines left out: trace lines are kept to a third of the log\n", leftOut);
        dispatch(note);
    }
    for (std::int32_t i = writeIndex_ - lines; i < writeIndex_; ++i)
        dispatch(ring_[(i + ringSize) % ringSize]);
    heldCount_ = 0;
    dispatchMarker(LOG_TRACE_END);
}

bool LogTracer::mayRelease(const LogEntry& entry)
{
    // FNV-1a over the text without its digits: "underflow detected @ 123" and "@ 456" are one kind.
    std::uint64_t kind = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < sizeof entry.text && entry.text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(entry.text[i]);
        if (c >= '0' && c <= '9')
            continue;
        kind = (kind ^ c) * 0x100000001b3ull;
    }
    kind ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(entry.level));
    Release* slot = nullptr;
    for (std::int32_t i = 0; i < releaseCount_; ++i)
        if (releases_[i].kind == kind)
            slot = &releases_[i];
    if (slot != nullptr) {
        if (entry.time - slot->time < releaseInterval && entry.time >= slot->time)
            return false;
    } else if (releaseCount_ < kindCount) {
        slot = &releases_[releaseCount_++];
    } else {
        slot = &releases_[0]; // the kind released longest ago makes room
        for (Release& r : releases_)
            if (r.time < slot->time)
                slot = &r;
    }
    slot->kind = kind;
    slot->time = entry.time;
    return true;
}

void LogTracer::dispatchMarker(std::int32_t level)
{
    const LogEntry marker(level, clock_());
    dispatch(marker);
}

void setUpLogSinks(ZozuzoriInstanceConfig& config, const std::string& logFolder)
{
    auto folder = std::make_shared<RepeatedLineFolder>();
    auto console = std::make_shared<StdoutLogSink>();
    console->minLevel = LOG_INFO;
    auto tracer = std::make_shared<LogTracer>();
    auto file = std::make_shared<FileLogSink>(&config, logFolder, "zozuzori");
    file->minLevel = LOG_TRACE;
    tracer->sinks.push_back(file);
    folder->sinks.push_back(console);
    folder->sinks.push_back(tracer);

    Logger& logger = Logger::fromInstanceConfig(config);
    logger.sinks.push_back(folder);
    logger.enable();
}

const char* systemErrorText(int errorCode) noexcept
{
    // One buffer per thread: each caller's text stays valid until its own thread asks again.
    thread_local char buffer[256];
    buffer[0] = '\0';
    const char* text = pickErrorText(strerror_r(errorCode, buffer, sizeof buffer), buffer);
    if (text != buffer) {
        std::strncpy(buffer, text, sizeof buffer - 1);
    }
    buffer[sizeof buffer - 1] = '\0';
    for (std::size_t i = std::strlen(buffer); i > 0 && (buffer[i - 1] == '\r' || buffer[i - 1] == '\n'); --i)
        buffer[i - 1] = '\0';
    return buffer;
}

} // namespace ZozuzoriLogger
