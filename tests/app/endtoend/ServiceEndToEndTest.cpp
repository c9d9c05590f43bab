// The program as a service, end to end: the readiness and the stream state on the service
// manager's status line, the control socket, and the quit signals. Plays through a JACK server of
// the test's own and uses the program's default port, so no other test may run beside it.

#include "tests/app/endtoend/ChildProcess.h"
#include "tests/app/endtoend/Ports.h"
#include "tests/app/endtoend/RunConditions.h"
#include "tests/support/JackServer.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zoztest::ChildProcess;
using zoztest::countOf;
using zoztest::environmentWith;
using zoztest::eventually;
using zoztest::readFile;
using zoztest::udpPortFree;

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// The service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << "bind";
    }
    ~NotifySocket() { ::close(fd_); }
    // The next datagram within `timeout`, or "(nothing)".
    std::string next(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return "(nothing)";
        char buffer[1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? "(nothing)" : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

// One command line to the control socket, its reply line back.
std::string ask(const std::string& path, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    const std::string text = line + "\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

class ServiceEndToEndTest : public ::testing::Test {
protected:
    static constexpr int decoderPort = 8854; // the program's default: the tests run it as it ships

    void SetUp() override
    {
        ZOZ_REQUIRE_JACK_SERVER();
        // As the sound-server tests: a decoder of someone else's on a shared machine may hold it.
        if (!udpPortFree(decoderPort))
            GTEST_SKIP() << "UDP port " << decoderPort << " is in use (a decoder running on this machine?)";
    }

    std::vector<std::string> environment() const
    {
        return environmentWith({"HOME=" + home.path(), "ZOZUZORI_COMMON_DIR=" + home.path(), "JACK_NO_START_SERVER=1",
            "XDG_RUNTIME_DIR=" + home / "run", "NOTIFY_SOCKET=" + home / "notify"});
    }
    std::string socketPath() const { return home / "run/zozuzori-decoder.sock"; }
    std::string log(const std::string& name = "decoder.out") const { return readFile(home / name); }

    zoztest::TemporaryFolder home;
    zoztest::RunConditions conditions{home.path()};
};

TEST_F(ServiceEndToEndTest, TheStatusLineFollowsTheStreamAndTheControlSocketEndsTheProgram)
{
    // Both marker files wanted: they follow the stream state in the user's folder.
    std::ofstream(home / "zozuzori-decoder.ini", std::ios::binary)
        << "[Zeltra Zozuzori Decoder]\r\nWrite file on stream drop=1\r\nWrite file on stream ok=1\r\n";
    const std::string streamOkFile = home / "zozuzori_receiving_stream_ok.notify";
    const std::string noStreamFile = home / "zozuzori_receiving_no_stream.notify";
    const auto exists = [](const std::string& file) { return ::access(file.c_str(), F_OK) == 0; };

    NotifySocket manager(home / "notify");
    ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment(), home / "decoder.out");
    ASSERT_TRUE(decoder.started());

    const std::string ready = manager.next(20s);
    ASSERT_EQ(ready.rfind("READY=1\nSTATUS=Crvl ", 0), 0u) << ready << "\n" << log();
    EXPECT_TRUE(ready.ends_with(": no stream")) << ready;
    struct stat socketStat { };
    ASSERT_EQ(::lstat(socketPath().c_str(), &socketStat), 0) << log();
    EXPECT_EQ(socketStat.st_mode & 07777, 0600u);
    EXPECT_EQ(ask(socketPath(), "status"), "ok: no stream\n");
    EXPECT_EQ(ask(socketPath(), "reboot"), "error: unknown command \"reboot\" (send help for the list)\n");

    {
        ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "60"}, environment(), home / "sender.out");
        ASSERT_TRUE(sender.started());
        const std::string received = manager.next(20s);
        EXPECT_TRUE(received.starts_with("STATUS=Crvl ") && received.ends_with(": stream received")) << received << "\n"
                                                                                                     << log();
        EXPECT_EQ(ask(socketPath(), "status"), "ok: stream received\n");
        sender.terminate(5s);
    }
    // The watchdog declares the stream lost after 5 seconds without a packet.
    const std::string lost = manager.next(20s);
    EXPECT_TRUE(lost.starts_with("STATUS=Crvl ") && lost.ends_with(": no stream")) << lost << "\n" << log();
    EXPECT_TRUE(eventually([&] { return exists(noStreamFile); }, 5s)) << log();
    EXPECT_FALSE(exists(streamOkFile));
    {
        // The stream comes back: its file is written; the other stays, older.
        ChildProcess sender({ZOZ_TESTSEND_PROGRAM, "--seconds", "60"}, environment(), home / "sender2.out");
        ASSERT_TRUE(sender.started());
        const std::string back = manager.next(20s);
        EXPECT_TRUE(back.ends_with(": stream received")) << back << "\n" << log();
        EXPECT_TRUE(eventually([&] { return exists(streamOkFile); }, 5s)) << log();
        EXPECT_TRUE(exists(noStreamFile));
        EXPECT_GT(std::filesystem::last_write_time(streamOkFile), std::filesystem::last_write_time(noStreamFile));
        sender.terminate(5s);
    }

    EXPECT_EQ(ask(socketPath(), "exit"), "ok: exiting\n");
    EXPECT_EQ(decoder.wait(15s), std::optional<int>(0)) << log();
    const std::string stopping = manager.next(1s);
    EXPECT_EQ(stopping.rfind("STOPPING=1\n", 0), 0u) << stopping;
    EXPECT_NE(::lstat(socketPath().c_str(), &socketStat), 0) << "the control socket outlived the program";
    const std::string output = log();
    EXPECT_EQ(countOf(output, "Tray state: no stream"), 2u) << output;
    EXPECT_EQ(countOf(output, "Tray state: stream received"), 2u) << output;
    EXPECT_EQ(countOf(output, "Zozuzori stopping."), 1u) << output;
    // Where the FFT plans came from (this test's common folder holds no wisdom) is said on the
    // console and in the log file alike.
    const std::string plans = "No FFT wisdom in " + home / "fftw.wisdom" + ": FFT plans estimated";
    EXPECT_EQ(countOf(output, plans), 1u) << output;
    std::string logged;
    for (const auto& file : std::filesystem::directory_iterator(home / "zozuzori-decoder.log"))
        logged += readFile(file.path().string());
    EXPECT_EQ(countOf(logged, plans), 1u) << logged;
}

TEST_F(ServiceEndToEndTest, EachQuitSignalEndsTheProgramInOrderEvenDuringStartUp)
{
    const struct {
        int signal;
        bool waitForReady;
    } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGQUIT, true}, {SIGTERM, false}};
    int run = 0;
    for (const auto& c : cases) {
        // A console file per run: a file that another run wrote already would tell nothing.
        const std::string output = "decoder-" + std::to_string(++run) + ".out";
        NotifySocket manager(home / "notify");
        ChildProcess decoder({ZOZ_DECODER_PROGRAM}, environment(), home / output);
        ASSERT_TRUE(decoder.started());
        if (c.waitForReady) {
            ASSERT_EQ(manager.next(20s).rfind("READY=1", 0), 0u) << log(output);
        } else {
            // The banner comes after the quit signals were blocked and before the decoder is
            // built: the signal arrives while the program is still starting, waits, and is taken
            // as soon as the signal thread runs.
            ASSERT_TRUE(eventually([&] { return log(output).find("This is Zozuzori") != std::string::npos; }, 20s));
        }
        decoder.sendSignal(c.signal);
        EXPECT_EQ(decoder.wait(15s), std::optional<int>(0)) << "signal " << c.signal << "\n" << log(output);
        const std::string text = log(output);
        const std::string named = std::string("Received SIG") + ::sigabbrev_np(c.signal) + ", shutting down";
        EXPECT_EQ(countOf(text, named), 1u) << text;
        EXPECT_EQ(countOf(text, "Zozuzori stopping."), 1u) << text;
        ::unlink((home / "notify").c_str());
    }
}

} // namespace
