/*
 * Turns each pulled block into a start, a stop or no change of the backup player. A step loads the
 * settings afresh, feeds the block to the detector, publishes the loss, and then passes the
 * verdict to engage or release. The loss timer carries over between steps, so the steps must come
 * in block order from one thread.
 */
#include "playout/BackupSwitchOver.h"

#include "platform/Clock.h"
#include "playout/BackupSettings.h"
#include "playout/BackupSource.h"

BackupSwitchOver::BackupSwitchOver(BackupSettings& settings, Clock clock)
    : settings_(settings)
    , clock_(clock ? std::move(clock) : Clock(platform::monotonicNanoseconds))
{
}

bool BackupSwitchOver::step(BackupSource* backup, std::uint32_t count, bool full, std::uint32_t sampleRate_hz) noexcept
{
    DropoutDetector::Limits limits;
    limits.ruleOn = settings_.dropoutRuleOn.load(std::memory_order_relaxed);
    limits.measureSeconds = settings_.measureSeconds.load(std::memory_order_relaxed);
    limits.minimumDropoutSeconds = settings_.minimumDropoutSeconds.load(std::memory_order_relaxed);
    limits.onFraction = settings_.onFraction.load(std::memory_order_relaxed);
    limits.offFraction = settings_.offFraction.load(std::memory_order_relaxed);
    limits.minimumDropouts = settings_.minimumDropouts.load(std::memory_order_relaxed);
    // The block's length is the detector's time base: 960 samples at 192,000 Hz count as 0.005 s.
    // A rate of zero counts as no time.
    const float seconds = sampleRate_hz > 0 ? static_cast<float>(count) / static_cast<float>(sampleRate_hz) : 0.0f;
    // Runs even without a backup, so the loss history is already there when one is enabled.
    const int verdict = detector.measure(full, seconds, limits);
    settings_.measuredLoss.store(detector.measuredLoss(), std::memory_order_relaxed);

    const bool enabled = backup != nullptr && settings_.enabled.load(std::memory_order_relaxed);
    const bool force = settings_.force.load(std::memory_order_relaxed);
    if (full) {
        if (enabled && (force || verdict != DropoutDetector::release)) {
            engage(*backup, force, verdict);
            return false;
        }
        if (verdict == DropoutDetector::release) {
            release(backup);
            return true;
        }
        return false;
    }
    if (enabled)
        engage(*backup, force, verdict);
    return false;
}

void BackupSwitchOver::engage(BackupSource& backup, bool force, int verdict) noexcept
{
    if (backup.playing())
        return;
    if (force || verdict == DropoutDetector::takeOver) {
        backup.start();
        return;
    }
    const std::int64_t now = clock_();
    // The first loss block only sets the start time, so elapsed is 0 and a timeout of 0 starts the
    // backup at once. If start is refused, the timer keeps running and the next engage tries
    // again.
    if (!lossTimerRunning) {
        lossTimerRunning = true;
        lossTimerStart = now;
    }
    const double elapsed = static_cast<double>(now - lossTimerStart) / 1e9;
    if (elapsed >= static_cast<double>(settings_.timeoutSeconds.load(std::memory_order_relaxed)))
        backup.start();
}

void BackupSwitchOver::release(BackupSource* backup) noexcept
{
    lossTimerRunning = false;
    if (backup == nullptr)
        return;
    // Called whether or not the backup plays, since a refused start leaves it not playing.
    backup->releaseEvaluated();
    if (backup->playing())
        backup->stop();
}
