#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ZozuzoriLogger {
class Logger;
}

// The brake on password guessing, by client address. A client's first few failed log-ins cost
// nothing; after them each failure makes the client wait before its next try is checked at all,
// twice as long each time up to a ceiling; a try within the wait is refused unchecked. A success
// (after the wait) clears the client's record, and a quiet client is forgotten after a while.
//
// Failures are logged in summary: the first one at once, then at most one line a minute with
// the number of tries since the last line. Thread-safe.
class LoginThrottle {
public:
    static constexpr int freeFailures = 3;
    static constexpr auto firstWait = std::chrono::seconds(1);
    static constexpr auto longestWait = std::chrono::seconds(30);
    static constexpr auto summaryInterval = std::chrono::seconds(60);
    static constexpr auto forgetAfter = std::chrono::minutes(15);
    static constexpr std::size_t maxClients = 1024;

    using Clock = std::chrono::steady_clock;
    using TimeSource = std::function<Clock::time_point()>;

    explicit LoginThrottle(ZozuzoriLogger::Logger* logger = nullptr, TimeSource now = {});

    // Whether a log-in of this client may be checked now; a refused try counts in the summary.
    // A request without a client (the program's own evaluation) is always checked.
    bool admit(std::string_view client);
    // The checked log-in of `viewer` failed; the client waits longer before its next try.
    void failed(std::string_view client, int viewer);
    // The checked log-in succeeded: the client's record is summarised and cleared.
    void succeeded(std::string_view client);

    // The wait still ahead of a client (zero when none); for tests and the summary.
    Clock::duration waitFor(std::string_view client);

private:
    struct Record {
        int failures = 0; // checked failures since the last success
        int unreported = 0; // failed or refused tries not yet in a log line
        Clock::time_point blockedUntil{};
        Clock::time_point lastTry{};
        Clock::time_point lastReport{};
        bool reported = false;
    };

    void report(std::string_view client, Record& record, Clock::time_point now, int viewer);
    void forgetQuietClients(Clock::time_point now);

    ZozuzoriLogger::Logger* logger_;
    TimeSource now_;
    std::mutex mutex_;
    std::map<std::string, Record, std::less<>> clients_;
};
