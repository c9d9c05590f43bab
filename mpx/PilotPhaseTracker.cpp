#include "mpx/PilotPhaseTracker.h"

#include "foundation/InstanceConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Counters that can run for months saturate instead of overflowing.
std::int32_t increment(std::int32_t x) noexcept
{
    return x < std::numeric_limits<std::int32_t>::max() ? x + 1 : x;
}

} // namespace

PilotPhaseTracker::PilotPhaseTracker(ZozuzoriInstanceConfig* config, double sampleRate, NanosecondClock clock) noexcept
    : sampleRate(sampleRate)
    , config_(config)
    , clock_(clock)
{
}

void PilotPhaseTracker::reportShift(double e) noexcept
{
    const std::int64_t now = clock_();
    if (shiftReportTime != 0 && now - shiftReportTime < 1'000'000'000) {
        unreportedShifts = increment(unreportedShifts);
        return;
    }
    // The carried phase is the sender's pilot at the packet's end: a step in it means the sender's
    // pilot moved, or a packet's phase word was damaged on the way.
    const double degrees = e * 360.0;
    const auto allowance = static_cast<double>(baseAllowanceHz + extraAllowance);
    if (unreportedShifts == 0)
        config_->logger.log(ZozuzoriLogger::LOG_WARNING,
            "Pilot phase shift detected: the stream's 19 kHz pilot phase moved by {:+.1f} degrees against the "
            "rebuilt pilot (the sender's pilot moved, or a packet's phase was damaged on the way); the rebuilt pilot "
            "follows within {:.1f} Hz of 19 kHz",
            degrees, allowance);
    else
        config_->logger.log(ZozuzoriLogger::LOG_WARNING,
            "Pilot phase shift detected: the stream's 19 kHz pilot phase moved by {:+.1f} degrees against the "
            "rebuilt pilot, after {} more shifts since the last report (the sender's pilot moves, or packets' "
            "phases are damaged on the way); the rebuilt pilot follows within {:.1f} Hz of 19 kHz",
            degrees, unreportedShifts, allowance);
    shiftReportTime = now;
    unreportedShifts = 0;
}

void PilotPhaseTracker::carryAcrossGap(std::uint32_t gap) noexcept
{
    const double phase = pilotPhase + static_cast<double>(gap) * (pilotFrequency / sampleRate);
    pilotPhase = std::isfinite(phase) ? phase - std::trunc(phase) : 0.0;
}

void PilotPhaseTracker::noteDiscontinuity() noexcept
{
    discontinuity = true;
    discontinuityTime = clock_();
}

void PilotPhaseTracker::trackPilotPhase(std::uint64_t blockTimestamp, std::uint64_t expectedAudioPosition,
    float* phases, std::uint32_t count, double targetPhase, std::uint64_t targetTimestamp) noexcept
{
    if (!std::isfinite(pilotPhase))
        pilotPhase = 0.0;

    // step: the nominal advance per sample, and also the lock threshold: an error of a whole
    // sample's advance marks an off block.
    const double step = pilotFrequency / sampleRate;
    const double limit = static_cast<double>(baseAllowanceHz + extraAllowance) / sampleRate;

    // The error between the carried phase and where the accumulator will stand at its position.
    const auto n = static_cast<std::uint32_t>(targetTimestamp) - static_cast<std::uint32_t>(blockTimestamp);
    const double predicted = pilotPhase + n * step;
    double e = ((targetPhase - pilotPhase) - n * step) + std::trunc(predicted);
    if (!std::isfinite(e))
        e = 0.0;

    switch (wrapMode) {
    case wrapCentred:
        if (e >= 0.5)
            e -= 1.0;
        else if (e <= -0.5)
            e += 1.0;
        break;
    case wrapAhead:
        if (e < 0.0)
            e += 1.0;
        break;
    default:
        if (e > 0.0)
            e -= 1.0;
        break;
    }

    if (blockTimestamp != expectedAudioPosition)
        noteDiscontinuity();

    if (std::abs(e) >= step) {
        const std::int32_t off = increment(offBlocks);
        const std::int32_t since = increment(blocksSinceRaise);
        if (off > offBlocksBeforeRaise) {
            if (extraAllowance < maxRaisedAllowanceHz) {
                extraAllowance += allowanceStepHz;
                raiseUnreported = true;
                offBlocks = 0;
                blocksSinceRaise = 0;
            } else {
                offBlocks = off;
                blocksSinceRaise = since;
                if (!tooFarReported) {
                    tooFarReported = true;
                    config_->statusMessages.post(1,
                        "Pilot frequency is too far off from 19 kHz to compensate. "
                        "Something may be wrong in your stereo coder or with the "
                        "samplerate of the Zozuzori encoder.");
                    config_->logger.log(ZozuzoriLogger::LOG_WARNING,
                        "Pilot frequency is too far off from 19 kHz to compensate. Something may be wrong in your "
                        "stereo coder or with the samplerate of the Zozuzori encoder.");
                }
            }
        } else {
            offBlocks = off;
            blocksSinceRaise = since;
        }
        // A shift is news when the loop was locked at the block before; the blocks that slew
        // towards it are not.
        if (!discontinuity && lockedBlocks > 0) {
            if (lockedBlocks > lockedBlocksBeforeShiftPost)
                config_->statusMessages.post(1,
                    "Pilot phase shift detected: the stream's 19 kHz pilot phase moved by {:+.1f} degrees against "
                    "the rebuilt pilot, which follows it within {:.1f} Hz of 19 kHz.",
                    e * 360.0, static_cast<double>(baseAllowanceHz + extraAllowance));
            reportShift(e);
            lockedBlocks = 0;
        }
        // A correction that has started keeps its direction until the loop locks again, even
        // when the remaining error passes half a cycle.
        if (wrapMode == wrapCentred)
            wrapMode = e > 0.0 ? wrapAhead : wrapBehind;
    } else {
        const std::int32_t locked = increment(lockedBlocks);
        const std::int32_t off = std::max(offBlocks - 1, 0);
        const std::int32_t since = increment(blocksSinceRaise);
        wrapMode = wrapCentred;
        if (raiseUnreported && since > blocksBeforeRaiseReport && off < offBlocksBeforeRaise) {
            extraAllowance += allowanceStepHz;
            raiseUnreported = false;
            lockedBlocks = 0;
            offBlocks = 0;
            blocksSinceRaise = 0;
            const double allowance = static_cast<double>(baseAllowanceHz + extraAllowance);
            config_->statusMessages.post(1,
                "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a {} Hz offset.",
                allowance);
            config_->logger.log(ZozuzoriLogger::LOG_WARNING,
                "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a {} Hz offset.",
                allowance);
        } else {
            lockedBlocks = locked;
            offBlocks = off;
            blocksSinceRaise = since;
        }
        if (discontinuity && clock_() - discontinuityTime >= discontinuityHoldNs)
            discontinuity = false;
    }

    // The error spread over the distance to the carried phase's position, at most the allowance
    // per sample; an empty block at that very position corrects nothing.
    const std::uint32_t span = std::max(count, n);
    double correction = 0.0;
    if (span != 0)
        correction = e >= 0.0 ? std::min(e / span, limit) : std::max(e / span, -limit);
    const double advance = step + correction;

    for (std::uint32_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(pilotPhase + i * advance);
        phases[i] = v - std::trunc(v);
    }
    const double w = pilotPhase + count * advance;
    pilotPhase = w - std::trunc(w);
}
