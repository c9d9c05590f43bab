#pragma once

#include "codec/DecodedAudioRing.h"
#include "decoding/ReadPositionListener.h"
#include "foundation/SpeedMeter.h"
#include "reception/PlayoutClock.h"
#include "reception/ReceptionSettings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class MpxChain;
class ZozuzoriInstanceConfig;

// The receiver's output side: the write and read positions of the stream, and with an MpxChain
// the output thread ("Zoz output") that plays the decoded blocks into the chain. It is the
// play-out clock the transport receiver measures packets against, and the listener the player
// reports the sound card's read position to.
//
// The output thread runs from start to stop: it takes the decoded blocks in stream order (while
// the stream flows, a group at a time: the blocks of the packets the socket end handed over
// together, up to an eighth of the output buffer, at most 50 ms), skips
// over a missing block only once the sound-card side has asked for data (a read-position report)
// or after a move, drops a block that lies before the write position, and runs each block through
// the chain into its output buffer. Without a chain there is no thread: the decoded blocks are
// left to whoever reads the ring, who reports progress through advanceWritePosition.
//
// The write and read positions are atomics shared with the processing thread and the sound-card
// side; both writers of the write position hold positionMutex_ so that a move and a block's
// advance are ordered.
class ReceiverOutput final : public PlayoutClock, public ReadPositionListener {
public:
    // A missing block is given up once it is this overdue: recovery rows rebuild a block within
    // a recovery block of packets (k <= 20 packets of 10.6 ms is about 0.2 s) and a reordered
    // packet comes within tens of milliseconds. Waiting longer only drains the output buffer.
    static constexpr double lostBlockWaitSeconds = 0.25;
    // ... or earlier when the output buffer holds less than this (two frames of the larger
    // modulator and a block of 8,192 samples), which the block after the gap needs to come out.
    static constexpr std::uint32_t lostBlockMarginSamples = 3 * 8'192;
    // What the road needs after a packet held for its recovery rows goes on, before the sound card
    // reaches its first sample (samples, for a buffer of `target` samples): the processing thread
    // looks at the waiting packets once per group the socket end hands over (at most twice the
    // gathering time apart); the packet's last samples come out of the modulator with the frame
    // that ends after them (8,192 samples at most); and the sound card reads a period ahead.
    static std::uint32_t rowsWaitMarginSamples(std::uint32_t target, std::uint32_t sampleRate_hz) noexcept;

    // `decodedAudio` and `chain` (may be null: no output thread) outlive the output. The thread
    // takes its priority, affinity and clock from `settings`.
    ReceiverOutput(
        ZozuzoriInstanceConfig& config, DecodedAudioRing& decodedAudio, ReceptionSettings settings, MpxChain* chain);
    ~ReceiverOutput() override;
    ReceiverOutput(const ReceiverOutput&) = delete;
    ReceiverOutput& operator=(const ReceiverOutput&) = delete;

    // Starts the output thread (with a chain); after the receiver's threads. Start and stop may
    // alternate any number of times; stop also on a stopped output.
    void start();
    // Ends and joins the output thread and empties the chain's output buffer; after the
    // receiver's threads have stopped.
    void stop();

    // The stream position of the next sample the output side writes (32-bit value).
    std::uint64_t writePosition() const noexcept override { return writeTimestamp_.load(std::memory_order_acquire); }
    // The position the sound card plays (32-bit value).
    std::uint64_t readPosition() const noexcept override { return playPosition_.load(std::memory_order_acquire); }
    // True while the chain's output buffer holds rebuilt samples not yet played (never without
    // a chain).
    bool hasBufferedOutput() const noexcept override;
    // The stream time the output thread gathers while the stream flows (0 without a chain, and
    // while no stream flows): the packets may wait that long for their processing too.
    std::int64_t handOverWindowNs() const noexcept override;
    // Processing thread: every packet handed over is handled. While the stream flows, the output
    // thread takes the blocks they brought in one pass.
    void onHandedOverDone() noexcept override;
    // Processing thread: a packet held for its recovery rows may wait while the output buffer
    // holds more than rowsWaitMarginSamples; no limit without a chain.
    std::int64_t rowsWaitLeftNs(std::uint64_t timestamp) const noexcept override;
    // Processing thread: passed to the chain's output buffer, whose level controls count them.
    void onHeldForRows(std::uint64_t samples) noexcept override;
    // The shortest delay at which a packet can wait a block's span for the rows (the delay less
    // rowsWaitMarginSamples), and a lost packet rebuilt when the rows come is still played (the
    // output thread waits for it while the buffer holds what lostBlockDue asks). Without a chain,
    // the span.
    double delayForRowsSeconds(std::uint64_t spanSamples, std::uint32_t sampleRate_hz) const noexcept override;

    // The sound-card side's read position: low 32 bits of `timestamp` plus `offset`, modulo 2^32.
    // Unless `quiet`, it also lets the output side skip a missing block at its next pass. Takes no
    // lock and makes no system call (the sound-card callback calls it through the player: the
    // samples asked for are the offset, and a full block is quiet).
    void onReadPosition(std::uint64_t timestamp, std::uint32_t offset, bool quiet) noexcept override;
    // The output side has written a block that ends at `endTimestamp`. For an output without a
    // chain, whose blocks another reader takes; the output thread moves the position itself.
    void advanceWritePosition(std::uint64_t endTimestamp) noexcept;

    // Processing thread: the range moved to `timestamp` (the packet buffers are empty already).
    // The output buffer moves its write position, the next block is no loss, and the thread looks
    // at once.
    void moveTo(std::uint64_t timestamp);
    // Processing thread: before any block has been output since the last move, and up to one
    // second back, the write position goes back to `timestamp`. False when not.
    bool rewindStart(std::uint64_t timestamp);
    // Processing thread: a block was decoded into the ring; the output thread takes a pass, at
    // once after a pass that found nothing (or when the buffer is too short to gather in), else
    // once the group of packets the block came with is handled (onHandedOverDone).
    void wake() noexcept;
    // Processing thread: a reset packet set the stream's modulation; passed to the chain.
    void applyStreamReset(float pilotGain, bool pilot57Shifted, bool enhanced, bool monoBandLimiter) noexcept;

    // Blocks the output thread has handed to the chain, and blocks it dropped as late (any thread).
    std::uint64_t outputBlockCount() const noexcept { return outputBlocks_.load(std::memory_order_relaxed); }
    std::uint64_t discardedBlockCount() const noexcept { return discardedBlocks_.load(std::memory_order_relaxed); }
    // Passes of the output thread that output blocks (any thread).
    std::uint64_t outputPassCount() const noexcept { return outputPasses_.load(std::memory_order_relaxed); }
    // Gaps the output thread left in the output because their blocks were overdue (any thread).
    std::uint64_t skippedGapCount() const noexcept { return skippedGaps_.load(std::memory_order_relaxed); }

    // Requests for the output side, raised by moves and taken by it (shiftResetRequest restarts
    // the packet-speed measurement).
    std::atomic<bool> shiftResetRequest{false};
    std::atomic<bool> positionMovedFlag{false};
    std::atomic<bool> outputWakeFlag{true};

private:
    std::int64_t now() const { return settings_.clock(); }
    void outputThread() noexcept;
    bool outputQueueReady() const noexcept;
    // Output thread: how much stream time it gathers before a pass while the stream flows.
    std::uint32_t gatherSamples() const noexcept;
    // The same for a buffer of `target` samples.
    static std::uint32_t gatherSamples(std::uint32_t target, std::uint32_t sampleRate_hz) noexcept;
    // One block of an output pass: false ends the pass (nothing queued, or waiting for the
    // expected block).
    bool outputNextBlock() noexcept;
    // True when the block at `expected` is overdue: `later`, the earliest queued block after it,
    // is then taken and the stream time between stays a gap.
    bool lostBlockDue(const DecodedBlockRecord& later, std::uint64_t expected) noexcept;
    // How much longer than the blocks usually wait while the stream flows `block` waited between
    // its packet's arrival and now (samples): where the output buffer places it anew.
    std::int32_t deliveryLateness(const DecodedBlockRecord& block) const noexcept;
    // Feeds one output block to the packet-speed meter and publishes the speed in the chain.
    void measurePacketSpeed(const DecodedBlockRecord& block) noexcept;

    ZozuzoriInstanceConfig& config;
    DecodedAudioRing& decodedAudio_;
    const ReceptionSettings settings_;
    MpxChain* chain_;

    std::mutex positionMutex_;
    std::atomic<std::uint64_t> writeTimestamp_{0};
    std::atomic<std::uint64_t> playPosition_{0};
    std::uint64_t movedTo_ = ~std::uint64_t{0}; // where the range last moved to, under positionMutex_

    std::atomic<bool> outputRunning_{false};
    std::mutex outputMutex_;
    std::condition_variable outputWake_;
    std::uint32_t outputWakeCount_ = 0; // under outputMutex_
    std::uint32_t wakeAt_ = 1; // under outputMutex_: the count that wakes the output thread
    bool gathering_ = false; // under outputMutex_: the thread waits for a group's end
    bool groupDone_ = false; // under outputMutex_: the packets handed over are handled
    std::atomic<bool> streaming_{false}; // the output thread's last pass output blocks

    std::thread outputWorker_; // started and joined by the thread that starts and stops
    DecodedBlockRecord outputRecord_; // output thread only
    std::int64_t retryAfterNs_ = 0; // output thread only: when a missing block falls due
    std::atomic<std::uint64_t> outputBlocks_{0};
    std::atomic<std::uint64_t> discardedBlocks_{0};
    std::atomic<std::uint64_t> outputPasses_{0};
    std::atomic<std::uint64_t> skippedGaps_{0};
    // Stream time of the output blocks against their arrival times: the incoming stream's speed,
    // published in the chain. Output thread only; a skip or a move (shiftResetRequest) restarts it.
    std::unique_ptr<SpeedMeter<65'536>> packetSpeedMeter_;
};
