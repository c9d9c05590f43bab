#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <span>

// The lock status of the GPS-locked output, published whole every sound-card block as 17 32-bit
// words into the instance configuration, where the status pages read it.
//
// Written on the sound-card callback thread only, apart from latestNmeaSecond, which the NMEA
// reader thread stores.
//
// Word layout (bytes numbered from the least significant byte of the word):
//   0: nmeaLock (byte 0), pulseLock (1), pulsesMatchNmea (2), pulsesReliable (3)
//   1: pulseLevelOk (byte 0)         2: syncState             3: loopbackLock (0), streamHasGps (1)
//   4: pulseInterval (float)         5: loopbackDelay (float) 6: secondsSinceLoopbackPeak (float)
//   7: loopbackFirstEstimate (float) 8: matchedNmeaSecond     9: latestNmeaSecond
//  10: secondsToLock                11: streamMatchedSecond  12: streamLatestSecond
//  13: resampleFactor (float)       14: bufferFilling (float) 15, 16: 0
struct GpsStatusRecord {
    static constexpr int words = 17;

    // What the aligned output is doing.
    enum SyncState : std::int32_t {
        nothingToSyncTo = 0, // the output follows the incoming stream
        locked = 1,
        coarseAdjustment = 2, // speed held at +-0.5 % while far from the target
        coarseNearlyThere = 3,
        fineNearlyThere = 4,
    };

    bool nmeaLock = false; // a new NMEA second arrived since the previous pulse
    bool pulseLock = false; // the last filed pulse was detected, not made up
    bool pulsesMatchNmea = false; // pulses have been paired with NMEA seconds
    bool pulsesReliable = false; // the last eight intervals were detected and within rate +- 1/950
    bool pulseLevelOk = false; // the pulse input's envelope is at least 0.001
    std::int32_t syncState = nothingToSyncTo;
    bool loopbackLock = false; // the I/O loop-back delay measurement is stable
    bool streamHasGps = false; // the incoming stream carries GPS stamps
    float pulseInterval = 0.0f; // samples: the last pulse interval
    float loopbackDelay = 0.0f; // seconds: measured I/O loop-back delay
    float secondsSinceLoopbackPeak = 3600.0f; // seconds since the reference was last found
    float loopbackFirstEstimate = 0.0f; // seconds: position of the latest reference burst in its period
    std::uint32_t matchedNmeaSecond = 0; // the reader's second when the latest pulse was filed
    std::atomic<std::uint32_t> latestNmeaSecond{0}; // the reader's newest second (reader thread)
    std::int32_t secondsToLock = 0; // estimated seconds until lock
    std::uint32_t streamMatchedSecond = 0; // the stream's GPS second matched to the local pulse
    std::uint32_t streamLatestSecond = 0; // the stream's newest GPS second
    float resampleFactor = 0.0f; // output frames per stream sample applied by the aligned output
    float bufferFilling = 0.0f; // seconds of MPX buffered in the player

    // The state at a start of the output: everything cleared, the loop-back peak long ago;
    // pulseLevelOk keeps its value (the envelope it follows carries over).
    void resetForStart() noexcept
    {
        const bool levelOk = pulseLevelOk;
        nmeaLock = pulseLock = pulsesMatchNmea = pulsesReliable = false;
        syncState = nothingToSyncTo;
        loopbackLock = streamHasGps = false;
        pulseInterval = loopbackDelay = loopbackFirstEstimate = 0.0f;
        secondsSinceLoopbackPeak = 3600.0f;
        matchedNmeaSecond = 0;
        latestNmeaSecond.store(0, std::memory_order_relaxed);
        secondsToLock = 0;
        streamMatchedSecond = streamLatestSecond = 0;
        resampleFactor = bufferFilling = 0.0f;
        pulseLevelOk = levelOk;
    }

    void toWords(std::span<std::uint32_t, words> out) const noexcept
    {
        auto bytes = [](bool b0, bool b1, bool b2, bool b3) {
            return std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 | std::uint32_t{b3} << 24;
        };
        out[0] = bytes(nmeaLock, pulseLock, pulsesMatchNmea, pulsesReliable);
        out[1] = bytes(pulseLevelOk, false, false, false);
        out[2] = static_cast<std::uint32_t>(syncState);
        out[3] = bytes(loopbackLock, streamHasGps, false, false);
        out[4] = std::bit_cast<std::uint32_t>(pulseInterval);
        out[5] = std::bit_cast<std::uint32_t>(loopbackDelay);
        out[6] = std::bit_cast<std::uint32_t>(secondsSinceLoopbackPeak);
        out[7] = std::bit_cast<std::uint32_t>(loopbackFirstEstimate);
        out[8] = matchedNmeaSecond;
        out[9] = latestNmeaSecond.load(std::memory_order_relaxed);
        out[10] = static_cast<std::uint32_t>(secondsToLock);
        out[11] = streamMatchedSecond;
        out[12] = streamLatestSecond;
        out[13] = std::bit_cast<std::uint32_t>(resampleFactor);
        out[14] = std::bit_cast<std::uint32_t>(bufferFilling);
        out[15] = 0;
        out[16] = 0;
    }

    // The record as the readers of the published words see it: the inverse of toWords.
    static GpsStatusRecord fromWords(std::span<const std::uint32_t, words> in) noexcept
    {
        auto byte = [&](int word, int index) { return (in[word] >> (8 * index) & 0xffu) != 0; };
        auto real = [&](int word) { return std::bit_cast<float>(in[word]); };
        return GpsStatusRecord{
            .nmeaLock = byte(0, 0),
            .pulseLock = byte(0, 1),
            .pulsesMatchNmea = byte(0, 2),
            .pulsesReliable = byte(0, 3),
            .pulseLevelOk = byte(1, 0),
            .syncState = static_cast<std::int32_t>(in[2]),
            .loopbackLock = byte(3, 0),
            .streamHasGps = byte(3, 1),
            .pulseInterval = real(4),
            .loopbackDelay = real(5),
            .secondsSinceLoopbackPeak = real(6),
            .loopbackFirstEstimate = real(7),
            .matchedNmeaSecond = in[8],
            .latestNmeaSecond{in[9]},
            .secondsToLock = static_cast<std::int32_t>(in[10]),
            .streamMatchedSecond = in[11],
            .streamLatestSecond = in[12],
            .resampleFactor = real(13),
            .bufferFilling = real(14),
        };
    }
};
