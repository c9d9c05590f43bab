/*
 * Talks to a ControlSocketServer as its clients do, through Unix sockets in temporary folders.
 * converse() plays one whole client: it connects, sends its input, ends its sending side and
 * collects the reply until the server closes. Most servers here run the echo() handler, whose
 * answer shows exactly which line reached it. The tests go from splitting input into lines,
 * through refused input and failing handlers, to who owns the socket file, when it may be replaced
 * and which user may connect.
 */
#include "platform/ControlSocket.h"

#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Connects to `path`; -1 with errno set when the connect fails.
int connectTo(const std::string& path)
{
    // The zeroed address supplies the terminator after the copied path, so the path must be
    // shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, and callers still need the connect's own error: converse()
        // prints it and the other-user test compares it with EACCES.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Reads until the server closes or nothing more comes within 5 s.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s start again with each piece received. A timeout (0) and a poll error (-1) both
        // end the reading, with the text so far kept.
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// What `printf '<input>' | socat - UNIX-CONNECT:<path>` prints.
std::string converse(const std::string& path, const std::string& input)
{
    const int fd = connectTo(path);
    if (fd < 0)
        return "connect failed: " + std::string(std::strerror(errno));
    ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Only the sending half is shut by now: the server sees the end of input, which is how
    // "status" without a line break can count as complete, while the reply can still come back.
    // MSG_NOSIGNAL keeps a server that has already closed from ending the test with SIGPIPE.
    std::string reply = readAll(fd);
    ::close(fd);
    return reply;
}

platform::ControlSocketServer::Handler echo()
{
    // The brackets show where the line starts and ends: a "\r" left over from "status\r\n" would
    // appear before the "]". The reply's own line break is added by the server.
    return [](std::string_view line) { return "got [" + std::string(line) + "]"; };
}

TEST(ControlSocketTest, EachLineGetsOneReplyLine)
{
    zoztest::TemporaryFolder folder;
    platform::ControlSocketServer server(echo());
    std::string error;
    ASSERT_TRUE(server.start(folder / "control.sock", error)) << error;

    const struct {
        std::string input;
        std::string replies;
        const char* why;
    } cases[] = {
        {"status\n", "got [status]\n", "one line"},
        {"open\nabout\nexit\n", "got [open]\ngot [about]\ngot [exit]\n", "several lines in one write, in order"},
        {"status\r\n", "got [status]\n", "a line ended the terminal's way"},
        {"status", "got [status]\n", "a last line without its line break"},
        {"\n", "got []\n", "an empty line is a command too (the handler answers it)"},
        {"", "", "a client that sends nothing gets nothing"},
    };
    // One server answers all cases, each over a new connection, so the client that sends nothing
    // must not stop it either.
    for (const auto& c : cases)
        EXPECT_EQ(converse(folder / "control.sock", c.input), c.replies) << c.why;
}

TEST(ControlSocketTest, AnOverlongLineIsRefusedAndTheServerGoesOn)
{
    zoztest::TemporaryFolder folder;
    platform::ControlSocketServer server(echo());
    std::string error;
    ASSERT_TRUE(server.start(folder / "control.sock", error)) << error;
    // There is no line break in it, so the server has to refuse the line by its length, without
    // waiting for its end.
    const std::string endless(platform::ControlSocketServer::maxLineLength + 2048, 'x');
    EXPECT_EQ(converse(folder / "control.sock", endless), "error: line too long\n");
    EXPECT_EQ(converse(folder / "control.sock", "status\n"), "got [status]\n");
}

TEST(ControlSocketTest, AFailingHandlerGivesAnErrorReply)
{
    zoztest::TemporaryFolder folder;
    // The exception's text becomes the reply after "error: ".
    platform::ControlSocketServer server([](std::string_view) -> std::string { throw std::runtime_error("broken"); });
    std::string error;
    ASSERT_TRUE(server.start(folder / "control.sock", error)) << error;
    EXPECT_EQ(converse(folder / "control.sock", "status\n"), "error: broken\n");
}

TEST(ControlSocketTest, TheSocketIsOwnerOnlyInAnOwnerOnlyFolderAndGoesAtStop)
{
    zoztest::TemporaryFolder folder;
    // Nothing here makes the folder "run", so start() has to create it, with the mode checked
    // below.
    const std::string path = folder / "run/control.sock";
    platform::ControlSocketServer server(echo());
    std::string error;
    ASSERT_TRUE(server.start(path, error)) << error;

    struct stat socketStat { };
    // lstat() looks at the entry itself, so a link to a socket would not pass.
    ASSERT_EQ(::lstat(path.c_str(), &socketStat), 0);
    EXPECT_TRUE(S_ISSOCK(socketStat.st_mode));
    // 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky, so
    // none of those may be set either.
    EXPECT_EQ(socketStat.st_mode & 07777, 0600u);
    EXPECT_EQ(socketStat.st_uid, ::geteuid());
    struct stat folderStat { };
    ASSERT_EQ(::stat((folder / "run").c_str(), &folderStat), 0);
    EXPECT_EQ(folderStat.st_mode & 07777, 0700u);

    server.stop();
    EXPECT_NE(::lstat(path.c_str(), &socketStat), 0) << "the socket file outlived the server";
    server.stop(); // a second stop is harmless
}

TEST(ControlSocketTest, AStaleSocketIsReplacedButALiveOneOrAnotherFileIsLeftAlone)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "control.sock";
    std::string error;
    {
        // A program that ended without removing its socket leaves the file behind.
        platform::ControlSocketServer gone(echo());
        ASSERT_TRUE(gone.start(path, error)) << error;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The stop has to come before the bind() below, which fails with EADDRINUSE as long as the
        // path exists.
        gone.stop();
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // bound, never listened: a dead socket file
    }
    platform::ControlSocketServer first(echo());
    ASSERT_TRUE(first.start(path, error)) << error;
    EXPECT_EQ(converse(path, "a\n"), "got [a]\n");

    platform::ControlSocketServer second(echo());
    // The refused start must also leave the path alone; the conversation after it proves that the
    // first server can still be reached there.
    EXPECT_FALSE(second.start(path, error));
    EXPECT_NE(error.find("another program serves"), std::string::npos) << error;
    EXPECT_EQ(converse(path, "b\n"), "got [b]\n") << "the running server lost its socket";

    const std::string file = folder / "settings.ini";
    std::ofstream(file) << "[keep]\n";
    platform::ControlSocketServer third(echo());
    EXPECT_FALSE(third.start(file, error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    std::ifstream kept(file);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "[keep]");

    // The slash and 200 letters make 201 characters, while sun_path holds 108 bytes on Linux.
    EXPECT_FALSE(third.start("/" + std::string(200, 'x'), error)) << "a path longer than a socket address holds";
}

// Runs `body` in a child process as the user "nobody" and returns its exit status.
template <typename Body> int asOtherUser(Body body)
{
    // The child has only the forking thread, so its connections are answered by the server in the
    // parent. It leaves through _exit(), which skips the destructors and exit handlers it shares
    // with the parent, such as the temporary folder's.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid() the process has no right left to change it.
        // Status 90 means the switch failed and 99 that the child did not exit normally; both
        // differ from the 0 the tests expect.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(ControlSocketTest, AnotherUserCannotUseTheSocket)
{
    if (::geteuid() != 0) {
        // Without root no second user is at hand: the mode bits are what refuses one.
        zoztest::TemporaryFolder folder;
        platform::ControlSocketServer server(echo());
        std::string error;
        ASSERT_TRUE(server.start(folder / "control.sock", error)) << error;
        struct stat socketStat { };
        ASSERT_EQ(::lstat((folder / "control.sock").c_str(), &socketStat), 0);
        // 0077 selects the group's and others' bits: none may be set.
        EXPECT_EQ(socketStat.st_mode & 0077, 0u);
        GTEST_SKIP() << "not root: checked the mode bits only, no connect as another user";
    }
    zoztest::TemporaryFolder folder;
    ::chmod(folder.path().c_str(), 0755); // the folder lets everybody through; the socket must not
    const std::string path = folder / "control.sock";
    platform::ControlSocketServer server(echo());
    std::string error;
    ASSERT_TRUE(server.start(path, error)) << error;

    // The file's mode refuses the connect.
    EXPECT_EQ(asOtherUser([&] { return connectTo(path) < 0 && errno == EACCES ? 0 : 1; }), 0);

    // Should the mode ever let a connect through (it is set just after the socket is made), the
    // peer's credentials still refuse it.
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(asOtherUser([&] { return converse(path, "exit\n") == "error: not allowed\n" ? 0 : 1; }), 0);
    // The server's own user is still answered, so the refusal came from who the peer was and not
    // from the changed mode.
    EXPECT_EQ(converse(path, "status\n"), "got [status]\n");
}

} // namespace
