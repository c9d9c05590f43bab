#pragma once

#include "web/WebConnection.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace webtest {

// Records what the writers hand to a connection: raw bytes, and frames as (binary, final,
// payload) with the opcode the RFC gives them (the first frame of a message text or binary, the
// rest continuations).
class FakeConnection : public WebConnection {
public:
    explicit FakeConnection(bool webSocket)
        : webSocket_(webSocket)
    {
    }

    struct Frame {
        std::uint8_t byte0;
        std::string payload;
    };

    bool sendRaw(std::span<const std::uint8_t> bytes) override
    {
        raw.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    bool sendFrame(bool binary, bool final, std::span<const std::uint8_t> payload) override
    {
        const std::uint8_t opcode = inMessage_ ? 0 : binary ? 2 : 1;
        frames.push_back({static_cast<std::uint8_t>((final ? 0x80 : 0) | opcode),
            std::string(reinterpret_cast<const char*>(payload.data()), payload.size())});
        inMessage_ = !final;
        return true;
    }
    bool isWebSocket() const noexcept override { return webSocket_; }
    bool failed() const noexcept override { return false; }
    void pauseAfterReply(std::chrono::milliseconds pause) override { pausedAfter = pause; }
    void servedSession(bool loggedIn) override { servedSessions.push_back(loggedIn); }

    std::string raw;
    std::vector<bool> servedSessions; // what each control request told of its session
    std::chrono::milliseconds pausedAfter{0};
    std::vector<Frame> frames;

private:
    bool webSocket_;
    bool inMessage_ = false;
};

} // namespace webtest
