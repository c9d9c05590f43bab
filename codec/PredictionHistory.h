#pragma once

#include <cstdint>

// The reconstructed past of one predicted channel of one stream: the ring the analysis reads
// and the decoder appends to. The back-end uses the first 320, 128, 64 or 32 entries (float or
// double, main or auxiliary channel).
template <typename T> struct PredictionHistory {
    T samples[512] = {};
    std::uint32_t writeIndex = 0; // slot that the next sample overwrites
    std::uint32_t sampleCount = 0; // samples written since the stream reset
    T lastPrediction = 0; // clamped prediction of the previous sample (float back-end)
    T previousPrediction = 0; // the one before it
    std::uint8_t recomputeSums = 0; // the analysis must rebuild lagSums from the frame
    double lagSums[16] = {}; // running middle sums of the float analysis, per lag
};

// Step state of one predicted channel of one stream.
template <typename T> struct ChannelCodingState {
    T rR = 0; // running residual power
    T qS = 0; // relative step; the step is sqrt(rR) * qS
    std::int32_t band = 0; // quantiser table 0..7
};
