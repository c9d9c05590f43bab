#pragma once

#include <cstdint>

// Where the receiver sends the stream-state events that the application turns into marker files
// for other software: "no stream" when the watchdog reports a loss, "stream ok" when packets
// return. Implemented by the application's notifier.
class StreamMarkerEvents {
public:
    enum Code : std::int32_t { noStreamEvent = 0, streamOkEvent = 1 };

    virtual ~StreamMarkerEvents() = default;
    // Whether the operator switched this event on.
    virtual bool enabled(Code code) const noexcept = 0;
    // Queues the event without waiting for long; false when the queue had no room, in which case
    // the caller logs "Notification execution skipped: too many notifications".
    virtual bool post(Code code) noexcept = 0;
};
