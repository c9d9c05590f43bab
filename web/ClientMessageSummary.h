#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// One kind of log message that clients' requests cause, summed up: the first of a quiet minute is
// written at once (with its address), the rest are counted with the addresses they came from and
// written as one line once their minute is over, whether or not more come (the owner asks
// `takeDue` once a second). So a flood from any number of addresses writes at most two lines a
// minute of the kind, and a burst is summed up within a minute of its end.
// Not thread-safe: its owner holds its own lock around it.
class ClientMessageSummary {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto interval = std::chrono::seconds(60);
    static constexpr std::size_t maxAddresses = 4096; // distinct addresses counted; beyond: "more than"

    struct Due {
        std::uint64_t count = 0; // messages since the last line
        std::size_t addresses = 0; // distinct addresses they came from, up to maxAddresses
        bool moreAddresses = false; // more than maxAddresses
        long long seconds = 0; // since the last line
    };

    // Counts one message from `client`. True when it is the first of a quiet minute: the caller
    // writes it at once, and it is not counted.
    bool count(std::string_view client, Clock::time_point now);
    // The messages counted, once their minute is over; a new minute starts then.
    std::optional<Due> takeDue(Clock::time_point now);

    std::uint64_t counted() const noexcept { return count_; }
    std::size_t addresses() const noexcept { return addresses_.size(); }

private:
    std::uint64_t count_ = 0;
    std::unordered_set<std::string> addresses_;
    bool moreAddresses_ = false;
    Clock::time_point lastLine_{};
    bool anyLine_ = false;
};
