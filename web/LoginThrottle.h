#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ZozuzoriLogger {
class Logger;
}

// The brake on password guessing, by client address and by account. A guesser may use many
// addresses (every peer of a station network, or of 127.0.0.0/8, has its own), so neither brake
// alone suffices:
// - A client's first few failed log-ins cost nothing; after them each failure makes the client
//   wait before its next try is checked at all, twice as long each time up to a ceiling.
// - An account's first few failures (from anywhere) cost nothing either; after them the account
//   waits the same way, and while it waits a try at it is refused unchecked unless it comes from
//   an address that has never tried that account: such a newcomer gets one check now and then
//   (one per `newcomerSpacing` for each account), and an address from which the account was
//   logged in before (one of its last `desksPerAccount` desks) is checked as if the account did
//   not wait. So the owner, at a desk that has not been guessing, still gets in while the
//   guessers' addresses are held off.
// A try within a wait is refused unchecked and counts in the summary. A success clears the
// account's failures and that client's tries at it, nothing else: a good log-in to one account
// does not buy guesses at another.
//
// The table of clients is bounded. A client is never forgotten while it waits or while it is on
// record as having tried a waiting account; when the table is full, a client that is not on it is
// refused unless the shared newcomer allowance (one check per `unrecordedSpacing` in all) lets it
// through, so that a crowd of addresses neither pushes waiting clients out nor guesses freely.
//
// Failures are logged in summary: the first one at once, then at most one line a minute per
// client and per account with the number of tries since the last line. Thread-safe.
class LoginThrottle {
public:
    static constexpr int freeFailures = 3; // per client, and per account
    static constexpr auto firstWait = std::chrono::seconds(1);
    static constexpr auto longestWait = std::chrono::seconds(30);
    static constexpr auto newcomerSpacing = std::chrono::seconds(5);
    static constexpr auto unrecordedSpacing = std::chrono::seconds(2);
    static constexpr auto summaryInterval = std::chrono::seconds(60);
    static constexpr auto forgetAfter = std::chrono::minutes(15);
    static constexpr std::size_t maxClients = 4096;
    static constexpr std::size_t maxAccounts = 64; // names of real accounts that failed; ten exist
    static constexpr std::size_t accountsPerClient = 8; // accounts remembered as tried by one client
    static constexpr std::size_t desksPerAccount = 16;

    using Clock = std::chrono::steady_clock;
    using TimeSource = std::function<Clock::time_point()>;

    explicit LoginThrottle(ZozuzoriLogger::Logger* logger = nullptr, TimeSource now = {});

    // Whether a log-in of this client at this account (the typed user name) may be checked now; a
    // refused try counts in the summary. A request without a client (the program's own
    // evaluation) is always checked.
    bool admit(std::string_view client, std::string_view account);
    // The checked log-in of `viewer` failed. `account` names the account whose password was wrong,
    // or is empty when the name is no account's: only the client's brake counts that.
    void failed(std::string_view client, std::string_view account, int viewer);
    // The checked log-in succeeded: the account's failures and this client's tries at it are
    // cleared; the client's failures at other accounts stay.
    void succeeded(std::string_view client, std::string_view account);

    // The wait still ahead of a client, and of an account (zero when none); for tests and the
    // summary.
    Clock::duration waitFor(std::string_view client);
    Clock::duration accountWait(std::string_view account);

private:
    struct Summary {
        int unreported = 0; // failed or refused tries not yet in a log line
        Clock::time_point lastReport{};
        bool reported = false;
    };
    struct Tried {
        std::string account;
        int failures = 0;
    };
    struct Record {
        int failures = 0; // checked failures at any account since they were cleared
        Clock::time_point blockedUntil{};
        Clock::time_point lastTry{};
        std::vector<Tried> tried; // accounts this client tried (checked or not), newest last
        Summary summary;
    };
    struct AccountRecord {
        int failures = 0;
        Clock::time_point blockedUntil{};
        Clock::time_point nextNewcomer{};
        Clock::time_point lastTry{};
        Summary summary;
    };

    static Clock::duration waitAfter(int failures);
    static Tried* triedAt(Record& record, std::string_view account);
    static void noteTry(Record& record, std::string_view account);
    bool holdsWaitingAccount(const Record& record, Clock::time_point now) const;
    Record* recordFor(std::string_view client, Clock::time_point now);
    void reportClient(std::string_view client, Record& record, Clock::time_point now, int viewer);
    void reportAccount(std::string_view account, AccountRecord& record, Clock::time_point now);
    void forgetQuiet(Clock::time_point now);

    ZozuzoriLogger::Logger* logger_;
    TimeSource now_;
    std::mutex mutex_;
    std::map<std::string, Record, std::less<>> clients_;
    std::map<std::string, AccountRecord, std::less<>> accounts_;
    // The addresses each account last logged in from, newest last (at most maxAccounts names).
    std::map<std::string, std::vector<std::string>, std::less<>> desks_;
    Clock::time_point nextUnrecorded_{};
};
