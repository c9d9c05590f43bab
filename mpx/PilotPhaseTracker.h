#pragma once

#include <cstdint>

class ZozuzoriInstanceConfig;

// The modulator's pilot loop. Every packet carries the phase of the sender's 19 kHz pilot at the
// stream position where the packet ends; the rebuilt pilot runs from a phase accumulator that
// advances by 19,000/rate cycles per output sample. Once per block the tracker predicts where the
// accumulator will stand at the carried phase's position, spreads the difference over the block
// as a small frequency correction (at most 2 Hz plus an allowance that grows in 0.5 Hz steps when
// the sender's pilot stays off by more), and writes the phase of every sample of the block.
//
// A phase is a fraction of one pilot cycle, 0 <= phase < 1; the pilot sample is sin(2 pi phase).
// The accumulator is carried from block to block in double precision; each sample's phase is
// computed from the block's start phase and its index, so rounding does not build up in a block.
//
// Reports go to the log (warnings) and, where an operator should hear of it, to the status
// messages. They are held back after a discontinuity of the stream until the loop has been
// locked at a block at least one second later. A shift of the carried phase is reported once, when
// the loop leaves lock (not for each block that slews towards it), in degrees, and at most once a
// second: shifts that come faster are counted into the next report.
class PilotPhaseTracker {
public:
    using NanosecondClock = std::int64_t (*)() noexcept;

    static constexpr double pilotHz = 19'000.0;
    static constexpr float baseAllowanceHz = 2.0f;
    static constexpr float allowanceStepHz = 0.5f;
    static constexpr float maxRaisedAllowanceHz = 8.0f; // raises stop here (a report adds one more step)
    static constexpr std::int32_t offBlocksBeforeRaise = 1'000;
    static constexpr std::int32_t lockedBlocksBeforeShiftPost = 1'000;
    static constexpr std::int32_t blocksBeforeRaiseReport = 10'000;
    static constexpr std::int64_t discontinuityHoldNs = 1'000'000'000;

    enum WrapMode : std::int32_t { wrapAhead = 0, wrapBehind = 1, wrapCentred = 2 };

    // `config` receives the reports (it outlives the tracker); `clock` gives monotonic nanoseconds
    // counted from system start.
    PilotPhaseTracker(ZozuzoriInstanceConfig* config, double sampleRate, NanosecondClock clock) noexcept;

    // Writes `count` phases for the block starting at `blockTimestamp`, steered towards
    // `targetPhase` at `targetTimestamp` (only the low 32 bits of both positions are used), and
    // advances pilotPhase by the block. `expectedAudioPosition` is where the block input expected
    // this block; a mismatch counts as a discontinuity. count may be 0.
    void trackPilotPhase(std::uint64_t blockTimestamp, std::uint64_t expectedAudioPosition, float* phases,
        std::uint32_t count, double targetPhase, std::uint64_t targetTimestamp) noexcept;

    // Advances the accumulator by `gap` missing samples at the nominal rate, so that the pilot
    // continues as if they had been played.
    void carryAcrossGap(std::uint32_t gap) noexcept;

    // A restart of the modulator: reports wait for a locked block one second from now.
    void noteDiscontinuity() noexcept;

    // State (cycles, Hz, counts), in the order the loop keeps it.
    double pilotPhase = 0.0; // phase of the first sample of the next block
    const double pilotFrequency = pilotHz;
    const double sampleRate; // Hz
    std::int32_t wrapMode = wrapCentred;
    bool discontinuity = true;
    std::int64_t discontinuityTime = 0; // monotonic ns
    std::int32_t lockedBlocks = 0;
    std::int32_t offBlocks = 0; // +1 per off block, -1 per locked block, never below 0
    std::int32_t blocksSinceRaise = 0;
    float extraAllowance = 0.0f; // Hz above the fixed 2 Hz
    bool tooFarReported = false;
    bool raiseUnreported = false;
    std::int64_t shiftReportTime = 0; // monotonic ns of the last shift report
    std::int32_t unreportedShifts = 0; // shifts since then, not reported on their own

private:
    void reportShift(double e) noexcept;

    ZozuzoriInstanceConfig* config_;
    NanosecondClock clock_;
};
