#pragma once

#include "codec/Codec.h"
#include "codec/CodecDiagnostics.h"
#include "foundation/AlignedNew.h"
#include "foundation/CountingSignal.h"

#include <atomic>
#include <cstdint>
#include <thread>

// The three symbol arrays of one packet: channels 0, 1 and the auxiliary channel 2.
struct ChannelSymbols {
    const std::int32_t* channel[3];
};

// Scheduling of a back-end's worker thread.
struct DecoderThreadOptions {
    int priority = 2; // platform scale, 2 = highest
    unsigned long long affinityMask = 0; // 0 keeps the thread's affinity
};

// A predictive back-end: Decoder<double,0> for stream versions 1 and 2, Decoder<float,4> for
// version 3. Channel 0 and the auxiliary channel are rebuilt on the calling thread while the
// back-end's own worker rebuilds channel 1; one block at a time is handed over through workReady
// and returned through workDone. Allocate with new (64-byte aligned, null when memory is out).
template <typename T, int N> class Decoder : public AlignedNew<Decoder<T, N>>, public Codec<T, N> {
public:
    static constexpr std::uint32_t planeLength = 32768;

    // Starts the worker; throws std::system_error when no thread can be started.
    explicit Decoder(const CodecDiagnostics& diagnostics, DecoderThreadOptions options = {});
    ~Decoder() override;

    // Loads the prediction state of channels 0 and 1 from the two 18-byte channel records of a
    // reset block and clears the auxiliary channel; sets the reservoir to 0.
    void resetState(const std::uint8_t* channelRecords, DecodeContext& context) noexcept;

    // Rebuilds `count` (at most 8,192) samples per channel into the five planes: channels 0, 1,
    // 2 and the cell widths of channels 0 and 1. energy receives the sum of squares of channels 0
    // and 1 and decodedCount 2 * count; both are left alone when the back-end is being stopped.
    void reconstructBlock(const ChannelSymbols& symbols, float* planes, std::uint32_t count, float* energy,
        std::int32_t* decodedCount, DecodeContext& context) noexcept;

    // Hand-over to the worker, written before workReady and read back after workDone.
    DecodeContext* workState = nullptr;
    CountingSignal workReady;
    CountingSignal workDone;
    std::atomic<bool> running{true};
    const std::int32_t* workSymbols = nullptr;
    float* workOutput = nullptr;
    std::uint32_t workCount = 0;
    float workEnergy = 0.0f;
    T intervals[2][8192] = {};

private:
    void workerThread() noexcept;

    const CodecDiagnostics* diagnostics_; // outlives the back-end (the block decoder's)
    std::thread worker;
};

template <> void Decoder<double, 0>::resetState(const std::uint8_t*, DecodeContext&) noexcept;
template <> void Decoder<float, 4>::resetState(const std::uint8_t*, DecodeContext&) noexcept;

extern template class Decoder<float, 4>;
extern template class Decoder<double, 0>;
