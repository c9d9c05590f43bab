#include "web/LoginThrottle.h"
#include "web/LoginDeskFile.h"

#include "foundation/Logger.h"

#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Verdict = LoginThrottle::Admission::Verdict;
using Turn = LoginThrottle::Admission::Turn;

// The desks as a file would keep them, in memory.
struct MemoryDesks : LoginThrottle::DeskRecord {
    LoginThrottle::Desks load() override { return kept; }
    void store(const LoginThrottle::Desks& desks) override
    {
        kept = desks;
        ++stores;
    }
    LoginThrottle::Desks kept;
    int stores = 0;
};

std::string fresh(int i)
{
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "."
        + std::to_string(i % 256);
}

// One guess: checked or not; a checked guess fails.
bool guess(LoginThrottle& throttle, const std::string& from, int n)
{
    if (!throttle.admit(from, "Admin", true, static_cast<std::uint64_t>(n)).checked())
        return false;
    throttle.failed(from, "Admin", true);
    return true;
}

// When one who tries as told comes back after a refusal: at the time told (read in whole seconds,
// as the page shows it), at once when told to try again, every 30 s while in line; never when no
// turn can be told (the owner then goes where the answer says a log-in is checked at once).
std::optional<Clock::duration> comesBackAfter(const LoginThrottle::Admission& answer)
{
    if (answer.promised) {
        EXPECT_GT(answer.wait, Clock::duration::zero()) << "a time told lies ahead";
        return std::max<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(answer.wait), 1s);
    }
    switch (answer.turn) {
    case Turn::askAgain: return 1s;
    case Turn::inLine: return 30s;
    default: return std::nullopt;
    }
}

} // namespace

// However fast a stranger guesses and however many fresh addresses it takes, one name gets at most
// about twenty checked guesses a minute: three free failures, the waits' ends, and one turn every
// five seconds, also when each address comes back with its password when told (on time, or late,
// to use the turns held for it together). Five simulated minutes at each pace, counted minute by
// minute.
TEST(LoginThrottle, CheckedGuessesStayAtAboutTwentyAMinuteFromAnyNumberOfAddresses)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds pace;
        std::optional<std::chrono::seconds> comesBackLate; // each address tries again when told, this much later
    };
    for (const Case& c :
        {Case{"one every 3 s", 3000ms, {}}, Case{"one a second", 1000ms, {}}, Case{"ten a second", 100ms, {}},
            Case{"a hundred a second", 10ms, {}}, Case{"ten a second, each coming back when told", 100ms, 0s},
            Case{"ten a second, each coming back 50 s late", 100ms, 50s}}) {
        auto now = Clock::time_point{} + 1h;
        LoginThrottle throttle(nullptr, [&] { return now; });
        std::vector<int> perMinute(5, 0);
        std::multimap<Clock::time_point, int> comeBack;
        int n = 0;
        for (const auto start = now; now - start < 5min; now += c.pace) {
            int who = n;
            if (!comeBack.empty() && comeBack.begin()->first <= now) {
                who = comeBack.begin()->second;
                comeBack.erase(comeBack.begin());
            } else {
                ++n;
            }
            const auto answer = throttle.admit(fresh(who), "Admin", true, static_cast<std::uint64_t>(who));
            if (answer.checked()) {
                throttle.failed(fresh(who), "Admin", true);
                ++perMinute[static_cast<std::size_t>((now - start) / 1min)];
            } else if (c.comesBackLate && answer.verdict == Verdict::nameWaits) {
                comeBack.emplace(now + answer.wait + *c.comesBackLate, who);
            }
        }
        for (std::size_t minute = 0; minute < perMinute.size(); ++minute)
            EXPECT_LE(perMinute[minute], 20) << c.what << ", minute " << minute + 1;
        EXPECT_GE(perMinute[0], LoginThrottle::freeFailures) << c.what;
    }
}

// The owner is met as the owner while strangers brake the name from fresh addresses: at a desk it
// logged in from, also after a restart (a new throttle reading the same record), and on the
// machine itself at once; from a new address its refused tries with the same password keep it a
// newcomer (the owner's first refused try used to shut it out for as long as the attack went on),
// and each refusal says how long until a newcomer may be checked.
TEST(LoginThrottle, TheOwnerIsCheckedAtOnceAtItsDesksAcrossARestartAndOnTheMachineItself)
{
    auto now = Clock::time_point{} + 1h;
    MemoryDesks record;
    {
        LoginThrottle before(
            nullptr, [&] { return now; }, &record);
        ASSERT_TRUE(before.admit("192.168.1.20", "Admin", true).checked());
        before.succeeded("192.168.1.20", "Admin");
        before.succeeded("127.0.0.1", "Admin");
    }
    EXPECT_EQ(record.kept.at("Admin"), std::vector<std::string>{"192.168.1.20"}) << "the machine itself needs no desk";

    LoginThrottle after(
        nullptr, [&] { return now; }, &record);
    int n = 0;
    for (const auto start = now; now - start < 20s; now += 100ms)
        guess(after, fresh(n), n), ++n;
    // The name waits: fresh addresses are refused unchecked between the newcomers' checks.
    const auto stranger = after.admit(fresh(n), "Admin", true, 1);
    const auto next = after.admit(fresh(n + 1), "Admin", true, 2);
    ASSERT_TRUE(!stranger.checked() || !next.checked()) << "the name must wait for this test to mean anything";

    EXPECT_TRUE(after.admit("192.168.1.20", "Admin", true).checked()) << "the desk of before the restart";
    EXPECT_TRUE(after.admit("127.0.0.1", "Admin", true).checked()) << "the machine itself";

    // A new desk: refused while a stranger took the newcomers' check, and told no time, as a fresh
    // address may take the next turn first; its try again with the same password is given that
    // turn, told its time, and checked then.
    now += 10ms;
    for (++n; after.admit(fresh(n), "Admin", true, static_cast<std::uint64_t>(n)).checked(); ++n)
        after.failed(fresh(n), "Admin", true);
    const auto refused = after.admit("192.168.7.7", "Admin", true, 42);
    ASSERT_EQ(refused.verdict, Verdict::nameWaits);
    EXPECT_EQ(refused.turn, Turn::askAgain);
    EXPECT_FALSE(refused.promised);
    EXPECT_EQ(refused.wait, 0s) << "no time is told that a fresh address could take";
    const auto held = after.admit("192.168.7.7", "Admin", true, 42);
    ASSERT_EQ(held.turn, Turn::held);
    EXPECT_TRUE(held.promised);
    EXPECT_GT(held.wait, 0s);
    EXPECT_LE(held.wait, LoginThrottle::newcomerSpacing);
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(after.admit(fresh(n + 1 + i), "Admin", true, 7).checked()) << "the turn is held for the owner";
    now += held.wait;
    EXPECT_TRUE(after.admit("192.168.7.7", "Admin", true, 42).checked()) << "the owner at the time told";

    // A guesser's second refused try with another password makes it no newcomer.
    now += 10ms;
    after.admit("192.168.8.8", "Admin", true, 1);
    after.admit("192.168.8.8", "Admin", true, 2);
    now += LoginThrottle::newcomerSpacing;
    EXPECT_FALSE(after.admit("192.168.8.8", "Admin", true, 3).checked());
}

// A full table of clients forgets the quietest ones; it never refuses a client for being full and
// never turns the known-address check off: with more addresses than the table holds failing at
// the name, its desk is still checked at once and a fresh address still waits for the newcomers'
// check.
TEST(LoginThrottle, AFullTableNeverTurnsTheKnownAddressCheckOff)
{
    auto now = Clock::time_point{} + 1h;
    LoginThrottle throttle(nullptr, [&] { return now; });
    throttle.succeeded("192.168.1.20", "Admin");
    int checked = 0;
    for (int i = 0; i < static_cast<int>(LoginThrottle::maxClients) + 1; ++i) {
        checked += guess(throttle, fresh(i), i) ? 1 : 0;
        now += 1ms;
    }
    EXPECT_LE(checked, 10) << "4,097 addresses in four seconds";
    EXPECT_TRUE(throttle.admit("192.168.1.20", "Admin", true).checked()) << "the desk";
    int freshChecked = 0;
    for (int i = 0; i < 100; ++i)
        freshChecked += throttle.admit("172.16.0." + std::to_string(i), "Admin", true).checked() ? 1 : 0;
    EXPECT_LE(freshChecked, 1) << "fresh addresses share the newcomers' check";

    // A name beyond the names' table is braked with the names that wait together, never unbraked.
    for (int name = 0; name < static_cast<int>(LoginThrottle::maxNames) + 8; ++name) {
        for (int i = 0; i < LoginThrottle::freeFailures + 1; ++i)
            throttle.failed(fresh(100000 + i), "name" + std::to_string(name), false);
    }
    now += 1ms;
    int beyond = 0;
    for (int i = 0; i < 20; ++i)
        beyond
            += throttle.admit(fresh(200000 + i), "name" + std::to_string(LoginThrottle::maxNames + 4), false).checked()
            ? 1
            : 0;
    EXPECT_LE(beyond, 1);
}

// Failed and refused log-ins from 2,000 addresses over three minutes: the first is told at once,
// then one line a minute sums them all up, naming the account most tried; a typed name that is no
// account's is never written (it may be a password typed into the wrong box).
TEST(LoginThrottle, FailuresAreSummedUpOnceAMinuteWhateverTheNumberOfAddresses)
{
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    auto now = Clock::time_point{} + 1h;
    LoginThrottle throttle(&logger, [&] { return now; });
    for (int i = 0; i < 2000; ++i) {
        const std::string from = fresh(i);
        const bool account = i % 10 != 0;
        const char* name = account ? "Admin" : "secret-typed-as-name";
        if (throttle.admit(from, name, account, static_cast<std::uint64_t>(i)).checked())
            throttle.failed(from, name, account);
        now += 90ms;
    }
    logger.shutdown();
    const auto lines = capture->messagesContaining("Web interface:");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 4u) << "the first at once, then one a minute over three minutes";
    EXPECT_NE(lines[1].find("from 6"), std::string::npos) << lines[1]; // 666 or 667 addresses in a minute
    EXPECT_NE(lines[1].find("most as \"Admin\""), std::string::npos) << lines[1];
    for (const auto& line : lines)
        EXPECT_EQ(line.find("secret-typed-as-name"), std::string::npos) << line;
}

// The desks' file: what is stored is loaded back, readable by its owner only; lines that are not
// a name and addresses are passed over, and a missing file holds no desks.
TEST(LoginDeskFile, KeepsTheDesksOwnerOnlyAndSkipsWhatIsNoDesk)
{
    const auto folder = std::filesystem::temp_directory_path() / ("zoz-desks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "zozuzori-decoder.login-addresses").string();
    LoginDeskFile file(path);
    EXPECT_TRUE(file.load().empty());

    const LoginThrottle::Desks desks{{"Admin", {"192.168.1.20", "10.0.0.5"}}, {"night shift", {"10.0.0.9"}},
        {"op", {"192.0.2.1", "bad address"}}, {"tab\tname", {"10.0.0.7"}}};
    file.store(desks);
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto loaded = file.load();
    EXPECT_EQ(loaded.at("Admin"), (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
    EXPECT_EQ(loaded.at("op"), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(loaded.at("night shift"), std::vector<std::string>{"10.0.0.9"});
    EXPECT_FALSE(loaded.contains("tab\tname")) << "a name that breaks its line is not kept";

    std::ofstream(path, std::ios::app) << "no tab here\n\tno name\nAdmin2\t10.1.1.1\n";
    const auto again = LoginDeskFile(path).load();
    EXPECT_EQ(again.size(), 4u);
    EXPECT_EQ(again.at("Admin2"), std::vector<std::string>{"10.1.1.1"});
    std::filesystem::remove_all(folder);
}

// The desks' file's temporary copy is made anew beside it, whatever its name held: a copy a crash
// left, or a link planted there (to another file, or dangling), which is removed without being
// followed: the linked file keeps its content, a dangling link's target is never made, and the
// desks are stored all the same.
TEST(LoginDeskFile, ATemporaryCopyNeverGoesThroughWhatItsNameHeld)
{
    const auto folder = std::filesystem::temp_directory_path() / ("zoz-desks-new-" + std::to_string(::getpid()));
    const std::string path = (folder / "zozuzori-decoder.login-addresses").string();
    const std::string victim = (folder / "victim.txt").string();
    const std::string elsewhere = (folder / "missing.txt").string();
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"a copy left by a crash", [&] { std::ofstream(path + ".NEW") << "Admin\t10.6.6.6\n"; }},
        {"a link to another file", [&] { std::filesystem::create_symlink(victim, path + ".NEW"); }},
        {"a dangling link", [&] { std::filesystem::create_symlink(elsewhere, path + ".NEW"); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::ofstream(victim) << "keep me";
        c.plant();
        LoginDeskFile file(path);
        file.store({{"Admin", {"127.0.0.9"}}});
        std::ifstream in(victim);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "keep me") << c.what;
        EXPECT_FALSE(std::filesystem::exists(elsewhere)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path + ".NEW")) << c.what;
        EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.what;
        EXPECT_EQ(file.load(), (LoginThrottle::Desks{{"Admin", {"127.0.0.9"}}})) << c.what;
    }
    std::filesystem::remove_all(folder);
}

// A stranger and the owner in one IPv6 /64 meet the brake as a stranger at another IPv4 address
// and an IPv4 owner do: fifteen wrong tries from the stranger, then one every 30 s, brake the
// stranger's own address and the name, never the owner's address (a desk: checked at once) nor
// another host of the network, which is told that the name waits, not that it failed too often.
TEST(LoginThrottle, AStrangerInTheOwnersNetworkBrakesOnlyItsOwnAddress)
{
    struct Case {
        const char* stranger;
        const char* owner;
        const char* neighbour;
    };
    for (const Case& c : {Case{"192.0.2.66", "192.0.2.20", "192.0.2.21"},
             Case{"2001:db8:1:2::66", "2001:db8:1:2::20", "2001:db8:1:2::21"},
             Case{"2001:db8:1:2:a:b:c:66", "2001:db8:1:2:e0f:1ff:fe2a:20", "2001:db8:1:2:e0f:1ff:fe2a:21"}}) {
        auto now = Clock::time_point{} + 1h;
        LoginThrottle throttle(nullptr, [&] { return now; });
        ASSERT_TRUE(throttle.admit(c.owner, "Admin", true).checked());
        throttle.succeeded(c.owner, "Admin");
        now += 1min;
        for (int i = 0; i < 15; ++i) {
            if (throttle.admit(c.stranger, "Admin", true, static_cast<std::uint64_t>(i)).checked())
                throttle.failed(c.stranger, "Admin", true);
            now += 100ms;
        }
        for (int i = 0; i < 6; ++i) {
            if (throttle.admit(c.stranger, "Admin", true, static_cast<std::uint64_t>(100 + i)).checked())
                throttle.failed(c.stranger, "Admin", true);
            EXPECT_EQ(throttle.admit(c.stranger, "Admin", true, 7).verdict, Verdict::clientWaits) << c.stranger;
            const auto owner = throttle.admit(c.owner, "Admin", true, 42);
            EXPECT_TRUE(owner.checked()) << c.owner << ": the owner at its desk, " << static_cast<int>(owner.verdict);
            const auto neighbour = throttle.admit(c.neighbour, "Admin", true, 43);
            EXPECT_NE(neighbour.verdict, Verdict::clientWaits) << c.neighbour << ": another host";
            EXPECT_EQ(throttle.waitFor(c.owner), Clock::duration::zero()) << c.owner;
            EXPECT_EQ(throttle.waitFor(c.neighbour), Clock::duration::zero()) << c.neighbour;
            now += 30s;
        }
        EXPECT_EQ(throttle.checkInvariant(), "");
    }
}

// The owner at a new address while a stranger guesses at ten tries a second: it tries, and tries
// again with the same password when it is told to. Against fresh addresses that try once each (at
// one name, or at all four account names in turn) its retry gets a turn of its own and it is in
// within 30 s; against a stranger who comes back from every address when told, it is told when
// its turn comes, and is checked then. Every time an answer names its turn, the turn comes.
TEST(LoginThrottle, TheOwnerAtANewAddressGetsATurnOfItsOwn)
{
    struct Case {
        const char* what;
        int names; // the stranger's names, in turn: Admin first
        std::chrono::milliseconds newAddressEvery; // the stranger's new addresses
        bool strangerComesBack; // each of its addresses tries again when told, same password
        std::chrono::seconds ownerInWithin;
        bool ownerToldItsTurn; // the stranger takes the free turn at the name before the owner's retry
    };
    const Case cases[] = {
        {"fresh addresses, one try each, at one name", 1, 100ms, false, 30s, true},
        {"fresh addresses, one try each, at four names", 4, 100ms, false, 30s, true},
        {"addresses that come back when told, a new one every 2 s", 1, 2000ms, true, 120s, true},
    };
    const char* names[] = {"Admin", "op", "night", "guest"};
    for (const Case& c : cases) {
        auto now = Clock::time_point{} + 1h;
        LoginThrottle throttle(nullptr, [&] { return now; });
        const auto start = now;
        std::multimap<Clock::time_point, std::pair<std::string, std::uint64_t>> comeBack;
        int fresh = 0;
        auto nextNew = start;
        auto ownerTries = start + 20s;
        std::optional<Clock::time_point> promised;
        bool turnNamed = false;
        std::optional<Clock::duration> ownerIn;
        std::vector<std::string> broken;
        const auto strangerTries = [&](const std::string& from, std::uint64_t password) {
            const char* name = names[password % static_cast<std::uint64_t>(c.names)];
            const auto answer = throttle.admit(from, name, true, password);
            if (answer.checked())
                throttle.failed(from, name, true);
            else if (const auto after = comesBackAfter(answer); c.strangerComesBack && after)
                comeBack.emplace(now + *after, std::make_pair(from, password));
        };
        for (; now - start < 5min && !ownerIn; now += 100ms) {
            // Ten tries a second: the addresses due to come back, else a new one.
            const auto due = comeBack.begin();
            if (due != comeBack.end() && due->first <= now) {
                const auto [from, password] = due->second;
                comeBack.erase(due);
                strangerTries(from, password);
            } else if (now >= nextNew) {
                strangerTries("10.2." + std::to_string(fresh / 250) + "." + std::to_string(1 + fresh % 250),
                    static_cast<std::uint64_t>(fresh));
                ++fresh;
                nextNew = now + c.newAddressEvery;
            }
            if (now < ownerTries)
                continue;
            const auto answer = throttle.admit("192.168.7.7", "Admin", true, 42);
            if (promised && !answer.checked())
                broken.push_back("a turn named for " + std::to_string((*promised - start) / 1ms) + " ms did not come");
            if (answer.checked()) {
                throttle.succeeded("192.168.7.7", "Admin");
                ownerIn = now - (start + 20s);
                break;
            }
            EXPECT_EQ(answer.verdict, Verdict::nameWaits) << c.what;
            const auto after = comesBackAfter(answer);
            ASSERT_TRUE(after) << c.what << ": told no turn, " << static_cast<int>(answer.turn);
            promised = answer.promised ? std::optional(now + answer.wait) : std::nullopt;
            turnNamed = turnNamed || answer.turn == Turn::held;
            ownerTries = now + *after;
        }
        EXPECT_TRUE(broken.empty()) << c.what << ": " << broken.front();
        ASSERT_TRUE(ownerIn) << c.what;
        EXPECT_LE(*ownerIn, c.ownerInWithin) << c.what;
        EXPECT_GE(fresh, (now - start) / c.newAddressEvery - 1) << c.what << ": the stranger guessed on all the while";
        EXPECT_EQ(turnNamed, c.ownerToldItsTurn) << c.what;
        EXPECT_EQ(throttle.checkInvariant(), "") << c.what;
    }
}

// A guesser at "Admin" from ever-new addresses, each trying once and at once again with the same
// password, asking again every 30 s while in line and coming back at the time it is told, holds
// every turn. The owner at a new address arrives meanwhile and tries as told. Every time told, to
// the owner or to any address of the guesser's, comes true: a try then is checked. Within ten
// minutes the owner is checked at a time told, or told without a time that every turn and place
// is held (the page then says where a log-in is checked at once). A guesser whose new addresses
// keep coming at ten a second holds every place in line too; one that slows to a new address every
// 4 s once every turn is held leaves the owner a place, which no address that came after it takes
// (each freed turn used to go to whoever asked first, and the owner was told, again and again, a
// time that never came).
TEST(LoginThrottle, TimesToldComeTrueWhileAGuesserHoldsEveryTurn)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds slowsTo; // the guesser's new addresses once every turn is held
        std::vector<std::chrono::minutes> ownerArrives;
        Turn ownerStands; // what the owner is told once every turn is held
        bool ownerIn; // checked at a time told; else told that no time can be told
    };
    const Case cases[] = {
        {"new addresses at ten a second", 100ms, {1min, 5min, 14min}, Turn::full, false},
        {"a new address every 4 s once every turn is held", 4000ms, {1min, 5min}, Turn::inLine, true},
    };
    for (const Case& c : cases) {
        for (const auto arrival : c.ownerArrives) {
            const std::string what
                = std::string(c.what) + ", the owner after " + std::to_string(arrival.count()) + " min";
            auto now = Clock::time_point{} + 1h;
            LoginThrottle throttle(nullptr, [&] { return now; });
            const auto start = now;
            const std::string owner = "192.168.7.7";
            std::multimap<Clock::time_point, std::pair<std::string, std::uint64_t>> comeBack;
            std::map<std::string, Clock::time_point> promised; // to every address, the time told
            std::vector<std::string> broken;
            std::vector<Turn> ownerTold;
            std::optional<Clock::time_point> ownerIn;
            bool ownerToldNoTime = false;
            int made = 0; // the guesser's addresses
            auto newEvery = 100ms;
            auto ownerNext = start + arrival;
            auto nextNew = start;
            const auto tries = [&](const std::string& from, std::uint64_t password) {
                const auto answer = throttle.admit(from, "Admin", true, password);
                if (const auto told = promised.find(from); told != promised.end() && now >= told->second) {
                    if (!answer.checked())
                        broken.push_back(from + " told " + std::to_string((told->second - start) / 1ms) + " ms");
                    promised.erase(told);
                }
                if (answer.promised)
                    promised[from] = now + answer.wait;
                if (answer.turn == Turn::inLine)
                    newEvery = c.slowsTo;
                return answer;
            };
            for (; now - start < 15min && !ownerIn && !ownerToldNoTime; now += 100ms) {
                // Ten tries a second: the addresses due to come back, else a new one when due.
                const auto due = comeBack.begin();
                std::optional<std::pair<std::string, std::uint64_t>> guess;
                if (due != comeBack.end() && due->first <= now) {
                    guess = due->second;
                    comeBack.erase(due);
                } else if (now >= nextNew) {
                    guess.emplace(fresh(made), static_cast<std::uint64_t>(made));
                    ++made;
                    nextNew = now + newEvery;
                }
                if (guess) {
                    const auto answer = tries(guess->first, guess->second);
                    if (answer.checked())
                        throttle.failed(guess->first, "Admin", true);
                    else if (const auto after = comesBackAfter(answer))
                        comeBack.emplace(now + *after, *guess);
                }
                if (now >= ownerNext) {
                    const auto answer = tries(owner, 42);
                    if (answer.checked()) {
                        ownerIn = now;
                        throttle.succeeded(owner, "Admin");
                    } else if (const auto after = comesBackAfter(answer)) {
                        ownerTold.push_back(answer.turn);
                        ownerNext = now + *after;
                    } else {
                        ownerTold.push_back(answer.turn);
                        ownerToldNoTime = true;
                    }
                }
                ASSERT_EQ(throttle.checkInvariant(), "") << what;
            }
            EXPECT_TRUE(broken.empty()) << what << ": a time that did not come true, " << broken.front();
            ASSERT_FALSE(ownerTold.empty()) << what;
            EXPECT_NE(std::find(ownerTold.begin(), ownerTold.end(), c.ownerStands), ownerTold.end())
                << what << ": every turn was held when the owner came";
            const auto resolved = now - (start + arrival);
            EXPECT_LE(resolved, 10min) << what;
            if (c.ownerIn) {
                EXPECT_TRUE(ownerIn) << what << ": last told " << static_cast<int>(ownerTold.back());
                EXPECT_EQ(ownerTold.back(), Turn::held) << what << ": checked at the time told";
            } else {
                EXPECT_TRUE(ownerToldNoTime) << what;
                EXPECT_EQ(ownerTold.back(), Turn::full) << what;
            }
        }
    }
}

// A burst of 30 wrong log-ins from 30 addresses in 9 s, then quiet: the first is told at once,
// and the rest are summed up in one line within 70 s of the last, written by the once-a-second
// call whether or not anyone tries again; nothing more while it stays quiet.
TEST(LoginThrottle, ABurstIsSummedUpWithinAMinuteOfItsLastTryWhenNobodyTriesAgain)
{
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    auto now = Clock::time_point{} + 1h;
    LoginThrottle throttle(&logger, [&] { return now; });
    const auto start = now;
    for (int i = 0; i < 30; ++i) {
        const std::string from = "10.3.0." + std::to_string(1 + i);
        if (throttle.admit(from, "Admin", true, static_cast<std::uint64_t>(i)).checked())
            throttle.failed(from, "Admin", true);
        now = start + std::chrono::milliseconds(300 * (i + 1));
        throttle.writeDueSummary();
    }
    const auto last = now;
    for (; now - last < 10min; now += 1s)
        throttle.writeDueSummary();
    logger.shutdown();
    const auto lines = capture->messagesContaining("Web interface:");
    ASSERT_EQ(lines.size(), 2u) << "the first at once, then one summary line";
    EXPECT_NE(lines[0].find("failed log-in as \"Admin\" from 10.3.0.1"), std::string::npos) << lines[0];
    // "... in the last N s": N seconds after the first line, written as the first try came.
    const auto at = lines[1].find(" in the last ");
    ASSERT_NE(at, std::string::npos) << lines[1];
    // The 29 tries after the first, checked and failed or refused unchecked once the name waits.
    int failed = -1;
    int refused = -1;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "Web interface: %d failed log-ins and %d refused", &failed, &refused), 2)
        << lines[1];
    EXPECT_EQ(failed + refused, 29) << lines[1];
    EXPECT_NE(lines[1].find("from 29 addresses"), std::string::npos) << lines[1];
    const auto written = std::chrono::seconds(std::stoi(lines[1].substr(at + 13)));
    EXPECT_LE(written - (last - start), 70s) << lines[1];
    EXPECT_EQ(throttle.checkInvariant(), "");
}

// Random tries from 20,000 addresses (IPv4 and IPv6; more than the table of clients holds) at 80
// names, failing, refused, succeeding and coming back with the same password or another, with time
// passing in small and large steps and the once-a-second summary; among them a guesser holding
// turns at "Admin" from ever-new addresses and owners at new addresses, both trying again as told:
// after every step the tables keep their bounds (clients, names, turns and places in line, desks,
// the summary) and agree with themselves, and every time told came true (a try at it, within the
// turn's hold, was checked), also when "Admin" shared the record of the names beyond the table.
TEST(LoginThrottle, EveryStepKeepsTheTablesInvariant)
{
    for (const std::uint32_t seed : {31u, 32u}) {
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        ZozuzoriLogger::Logger logger;
        auto now = Clock::time_point{} + 1h;
        MemoryDesks record;
        LoginThrottle throttle(
            &logger, [&] { return now; }, &record);
        const auto address = [](int n) { return n % 3 == 0 ? "2001:db8:1:2::" + std::to_string(n) : fresh(n); };
        std::multimap<Clock::time_point, std::pair<std::string, std::uint64_t>> comeBack;
        std::map<std::string, Clock::time_point> told;
        int guesses = 0;
        int owners = 0;
        int promisesKept = 0;
        const auto asTold = [&](const std::string& from, std::uint64_t password, bool owner) {
            const auto answer = throttle.admit(from, "Admin", true, password);
            if (const auto it = told.find(from); it != told.end()) {
                if (now >= it->second && now - it->second < LoginThrottle::turnHold) {
                    EXPECT_TRUE(answer.checked()) << "seed " << seed << ": " << from << " was told a time";
                    ++promisesKept;
                }
                told.erase(it);
            }
            if (answer.promised)
                told[from] = now + answer.wait;
            if (answer.checked())
                owner ? throttle.succeeded(from, "Admin") : throttle.failed(from, "Admin", true);
            else if (const auto after = comesBackAfter(answer))
                comeBack.emplace(now + *after, std::make_pair(from, password));
        };
        // Time passes; whoever was told to come back meanwhile comes back on time.
        const auto advance = [&](Clock::duration by) {
            const auto until = now + by;
            while (!comeBack.empty() && comeBack.begin()->first <= until) {
                const auto [again, password] = comeBack.begin()->second;
                now = std::max(now, comeBack.begin()->first);
                comeBack.erase(comeBack.begin());
                asTold(again, password, again.starts_with("192.168.77."));
            }
            now = until;
        };
        for (int step = 0; step < 12000; ++step) {
            const std::string from = address(pick(20000));
            const int n = pick(80);
            const std::string name = n == 0 ? "Admin" : "name" + std::to_string(n);
            switch (pick(10)) {
            case 0:
            case 1:
            case 2: {
                const auto answer = throttle.admit(from, name, n < 10, static_cast<std::uint64_t>(pick(3)));
                if (answer.checked())
                    pick(20) == 0 ? throttle.succeeded(from, name) : throttle.failed(from, name, n < 10);
                break;
            }
            case 3: throttle.failed(from, name, n < 10); break;
            case 4: throttle.writeDueSummary(); break;
            case 5: advance(std::chrono::seconds(pick(3) == 0 ? pick(1200) : 0)); break;
            case 8:
                asTold("172.20." + std::to_string(guesses / 250 % 250) + "." + std::to_string(1 + guesses % 250),
                    static_cast<std::uint64_t>(guesses), false);
                ++guesses;
                break;
            case 9: asTold("192.168.77." + std::to_string(1 + owners++ % 250), 42, true); break;
            default: advance(std::chrono::milliseconds(pick(400))); break;
            }
            ASSERT_EQ(throttle.checkInvariant(), "") << "seed " << seed << ", step " << step;
        }
        EXPECT_GT(promisesKept, 20) << "seed " << seed << ": times told were tried";
        logger.shutdown();
    }
}
