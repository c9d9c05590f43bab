#pragma once

#include "codec/CarriedRdsBits.h"

#include <cstdint>

// What the receiver's output thread needs to know of one decoded block besides its samples:
// where they lie in the DecodedAudioRing and what came with the packet.
struct DecodedBlockRecord {
    std::uint64_t timestamp
        = 0; // stream position of the first sample (32-bit value); ring index = timestamp mod the span's length
    std::uint32_t sampleCount = 0; // samples per plane at the output rate
    CarriedRdsBits rdsBits; // the packet's carried RDS bits
    float rdsGain = 0.0f; // of the stream, from its reset packet
    float pilotPhase = 0.0f; // 19 kHz pilot phase at the block start, fraction of a cycle, 0..1
    std::uint64_t endTimestamp = 0; // (timestamp + packet duration) mod 2^32
    bool pilotEnabled = false;
    std::int64_t arrivalTime = 0; // steady-clock nanoseconds
    bool recovered = false; // restored from recovery rows: no arrival statistics
    float level = 1.0f; // the sender's level of the block
    bool inLongSpan = false; // set by the ring: the span of the DecodedAudioRing its samples lie in
};
