/*
 * Turns the leading bytes of a datagram into header fields and judges whether it has the shape of
 * a stream packet. Both parsers pull fields in wire order through one bit reader, so the order of
 * the read calls is the format and a skipped bit still needs its read. The plausibility check
 * picks a parser by the recovery bit and then tests the parsed values. Nothing is kept between
 * calls.
 */
#include "reception/TrpHeader.h"

namespace TRP {
namespace {

// Reads big-endian bit strings most significant bit first from a byte span. A read that would
// run past the end returns 0 and marks the reader as overrun instead of touching the memory.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) noexcept
        : bytes_(bytes)
    {
    }

    std::uint64_t read(unsigned width) noexcept
    {
        if (position_ + width > bytes_.size() * 8) {
            overrun_ = true;
            // Advancing past the end makes every later read of one or more bits fail too, so one
            // overrun() test after the last field covers them all.
            position_ += width;
            return 0;
        }
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i, ++position_) {
            // Bit 0 of the stream is the top bit of byte 0: position 9 gives byte 1 and a shift of
            // 6, the 0x40 bit.
            const unsigned bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
            value = (value << 1) | bit;
        }
        return value;
    }

    std::size_t position() const noexcept { return position_; }
    bool overrun() const noexcept { return overrun_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool overrun_ = false;
};

} // namespace

HeaderStatus parseHeader(std::span<const std::uint8_t> bytes, Header& out) noexcept
{
    // Stays 0 on every failure return, while other fields may already be overwritten.
    out.headerLength = 0;
    if (bytes.size() < minimumHeaderLength)
        return HeaderStatus::tooShort;
    BitReader reader(bytes);
    out.version = static_cast<std::uint8_t>(reader.read(8));
    if (out.version > newestVersion)
        return HeaderStatus::newerVersion;

    out.recovery = reader.read(1) != 0;
    out.reset = reader.read(1) != 0;
    out.secondHalfDelta = reader.read(1) != 0;
    out.noSecondaryChannel = reader.read(1) != 0;
    out.padding = static_cast<std::uint8_t>(reader.read(2));
    out.pilotEnabled = reader.read(1) != 0;

    if (out.version == 0) {
        // Bit 15 is the timestamp's most significant bit in version 0.
        out.timePresent = false;
        out.timestamp = reader.read(32);
        out.duration = reader.read(16);
        reader.read(1);
    } else {
        out.timePresent = reader.read(1) != 0;
        if (out.timePresent) {
            out.timeSeconds = static_cast<std::uint32_t>(reader.read(17));
            const auto fraction = static_cast<float>(reader.read(20));
            out.timeFraction = fraction / 1'048'575.0f * 65'536.0f;
        }
        if (out.version == 3 && reader.read(1) != 0) {
            const float level = static_cast<float>(reader.read(11)) / 2047.0f;
            out.level = level * level;
        }
        out.timestamp = reader.read(32);
        out.duration = reader.read(16);
    }
    // The minimum length covers only the variant without optional fields; time and level together
    // need 113 bits.
    if (reader.overrun())
        return HeaderStatus::truncated;
    // Rounds up to whole bytes: 113 bits give 15, and the body starts there.
    out.headerLength = static_cast<std::int32_t>((reader.position() + 7) / 8);
    return HeaderStatus::ok;
}

bool parseRecoveryHeader(std::span<const std::uint8_t> bytes, RecoveryHeader& out) noexcept
{
    if (bytes.size() < recoveryHeaderLength)
        return false;
    BitReader reader(bytes);
    out.version = static_cast<std::uint8_t>(reader.read(8));
    // Skips the recovery flag; the timestamp starts at bit 9, so no later field is byte-aligned.
    // The fields take 81 bits, which fit the 11 bytes checked above.
    reader.read(1);
    out.timestamp = reader.read(32);
    out.duration = reader.read(16);
    out.row = static_cast<std::uint8_t>(reader.read(8));
    out.k = static_cast<std::uint8_t>(reader.read(8));
    out.m = static_cast<std::uint8_t>(reader.read(8));
    out.headerLength = static_cast<std::int32_t>(recoveryHeaderLength);
    return true;
}

bool looksLikeStreamPacket(std::span<const std::uint8_t> bytes) noexcept
{
    if (bytes.empty() || bytes[0] > highestPlausibleVersion)
        return false;
    if (isRecoveryPacket(bytes)) {
        RecoveryHeader header;
        // k + m is added as int, so 200 + 100 is 300 and fails instead of wrapping.
        return parseRecoveryHeader(bytes, header) && header.k > 0 && header.m > 0 && header.k + header.m <= 256
            && header.duration > 0 && header.row < header.m;
    }
    if (bytes[0] > newestVersion)
        return true; // a newer sender's data packet: its header is not ours to judge
    Header header;
    return parseHeader(bytes, header) == HeaderStatus::ok && header.padding == 0;
}

} // namespace TRP
