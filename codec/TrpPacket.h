#pragma once

#include "codec/StreamResetInfo.h"

#include <cstdint>

namespace TRP {

// An accepted stream packet as the receiver hands it to the block decoder: the fields of its
// transport header that the codec reads, and its codec payload.
struct Packet {
    static constexpr std::uint32_t payloadCapacity = 2048;

    std::uint8_t payload[payloadCapacity] = {};
    std::uint32_t payloadBytes = 0;       // at most payloadCapacity
    std::int32_t version = 0;             // stream version 0..3
    std::uint32_t headerBytes = 0;        // transport header length
    std::uint64_t timestamp = 0;          // output-rate samples (32-bit wire value)
    std::uint32_t duration = 0;           // output-rate samples
    bool differenceCoding = false;        // channel 1 is coded as its difference from channel 0
    bool quadAbsent = false;              // no second coded block (auxiliary channel silent)
    bool modulatorFlag = false;
    bool recovered = false;
    float level = 1.0f;
    std::int64_t arrivalTime = 0;         // steady-clock ns
    bool reset = false;
    StreamResetInfo resetInfo;            // all zero in a packet without the reset flag
};

} // namespace TRP
