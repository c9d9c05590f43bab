#pragma once

#include <cstdint>
#include <string_view>

// The operations of the running decoder chain that the settings transfer calls, beside the plain
// control blocks it writes: the output sound card, the decoder's on/off wish and the receiver's
// destinations (one per listening port). Only the settings transfer calls them.
//
// Called on settings-side threads only (the service thread, web workers), never on a real-time one.
class DecoderChainControl {
public:
    virtual ~DecoderChainControl() = default;

    // A new destination without a port yet; its number, or -1 when none could be made.
    virtual std::int32_t addDestination() = 0;
    virtual bool eraseDestination(std::int32_t id) = 0;
    // Opens the destination's socket on the port (the port setting's declared range); false for an
    // unknown destination.
    virtual bool setDestinationPort(std::int32_t id, std::int32_t port) = 0;
    // Points the output at sound card `device`, rebuilding the sink when the GPS mode changed.
    virtual void setSoundcardIndex(std::int32_t device) = 0;
    // States the wish; the controller's thread starts or stops the chain.
    virtual void requestEnabled(bool enabled) = 0;
    // False for an unknown destination.
    virtual bool setDestinationPriority(std::int32_t id, std::int32_t priority) = 0;
    // Joins `group` on the adapter with address `adapter` (empty: any), leaving a group joined
    // before; an empty group leaves it. False for an unknown destination or a failed join.
    virtual bool subscribeMulticast(std::int32_t id, std::string_view group, std::string_view adapter) = 0;
    // Whether the destination still exists (a receiver stop drops them all).
    virtual bool hasDestination(std::int32_t id) = 0;
};
