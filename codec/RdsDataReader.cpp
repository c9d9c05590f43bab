/*
 * Parses the RDS section into a scratch array first and copies it to the caller's result once the
 * consumed length has proved right, which is why a failed call leaves that result alone.
 */
#include "codec/RdsDataReader.h"

using ZozuzoriLogger::LOG_ERROR;

bool RdsDataReader::decode(
    const std::uint8_t* data, std::uint32_t available, std::uint32_t& bytesUsed, CarriedRdsBits& result) noexcept
{
    bytePos = 0;
    bitPos = 0;
    if (available < 3) {
        diagnostics_->postBitstreamError();
        diagnostics_->log(LOG_ERROR, "Error decoding RDS: not enough bytes, received {}", available);
        return false;
    }
    const std::uint8_t head = data[0];
    const std::uint32_t n = head & 0x3Fu;
    const std::uint32_t phase = (static_cast<std::uint32_t>(data[1]) << 8) | data[2];
    bytePos = 3;
    // Three header bytes plus the bits rounded up to whole bytes: n = 26 gives 57 / 8 = 7, that is
    // 3 + 4. If the data ends early, the loop stops and the comparison below fails.
    const std::uint32_t expected = (n + 31) / 8;
    std::uint32_t read = 0;
    while (read < n && bytePos < available) {
        bitValues[read++] = (data[bytePos] >> (7 - bitPos)) & 1u;
        if (++bitPos == 8) {
            bitPos = 0;
            ++bytePos;
        }
    }
    const std::uint32_t used = bytePos + (bitPos != 0 ? 1u : 0u);
    bytesUsed = used;
    if (used != expected) {
        diagnostics_->postBitstreamError();
        diagnostics_->log(
            LOG_ERROR, "Error decoding RDS data, byte mismatch (expected {} bytes, used {})", expected, used);
        return false;
    }
    // The first bit sent lands in bit 0 of word 0. Bits from n upwards keep their earlier values,
    // so bitCount limits what may be read.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t mask = std::uint64_t{1} << (i % 64);
        if (bitValues[i] != 0)
            result.bits[i / 64] |= mask;
        else
            result.bits[i / 64] &= ~mask;
    }
    result.bitCount = n;
    result.phase = static_cast<float>(phase) * 0x1p-16f;
    result.flag7 = (head & 0x80u) ? 1 : 0;
    result.flag6 = (head & 0x40u) ? 1 : 0;
    return true;
}
