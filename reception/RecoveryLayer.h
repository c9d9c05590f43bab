#pragma once

#include "reception/TrpHeader.h"

#include <cstdint>
#include <span>

// What packet acceptance needs of the recovery rows: it files data and recovery packets, empties
// them when the timestamp range moves, and lets go of what is no longer needed. Packets that the
// recovery layer restores come back through TRPReceiver::acceptPacket with the recovered flag
// set, synchronously on the processing thread; that call may in turn ask for clearAll or
// releaseStaleBlocks, so an implementation copies what it hands over before it calls back.
class RecoveryLayer {
public:
    virtual ~RecoveryLayer() = default;

    // A data packet that acceptance took and that lies in range.
    virtual void addNormalPacket(
        std::span<const std::uint8_t> bytes, std::int32_t port, const TRP::Header& header) noexcept = 0;
    // A recovery packet in range; bytes include the 11-byte header.
    virtual void addRecoveryPacket(
        std::span<const std::uint8_t> bytes, const TRP::RecoveryHeader& header, std::int32_t port) noexcept = 0;
    // The range moved: every block and held packet goes.
    virtual void clearAll() noexcept = 0;
    // Releases every block whose last timestamp comes before the write position. The test must
    // be wrap-safe (Timestamp::endsBefore) and cover every block, not stop at the first one in
    // key order: after the 32-bit wrap, blocks that are still needed sort before old ones.
    virtual void releaseStaleBlocks(std::uint64_t writePosition) noexcept = 0;
    // The registry let go of a timestamp: normal packets held for it can go.
    virtual void releaseHeldPackets(std::uint64_t timestamp) noexcept = 0;
    // Whether the data packet at `timestamp` should wait before it is decoded: recovery rows that
    // may still show it damaged are on their way (its block's rows have not been checked against
    // each other yet, or its block's rows have not come while the stream's rows flow).
    virtual bool awaitsRows(std::uint64_t timestamp, std::int32_t port) const noexcept
    {
        (void)timestamp;
        (void)port;
        return false;
    }
    // Whether the data packet at `timestamp` lies inside a block of the stream that the rows vouch
    // for but off its grid of rows: no sender sends such a packet, its header was damaged on the
    // way (and may read as a reset packet of another stream).
    virtual bool offTheGrid(std::uint64_t timestamp, std::int32_t port) const noexcept
    {
        (void)timestamp;
        (void)port;
        return false;
    }
    // A data packet filed here turned out damaged (its data could not be decoded): it no longer
    // counts among its block's rows, which may rebuild it.
    virtual void withdraw(std::uint64_t timestamp, std::int32_t port) noexcept
    {
        (void)timestamp;
        (void)port;
    }
};
