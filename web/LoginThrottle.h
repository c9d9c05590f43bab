#pragma once

#include "web/ClientMessageSummary.h"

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

// The brake on password guessing, by client address and by the user name tried. A client is one
// whole address, IPv4 or IPv6 (PeerAddress): a host's failures never brake another host of its
// network. A guesser may use many addresses (every peer of a station network, or of 127.0.0.0/8,
// has its own), so neither brake alone suffices:
// - A client's first few failed log-ins cost nothing; after them each failure makes the client
//   wait before its next try is checked at all, twice as long each time up to a ceiling.
// - A user name's first few failures (from anywhere) cost nothing either; after them the name
//   waits the same way. While it waits, a try at it is checked at once from an address the name
//   logged in from before (one of its last `desksPerName` desks, kept across restarts through the
//   DeskRecord) and from the machine itself. From any other address a try is checked only in a
//   turn, one per `newcomerSpacing`: a first try takes the turn if it is free and nobody waits in
//   line, else it is told to try again with the same password; that retry is given a turn of its
//   own, the next free one, held for that address (for `turnHold` past its time) and named in the
//   answer, which nothing done from other addresses takes away. While `turnsPerName` turns are
//   held, the retry takes a place in line instead (`placesInLine`, in the order of arrival, kept
//   for `placeHold`): each turn that frees goes to the first in line, never to whoever asks first,
//   and the address learns its time at its next try. With the line full too, no time is told. An
//   address that tried two passwords there, or failed there, gets no turn while the name waits.
// So every time told is a time at which a try from that address is checked; the owner at a desk,
// or at the machine, is checked at once, and from a new address within ten minutes once it holds a
// place; a guesser who keeps every turn and every place held from ever-new addresses keeps a new
// address out (told so, and where a log-in is checked at once) but gets no more checked guesses.
// Every typed name is braked alike, an account's or not, so that the answers tell nobody which
// names are accounts. At most about twenty guesses a minute at one name are checked, from any
// number of addresses.
//
// A try within a wait is refused unchecked. A success clears that client's failures at the name and,
// unless the name waits meanwhile, the name's failures; nothing else: a good log-in to one account
// does not buy guesses at another, nor the owner's log-in fresh guesses for those braked meanwhile.
// Failures a quarter of an hour old count no more.
//
// Both tables are bounded and never refuse for being full: a full one forgets the quietest record
// that does not wait (else the one whose wait ends first; a name holding turns is kept), and names
// beyond it share one record that waits as theirs would. The machine itself and the desks are
// judged without either table.
//
// Failed and refused tries are logged in summary (ClientMessageSummary): the first one of a quiet
// minute at once, then one line a minute in all, whatever the number of addresses; the line of a
// minute is written by writeDueSummary, which the program calls once a second, also when nobody
// tries again.
// Thread-safe.
class LoginThrottle {
public:
    static constexpr int freeFailures = 3; // per client, and per name
    static constexpr auto firstWait = std::chrono::seconds(1);
    static constexpr auto longestWait = std::chrono::seconds(30);
    static constexpr auto newcomerSpacing = std::chrono::seconds(5);
    static constexpr auto summaryInterval = std::chrono::seconds(60);
    static constexpr auto forgetAfter = std::chrono::minutes(15); // failures this old count no more
    static constexpr std::size_t maxClients = 4096;
    static constexpr std::size_t maxNames = 64; // names that failed; ten accounts exist
    static constexpr std::size_t namesPerClient = 8; // names remembered as tried by one client
    static constexpr std::size_t desksPerName = 16;
    // A turn held for an address lapses this long after its time: an owner reads the answer and
    // tries again within it, and turns kept back and used together let through no more than a
    // dozen tries at once.
    static constexpr auto turnHold = std::chrono::minutes(1);
    static constexpr std::size_t turnsPerName = 64; // about five minutes of turns ahead
    // Addresses waiting for a turn while every turn is held. The last in line gets a turn within
    // its place's hold and is checked within ten minutes of taking it: each held turn frees by its
    // time plus turnHold, and the turns handed on keep their spacing.
    static constexpr std::size_t placesInLine = 40;
    static constexpr auto placeHold = std::chrono::minutes(10);
    static_assert((turnsPerName + placesInLine + 1) * newcomerSpacing + turnHold <= std::chrono::minutes(10));

    using Clock = std::chrono::steady_clock;
    using TimeSource = std::function<Clock::time_point()>;
    // The addresses each name logged in from, newest last.
    using Desks = std::map<std::string, std::vector<std::string>, std::less<>>;

    // Where the desks are kept across restarts.
    class DeskRecord {
    public:
        virtual Desks load() = 0;
        virtual void store(const Desks& desks) = 0;

    protected:
        ~DeskRecord() = default;
    };

    struct Admission {
        enum class Verdict {
            checked, // the try may be checked now
            clientWaits, // this address failed too often: it waits
            nameWaits, // failures from elsewhere brake the name, and this address is no desk of it
        };
        // nameWaits: how this address stands for a turn at the name.
        enum class Turn {
            none, // (another verdict)
            held, // a turn is held for it at `wait` from now: its try with the same password is checked then
            askAgain, // the turn is not free: a try again with the same password is given a turn or a place
            inLine, // every turn is held: it is `place`-th in line, and a try learns its time once it has one
            full, // every turn and every place in line is held: no time can be told
            withheld, // it tried another password here, or failed here: no turn while the name waits
        };
        Verdict verdict = Verdict::checked;
        // clientWaits: until this address's own brake ends; a promise (`promised`) at a desk or on
        // the machine itself, elsewhere only unless failed log-ins brake the name by then.
        // nameWaits: until the turn held (Turn::held), else zero: no time is told.
        Clock::duration wait{};
        Turn turn = Turn::none;
        std::size_t place = 0; // Turn::inLine, from 1
        bool promised = false; // a try from this address at `wait` from now is checked, whatever others do
        bool checked() const noexcept { return verdict == Verdict::checked; }
    };

    explicit LoginThrottle(ZozuzoriLogger::Logger* logger = nullptr, TimeSource now = {}, DeskRecord* desks = nullptr);

    // Whether a log-in of this client as this name may be checked now. `account`: the name is an
    // account's (only those are named in the log). `credentials` stands for the password given (any
    // fingerprint of it): a refused try with the same credentials as the client's last refused one
    // is a retry, not a further guess. A request without a client (the program's own evaluation) is
    // always checked.
    Admission admit(std::string_view client, std::string_view name, bool account, std::uint64_t credentials = 0);
    // The checked log-in failed (a wrong password, or a name that is no account's).
    void failed(std::string_view client, std::string_view name, bool account);
    // The checked log-in succeeded: the name's failures and this client's failures at it are
    // cleared, and the client becomes a desk of the name.
    void succeeded(std::string_view client, std::string_view name);

    // Writes the summary line of the tries not yet told once its minute is over; the program
    // calls it once a second, so that a burst is summed up whether or not anyone tries again.
    void writeDueSummary();

    // The wait still ahead of a client (zero when none); for tests.
    Clock::duration waitFor(std::string_view client);
    // The addresses of the machine itself: its log-ins are never held by failures from elsewhere.
    static bool isMachineItself(std::string_view client) noexcept;
    Desks desks() const;
    // Whether an account logged in from this address (it is a desk of some name).
    bool loggedInFrom(std::string_view client) const;

    // Empty while the tables keep their bounds and agree with themselves (each client's failures
    // at least those of the names it tried, its names and a name's turns and desks unique, the
    // turns in time order, the summary's counts at least those by name); else what disagrees. The
    // randomized sequence test checks it after every step.
    std::string checkInvariant() const;

private:
    struct Tried {
        std::string name;
        int failures = 0;
        std::uint64_t lastRefused = 0; // the credentials of the last try refused unchecked
        bool refused = false;
        bool guessed = false; // failed checked, or refused with two different passwords
    };
    struct Record {
        int failures = 0; // checked failures at any name since they were cleared
        Clock::time_point blockedUntil{};
        Clock::time_point lastTry{};
        Clock::time_point lastFailure{};
        std::vector<Tried> tried; // names this client tried, newest last
    };
    // A turn held for an address's retry at a name, or its place in line for one: `at` is the
    // turn's time, or when the place was taken. `credentials` are those of the retry.
    struct Turn {
        std::string client;
        Clock::time_point at;
        std::uint64_t credentials = 0;
    };
    struct NameRecord {
        int failures = 0;
        Clock::time_point blockedUntil{};
        Clock::time_point nextNewcomer{}; // the next turn free from then
        Clock::time_point lastTry{};
        std::vector<Turn> turns; // in time order
        std::vector<Turn> line; // in the order of arrival
        // Whether a turn is held that has not lapsed: a promise that outlives the name's wait.
        bool holdsTurns(Clock::time_point now) const;
    };
    // What the log has not been told yet, for all clients and names together: the summary's
    // counts and addresses, and here what they were.
    struct Summary {
        ClientMessageSummary line;
        std::uint64_t failed = 0;
        std::uint64_t refused = 0;
        std::map<std::string, std::uint64_t, std::less<>> byName;
    };

    static Clock::duration waitAfter(int failures);
    static Tried& triedAt(Record& record, std::string_view name);
    Record& recordFor(std::string_view client, Clock::time_point now);
    NameRecord& nameRecordFor(std::string_view name, Clock::time_point now);
    bool isDesk(std::string_view name, std::string_view client) const;
    // A try at a waiting name from an address that is no desk of it (see the class comment).
    Admission judgeNewcomer(
        NameRecord& brake, Tried& tried, std::string_view client, std::uint64_t credentials, Clock::time_point now);
    // Drops the turns and places that lapsed and hands the turns that are free to the line.
    static void passTurnsOn(NameRecord& brake, Clock::time_point now);
    // The record that holds this address's turn or place at a name judged by `brake`.
    NameRecord& holderOf(NameRecord& brake, std::string_view client, Clock::time_point now);
    // Whether a turn for this retry at the name is due now.
    bool turnDue(std::string_view client, std::string_view name, std::uint64_t credentials, Clock::time_point now);
    void count(bool failedTry, std::string_view client, std::string_view name, Clock::time_point now);
    void report(Clock::time_point now);

    ZozuzoriLogger::Logger* logger_;
    TimeSource now_;
    DeskRecord* deskRecord_;
    mutable std::mutex mutex_;
    std::map<std::string, Record, std::less<>> clients_;
    std::map<std::string, NameRecord, std::less<>> names_;
    NameRecord overflow_; // the names beyond maxNames, together
    NameRecord spare_{}; // what a name that never failed has: it is never written
    Desks desks_;
    Summary summary_;
};
