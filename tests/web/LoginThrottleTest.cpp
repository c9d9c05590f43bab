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
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Verdict = LoginThrottle::Admission::Verdict;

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

} // namespace

// However fast a stranger guesses and however many fresh addresses it takes, one name gets at most
// about twenty checked guesses a minute: three free failures, the waits' ends, and one newcomer
// every five seconds. Five simulated minutes at each pace, counted minute by minute.
TEST(LoginThrottle, CheckedGuessesStayAtAboutTwentyAMinuteFromAnyNumberOfAddresses)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds pace;
    };
    for (const Case& c : {Case{"one every 3 s", 3000ms}, Case{"one a second", 1000ms}, Case{"ten a second", 100ms},
             Case{"a hundred a second", 10ms}}) {
        auto now = Clock::time_point{} + 1h;
        LoginThrottle throttle(nullptr, [&] { return now; });
        std::vector<int> perMinute(5, 0);
        int n = 0;
        for (const auto start = now; now - start < 5min; now += c.pace, ++n) {
            if (guess(throttle, fresh(n), n))
                ++perMinute[static_cast<std::size_t>((now - start) / 1min)];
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

    // A new desk: refused while a stranger took the newcomers' check, and told when the next one
    // comes; its tries with the same password keep it a newcomer, so it is checked then.
    now += 10ms;
    for (++n; after.admit(fresh(n), "Admin", true, static_cast<std::uint64_t>(n)).checked(); ++n)
        after.failed(fresh(n), "Admin", true);
    const auto refused = after.admit("192.168.7.7", "Admin", true, 42);
    ASSERT_EQ(refused.verdict, Verdict::nameWaits);
    EXPECT_GT(refused.wait, 0s);
    EXPECT_LE(refused.wait, LoginThrottle::newcomerSpacing);
    now += refused.wait;
    EXPECT_TRUE(after.admit("192.168.7.7", "Admin", true, 42).checked()) << "the owner's second try, same password";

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
