#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// What the running web server follows: whether it is wanted, the TCP port it listens on, the
// whitelist of addresses it serves and the host names it answers to besides its own. Written by the settings transfer
// (under the rows mutex), read by the main loop, which builds, moves and removes the server, and by the HTTP threads,
// which check each peer against the whitelist and each request's Host against the names. Knows nothing of settings;
// until a transfer passed something on, no server is wanted.
class WebServerControl {
public:
    std::atomic<bool> enabled{false};
    std::atomic<std::uint16_t> port{0}; // TCP port; 0: none

    void setWhitelist(std::string text)
    {
        std::lock_guard lock(mutex_);
        whitelist_ = std::move(text);
    }
    std::string whitelist() const
    {
        std::lock_guard lock(mutex_);
        return whitelist_;
    }

    void setHostNames(std::string text)
    {
        std::lock_guard lock(mutex_);
        hostNames_ = std::move(text);
    }
    std::string hostNames() const
    {
        std::lock_guard lock(mutex_);
        return hostNames_;
    }

private:
    mutable std::mutex mutex_;
    std::string whitelist_;
    std::string hostNames_;
};
