/*
 * Serves a line-based command channel on a UNIX-domain stream socket from one background thread.
 * start() claims the path, binds and listens, and launches the thread last; serve() then polls the
 * wake eventfd, the listening socket and the clients, cuts what arrives into lines and answers
 * each with the handler's reply. stop() sets a flag, writes the eventfd and joins the thread
 * before it closes the descriptors that thread polls. Neither start() nor stop() takes a lock, so
 * calls to them must not overlap.
 */
#include "platform/ControlSocket.h"

#include "platform/Threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// A reply must not wait for long on a client that does not read: the thread serves everyone.
constexpr int sendTimeoutSeconds = 2;

// Rejecting a path as long as sun_path keeps at least one zero byte after the copy, so the name
// stays terminated: an array of 108 bytes takes 107 characters.
bool makeAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

std::string errnoText(int error)
{
    return std::strerror(error);
}

// Whether a program serves the socket at `address` now.
bool somebodyListens(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Connecting is the test because a socket file outlives its process; a stale one refuses the
    // connection.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// send() may take only part of the text, say 10 of 25 bytes, so the loop goes on with the other
// 15. MSG_NOSIGNAL makes a client that has gone an ordinary failure instead of a SIGPIPE, whose
// default action ends the process. On false, part of the text may already have been sent.
bool sendAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The kernel supplies the peer's user, so the client cannot choose it. A failed lookup counts as a
// refusal.
bool peerIsAllowed(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

struct Client {
    int fd = -1;
    std::string pending; // bytes after the last line break
};

} // namespace

ControlSocketServer::ControlSocketServer(Handler handler)
    : handler_(std::move(handler))
{
}

ControlSocketServer::~ControlSocketServer()
{
    stop();
}

bool ControlSocketServer::start(const std::string& path, std::string& error)
{
    if (running()) {
        error = "the control socket is already served at " + path_;
        return false;
    }
    sockaddr_un address;
    if (!makeAddress(path, address)) {
        error = "the control socket path \"" + path + "\" is empty or longer than "
            + std::to_string(sizeof address.sun_path - 1) + " characters";
        return false;
    }

    // The folder: made owner-only when it does not exist yet.
    const std::string::size_type slash = path.rfind('/');
    // For "/run/app/ctl" this makes "/run/app" only; a missing "/run" is an error. A slash at
    // position 0 means the root folder, which needs no making.
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create the control socket's folder \"" + folder + "\": " + errnoText(errno);
            return false;
        }
    }

    struct stat existing { };
    // lstat does not follow links, so a symbolic link at the path counts as something other than a
    // socket and is left alone.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = "\"" + path + "\" exists and is not a socket; it is left alone";
            return false;
        }
        if (somebodyListens(address)) {
            error = "another program serves the control socket \"" + path + "\"";
            return false;
        }
        ::unlink(path.c_str()); // left behind by a program that has gone
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create the control socket: " + errnoText(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot create the control socket \"" + path + "\": " + errnoText(errno);
        ::close(fd);
        return false;
    }
    struct stat created { };
    // listen() comes last: until then connecting is refused, so no client gets in before the mode
    // is 0600. The lstat result identifies the file for stop().
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &created) != 0 || ::listen(fd, maxClients) != 0) {
        error = "cannot set up the control socket \"" + path + "\": " + errnoText(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = "cannot set up the control socket: " + errnoText(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }

    // The members are set before the thread starts because serve() reads them without a lock. Each
    // failure above returns before this point and leaves them as they were.
    path_ = path;
    listenFd_ = fd;
    wakeFd_ = wake;
    socketDevice_ = created.st_dev;
    socketInode_ = created.st_ino;
    // Cleared here so that a server that was stopped can be started again.
    stopRequested_.store(false);
    thread_ = startThread({.name = "zoz-control", .priority = -2}, [this] { serve(); });
    return true;
}

void ControlSocketServer::stop() noexcept
{
    if (!thread_.joinable())
        return;
    stopRequested_.store(true);
    // An eventfd takes an eight-byte integer. serve() never reads it back, so the descriptor stays
    // readable and a wake-up written before poll() begins is not lost.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = -1;
    wakeFd_ = -1;
    // Only our own socket file goes: another program may have replaced it meanwhile.
    struct stat now { };
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == socketDevice_ && now.st_ino == socketInode_)
        ::unlink(path_.c_str());
}

void ControlSocketServer::serve() noexcept
{
    std::vector<Client> clients;
    std::vector<pollfd> polled;
    const timeval sendTimeout{sendTimeoutSeconds, 0};
    while (!stopRequested_.load()) {
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        // At the client limit the entry stays but asks for no events: a waiting connection then
        // does not make poll() return over and over, and the clients still begin at index 2.
        polled.push_back({listenFd_, static_cast<short>(clients.size() < maxClients ? POLLIN : 0), 0});
        for (const Client& client : clients)
            polled.push_back({client.fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (polled[0].revents != 0)
            break;

        // Clients first: the indexes of `polled` follow `clients` as they were polled.
        for (std::size_t i = clients.size(); i-- > 0;) {
            Client& client = clients[i];
            // Client 0 is polled[2], client 1 is polled[3]. Running from the last client to the
            // first means an erase moves only entries that are already handled, so the remaining
            // indexes still match.
            if (polled[i + 2].revents == 0)
                continue;
            char buffer[1024];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            // A closed or failed connection is dropped only after the lines already received have
            // been handled below.
            bool keep = n > 0;
            if (n > 0)
                client.pending.append(buffer, static_cast<std::size_t>(n));
            else if (n < 0 && (errno == EINTR || errno == EAGAIN))
                keep = true;
            else if (!client.pending.empty())
                client.pending.push_back('\n'); // a last command without its line break counts
            std::string::size_type end;
            // One read can hold several commands or part of one: "a\nb\nc" runs a and b and leaves
            // c pending. An empty line goes to the handler too and gets a reply.
            while ((end = client.pending.find('\n')) != std::string::npos) {
                std::string line = client.pending.substr(0, end);
                client.pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string reply;
                // serve() is noexcept, so an exception that left the handler would terminate the
                // process; it becomes the reply instead.
                try {
                    reply = handler_(line);
                } catch (const std::exception& e) {
                    reply = std::string("error: ") + e.what();
                } catch (...) {
                    reply = "error: the command failed";
                }
                if (!sendAll(client.fd, reply + "\n"))
                    keep = false;
            }
            // Only the unfinished rest is measured, so many short commands sent at once do not
            // count as one long line.
            if (keep && client.pending.size() > maxLineLength) {
                sendAll(client.fd, "error: line too long\n");
                keep = false;
            }
            if (!keep) {
                ::close(client.fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }

        // New clients are added after the loop above, which relies on `clients` matching `polled`.
        // One is taken per round; others keep the socket readable for the next poll.
        if ((polled[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (!peerIsAllowed(fd)) {
                    sendAll(fd, "error: not allowed\n");
                    ::close(fd);
                } else {
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
                    clients.push_back({fd, {}});
                }
            }
        }
    }
    for (const Client& client : clients)
        ::close(client.fd);
}

} // namespace platform
