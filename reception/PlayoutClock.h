#pragma once

#include <cstdint>
#include <limits>

// The positions of the play-out side that packet acceptance measures packets against: where the
// output is about to write, what the sound card plays, and whether rebuilt samples still wait to
// be played. Given to the transport receiver at construction; read from its processing thread
// while the output and sound-card threads move them, so an implementation answers from atomics.
class PlayoutClock {
public:
    virtual ~PlayoutClock() = default;

    // The stream position the decoder is about to produce (the minimum useful timestamp).
    virtual std::uint64_t writePosition() const noexcept = 0;
    // The stream position the sound card plays; only its low 32 bits are compared.
    virtual std::uint64_t readPosition() const noexcept = 0;
    // True while the player still holds rebuilt samples to play.
    virtual bool hasBufferedOutput() const noexcept = 0;
    // How long (nanoseconds) received packets may wait to be processed: what the output side
    // gathers before it plays them on anyway. 0: no waiting. Asked on the socket thread.
    virtual std::int64_t handOverWindowNs() const noexcept { return 0; }
    // The processing thread has handled every packet handed over so far: the blocks decoded from
    // them are queued, and the output side may take them all in one pass.
    virtual void onHandedOverDone() noexcept { }

    // How long (nanoseconds) the packet at `timestamp`, held back for its recovery rows, may still
    // wait before it must go on to be played at the operator's delay: the time until the sound
    // card reaches it, less what the road after acceptance needs to bring it out. 0 or less: it
    // goes on now. Without an output to meet, no limit. Asked on the processing thread.
    virtual std::int64_t rowsWaitLeftNs(std::uint64_t timestamp) const noexcept
    {
        (void)timestamp;
        return std::numeric_limits<std::int64_t>::max();
    }
    // The samples of the packets held back for their recovery rows now (processing thread): they
    // are buffered, not missing.
    virtual void onHeldForRows(std::uint64_t samples) noexcept { (void)samples; }
    // The shortest delay (seconds) at which a lost packet of a recovery block that spans
    // `spanSamples` (first to last sample) is rebuilt in time, and every packet can wait for its
    // block's rows to be checked.
    virtual double delayForRowsSeconds(std::uint64_t spanSamples, std::uint32_t sampleRate_hz) const noexcept
    {
        return static_cast<double>(spanSamples) / sampleRate_hz;
    }
};
