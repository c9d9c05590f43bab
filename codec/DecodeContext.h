#pragma once

#include "codec/PredictionHistory.h"

#include <cstdint>

// The decoding state of one stream between its packets: prediction and step state of the three
// predicted channels (0, 1 and the auxiliary channel 2) for each back-end kind, the stream
// parameters of the last reset packet, the bit reservoir and the receiver's bookkeeping.
struct DecodeContext {
    // Versions 0 to 2.
    ChannelCodingState<double> doubleCoding[3];
    PredictionHistory<double> doubleHistory[3];
    std::int32_t legacyLevelCount[3] = {0, 0, 0}; // entries of each channel's legacy level table
    // Version 3.
    ChannelCodingState<float> floatCoding[3];
    PredictionHistory<float> floatHistory[3];

    bool free = true;
    std::uint64_t openTimestamp = 0;
    std::uint64_t expectedTimestamp = 0; // output-rate samples; advanced by every decoded block
    bool errorState = false; // the stream decodes nothing more until released
    float pilotGain = 0.0f;
    float rdsGain = 0.0f;
    bool rdsQuadrature = false; // flag byte bit 7: the 57 kHz RDS carrier is taken in quadrature
    bool enhancedStream = false; // flag byte bit 6: half the minimum rate (version 3)
    bool extended = false; // the reset block carried its extension
    std::int32_t minimumStepCode = 1;
    std::uint32_t controlBitrate = 0xFFFFFFFFu; // kbit/s, budget rate while `extended` is set
    bool mono = false; // flag byte bit 3: channel 0 carries the whole bitrate
    std::int32_t version = -1; // no stream yet
    std::uint32_t bitrate = 0; // kbit/s after the rate set-up's clamps
    std::int32_t reservoir = 0; // bits of unspent budget (negative: overdraft)

    // What releasing a context restores; codec state stays until the next reset packet seeds it.
    void release() noexcept
    {
        free = true;
        openTimestamp = 0;
        expectedTimestamp = 0;
        errorState = false;
        pilotGain = 0.0f;
        rdsGain = 0.0f;
        rdsQuadrature = false;
        version = -1;
        bitrate = 0;
        reservoir = 0;
    }
};
