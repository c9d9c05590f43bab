#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

// The byte path of one web connection as the reply writers see it. A plain HTTP connection takes
// raw bytes; an upgraded WebSocket connection also takes frames, each sent whole. Once a send has
// failed (the peer went away, stalled past the send time-out, or the server stops) every later
// send is dropped and failed() stays true, so that a writer loop ends quickly.
class WebConnection {
public:
    virtual ~WebConnection() = default;

    // Bytes exactly as given (on a WebSocket connection too, for the handshake-less frame mode).
    virtual bool sendRaw(std::span<const std::uint8_t> bytes) = 0;
    // One server frame: a text or binary frame when it starts a message, a continuation frame
    // otherwise (the connection keeps track of the message in progress); `final` sets FIN.
    virtual bool sendFrame(bool binary, bool final, std::span<const std::uint8_t> payload) = 0;
    virtual bool isWebSocket() const noexcept = 0;
    virtual bool failed() const noexcept = 0;
    // Asks the server to wait this long after the reply before it reads the next request or
    // closes, without holding a worker: a brake on clients that keep sending bad requests.
    virtual void pauseAfterReply(std::chrono::milliseconds) { }
    // The connection carried a request of a live session (`loggedIn`: of a logged-in viewer). When
    // the server must make room, it closes connections that carried no session first and never
    // one of a logged-in viewer.
    virtual void servedSession(bool /*loggedIn*/) { }
    // The connection carried a request of the remote-control viewer (session id -1), which any
    // client may use: it makes room before the connections of the pages' own sessions.
    virtual void servedRemoteViewer() { }
    // The port the server serves on now when this connection came in on a port it has left since
    // (an open page's channel outlives a move of the interface); 0 otherwise.
    virtual std::uint16_t portMovedTo() const noexcept { return 0; }

    // A channel (a WebSocket, or the fixed-record mode) that carried a request of a session holds
    // the session's mark for as long as the connection lives: its page is at work meanwhile
    // (WebSessions). The latest session carried replaces the one before.
    void carrySession(std::shared_ptr<const void> mark) noexcept { carried_ = std::move(mark); }

private:
    std::shared_ptr<const void> carried_;
};
