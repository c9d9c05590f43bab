#pragma once

#include <atomic>
#include <cstdint>

// Bounds the log lines that input from the network can cause: at most `linesPerSecond` in any
// one-second window; lines beyond that are counted in `suppressed` instead. Used by one thread.
class LogRateLimiter {
public:
    LogRateLimiter(int linesPerSecond, std::atomic<std::uint64_t>& suppressed) noexcept
        : limit_(linesPerSecond)
        , suppressed_(suppressed)
    {
    }

    bool allow(std::int64_t nowNs) noexcept;

private:
    int limit_;
    std::atomic<std::uint64_t>& suppressed_;
    std::int64_t windowStart_ = 0;
    int lines_ = 0;
    bool started_ = false;
};
