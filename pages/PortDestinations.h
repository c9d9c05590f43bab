#pragma once

#include <cstdint>

// The receiver's destination list as the port list of the stream page needs it: a destination is
// one listening port of the receiver. The application adapts the running receiver to it; the page
// callbacks add a destination when a port entry is enabled, move it when entries move and erase it
// when an entry is disabled.
//
// Called with the row set's rows mutex held, never on a real-time thread.
class PortDestinations {
public:
    virtual ~PortDestinations() = default;

    // A new destination without a port yet; its number, or -1 when none could be made.
    virtual std::int32_t addDestination() = 0;
    virtual bool eraseDestination(std::int32_t id) = 0;
    // Opens the destination's socket on the port (1 to 65,535); false for an unknown destination.
    virtual bool setDestinationPort(std::int32_t id, std::int32_t port) = 0;
};
