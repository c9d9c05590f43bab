#pragma once

#include "playout/DropoutDetector.h"

#include <cstdint>
#include <functional>

class BackupSource;
struct BackupSettings;

// Decides, at the end of every pull, whether the backup file player takes over the FM output:
// when the stream has been lost for the timeout, when the dropout rule says the stream keeps
// breaking up, or at once when forced; and hands the output back when a whole block arrives and
// the dropout rule does not hold the backup. Runs on the sound-card callback thread only.
//
// | whole block | enabled | forced | verdict  | action  | continuation |
// | yes         | yes     | yes    | any      | engage  | no           |
// | yes         | yes     | no     | release  | release | yes          |
// | yes         | yes     | no     | hold, +1 | engage  | no           |
// | yes         | no      | any    | release  | release | yes          |
// | yes         | no      | any    | hold, +1 | none    | no           |
// | no          | yes     | any    | any      | engage  | no           |
// | no          | no      | any    | any      | none    | no           |
//
// Engage starts the backup at once when forced or on verdict +1, otherwise once the loss timer
// (started by the first such engage) has run for the timeout. Release stops the timer, lets a
// refused start be reported again and stops a playing backup. A single whole block with a
// release verdict therefore resets the timer: dropouts shorter than the timeout never cause a
// takeover by time; the dropout rule covers them.
class BackupSwitchOver {
public:
    // Monotonic nanoseconds; tests inject their own.
    using Clock = std::function<std::int64_t()>;

    // `settings` outlives the switch-over.
    explicit BackupSwitchOver(BackupSettings& settings, Clock clock = {});

    // One pulled block of `count` samples at `sampleRate_hz`, whole (`full`) or not, with the
    // backup player or none. Publishes the measured loss. True when the block continues the
    // stream.
    bool step(BackupSource* backup, std::uint32_t count, bool full, std::uint32_t sampleRate_hz) noexcept;

    DropoutDetector detector;
    bool lossTimerRunning = false;
    std::int64_t lossTimerStart = 0; // ns of the monotonic clock

private:
    void engage(BackupSource& backup, bool force, int verdict) noexcept;
    void release(BackupSource* backup) noexcept;

    BackupSettings& settings_;
    Clock clock_;
};
