#include "monitor/BackupFilePlayer.h"

#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"
#include "playout/BackupSettings.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

using ZozuzoriLogger::LOG_CRITICAL;
using ZozuzoriLogger::LOG_ERROR;
using ZozuzoriLogger::LOG_INFO;

namespace {

constexpr int seekSet = SEEK_SET;
// How long the reader thread sleeps between looks while the player plays without a usable file.
constexpr std::chrono::milliseconds failedRetry{100};

} // namespace

BackupFilePlayer::BackupFilePlayer(ZozuzoriInstanceConfig& config, BackupSettings& settings, Options options)
    : config_(config)
    , settings_(settings)
    , options_(std::move(options))
    , sampleRate_hz_(config.sampleRate)
    , fadeLength_(config.sampleRate)
    , ring_("BackupFilePlayer.buffer", &config)
    , currentPath_(settings.path())
    , currentIdentity_(FileIdentity::ofPath(currentPath_))
{
    const unsigned long long mask = config.threadAffinityMask.load();
    reader_ = platform::startThread({"BackupReader", options_.readerPriority, mask}, [this] { readerThread(); });
    try {
        watcher_
            = platform::startThread({"BackupWatch", options_.watcherPriority, mask}, [this] { watchFileThread(); });
    } catch (...) {
        running_.store(false);
        readerWake_.set();
        reader_.join();
        throw;
    }
    // Reported now rather than at the first takeover, and remembered: a file that is fixed later
    // (a new path, or a new file at the same path) is checked again by the watch thread.
    if (settings_.enabled.load())
        failed_.store(!reopenFile());
}

BackupFilePlayer::BackupFilePlayer(ZozuzoriInstanceConfig& config, BackupSettings& settings)
    : BackupFilePlayer(config, settings, Options{})
{
}

BackupFilePlayer::~BackupFilePlayer()
{
    {
        std::lock_guard lock(watchMutex_);
        running_.store(false);
        playing_.store(false);
    }
    watchCondition_.notify_all();
    readerWake_.set();
    if (reader_.joinable())
        reader_.join();
    if (watcher_.joinable())
        watcher_.join();
}

std::unique_ptr<platform::LibsndFileLoader> BackupFilePlayer::makeLoader() const
{
    if (options_.loaderFactory)
        return options_.loaderFactory();
    return std::make_unique<platform::LibsndFileLoaderImplementation>();
}

// ---- Sound-card callback side -------------------------------------------------------------

void BackupFilePlayer::read(
    float* block, std::uint32_t count, std::uint32_t programmeFrom, const StreamPilot& pilot) noexcept
{
    // Blocks longer than the scratch are crossfaded piece by piece; each piece is a block of its
    // own for the rule that a fade-in waits for a whole block in the ring.
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(scratchFrames, count - done);
        readPiece(block + done, n, programmeFrom > done ? std::min(programmeFrom - done, n) : 0, done, pilot);
        done += n;
    }
}

void BackupFilePlayer::readPiece(float* block, std::uint32_t frames, std::uint32_t programmeFrom, std::uint32_t offset,
    const StreamPilot& pilot) noexcept
{
    const bool play = playing_.load(std::memory_order_acquire);
    const bool over = switchedOver_.load(std::memory_order_acquire);
    // Whether the piece ends in a gap, for a piece whose samples are not mixed one by one.
    const bool gapAfter = programmeFrom >= frames;
    if (!play && !over) {
        inGap_ = gapAfter;
        entering_ = false;
        return;
    }

    std::uint32_t n = 0;
    if (!rewindPending_.load(std::memory_order_acquire)) {
        // Samples read before a rewind are skipped (consumer side: only the read position moves).
        const std::uint64_t discard = discardBefore_.load(std::memory_order_acquire);
        if (discard > ring_.readPos.load(std::memory_order_relaxed))
            ring_.readPos.store(discard, std::memory_order_release);
        n = std::min(ring_.available(), frames);
    }

    const bool fadingIn = play && !over;
    if (fadingIn && n < frames) {
        inGap_ = gapAfter;
        readerWake_.set();
        return;
    }
    if (n > 0)
        ring_.read(outputScratch_, n, n);
    readerWake_.set();

    if (play && over) {
        // On backup the stream is not heard: a programme that comes now enters with the hand-back.
        inGap_ = gapAfter;
        entering_ = false;
        entryArmed_ = true;
        std::copy_n(outputScratch_, n, block);
        if (n < frames)
            ringShortfalls_.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    // The stream's pilot alone, where a programme is entering or may begin to.
    if (entering_ || (entryArmed_ && programmeFrom < n && (inGap_ || programmeFrom > 0)))
        pilot.pilotOf(pilotScratch_, offset, n);

    const float length = static_cast<float>(fadeLength_);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float backup = outputScratch_[i];
        const float g = static_cast<float>(fadePosition_) / length;
        // Fading in g is the backup's weight, fading out the stream's; each weight is taken from g
        // directly, not as one less the other, so that a weight is the fade's own value to the bit.
        const float stream = play ? 1.0f - g : g;
        const float backupWeight = play ? g : 1.0f - g;
        const bool programme = i >= programmeFrom;
        if (!programme) {
            inGap_ = true;
        } else if (entryArmed_) {
            // The stream's first programme since the backup began to cover it. Coming back while
            // the stream's pilot plays under the backup, it rises from silence, as it rises out of
            // the whole backup; a hole after it (a lost packet) is no new entry.
            entryArmed_ = false;
            if (inGap_ && stream > 0.0f) {
                entering_ = true;
                entryPosition_ = 0;
            }
            inGap_ = false;
        } else {
            inGap_ = false;
        }
        float heard = block[i] * stream;
        if (entering_ && programme) {
            // Counted in samples, as the fade is: a weight summed in steps of 1 / 192,000 would
            // drift by a thousandth over the second.
            const float entry = static_cast<float>(entryPosition_) / length;
            if (entry >= stream) {
                entering_ = false;
            } else {
                const float p = pilotScratch_[i];
                heard = p * stream + (block[i] - p) * entry;
                ++entryPosition_;
            }
        }
        block[i] = backup * backupWeight + heard;
        if (!play) {
            // Fading out: the level reached holds until the stream's programme plays, and while
            // the programme rises to the stream's weight.
            if (!handBackUnderway_ && !programme)
                continue;
            handBackUnderway_ = true;
            if (entering_)
                continue;
        }
        fadePosition_ = std::min(fadePosition_ + 1, fadeLength_);
    }
    if (n < frames)
        inGap_ = gapAfter;
    // A fade-out with nothing left in the ring (the file failed meanwhile) ends at once: the
    // stream is already back whole in this block.
    if (!fadingIn && n == 0)
        fadePosition_ = fadeLength_;
    if (fadePosition_ >= fadeLength_)
        finishCrossfade();
}

void BackupFilePlayer::finishCrossfade() noexcept
{
    const bool play = playing_.load(std::memory_order_relaxed);
    entering_ = false;
    switchedOver_.store(play, std::memory_order_release);
    if (!play) {
        // Handed back: what the reader read ahead is not needed. Emptied from the consumer side,
        // so the reader's own counter stays its own.
        ring_.readPos.store(ring_.writePos.load(std::memory_order_acquire), std::memory_order_release);
    }
    readerWake_.set();
}

void BackupFilePlayer::start() noexcept
{
    if (failed_.load()) {
        if (playing_.load())
            return;
        if (!errorReported_.exchange(true)) {
            static constexpr auto text = "Backup player start requested, but cannot start because player encountered "
                                         "an error before (see log)";
            config_.statusMessages.post(STATUS_ERROR, text);
            config_.logger.log(LOG_ERROR, text);
        }
        return;
    }
    if (playing_.load())
        return;
    config_.statusMessages.post(STATUS_INFO, "Started backup file player");
    config_.logger.log(LOG_INFO, "Started backup file player");

    if (switchedOver_.load()) {
        // Still fading out: turn round from the level reached; the file goes on as it plays.
        fadePosition_ = fadeLength_ - std::min(fadePosition_, fadeLength_);
        playing_.store(true, std::memory_order_release);
        switchedOver_.store(false, std::memory_order_release);
        readerWake_.set();
        return;
    }

    const std::int32_t r = settings_.rewindSeconds.load(std::memory_order_relaxed);
    if (r < BackupSettings::neverRewind) {
        const std::int64_t elapsed = config_.statusMessages.now() - stopTime_.load();
        if (r <= 0 || elapsed >= static_cast<std::int64_t>(r) * platform::ticksPerSecond) {
            filePosition_.store(0);
            rewindPending_.store(true, std::memory_order_release);
            rewindRequested_.store(true, std::memory_order_release);
        }
    }
    fadePosition_ = 0;
    entryArmed_ = true;
    playing_.store(true, std::memory_order_release);
    readerWake_.set();
}

void BackupFilePlayer::stop() noexcept
{
    config_.statusMessages.post(STATUS_INFO, "Stopped backup file player");
    config_.logger.log(LOG_INFO, "Stopped backup file player");
    if (playing_.load() && !switchedOver_.load()) {
        // Still fading in: turn round from the level reached. Over the pilot of a gap that the
        // stream came back into (an outage just longer than the timeout) the level holds until
        // the stream's programme comes a delay later, rather than falling into that pilot, which
        // would play alone, or rising into the backup, which would step; over the programme it
        // falls at once.
        fadePosition_ = fadeLength_ - std::min(fadePosition_, fadeLength_);
        handBackUnderway_ = false;
        // switchedOver first, so that the reader never sees the player idle with the file still
        // needed.
        switchedOver_.store(true, std::memory_order_release);
        playing_.store(false, std::memory_order_release);
    } else {
        fadePosition_ = 0;
        handBackUnderway_ = false;
        playing_.store(false, std::memory_order_release);
    }
    readerWake_.set();
}

// ---- File side ------------------------------------------------------------------------------

bool BackupFilePlayer::firstReport(const std::string& problem)
{
    std::lock_guard lock(problemMutex_);
    if (problem == lastProblem_)
        return false;
    lastProblem_ = problem;
    return true;
}

void BackupFilePlayer::clearProblem()
{
    std::lock_guard lock(problemMutex_);
    lastProblem_.clear();
}

bool BackupFilePlayer::openSoundFile(BackupSoundFile& file, const std::string& path)
{
    if (file.file != nullptr)
        file.close();
    if (file.open(path))
        return true;
    const std::string why = file.errorText();
    if (firstReport("open " + path + ": " + why)) {
        config_.statusMessages.post(STATUS_CRITICAL, "Failed to open backup file: {}", why);
        config_.logger.log(LOG_CRITICAL, "Failed to open backup file: {}", why);
    }
    return false;
}

bool BackupFilePlayer::checkFormat(BackupSoundFile& file, const std::string& path, bool fileCheck)
{
    const int rate = static_cast<int>(sampleRate_hz_);
    if (file.channels != 1 || file.sampleRate != rate) {
        if (firstReport(fmt::format("format {}: {} {}", path, file.channels, file.sampleRate))) {
            // The check and the reader thread word it differently; either names what the file has.
            if (fileCheck) {
                config_.statusMessages.post(STATUS_ERROR,
                    "Unsupported format for backup file, please provide a mono file at {:d} Hz samplerate "
                    "(provided: {:d} ch {:d} Hz)",
                    rate, file.channels, file.sampleRate);
                config_.logger.log(LOG_ERROR,
                    "Unsupported format for backup file, please provide a mono file at {:d} Hz samplerate "
                    "(provided: {:d} ch {:d} Hz)",
                    rate, file.channels, file.sampleRate);
            } else {
                config_.statusMessages.post(STATUS_ERROR,
                    "Unsupportd format for backup file, please provide a single-channel file at {:d} Hz samplerate "
                    "(provided: {:d} ch {:d} Hz)",
                    rate, file.channels, file.sampleRate);
                config_.logger.log(LOG_ERROR,
                    "Unsupportd format for backup file, please provide a single-channel file at {:d} Hz samplerate "
                    "(provided: {:d} ch {:d} Hz)",
                    rate, file.channels, file.sampleRate);
            }
        }
        return false;
    }
    if (file.frames <= 0) {
        reportNoAudio(path);
        return false;
    }
    return true;
}

void BackupFilePlayer::reportNoAudio(const std::string& path)
{
    if (!firstReport("empty " + path))
        return;
    config_.statusMessages.post(STATUS_ERROR, "Backup file contains no audio: {}", path);
    config_.logger.log(LOG_ERROR, "Backup file contains no audio: {}", path);
}

void BackupFilePlayer::closeLogged(BackupSoundFile& file)
{
    if (!file.close())
        config_.logger.log(LOG_ERROR, "Error closing sndfile: {}", file.errorText());
}

bool BackupFilePlayer::reopenFile()
{
    const std::string path = settings_.path();
    BackupSoundFile file(makeLoader());
    if (!openSoundFile(file, path))
        return false;
    const bool ok = checkFormat(file, path, true);
    closeLogged(file);
    if (ok)
        clearProblem();
    return ok;
}

void BackupFilePlayer::readerThread()
{
    BackupSoundFile file(makeLoader());
    // The next read starts at the front of the file: a read there that yields nothing means the
    // file holds no audio (any more), and looping on it would spin.
    bool atFront = false;
    while (running_.load()) {
        if (!playing_.load(std::memory_order_acquire) && !switchedOver_.load(std::memory_order_acquire)) {
            if (file.file != nullptr) {
                closeLogged(file);
                fileOpen_.store(false);
                stopTime_.store(config_.statusMessages.now());
            }
            readerWake_.wait();
            continue;
        }

        if (rewindRequested_.exchange(false)) {
            filePosition_.store(0);
            if (file.isOpen() && file.loader->seek(file.sndFile, 0, seekSet) < 0)
                config_.logger.log(LOG_ERROR, "Error seeking file in backup file player. Tried to move to front. {}",
                    file.errorText());
            atFront = true;
            discardBefore_.store(ring_.writePos.load(std::memory_order_acquire), std::memory_order_release);
            rewindPending_.store(false, std::memory_order_release);
        }

        if (!file.isOpen()) {
            if (failed_.load()) {
                // Nothing to read until a check clears the failure or the player stops.
                readerWake_.waitFor(failedRetry);
                continue;
            }
            const std::string path = settings_.path();
            if (!openSoundFile(file, path)) {
                failed_.store(true);
                continue;
            }
            if (!checkFormat(file, path, false)) {
                closeLogged(file);
                failed_.store(true);
                continue;
            }
            clearProblem();
            fileOpen_.store(true);
            fileReplaced_.store(false);
            const std::int64_t position = filePosition_.load();
            atFront = position == 0;
            if (file.loader->seek(file.sndFile, position, seekSet) < 0)
                config_.logger.log(LOG_ERROR, "Error seeking file in backup file player. Tried to move to {:d}. {}",
                    position, file.errorText());
        }

        if (ring_.available() > refillThreshold) {
            readerWake_.wait();
            continue;
        }
        const std::int64_t got
            = std::max<std::int64_t>(0, file.loader->readfFloat(file.sndFile, readChunk_, chunkFrames));
        if (!playing_.load(std::memory_order_acquire) && !switchedOver_.load(std::memory_order_acquire)) {
            // Handed back while this chunk was read: it is not wanted, and not counted, so a
            // later start goes on exactly where the file is reopened.
            continue;
        }
        if (got > 0) {
            filePosition_.fetch_add(got);
            ring_.write(readChunk_, static_cast<std::uint32_t>(got));
        }
        if (got < chunkFrames) {
            if (got == 0 && atFront) {
                reportNoAudio(settings_.path());
                closeLogged(file);
                fileOpen_.store(false);
                failed_.store(true);
                continue;
            }
            // The end of the file (or a read error): loop from the front, without a gap. A file
            // replaced on disk meanwhile (and checked by the watch thread) is opened anew here,
            // where the content jumps anyway; one that failed its check is not opened again.
            if (fileReplaced_.exchange(false)) {
                closeLogged(file);
                fileOpen_.store(false);
                filePosition_.store(0);
                continue;
            }
            if (file.loader->seek(file.sndFile, 0, seekSet) < 0)
                config_.logger.log(LOG_ERROR, "Error seeking file in backup file player. Tried to move to front. {}",
                    file.errorText());
            filePosition_.store(0);
            atFront = true;
        } else {
            atFront = false;
        }
    }
}

void BackupFilePlayer::watchFileThread()
{
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    bool contentChange = false; // the pending change is a new file at the same path
    Clock::time_point changeTime{};
    std::unique_lock lock(watchMutex_);
    while (running_.load()) {
        watchCondition_.wait_for(lock, options_.watchInterval, [this] { return !running_.load(); });
        if (!running_.load())
            break;
        lock.unlock();
        if (settings_.enabled.load()) {
            const std::string path = settings_.path();
            const FileIdentity identity = FileIdentity::ofPath(path);
            if (path != currentPath_) {
                currentPath_ = path;
                currentIdentity_ = identity;
                changeTime = Clock::now();
                contentChange = false;
                pending = true;
            } else if (identity != currentIdentity_) {
                currentIdentity_ = identity;
                changeTime = Clock::now();
                contentChange = contentChange || !pending;
                pending = true;
            }
            if (pending && Clock::now() - changeTime > options_.watchInterval) {
                const bool ok = reopenFile();
                failed_.store(!ok);
                errorReported_.store(false);
                filePosition_.store(0);
                pending = false;
                if (contentChange) {
                    // The reader thread leaves the old file at its next loop point.
                    fileReplaced_.store(true);
                    readerWake_.set();
                    if (ok) {
                        config_.statusMessages.post(STATUS_INFO, "Backup file changed on disk and checked: {}", path);
                        config_.logger.log(LOG_INFO, "Backup file changed on disk and checked: {}", path);
                    }
                }
                contentChange = false;
                checksDone_.fetch_add(1);
            }
        }
        lock.lock();
    }
}
