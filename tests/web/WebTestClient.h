/*
 * Opens a blocking TCP connection on loopback and builds WebSocket bytes by hand, so a test
 * controls exactly what goes out and sees exactly what comes back. The constructor connects at
 * once and reports failure through connected(), which a caller checks before sending. send() and
 * the two readers share one descriptor, and each read works against a single deadline.
 * upgradeRequest and upgradeReply are the two halves of one handshake; strings from clientFrame
 * can follow through send().
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace webtest {

// A raw TCP client on loopback for byte-exact checks of the server's replies.
class RawClient {
public:
    // `from` picks the client's own loopback address (127.0.0.2 is outside the default test
    // whitelist).
    explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        // The port is chosen at the connect, not searched for at the bind: thousands of clients
        // from addresses of their own would each search the whole range.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        // A failed socket() leaves fd_ at -1, so connect fails as well and connected_ ends up
        // false without an exception.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // The socket may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a
            // closed peer into a false return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Half-close: the server sees the end of the input while its reply can still be read.
    void shutdownSending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until the server closes or `limit` passes; `closed` tells which.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::string data;
        const auto end = std::chrono::steady_clock::now() + limit;
        closed = false;
        for (;;) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Checked before the poll because a negative timeout would make poll wait without
            // limit; a remainder below 1 ms truncates to 0 and ends the read.
            if (left.count() <= 0)
                return data;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return data;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 is the server's orderly close, a negative result an error such as a reset; both
            // count as closed.
            if (n <= 0) {
                closed = true;
                return data;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads exactly n bytes (or fewer when the server closes or the limit passes).
    std::string readExactly(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::string data;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (data.size() < n) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[65536];
            // Capped at the bytes still missing, so whatever follows stays in the socket for the
            // next read: with n = 4 and 1 byte held, at most 3 are asked for.
            const ssize_t n2 = ::recv(fd_, buffer, std::min(sizeof buffer, n - data.size()), 0);
            if (n2 <= 0) {
                closed = true;
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n2));
        }
        return data;
    }

    bool closed = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One masked client frame.
inline std::string clientFrame(std::uint8_t byte0, std::string_view payload, bool masked = true)
{
    std::string frame;
    // Taken as given, FIN, reserved bits and opcode included, so malformed frames can be built
    // too.
    frame += static_cast<char>(byte0);
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    // 125 bytes still fit the short form; 300 bytes give the marker 126, then 0x01 0x2C; from
    // 65536 on, the marker 127 and eight length bytes follow, high byte first.
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked)
        frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
}

// The accept value in upgradeReply is derived from this Sec-WebSocket-Key, so the two change
// together.
inline const std::string upgradeRequest
    = "GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
inline const std::string upgradeReply = "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: "
                                        "application/json\r\nUpgrade: "
                                        "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                                        "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

} // namespace webtest
