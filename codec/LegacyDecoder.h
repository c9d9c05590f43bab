#pragma once

#include "codec/CodecDiagnostics.h"
#include "codec/DecodeContext.h"
#include "codec/Decoder.h"
#include "codec/LegacyLpcAnalysis.h"
#include "codec/StreamResetInfo.h"
#include "foundation/AlignedNew.h"

#include <cstdint>

// Reconstruction levels of one legacy channel: index magnitude m stands for levels[m] steps.
struct LegacyQuantizer {
    static constexpr std::uint32_t capacity = 4096;
    static constexpr double powerWeight = 0.1; // of the newest squared residual in the power estimate
    static constexpr double powerDecay = 0.9; // of the previous estimate
    static constexpr double minStep = 0x1p-15; // smallest step of channels 0 and 1

    // Levels 0, 1, ..., M, then each the previous one times (1 + 1/M), up to 65,536 (the 16-bit
    // sample range in quantiser units). M is the stream's turnover point, a power of two 1..256,
    // which gives 18 to 1,679 levels. Returns the level count (0 and an empty table when M is
    // not one of those powers).
    std::uint32_t build(std::uint32_t m) noexcept;

    alignas(64) double levels[capacity] = {}; // entries from levelCount on stay zero
    std::uint32_t levelCount = 0;
};

// Back-end of legacy (version 0) streams. Each block carries quantiser indices of prediction
// residuals for three channels: channels 0 and 1 are predicted from their 16 newest samples,
// channel 2 from its 6 newest, and the step of each sample follows the recent residual power.
// Everything runs on the calling thread: channels 0 and 1, then channel 2, whose step derives
// from the steps of both. The stream's state lives in the DecodeContext (its double area); this
// object holds the working storage.
//
// Allocate with new (64-byte aligned, null when memory is out). The quantisers are members, so a
// constructed back-end is always complete.
class LegacyDecoder : public AlignedNew<LegacyDecoder> {
public:
    static constexpr std::uint32_t planeLength = 32768;
    static constexpr std::uint32_t maxBlock = 8192; // samples per channel
    static constexpr std::uint32_t mainLength = 16; // history of channels 0 and 1
    static constexpr std::uint32_t auxLength = 6; // history of channel 2
    static constexpr std::uint32_t maxTurnoverPoint = 256;
    // Channel 2's step is the larger main step over sqrt(2) as the sender holds it (1.4142 in
    // single precision), but never below this floor.
    static constexpr double auxStepDivisor = static_cast<double>(1.4142f);
    static constexpr double auxMinStep = 0.02;

    explicit LegacyDecoder(const CodecDiagnostics& diagnostics) noexcept;
    LegacyDecoder(const LegacyDecoder&) = delete;
    LegacyDecoder& operator=(const LegacyDecoder&) = delete;

    bool usable() const noexcept { return true; }

    // The exponent k of a bitrate (kbit/s): round((bitrate - 64) / 64), formed from the unsigned
    // 32-bit difference in single precision as the sender forms it. Bitrates below 64 wrap to
    // about 2^32 and give k = 2^26; only k mod 32 is ever used, so they behave like 64-95.
    static std::uint32_t rateExponent(std::uint32_t bitrate) noexcept;
    // The turnover point M = 2^(k mod 32) and the step divisor D, the same power as a double.
    static std::uint32_t turnoverPoint(std::uint32_t bitrate) noexcept;
    static double stepDivisor(std::uint32_t bitrate) noexcept;

    // Seeds channels 0 and 1 from the two channel records of a reset block (16 history bytes,
    // oldest first, then the residual-power and step-scale codes), clears channel 2 and the bit
    // balance.
    void resetState(const ChannelResetRecords& records, DecodeContext& context) noexcept;

    // Builds the three level tables for the bitrate (stored in the context too). Returns the
    // escape width, the bits needed for any level index; 0 when the bitrate's turnover point
    // lies beyond maxTurnoverPoint (nothing is then changed).
    std::uint32_t applyBitrate(std::uint32_t bitrate, DecodeContext& context) noexcept;

    // True when index s has a level in channel c's table.
    bool symbolFits(std::int32_t s, int c) const noexcept
    {
        const std::int64_t m = s < 0 ? -static_cast<std::int64_t>(s) : s;
        return m < static_cast<std::int64_t>((c < 2 ? quantizers[c] : auxQuantizer).levelCount);
    }

    // Rebuilds `count` (at most maxBlock) samples per channel into planes 0, 1 and 2. energy
    // receives the sum of squares of channels 0 and 1 and decodedCount 2 * count.
    void reconstructBlock(const ChannelSymbols& symbols, float* planes, std::uint32_t count, float* energy,
        std::int32_t* decodedCount, DecodeContext& context) noexcept;

    // Per-packet feedback from the bits the packet used to the step scales of channels 0 and 1.
    static void adaptSteps(std::uint64_t durationUs, std::uint32_t datagramBytes, float energy,
        std::uint32_t energyCount, DecodeContext& context) noexcept;

    LegacyQuantizer quantizers[2]; // channels 0 and 1
    LegacyQuantizer auxQuantizer; // channel 2
    double steps[2][maxBlock] = {}; // step of each sample of channels 0 and 1 in the block in hand

private:
    // The three channels sample by sample, their analyses as the lanes of one so that their
    // dependency chains overlap: 0 and 1, then channel 2 from their steps.
    void reconstructAll(const ChannelSymbols& symbols, float* planes, std::uint32_t count, DecodeContext& context,
        float& energy0, float& energy1) noexcept;

    const CodecDiagnostics* diagnostics_; // outlives the back-end (the block decoder's)
    LegacyLpcAnalysis<mainLength> analysis[2];
    LegacyLpcAnalysis<auxLength> auxAnalysis;
};
