#pragma once

#include <cstdint>
#include <span>

// Where the socket end of reception hands each datagram that passed the protection check: the
// transport receiver, given to Networking::Receiver at construction. Called on the receiver's
// processing thread only, one call at a time.
class DatagramHandler {
public:
    virtual ~DatagramHandler() = default;

    // Handles one datagram; `arrivalTime` (monotonic nanoseconds) may be updated. The result is
    // the handler's own (the transport receiver's: an accepted packet's timestamp or a reason).
    // `higherPriority` tells whether the datagram's port has a higher priority than the current one.
    virtual std::int64_t onDatagram(
        std::span<const std::uint8_t> bytes, std::int64_t& arrivalTime, std::int32_t port, bool higherPriority)
        = 0;
    // The port of the stream being played.
    virtual std::int32_t currentPort() const noexcept = 0;
    // No datagram came for Networking::Receiver::idleCheckSeconds, so that what depends on the
    // output moving on (losses the output has passed) is still seen while the stream pauses, ends
    // or was read ahead of the output.
    virtual void onIdle() noexcept { }
    // How long (nanoseconds) the handler may go without a datagram before something it holds must
    // go on (a packet held back whose time to be played comes): the processing thread then wakes
    // and calls onHeldPacketDue. Negative: nothing held.
    virtual std::int64_t heldPacketDueNs() noexcept { return -1; }
    virtual void onHeldPacketDue() noexcept { }
    // How long (nanoseconds) a received datagram may wait before the processing thread takes it,
    // so that it wakes once for several; 0: at once. Asked on the socket thread.
    virtual std::int64_t handOverWindowNs() const noexcept { return 0; }
    // The processing thread has handled every datagram handed over so far (the last of a group,
    // see Networking::Receiver): what they brought is decoded, and no more is pending.
    virtual void onHandedOverDone() noexcept { }
};
