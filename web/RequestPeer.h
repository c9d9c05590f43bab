#pragma once

#include <string_view>

// The address of the client whose request the calling thread serves, for the steps deep inside
// a request that judge a client rather than a session (the log-in brake). Empty outside a
// request.
namespace RequestPeer {

std::string_view current() noexcept;

// Names the client for the life of the scope, on this thread.
class Scope {
public:
    explicit Scope(std::string_view peer) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::string_view previous_;
};

} // namespace RequestPeer
