/*
 * Keeps each log entry in a list that one mutex guards, as level, bare message and formatted line.
 * The two write methods append to the list and wake the waiters; the readers return copies, so a
 * caller's result does not change when more entries arrive. attachCapture puts a sink into a
 * logger before enabling it, and settle sends markers through that logger to learn when earlier
 * entries have come through.
 */
#include "tests/support/CapturingLogSink.h"

#include <cstring>
#include <stdexcept>
#include <thread>

namespace zoztest {

namespace {

// Takes off one newline at most, so "a\n\n" becomes "a\n"; the length check keeps an empty text
// from being read before its start.
std::string withoutFinalNewline(const char* text, std::size_t length)
{
    if (length > 0 && text[length - 1] == '\n')
        --length;
    return std::string(text, length);
}

} // namespace

void CapturingLogSink::write(const char* line, std::int32_t length)
{
    // A negative length becomes 0 here; cast directly, -1 would turn into a huge size.
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    CapturedEntry captured{-1, withoutFinalNewline(line, n), std::string(line, n)};
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(captured));
    }
    // Wakes every waiter, since each may wait for a different count, and does so after the mutex
    // is released so that they can take it at once.
    recorded_.notify_all();
}

void CapturingLogSink::writeEntry(const ZozuzoriLogger::LogEntry& entry)
{
    std::int32_t length = 0;
    const char* line = formatter_.formatLine(entry, length);
    // The strings are built before the lock is taken, which keeps readers from waiting on the
    // copying. strnlen stops at the size of the text field if no zero byte comes first.
    CapturedEntry captured{entry.level, withoutFinalNewline(entry.text, strnlen(entry.text, sizeof entry.text)),
        std::string(line, static_cast<std::size_t>(length))};
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(captured));
    }
    recorded_.notify_all();
}

std::vector<std::string> CapturingLogSink::lines() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& e : entries_)
        result.push_back(e.line);
    return result;
}

std::vector<std::string> CapturingLogSink::messages() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& e : entries_)
        result.push_back(e.message);
    return result;
}

std::vector<CapturedEntry> CapturingLogSink::entries() const
{
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t CapturingLogSink::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<std::string> CapturingLogSink::messagesContaining(const std::string& part) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& e : entries_)
        if (e.message.find(part) != std::string::npos)
            result.push_back(e.message);
    return result;
}

void CapturingLogSink::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool CapturingLogSink::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so a count already reached returns at once. The
    // mutex is released during the wait, which lets the writer append. Only entries still held
    // count, so a clear() starts the count over.
    return recorded_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

bool CapturingLogSink::settle(ZozuzoriLogger::Logger& logger)
{
    // A marker can itself be dropped from a full queue, so each attempt logs a new one: 20
    // attempts of 300 ms give up after about 6 s. The markers that arrive stay in the capture and
    // show up in messages() and size().
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string marker = "Log settled " + std::to_string(++settleMarkers_);
        logger.log(ZozuzoriLogger::LOG_INFO, "{}", marker);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!messagesContaining(marker).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

std::shared_ptr<CapturingLogSink> attachCapture(ZozuzoriLogger::Logger& logger, int minLevel)
{
    if (logger.enabled())
        throw std::logic_error("attachCapture: the logger is enabled already; attach every sink before enabling it");
    auto capture = std::make_shared<CapturingLogSink>();
    capture->minLevel = minLevel;
    logger.sinks.push_back(capture);
    logger.enable();
    return capture;
}

} // namespace zoztest
