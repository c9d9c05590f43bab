#pragma once

#include "codec/CarriedRdsBits.h"
#include "codec/CodecDiagnostics.h"

#include <cstdint>

// Reads the RDS section at the head of every data packet's codec payload (after the two pilot
// phase bytes): a head byte (flag 7, flag 6, N in bits 5-0), a 16-bit phase and N bits, most
// significant bit first, padded to a whole byte.
class RdsDataReader {
public:
    explicit RdsDataReader(const CodecDiagnostics& diagnostics = CodecDiagnostics::silent()) noexcept
        : diagnostics_(&diagnostics)
    {
    }

    // True when the section fits in `available` bytes; bytesUsed is then its length. On failure
    // `result` is untouched, and bytesUsed keeps its value when fewer than 3 bytes are available,
    // else holds the bytes actually read.
    bool decode(
        const std::uint8_t* data, std::uint32_t available, std::uint32_t& bytesUsed, CarriedRdsBits& result) noexcept;

private:
    const CodecDiagnostics* diagnostics_;
    std::uint32_t bytePos = 0;
    std::uint32_t bitPos = 0;
    std::uint32_t bitValues[100] = {};
};
