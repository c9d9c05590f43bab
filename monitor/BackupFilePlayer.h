#pragma once

#include "foundation/SampleFifo.h"
#include "monitor/BackupSoundFile.h"
#include "monitor/WakeEvent.h"
#include "playout/BackupSource.h"
#include "playout/StreamPilot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ZozuzoriInstanceConfig;
struct BackupSettings;

// The backup file player: keeps a recorded composite file (one channel at the program's rate: a
// complete MPX signal as it would leave the sound card) ready to take over the FM output, with a
// one-second crossfade each way. The player's pull drives it once per output block on the
// sound-card callback thread (read, and the switch-over's start and stop); two threads of its
// own do every file access:
// - the reader thread opens the file when the player starts, reads it ahead into a ring of
//   102,400 samples in chunks of 1,024 frames, loops it from the front at its end, goes on at
//   the remembered position after a pause, and closes it once the output has been handed back;
// - the file-watch thread looks at the configured file every second and checks a new path, or a
//   file changed on disk, once it has stayed unchanged for more than a second, so that a missing
//   or unsuitable file is reported when the operator sets it rather than when the stream fails.
//   A path changed while the backup plays is taken at the next takeover; a file replaced at the
//   same path is taken at the playing file's next loop point.
//
// A file that cannot be opened, has the wrong channel count or rate, or holds no audio gets one
// operator message and sets `failed`: starts are then refused (reported once per loss episode)
// and the output keeps the stream (or its generated pilot) until a check finds a good file. The
// library is loaded at run time; without it the player reports "Libsndfile not available".
//
// Crossfade states (playing, switchedOver): idle (no, no) leaves the block alone; fading in
// (yes, no) rises over one second, and only while the ring holds a whole block; on backup
// (yes, yes) replaces the block; fading out (no, yes) falls over one second. A stop while fading
// in, or a start while fading out, turns the crossfade round from the level it has reached, so
// that no change of direction steps the output. The fall waits, at the level reached, for the
// stream's first programme (the stream comes back after its buffer's delay, the pilot generated
// through the gap before it), so that the backup always crosses into the programme and never into
// the pilot alone: on backup it waits whole; a fade-in over the pilot of a gap that the stream
// comes back into (an outage just longer than the timeout) holds the mix of backup and pilot it
// has reached. A programme that comes back while the stream's pilot already plays under the
// backup (that hold, or a fade-in still under way) rises from silence at the fade's pace over the
// pilot, which keeps its weight (the reader's pilot, StreamPilot), as it rises out of the backup
// in the ordinary hand-back; the backup holds meanwhile, and the crossfade goes on once the
// programme has reached the stream's weight. The backup's weight and the stream's add up to one
// throughout, and none of the weights moves faster than the one-second fade.
//
// The callback side never locks, allocates or waits: the states are atomics, the ring is
// single-producer (reader thread) single-consumer (callback), emptied only from the consumer
// side, and the reader thread is woken through an event the callback can set.
class BackupFilePlayer final : public BackupSource {
public:
    static constexpr std::uint32_t ringCapacity = 102'400; // samples, about half a second at 192 kHz
    static constexpr std::uint32_t chunkFrames = 1'024; // frames per file read
    static constexpr std::uint32_t refillThreshold = ringCapacity - chunkFrames; // fill that waits for room
    static constexpr std::uint32_t scratchFrames = 4'128; // frames of one crossfade step

    struct Options {
        int readerPriority = 0; // the receiver's processing-thread priority
        int watcherPriority = 0; // the sound-card output's thread priority
        // How often the watch thread looks at the file, and how long a change must stand before
        // the file is checked.
        std::chrono::milliseconds watchInterval{1000};
        // Makes the library access of each file handle; tests give another library.
        std::function<std::unique_ptr<platform::LibsndFileLoader>()> loaderFactory;
    };

    // Starts both threads; when the player counts as on, checks the configured file once and
    // remembers the result. `config` and `settings` outlive the player.
    BackupFilePlayer(ZozuzoriInstanceConfig& config, BackupSettings& settings, Options options);
    BackupFilePlayer(ZozuzoriInstanceConfig& config, BackupSettings& settings);
    // Stops and joins both threads; the player must not be pulled any more.
    ~BackupFilePlayer() override;
    BackupFilePlayer(const BackupFilePlayer&) = delete;
    BackupFilePlayer& operator=(const BackupFilePlayer&) = delete;

    // Sound-card callback thread.
    void read(
        float* block, std::uint32_t count, std::uint32_t programmeFrom, const StreamPilot& pilot) noexcept override;
    bool playing() const noexcept override { return playing_.load(std::memory_order_acquire); }
    bool coversOutput() const noexcept override { return playing() || (switchedOver() && !handBackUnderway_); }
    void start() noexcept override;
    void stop() noexcept override;
    void releaseEvaluated() noexcept override { errorReported_.store(false); }

    // For status and tests.
    bool switchedOver() const noexcept { return switchedOver_.load(std::memory_order_acquire); }
    bool failed() const noexcept { return failed_.load(); }
    bool fileOpen() const noexcept { return fileOpen_.load(); }
    std::int64_t filePosition() const noexcept { return filePosition_.load(); } // frames
    std::int64_t stopTime() const noexcept { return stopTime_.load(); } // 100-ns wall-clock ticks
    std::uint32_t buffered() const noexcept { return ring_.available(); }
    // A rewinding start waits for the reader thread to go back to the front of the file.
    bool rewinding() const noexcept { return rewindPending_.load(std::memory_order_acquire); }
    std::uint32_t fadeLength() const noexcept { return fadeLength_; }
    // Blocks on backup that the ring could not fill whole (the rest kept the stream's samples).
    std::uint64_t ringShortfalls() const noexcept { return ringShortfalls_.load(); }
    // Completed file checks of the watch thread.
    std::uint64_t checksDone() const noexcept { return checksDone_.load(); }

private:
    void readPiece(float* block, std::uint32_t frames, std::uint32_t programmeFrom, std::uint32_t offset,
        const StreamPilot& pilot) noexcept;
    void finishCrossfade() noexcept;

    void readerThread();
    void watchFileThread();
    // The file check of the watch thread and the constructor: opens the configured file into a
    // fresh handle, checks it and closes it. Posts what it finds wrong.
    bool reopenFile();
    bool openSoundFile(BackupSoundFile& file, const std::string& path);
    // One channel at the program's rate and some audio; `fileCheck` words the format message as
    // the file check does, otherwise as the reader thread does.
    bool checkFormat(BackupSoundFile& file, const std::string& path, bool fileCheck);
    void reportNoAudio(const std::string& path);
    // Each problem with a file is posted once: a report that repeats the last one (the same file
    // found broken the same way by the check and the reader thread, or again after a change on
    // disk) is dropped until a file opens or passes its check.
    bool firstReport(const std::string& problem);
    void clearProblem();
    void closeLogged(BackupSoundFile& file);
    std::unique_ptr<platform::LibsndFileLoader> makeLoader() const;

    ZozuzoriInstanceConfig& config_;
    BackupSettings& settings_;
    const Options options_;
    const std::uint32_t sampleRate_hz_;
    const std::uint32_t fadeLength_; // samples: one second

    std::atomic<bool> running_{true};
    // Changed by the callback thread only; the reader thread reads them.
    std::atomic<bool> playing_{false};
    std::atomic<bool> switchedOver_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> errorReported_{false};
    std::uint32_t fadePosition_ = 0; // callback thread only
    // Fading out: the stream's programme has come and the backup falls (callback thread only).
    bool handBackUnderway_ = false;
    // The programme's entry (callback thread only): the last sample was pilot generated through a
    // gap; the stream's first programme since the backup began to cover it is still to come; a
    // programme that came back while the stream's weight was above 0 rises over the stream's
    // pilot, entryPosition_ samples of the fade so far, until it reaches the stream's weight.
    bool inGap_ = false;
    bool entryArmed_ = false;
    bool entering_ = false;
    std::uint32_t entryPosition_ = 0;

    // Rewind hand-over: start() asks, the reader thread repositions the file and names the first
    // ring position that holds samples from the front; until then the callback plays nothing
    // from the ring, so that no sample read from the old position slips in.
    std::atomic<bool> rewindRequested_{false};
    std::atomic<bool> rewindPending_{false};
    std::atomic<std::uint64_t> discardBefore_{0};

    std::atomic<std::int64_t> filePosition_{0}; // frames read since the last rewind
    std::atomic<std::int64_t> stopTime_{0}; // when the reader last closed the file after a playout
    std::atomic<bool> fileOpen_{false};
    // A new file at the configured path passed or failed its check: the reader thread closes the
    // file it plays at its next loop point.
    std::atomic<bool> fileReplaced_{false};
    std::atomic<std::uint64_t> ringShortfalls_{0};
    std::atomic<std::uint64_t> checksDone_{0};

    SampleFifo<float, ringCapacity> ring_; // "BackupFilePlayer.buffer"
    alignas(64) float outputScratch_[scratchFrames] = {};
    alignas(64) float pilotScratch_[scratchFrames] = {}; // the stream's pilot alone, during an entry
    alignas(64) float readChunk_[chunkFrames] = {};

    WakeEvent readerWake_;
    std::mutex watchMutex_;
    std::condition_variable watchCondition_;
    std::mutex problemMutex_;
    std::string lastProblem_;
    std::string currentPath_; // watch thread (and construction)
    FileIdentity currentIdentity_;

    std::thread reader_;
    std::thread watcher_;
};
