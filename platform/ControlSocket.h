#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// A local control channel: a UNIX-domain stream socket that only the program's own user (and
// root) can use. A client writes one command per line and gets one reply line per command. The
// socket file is owner-only (0600); a folder that has to be made for it is 0700; and every
// accepted peer's user is checked again through the kernel's peer credentials, so a client of
// another user is refused even in the moment between the socket's creation and its chmod.
class ControlSocketServer {
public:
    // Turns one command line (without its line break) into one reply line (without its line
    // break). Runs on the server's thread, one line at a time.
    using Handler = std::function<std::string(std::string_view line)>;

    // Longest command line taken; a client that sends more without a line break gets
    // "error: line too long" and is disconnected.
    static constexpr std::size_t maxLineLength = 4096;
    // Clients served at the same time; a further one waits in the listen queue.
    static constexpr int maxClients = 8;

    explicit ControlSocketServer(Handler handler);
    ~ControlSocketServer();
    ControlSocketServer(const ControlSocketServer&) = delete;
    ControlSocketServer& operator=(const ControlSocketServer&) = delete;

    // Creates the socket at `path` and starts serving it. A socket file left behind by a program
    // that has gone is replaced; a path that another running program serves, or that is some
    // other kind of file, is left alone. Returns false with `error` set when it cannot serve.
    bool start(const std::string& path, std::string& error);

    // Stops serving (a line being handled is finished first), closes every client and removes the
    // socket file. Safe to call more than once.
    void stop() noexcept;

    bool running() const noexcept { return thread_.joinable(); }
    const std::string& path() const noexcept { return path_; }

private:
    void serve() noexcept;

    Handler handler_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1; // an eventfd: written by stop() to end the poll
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};

} // namespace platform
