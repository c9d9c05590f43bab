#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// The backup file player's settings (decoder page, "Backup file player" rows) as the running
// chain reads them, and the loss measurement it publishes. The settings transfer writes them at
// any time; the sound-card callback reads each scalar without a lock once per block, so every
// scalar is a single atomic value and a change takes effect from the next block. The file path
// is read only by the backup player's own threads, copied under a short lock.
struct BackupSettings {
    // The player counts as on: the player row is on, the timeout above 0 and a file is named. The
    // settings transfer derives it; nothing else does.
    std::atomic<bool> enabled{false};
    // Stream loss before a takeover, whole seconds (the setting truncated), 0 to 120.
    std::atomic<std::int32_t> timeoutSeconds{60};
    // A takeover rewinds the file when the player has been stopped for at least this long, whole
    // seconds (hours x 3,600 + 0.5, truncated): 0 always, 86,399 and more (24 hours) never.
    std::atomic<std::int32_t> rewindSeconds{0};
    static constexpr std::int32_t neverRewind = 86'399;
    // Play the backup file now, stream or not.
    std::atomic<bool> force{false};

    // The short-drop rule: also take over when the stream keeps dropping out.
    std::atomic<bool> dropoutRuleOn{false};
    std::atomic<float> measureSeconds{180.0f}; // W: the measuring window, 60 to 1,200 s
    std::atomic<float> minimumDropoutSeconds{5.0f}; // A: each dropout counts at least this, 0 to 60 s
    std::atomic<float> onFraction{0.25f}; // take over above onFraction x W seconds of loss, 0 to 0.5
    std::atomic<float> offFraction{0.2f}; // allow handing back below offFraction x W, 0 to 0.5
    std::atomic<float> minimumDropouts{2.5f}; // M: dropouts needed for a takeover, 0 to 10

    // Written after every block on the sound-card callback: the loss in the measuring window
    // divided by the window, for the page row "Measured loss".
    std::atomic<float> measuredLoss{0.0f};

    std::string path() const
    {
        std::lock_guard lock(pathMutex_);
        return path_;
    }
    void setPath(std::string_view path)
    {
        std::lock_guard lock(pathMutex_);
        path_.assign(path);
    }

private:
    mutable std::mutex pathMutex_;
    std::string path_;
};
