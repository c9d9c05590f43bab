#pragma once

#include "codec/TrpPacket.h"

#include <cstdint>

// Where the transport receiver hands what it accepted: each data packet that passed the checks,
// and the moves of its timestamp range, which restart the stream behind it. Given to the receiver
// at construction; called on the receiver's processing thread only, one call at a time.
class PacketSink {
public:
    virtual ~PacketSink() = default;

    // One accepted packet. False when the packet turned out damaged (its data could not be
    // decoded): it then counts as never received, so that the recovery rows can rebuild it and
    // the rebuilt copy is no duplicate.
    virtual bool onPacket(const TRP::Packet& packet) = 0;
    // What can be checked of a packet without the packets before it: false when it is damaged. A
    // packet that is to wait before it is decoded is checked so on arrival, so that it is not
    // taken for intact meanwhile (among its block's recovery rows it would spoil every packet
    // rebuilt from them).
    virtual bool checkPacket(const TRP::Packet& packet)
    {
        (void)packet;
        return true;
    }
    // The packet at `timestamp`, which the sink keeps until the packet before it is decoded,
    // turned out damaged: it goes. False when the sink keeps no such packet (it was decoded
    // already, or never came).
    virtual bool withdraw(std::uint64_t timestamp)
    {
        (void)timestamp;
        return false;
    }
    // The range moved to `timestamp`: the write position goes there and the packet buffers empty.
    virtual void moveToTimestamp(std::uint64_t timestamp) = 0;
    // Moves the write position back to `timestamp`, keeping the packets received, when nothing
    // has been played since the last move and `timestamp` lies shortly before it. False when not.
    virtual bool rewindStart(std::uint64_t timestamp) = 0;
};
