#pragma once

#include <cstdint>

class StreamPilot;

// The backup file player as the player's pull sees it: a recorded composite signal that can take
// over the FM output when the stream is lost, with a crossfade each way. The application attaches
// it when it builds the player. Every operation runs on the sound-card callback thread and must
// not lock, allocate or wait.
class BackupSource {
public:
    virtual ~BackupSource() = default;
    // Leaves the block as it is while idle; otherwise crossfades the block into the backup's
    // samples, replaces it with them, or crossfades back, as the player's state requires. The
    // block's samples from `programmeFrom` on came from the stream; those before it (all of them
    // when it is `count`) are the pilot the output generated through a gap. The crossfade back
    // starts with the stream's first programme, so that the backup hands over to the programme
    // itself and never to the pilot alone. `pilot` gives the stream's pilot alone for the block's
    // samples, under which a programme that comes back while the backup still plays rises from
    // silence.
    virtual void read(
        float* block, std::uint32_t count, std::uint32_t programmeFrom, const StreamPilot& pilot) noexcept = 0;
    // Is playing or becoming the output (set by start, cleared by stop).
    virtual bool playing() const noexcept = 0;
    // Whether what the output generates through a gap goes out under the backup: while it plays,
    // and after a stop while it still waits, at the level it reached, for the stream's programme.
    virtual bool coversOutput() const noexcept = 0;
    // Takes over with a crossfade; refuses, and reports that once per loss episode, while the
    // backup file is unusable.
    virtual void start() noexcept = 0;
    // Hands the output back to the stream with a crossfade.
    virtual void stop() noexcept = 0;
    // A block handed the output back to the stream (or would have): the next refused start is
    // reported again.
    virtual void releaseEvaluated() noexcept = 0;
};
