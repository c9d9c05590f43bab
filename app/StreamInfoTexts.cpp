#include "app/StreamInfoTexts.h"

#include "gps/GpsStatusRecord.h"

#include <fmt/format.h>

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

} // namespace

StatusTexts statusTexts(const std::array<std::uint32_t, 17>& w, float relativeSpeed, std::uint32_t sampleRate_hz)
{
    StatusTexts s;
    const GpsStatusRecord r = GpsStatusRecord::fromWords(w);
    const std::uint32_t nmeaTime = r.latestNmeaSecond.load(std::memory_order_relaxed);
    s.nmeaTimestampsOk = r.nmeaLock;
    s.nmeaTimestampText = matched(r.matchedNmeaSecond, nmeaTime) ? clockText(r.matchedNmeaSecond)
                                                                 : clockText(nmeaTime) + " (not matched to pulse)";
    s.gpsLock = r.syncState == 1;
    s.gpsNoLockText = r.syncState == 1 ? "" : fmt::format("{} seconds remaining (estimated)", r.secondsToLock);
    s.gps1ppsOk = r.pulseLock;
    if (r.pulseLock) {
        // Judged against the instance's own rate: correct pulses at 176.4 kHz are not bad input.
        const double rate = sampleRate_hz;
        const char* waiting = " (waiting to see if they are reliable)";
        std::string suffix;
        if (!r.pulsesReliable) {
            suffix
                = std::isfinite(r.pulseInterval) && r.pulseInterval >= rate - 500.0 && r.pulseInterval <= rate + 500.0
                ? waiting
                : fmt::format(" (expected {:.1f}, bad input?)", rate);
        }
        s.gps1ppsSpeedText = fmt::format("Every {:.1f} samples{}", r.pulseInterval, suffix);
    }
    s.gpsDelayOk = r.loopbackLock;
    s.gpsStreamTimeOk = r.streamHasGps;
    s.streamTimeText = matched(r.streamMatchedSecond, r.streamLatestSecond)
        ? clockText(r.streamMatchedSecond)
        : clockText(r.streamLatestSecond) + " (not yet matched to local GPS)";
    if (!r.loopbackLock && r.secondsSinceLoopbackPeak < 5.0f)
        s.gpsDelayText = fmt::format("Initial estimate {:.1f} ms", r.loopbackFirstEstimate * 1000.0);
    else if (r.loopbackDelay == 0.0f)
        s.gpsDelayText = "No info";
    else
        s.gpsDelayText = fmt::format("{:.2f} \u00b5s", r.loopbackDelay * 1'000'000.0);
    if (r.syncState == 0) {
        s.gpsResampleInfo = "Nothing to sync to, fallback to non-GPS behavior";
        s.gpsBufferFillingInfo = "No sync";
    } else {
        // An unknown state reads "(???)"; the question marks are escaped so that "??)" is not
        // taken for a trigraph.
        const char* suffix = r.syncState == 1 ? ""
            : r.syncState == 2                ? " (course adjustment)"
            : r.syncState == 3                ? " (course adjustment, nearly there)"
            : r.syncState == 4                ? " (fine adjustment, nearly there)"
                                              : " (\?\?\?)";
        s.gpsResampleInfo = fmt::format("{:.4f} %{}", r.resampleFactor * 100.0, suffix);
        s.gpsBufferFillingInfo = fmt::format("{:.2f} seconds", r.bufferFilling);
    }
    s.resamplingText = relativeSpeed == 0.0f ? "Unused" : fmt::format("{:.1f} Hz @ 19000 Hz", relativeSpeed * 19000.0);
    return s;
}

StatusTexts statusTexts(const std::atomic<std::uint32_t> (&words)[17], float relativeSpeed, std::uint32_t sampleRate_hz)
{
    std::array<std::uint32_t, 17> copy{};
    for (std::size_t i = 0; i < copy.size(); ++i)
        copy[i] = words[i].load(std::memory_order_relaxed);
    return statusTexts(copy, relativeSpeed, sampleRate_hz);
}

} // namespace app
