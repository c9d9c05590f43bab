#pragma once

#include "web/ClientMessageSummary.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ZozuzoriLogger {
class Logger;
}

// The log lines that clients' requests cause (an unknown row asked for, a popup it posts, a
// request refused while the server stayed busy), each kind summed up as the failed log-ins are
// (ClientMessageSummary): its first of a quiet minute at once, with its address, then one line a
// minute with the count and the number of addresses. A stranger asking from rotating addresses
// writes at most two lines a minute of each kind, where it wrote one a request. The line of a
// minute is written by writeDue, which the program calls once a second. Thread-safe.
class RequestMessages {
public:
    using Clock = ClientMessageSummary::Clock;
    using TimeSource = std::function<Clock::time_point()>;
    // Kinds are the program's own fixed texts; more than this share one summary.
    static constexpr std::size_t maxKinds = 32;

    explicit RequestMessages(ZozuzoriLogger::Logger* logger, TimeSource now = {});

    // A message caused by a request of `client`: `kind` names it without its particulars ("Popup:
    // HttpServer: Got unknown widget ID"), `text` is the message itself, written as it stands
    // when it is the first of its kind in a quiet minute.
    void log(std::int32_t level, std::string_view kind, std::string_view client, std::string_view text);
    // Writes the summary line of every kind whose minute is over.
    void writeDue();

    // Empty while the kinds keep their bound; else what disagrees.
    std::string checkInvariant() const;

private:
    struct Kind {
        std::int32_t level = 0;
        ClientMessageSummary summary;
    };
    void report(const std::string& kind, Kind& k, Clock::time_point now);

    ZozuzoriLogger::Logger* logger_;
    TimeSource now_;
    mutable std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};
