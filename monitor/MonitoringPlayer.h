#pragma once

#include "foundation/MpxMonitorFeed.h"
#include "monitor/MPXD.h"
#include "monitor/MonitoringSettings.h"
#include "platform/ZeroPages.h"
#include "playout/SoundcardOutputSettings.h"
#include "playout/StreamRateSynchronizer.h"

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class AudioCallbackProvider;
class ZozuzoriInstanceConfig;
struct MpxSettings;

// The demodulated output: lets an operator at the transmitter site hear, on a second sound card,
// the stereo audio an FM receiver would recover from the MPX that goes on air.
//
// Three threads meet here, each through a single-producer single-consumer hand-over:
// - the receiver's output thread hands in every rebuilt MPX block (pushMpx): a copy into the
//   decoder's input FIFO and a wake-up, nothing more, so the main road never waits for the
//   monitoring;
// - the player's own thread ("Monitor decoder") runs the stereo decoder over that input, keeps the
//   de-emphasis in step with its setting, starts, switches and stops the monitoring sound card,
//   and stores the decoded left and right samples in the monitoring ring;
// - the monitoring sound card's callback (audioCallback) plays the ring through a rate
//   synchroniser that keeps the ring's fill at its middle, so that the card follows the stream's
//   clock, and applies the volume.
//
// The ring spans twice the decoder delay (at most 2,880,000 frames, 15 s at 192 kHz): the
// monitored audio lags the input by about the delay, as the main output does. Its positions are
// 64-bit frame counts that only grow; the ring starts with one second of silence. The writer never
// waits for the reader: when it runs a whole ring ahead it overwrites unplayed frames, and the
// synchroniser pulls the fill back to the middle; a stream reset puts the fill at the middle at
// once.
//
// The main output never depends on this player: without a monitoring sound card (none chosen, or
// none given) the audio is decoded and dropped, and that is logged once. The decoder, the ring
// and the synchroniser (about 11 MB once used) are built when the demodulated output is first on:
// at construction, or else by the player's thread before it starts the card.
class MonitoringPlayer : public MpxMonitorFeed {
public:
    static constexpr std::uint32_t ringFrames = 2'880'000;
    static constexpr std::uint32_t chunkFrames = 4'096; // most output frames per synchroniser step
    static constexpr std::uint32_t scratchFrames = 8'192; // most ring frames one step may take

    // `stream`: the monitoring sound card, or null when there is none; the player installs its
    // callback there and alone starts, switches and stops it. `mpxSettings` gives the decoder
    // delay, `settings` the monitoring settings. All outlive the player. Throws std::bad_alloc when
    // the demodulated output is on and the decoder, the ring or the synchroniser cannot be built
    // (see create()); built later, a failure is logged once and the output stays off.
    MonitoringPlayer(ZozuzoriInstanceConfig& config, AudioCallbackProvider* stream, const MpxSettings& mpxSettings,
        const MonitoringSettings& settings);
    // Stops the player's thread and the monitoring sound card, and takes the callback back.
    ~MonitoringPlayer() override;
    MonitoringPlayer(const MonitoringPlayer&) = delete;
    MonitoringPlayer& operator=(const MonitoringPlayer&) = delete;

    // The player, or null after an error line when it cannot be built: the program then runs
    // without a demodulated output.
    static std::unique_ptr<MonitoringPlayer> create(ZozuzoriInstanceConfig& config, AudioCallbackProvider* stream,
        const MpxSettings& mpxSettings, const MonitoringSettings& settings) noexcept;

    // Starts and stops the player's thread (stop also stops the monitoring sound card). Owner
    // thread only.
    void start();
    void stop();

    // The output thread's hand-over (see MpxMonitorFeed): while the demodulated output is on, the
    // block goes into the decoder's input; samples that do not fit are dropped and counted.
    void pushMpx(const float* mpx, std::uint32_t count, bool resumed) noexcept override;

    // One pass of the player's thread: the sound card's state, a pending reset, the de-emphasis,
    // then everything the decoder can decode into the ring. Public so that tests can run the
    // player without its thread; only one thread may call it.
    void service() noexcept;

    // The monitoring sound card's callback: `frames` frames of the stream's channels (left and
    // right, silence on further channels; the mean of both on a single one). Returns -1.
    std::int64_t audioCallback(const float* input, float* output, std::uint32_t frames) noexcept;

    // The ring's length in frames for the current delay: 2 x delay x rate, 1 to ringFrames (a
    // delay that is not a positive number gives 1).
    std::uint32_t capacity() const noexcept;

    // The ring's frame at a position (taken modulo the current capacity), for inspection.
    struct Frame {
        float left;
        float right;
    };
    Frame frameAt(std::uint64_t position) const noexcept;

    std::uint64_t readPosition() const noexcept { return readPosition_.load(std::memory_order_acquire); }
    std::uint64_t writePosition() const noexcept { return writePosition_.load(std::memory_order_acquire); }
    // Whether the decoder, the ring and the synchroniser exist (the demodulated output was on).
    bool built() const noexcept { return built_.load(std::memory_order_acquire); }
    // Only once built.
    const MPXD& decoder() const noexcept { return *decoder_; }

    // Counters since construction.
    std::uint64_t decodedFrames() const noexcept { return decodedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t droppedInputSamples() const noexcept { return droppedInputSamples_.load(std::memory_order_relaxed); }
    std::uint64_t underrunChunks() const noexcept { return underrunChunks_.load(std::memory_order_relaxed); }
    std::uint64_t playedFrames() const noexcept { return playedFrames_.load(std::memory_order_relaxed); }

private:
    // Builds the decoder, the ring and the synchroniser; throws std::bad_alloc.
    void build();
    // The player's thread: builds them when the output is on and they are not yet; true when they
    // exist.
    bool buildWhenFirstOn() noexcept;
    void run();
    void controlStream() noexcept;
    void controlStreamOnce();
    void reportDrops() noexcept;

    ZozuzoriInstanceConfig& config_;
    AudioCallbackProvider* const stream_;
    const MpxSettings& mpxSettings_;
    const MonitoringSettings& settings_;
    const std::uint32_t rate_; // Hz: the monitoring sound card's, else the instance's

    std::atomic<bool> built_{false}; // set once, after everything below exists
    bool buildFailed_ = false; // player's thread
    std::unique_ptr<MPXD> decoder_;
    std::unique_ptr<MPXD::DecodedFrame[]> frames_; // MPXD::maxFrames
    // ringFrames stereo frames, (left, right) at 2 x slot. Both sides touch a slot only through
    // relaxed atomic references: a writer that overruns the reader may overwrite a slot while it is
    // read, which must not be a data race.
    platform::ZeroPages<float> ring_; // only the part the delay uses is ever touched
    std::atomic<std::uint64_t> readPosition_{0}; // written by the callback only
    std::atomic<std::uint64_t> writePosition_{0}; // written by the player's thread only

    // Callback side.
    SoundcardOutputSettings syncOutput_; // where the synchroniser publishes its ratio (read by no one)
    std::unique_ptr<StreamRateSynchronizer> rateSync_;
    std::unique_ptr<float[]> scratch_; // scratchFrames stereo frames

    // Player's thread.
    std::int32_t lastDeemphasisMode_ = 0;
    bool noDeviceReported_ = false;
    bool fmDeviceRefused_ = false; // the refusal of the FM output's card is said once per episode
    bool controlFailureReported_ = false;
    std::uint64_t seenDrops_ = 0; // droppedInputSamples_ at the last pass
    bool dropEpisode_ = false;
    std::atomic<bool> resetPending_{false};

    sem_t wake_;
    std::atomic<bool> running_{false};
    std::thread thread_;

    std::atomic<std::uint64_t> decodedFrames_{0};
    std::atomic<std::uint64_t> droppedInputSamples_{0};
    std::atomic<std::uint64_t> underrunChunks_{0};
    std::atomic<std::uint64_t> playedFrames_{0};
};
