#pragma once

#include "codec/DecodeContext.h"
#include "codec/DecodedAudioRing.h"
#include "codec/TrpPacket.h"
#include "codec/ZozuzoriBlockDecoder.h"
#include "foundation/SpeedMeter.h"
#include "reception/RedundancyManager.h"
#include "reception/TRPReceiver.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class MpxChain;

// The decoding receiver: files every accepted packet in the decode context that expects its
// timestamp, decodes it with the block decoder into the DecodedAudioRing, and keeps early packets
// in a queue until their context is ready. A reset packet opens a context at its timestamp; each
// decoded packet moves the context's expected timestamp on by the packet's duration.
//
// Contexts, the map of contexts by expected timestamp, the free stack and the packet queue are
// fixed pools sized at construction and touched only by the processing thread (or after every
// receiver thread has stopped), so they take no lock and allocate nothing per packet. The write
// and read positions are atomics shared with the output side and the sound-card side.
//
// With an MpxChain the receiver runs its own output thread from start to stop: it takes the
// decoded blocks in stream order, skips over a missing block only once the sound-card side has
// asked for data (a read-position report) or after a move, drops a block that lies before the
// write position, and runs each block through the chain into its output buffer. Without a chain
// the decoded blocks are left to whoever reads the ring, who reports progress through
// advanceWritePosition.
//
// Large (the decoded audio alone is 57.6 MB): allocate it on the heap.
class ZozuzoriReceiver final : public TRPReceiver {
public:
    static constexpr std::size_t contextCount = 1024;
    static constexpr std::size_t queueCapacity = 1024;
    // A missing block is given up once it is this overdue: recovery rows rebuild a block within
    // a recovery block of packets (k <= 20 packets of 10.6 ms is about 0.2 s) and a reordered
    // packet comes within tens of milliseconds. Waiting longer only drains the output buffer.
    static constexpr double lostBlockWaitSeconds = 0.25;
    // ... or earlier when the output buffer holds less than this (two frames of the larger
    // modulator and a block of 8,192 samples), which the block after the gap needs to come out.
    static constexpr std::uint32_t lostBlockMarginSamples = 3 * 8'192;

    // `chain` (may be null: no output thread) outlives the receiver.
    ZozuzoriReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionSettings settings = {},
        MpxChain* chain = nullptr);
    ~ZozuzoriReceiver() override;

    // Start and stop may alternate any number of times; stop also on a stopped receiver.
    void start() override;
    void stop() override;

    // The stream position of the next sample the output side writes (32-bit value).
    std::uint64_t writePosition() noexcept override { return writeTimestamp_.load(std::memory_order_acquire); }
    // The position the sound card plays (32-bit value).
    std::uint64_t readPosition() noexcept override { return playPosition_.load(std::memory_order_acquire); }
    // True while the chain's output buffer holds rebuilt samples not yet played (never without
    // a chain).
    bool hasBufferedOutput() noexcept override;
    // Restarts reception at `timestamp`: every context, queued packet and decoded block goes.
    void moveToTimestamp(std::uint64_t timestamp) override;
    // Before any block has been output since the last move, and up to one second back.
    bool rewindStart(std::uint64_t timestamp) override;
    // Empties the packet queue, frees every context and drops every decoded-block record.
    void clearPacketBuffers() noexcept;

    // The sound-card side's read position: low 32 bits of `timestamp` plus `offset`, modulo 2^32.
    // Unless `quiet`, it also lets the output side skip a missing block at its next pass. Takes no
    // lock and makes no system call (the sound-card callback calls it).
    void onReadPosition(std::uint64_t timestamp, std::uint32_t offset, bool quiet) noexcept;
    // The output side has written a block that ends at `endTimestamp`. For a receiver without a
    // chain, whose blocks another reader takes; the output thread moves the position itself.
    void advanceWritePosition(std::uint64_t endTimestamp) noexcept;

    // The decoded audio. Its reader side belongs to the one thread that plays the blocks out.
    DecodedAudioRing& decodedAudio() noexcept { return *decodedAudio_; }
    RedundancyManager& redundancy() noexcept { return redundancy_; }
    ZozuzoriBlockDecoder& blockDecoder() noexcept { return *blockDecoder_; }

    // Pool levels (processing thread, or while stopped).
    std::size_t freeContextCount() const noexcept { return freeCount_; }
    std::size_t contextsInUse() const noexcept { return usemapCount_; }
    std::size_t queuedPacketCount() const noexcept { return queueCount_; }
    // Blocks the output thread has handed to the chain, and blocks it dropped as late (any thread).
    std::uint64_t outputBlockCount() const noexcept { return outputBlocks_.load(std::memory_order_relaxed); }
    std::uint64_t discardedBlockCount() const noexcept { return discardedBlocks_.load(std::memory_order_relaxed); }
    // Gaps the output thread left in the output because their blocks were overdue (any thread).
    std::uint64_t skippedGapCount() const noexcept { return skippedGaps_.load(std::memory_order_relaxed); }

    // Requests for the output side, raised by moves and taken by it (shiftResetRequest restarts
    // the packet-speed measurement).
    std::atomic<bool> shiftResetRequest{false};
    std::atomic<bool> positionMovedFlag{false};
    std::atomic<bool> outputWakeFlag{true};

protected:
    bool onPacket(const TRP::Packet& packet) override;

private:
    struct UsemapEntry {
        std::uint64_t key; // the expected timestamp of the context
        DecodeContext* context;
    };
    struct QueueEntry {
        std::uint64_t key; // the packet's timestamp
        std::uint32_t slot; // index into queuePool_
    };

    DecodeContext* obtainFreeContext(std::uint64_t timestamp) noexcept;
    // Frees the context of usemap entry `index`; returns the index of the entry after it.
    std::size_t releaseContext(std::size_t index) noexcept;
    void pushFree(DecodeContext& context) noexcept;
    void updateUsemap(std::uint64_t decodedTimestamp, DecodeContext& context) noexcept;
    void queuePacket(const TRP::Packet& packet) noexcept;
    std::uint32_t processQueuedPackets(DecodeContext& context) noexcept;
    void releaseOutOfRangeContexts() noexcept;
    void removeObsoletePackets() noexcept;
    bool inRange(std::uint64_t timestamp) noexcept;
    void wakeOutput() noexcept;
    void outputThread() noexcept;
    bool outputQueueReady() const noexcept;
    // One block of an output pass: false ends the pass (nothing queued, or waiting for the
    // expected block).
    bool outputNextBlock() noexcept;
    // True when the block at `expected` is overdue: `later`, the earliest queued block after it,
    // is then taken and the stream time between stays a gap.
    bool lostBlockDue(const DecodedBlockRecord& later, std::uint64_t expected) noexcept;
    // Feeds one output block to the packet-speed meter and publishes the speed in the chain.
    void measurePacketSpeed(const DecodedBlockRecord& block) noexcept;

    std::size_t findUsemap(std::uint64_t key) const noexcept; // usemapCount_ when absent
    std::size_t findQueue(std::uint64_t key) const noexcept; // queueCount_ when absent
    void eraseQueue(std::size_t index) noexcept;

    std::unique_ptr<DecodedAudioRing> decodedAudio_;
    std::unique_ptr<ZozuzoriBlockDecoder> blockDecoder_;
    RedundancyManager redundancy_;

    std::unique_ptr<DecodeContext[]> contexts_;
    std::array<DecodeContext*, contextCount> freeContexts_{};
    std::size_t freeCount_ = 0;
    std::array<UsemapEntry, contextCount> usemap_{};
    std::size_t usemapCount_ = 0;

    // The queue keeps whole packet copies in a fixed pool and a sorted index over it, so that an
    // insertion moves index entries, not 2 KB packets.
    std::unique_ptr<TRP::Packet[]> queuePool_;
    std::array<std::uint32_t, queueCapacity> freeQueueSlots_{};
    std::size_t freeQueueCount_ = 0;
    std::array<QueueEntry, queueCapacity> queue_{};
    std::size_t queueCount_ = 0;

    bool legacyWarningShown_ = false;
    // A context as it stood before a packet's decode: a packet whose data turns out damaged
    // leaves the context as it was, waiting for the packet's rebuilt copy (processing thread).
    std::unique_ptr<DecodeContext> contextBackup_;

    // Both writers hold positionMutex_ so that a move and a block's advance are ordered; readers
    // load the atomic without it.
    std::mutex positionMutex_;
    std::atomic<std::uint64_t> writeTimestamp_{0};
    std::atomic<std::uint64_t> playPosition_{0};

    std::atomic<bool> outputRunning_{false};
    std::mutex outputMutex_;
    std::condition_variable outputWake_;
    std::uint32_t outputWakeCount_ = 0; // under outputMutex_

    MpxChain* chain_;
    std::thread outputWorker_; // started and joined by the thread that starts and stops
    DecodedBlockRecord outputRecord_; // output thread only
    std::int64_t retryAfterNs_ = 0; // output thread only: when a missing block falls due
    std::atomic<std::uint64_t> outputBlocks_{0};
    std::atomic<std::uint64_t> discardedBlocks_{0};
    std::atomic<std::uint64_t> skippedGaps_{0};
    std::uint64_t movedTo_ = ~std::uint64_t{0}; // where the range last moved to, under positionMutex_
    // Stream time of the output blocks against their arrival times: the incoming stream's speed,
    // published in the chain. Output thread only; a skip or a move (shiftResetRequest) restarts it.
    std::unique_ptr<SpeedMeter<65'536>> packetSpeedMeter_;
};
