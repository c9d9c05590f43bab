#include "app/StatusTexts.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace app {

namespace {

constexpr std::uint32_t secondsPerDay = 86'400;

std::string clockText(std::uint32_t t)
{
    return fmt::format("{}:{:02d}:{:02d}", t / 3600, (t / 60) % 60, t % 60);
}

// Two times of day match when the later lies less than 5 s after the earlier, across midnight too.
bool matched(std::uint32_t earlier, std::uint32_t later)
{
    const std::int64_t difference
        = (static_cast<std::int64_t>(later) - static_cast<std::int64_t>(earlier)) % secondsPerDay;
    return (difference + secondsPerDay) % secondsPerDay < 5;
}

float real(std::uint32_t word)
{
    return std::bit_cast<float>(word);
}

std::uint8_t byteOf(std::uint32_t word, int index)
{
    return static_cast<std::uint8_t>(word >> (8 * index));
}

} // namespace

ParSet::Status statusTexts(const std::array<std::uint32_t, 17>& w, float relativeSpeed, std::uint32_t sampleRate_hz)
{
    ParSet::Status s;
    const bool nmeaLocked = byteOf(w[0], 0) != 0;
    const bool pulseLocked = byteOf(w[0], 1) != 0;
    const bool pulsesReliable = byteOf(w[0], 3) != 0;
    const auto syncState = static_cast<std::int32_t>(w[2]);
    const bool loopbackLocked = byteOf(w[3], 0) != 0;
    const bool streamHasGpsTime = byteOf(w[3], 1) != 0;
    const float pulseInterval = real(w[4]);
    const float loopbackDelay = real(w[5]);
    const float estimateAge = real(w[6]);
    const float initialEstimate = real(w[7]);
    const std::uint32_t nmeaMatched = w[8], nmeaTime = w[9];
    const auto untilLock = static_cast<std::int32_t>(w[10]);
    const std::uint32_t streamMatched = w[11], streamTime = w[12];
    const float resampleDeviation = real(w[13]);
    const float bufferFilling = real(w[14]);

    s.nmeaTimestampsOk = nmeaLocked;
    s.nmeaTimestampText
        = matched(nmeaMatched, nmeaTime) ? clockText(nmeaMatched) : clockText(nmeaTime) + " (not matched to pulse)";
    s.gpsLock = syncState == 1;
    s.gpsNoLockText = syncState == 1 ? "" : fmt::format("{} seconds remaining (estimated)", untilLock);
    s.gps1ppsOk = pulseLocked;
    if (pulseLocked) {
        // Judged against the instance's own rate: correct pulses at 176.4 kHz are not bad input.
        const double rate = sampleRate_hz;
        const char* waiting = " (waiting to see if they are reliable)";
        std::string suffix;
        if (!pulsesReliable) {
            suffix = std::isfinite(pulseInterval) && pulseInterval >= rate - 500.0 && pulseInterval <= rate + 500.0
                ? waiting
                : fmt::format(" (expected {:.1f}, bad input?)", rate);
        }
        s.gps1ppsSpeedText = fmt::format("Every {:.1f} samples{}", pulseInterval, suffix);
    }
    s.gpsDelayOk = loopbackLocked;
    s.gpsStreamTimeOk = streamHasGpsTime;
    s.streamTimeText = matched(streamMatched, streamTime) ? clockText(streamMatched)
                                                          : clockText(streamTime) + " (not yet matched to local GPS)";
    if (!loopbackLocked && estimateAge < 5.0f)
        s.gpsDelayText = fmt::format("Initial estimate {:.1f} ms", initialEstimate * 1000.0);
    else if (loopbackDelay == 0.0f)
        s.gpsDelayText = "No info";
    else
        s.gpsDelayText = fmt::format("{:.2f} \u00b5s", loopbackDelay * 1'000'000.0);
    if (syncState == 0) {
        s.gpsResampleInfo = "Nothing to sync to, fallback to non-GPS behavior";
        s.gpsBufferFillingInfo = "No sync";
    } else {
        const char* suffix = syncState == 1 ? ""
            : syncState == 2                ? " (course adjustment)"
            : syncState == 3                ? " (course adjustment, nearly there)"
            : syncState == 4                ? " (fine adjustment, nearly there)"
                                            : " (???)";
        s.gpsResampleInfo = fmt::format("{:.4f} %{}", resampleDeviation * 100.0, suffix);
        s.gpsBufferFillingInfo = fmt::format("{:.2f} seconds", bufferFilling);
    }
    s.resamplingText = relativeSpeed == 0.0f ? "Unused" : fmt::format("{:.1f} Hz @ 19000 Hz", relativeSpeed * 19000.0);
    return s;
}

ParSet::Status statusTexts(
    const std::atomic<std::uint32_t> (&words)[17], float relativeSpeed, std::uint32_t sampleRate_hz)
{
    std::array<std::uint32_t, 17> copy{};
    for (std::size_t i = 0; i < copy.size(); ++i)
        copy[i] = words[i].load(std::memory_order_relaxed);
    return statusTexts(copy, relativeSpeed, sampleRate_hz);
}

} // namespace app
