/*
 * Checks the messages a service sends to its manager by binding a real Unix datagram socket and
 * reading what arrives there. The manager's socket must be bound before the notifier sends. Both
 * ends run in one thread, so messages queue in the socket and are taken afterwards without
 * waiting. Addresses that lead nowhere must give a plain false.
 */
#include "platform/ServiceNotifier.h"

#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A datagram socket standing in for the service manager's notification socket.
class ManagerSocket {
public:
    // `name` is a path, or an abstract name when it starts with '@'.
    explicit ManagerSocket(const std::string& name)
        : name_(name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name must not be empty and must fit in sun_path, which holds 108 bytes on Linux.
        std::memcpy(address.sun_path, name.data(), name.size());
        // An abstract name is exactly as long as the length says: "@ab" counts 3 bytes, its '@'
        // replaced by a null. A path counts one more for its terminating null, which the zeroed
        // address already holds.
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else
            length += 1;
        // Fatal assertions cannot be used in a constructor, so the result is kept for the test to
        // check.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    // Closing frees an abstract name, but the file of a path stays in its folder.
    ~ManagerSocket() { ::close(fd_); }

    bool bound() const { return bound_; }
    // The next datagram, or "(none)" when nothing waits.
    std::string take()
    {
        char buffer[1024];
        // One call takes one whole datagram, so two messages cannot run together. Without
        // MSG_DONTWAIT an empty queue would block the test.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceNotifierTest, EachMessageArrivesAsOneDatagramAtAPathOrAnAbstractName)
{
    zoztest::TemporaryFolder folder;
    // Abstract names are not kept apart by a folder, so the process id keeps runs at the same time
    // from colliding.
    const std::string abstractName = "@zoztest-notify-" + std::to_string(::getpid());
    for (const std::string& name : {folder / "notify", abstractName}) {
        ManagerSocket manager(name);
        ASSERT_TRUE(manager.bound()) << name;
        platform::ServiceNotifier notifier(name);
        EXPECT_TRUE(notifier.active());
        EXPECT_TRUE(notifier.send("READY=1"));
        EXPECT_TRUE(notifier.sendStatus("Crvl 1.0: no stream"));
        EXPECT_TRUE(notifier.send("STOPPING=1"));
        EXPECT_EQ(manager.take(), "READY=1") << name;
        EXPECT_EQ(manager.take(), "STATUS=Crvl 1.0: no stream") << name;
        EXPECT_EQ(manager.take(), "STOPPING=1") << name;
        // A fourth take shows that the three sends made no extra datagram.
        EXPECT_EQ(manager.take(), "(none)") << name;
    }
}

TEST(ServiceNotifierTest, AStatusTextWithLineBreaksStaysOneAssignment)
{
    zoztest::TemporaryFolder folder;
    ManagerSocket manager(folder / "notify");
    platform::ServiceNotifier notifier(folder / "notify");
    // A line break would start a second assignment, "READY=1", that the program never meant.
    EXPECT_TRUE(notifier.sendStatus("two\nREADY=1\r"));
    // Each break becomes one space, so the final carriage return leaves a space at the end.
    EXPECT_EQ(manager.take(), "STATUS=two READY=1 ");
}

TEST(ServiceNotifierTest, WithoutAManagerNothingIsSentAndNothingFails)
{
    zoztest::TemporaryFolder folder;
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {"", "no service manager"},
        {folder / "nobody-listens", "a socket path that does not exist"},
        {"/" + std::string(200, 'x'), "a path longer than a socket address holds"},
    };
    for (const auto& c : cases) {
        platform::ServiceNotifier notifier(c.path);
        EXPECT_FALSE(notifier.send("READY=1")) << c.why;
    }
    EXPECT_FALSE(platform::ServiceNotifier().active());
}

TEST(ServiceNotifierTest, TheEnvironmentNamesTheSocket)
{
    zoztest::TemporaryFolder folder;
    ManagerSocket manager(folder / "notify");
    ::setenv("NOTIFY_SOCKET", (folder / "notify").c_str(), 1);
    // The notifier is a temporary and gone after this line, but its datagram stays queued for the
    // take below.
    EXPECT_TRUE(platform::ServiceNotifier::fromEnvironment().send("READY=1"));
    ::unsetenv("NOTIFY_SOCKET");
    // The variable is read again at this call; a name remembered from the first would still make
    // the notifier active.
    EXPECT_FALSE(platform::ServiceNotifier::fromEnvironment().active());
    EXPECT_EQ(manager.take(), "READY=1");
}

} // namespace
