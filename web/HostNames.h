#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Whether the Host a request names is this machine: a page of another site whose name was made to
// resolve to the decoder (DNS rebinding) sends its own name as Host and as Origin, and would pass
// every same-origin check. Admitted: no Host at all (old clients and scripts), every loopback
// address, "localhost" and names under ".localhost" (which browsers resolve to loopback
// themselves), the addresses of this machine's interfaces, its host name, and the names the
// operator lists (blank-, comma- or semicolon-separated; letter case and the port do not count).
//
// The interface addresses are read when the server starts and again, at most once a second, when
// a request names an address not among them, so a newly assigned address is known at once.
class HostNames {
public:
    using Listed = std::function<std::string()>; // the operator's names, read at every check
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

    explicit HostNames(Listed listed = {}, TimeSource now = {});

    bool admits(std::string_view hostHeader);

    // The host of a Host header ("name", "name:port", "[v6]:port"), lower case, without the
    // port; empty when the text is no host.
    static std::string hostOf(std::string_view hostHeader);

private:
    void readInterfaces();

    Listed listed_;
    TimeSource now_;
    std::string machineName_;
    std::vector<std::string> addresses_; // this machine's interface addresses, as text
    std::chrono::steady_clock::time_point lastRead_{};
};
