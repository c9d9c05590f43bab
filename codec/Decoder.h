#pragma once

#include "codec/Codec.h"
#include "codec/CodecDiagnostics.h"
#include "codec/StreamResetInfo.h"
#include "foundation/AlignedNew.h"

#include <cstdint>

// The three symbol arrays of one packet: channels 0, 1 and the auxiliary channel 2.
struct ChannelSymbols {
    const std::int32_t* channel[3];
};

// A predictive back-end: Decoder<double,0> for stream versions 1 and 2, Decoder<float,4> for
// version 3. Everything runs on the calling thread: channels 0 and 1 together, their analyses as
// the two lanes of one (which costs less than handing one channel to a second thread and back for
// every packet), and the auxiliary channel, whose steps derive from both, sample by sample with
// them. Allocate with new (64-byte aligned, null when memory is out).
template <typename T, int N> class Decoder : public AlignedNew<Decoder<T, N>>, public Codec<T, N> {
public:
    static constexpr std::uint32_t planeLength = 32768;

    explicit Decoder(const CodecDiagnostics& diagnostics) noexcept;

    // Loads the prediction state of channels 0 and 1 from the two channel records of a reset
    // block and clears the auxiliary channel; sets the reservoir to 0.
    void resetState(const ChannelResetRecords& records, DecodeContext& context) noexcept;

    // Rebuilds `count` (at most 8,192) samples per channel into the five planes: channels 0, 1,
    // 2 and the cell widths of channels 0 and 1. energy receives the sum of squares of channels 0
    // and 1 and decodedCount 2 * count.
    void reconstructBlock(const ChannelSymbols& symbols, float* planes, std::uint32_t count, float* energy,
        std::int32_t* decodedCount, DecodeContext& context) noexcept;

    T intervals[2][8192] = {};

private:
    const CodecDiagnostics* diagnostics_; // outlives the back-end (the block decoder's)
};

template <> void Decoder<double, 0>::resetState(const ChannelResetRecords&, DecodeContext&) noexcept;
template <> void Decoder<float, 4>::resetState(const ChannelResetRecords&, DecodeContext&) noexcept;

extern template class Decoder<float, 4>;
extern template class Decoder<double, 0>;
