#pragma once

#include <atomic>
#include <cstdint>

// One packet period of the timing history. Each field is an atomic of its own because the
// receiver's threads and the sound-card callback write buckets while a web worker reads them; a
// margin is valid only while its flag is set.
struct TimingBucket {
    // A plain copy, for readers.
    struct Value {
        bool keyframe = false;
        std::int32_t keyframeMargin = 0; // samples
        bool received = false;
        std::int32_t receivedMargin = 0; // samples
        bool recovered = false;
        std::int32_t recoveredMargin = 0; // samples
        bool playedSilence = false;
        std::int32_t recoveryPackets = 0;
    };

    std::atomic<bool> keyframe{false}; // a reset packet arrived for this period
    std::atomic<std::int32_t> keyframeMargin{0}; // smallest arrival margin of those (samples)
    std::atomic<bool> received{false}; // a packet not restored from recovery rows arrived
    std::atomic<std::int32_t> receivedMargin{0}; // smallest arrival margin of those (samples)
    std::atomic<bool> recovered{false}; // a packet restored from recovery rows arrived
    std::atomic<std::int32_t> recoveredMargin{0}; // smallest arrival margin of those (samples)
    std::atomic<bool> playedSilence{false}; // the output played silence in this period
    std::atomic<std::int32_t> recoveryPackets{0}; // recovery packets with a timestamp in this period

    Value load() const noexcept;
};

// What the web pages and the tray icon show of the stream's timing: for the last 1,024 packet
// periods whether a packet arrived (and how early), was restored, was a keyframe, whether silence
// was played and how many recovery packets came; plus the stream and output states.
//
// A ring of buckets `width` samples of stream position wide. A position ahead of the newest bucket
// moves the ring forward and empties the buckets it passes; one behind falls into an older bucket,
// or into none when more than 1,023 buckets old. Positions are 32-bit stream positions held in 64
// bits; only the low 32 bits count, and they wrap.
//
// Writers are the receiver's processing thread (packets, recovery packets) and the sound-card
// callback (play-out position, silence); neither may wait, so moving the ring takes a try-lock and
// a writer that finds the ring being moved skips its mark (a glitch of one display cell at most).
// The states and the flags are atomics, so readers need no lock.
class PacketTimingHistory {
public:
    static constexpr std::int32_t bucketCount = 1024;

    // window: how far behind the newest bucket's end a position may lie and still count as past
    // (samples, 30 s of the sample rate); width: the bucket width (samples, one nominal packet).
    PacketTimingHistory(std::int32_t windowSamples, std::int32_t widthSamples) noexcept;
    PacketTimingHistory(const PacketTimingHistory&) = delete;
    PacketTimingHistory& operator=(const PacketTimingHistory&) = delete;

    // The bucket of a position (0 to 1,023), or -1 when it is more than 1,023 buckets behind the
    // newest one (or another writer is moving the ring just now). A later position moves the ring
    // forward first.
    std::int32_t bucketFor(std::uint64_t position) noexcept;

    // Records one accepted packet's arrival margin (its timestamp minus `reference`, as a signed
    // 32-bit value; positive when it came ahead of play-out), keeping the smallest per kind; then
    // sets both states to 1, even when the packet was too old for a bucket.
    void recordPacket(std::uint64_t timestamp, bool recovered, bool reset) noexcept;

    // The output played generated pilot and silence up to its new read position: marks that
    // position's bucket, then sets outputState to 2.
    void markSilence(std::uint64_t readPosition) noexcept;

    // The recovery layer stored a recovery packet for this timestamp.
    void countRecoveryPacket(std::uint64_t timestamp) noexcept;

    // The play-out went back to positions the ring has passed already: a stream that starts anew
    // behind the positions played before it (a sender's restart, or the first stream after the
    // pilot played alone for a while). The newest bucket takes `position`, and the positions after
    // it move the ring on from there; the buckets keep their marks as the periods played before.
    // Without this, the new stream's positions would fall into old buckets, or into none, until
    // they passed the old ones, and the display would show silence while the stream plays. Never
    // waits: when another writer is moving the ring just then, the next writer applies it first.
    void restartAt(std::uint64_t position) noexcept;

    std::int32_t current() const noexcept { return current_.load(std::memory_order_acquire); }
    std::uint64_t base() const noexcept { return base_.load(std::memory_order_acquire); }
    const TimingBucket& bucket(std::int32_t index) const noexcept { return buckets_[index]; }

    const std::int32_t window; // samples
    const std::int32_t width; // samples

    // The play-out position that the output stage read last, stored on every read step.
    std::atomic<std::uint64_t> reference{0};
    // Set whenever a bucket or the ring position changes; the display clears it when it takes a
    // snapshot.
    std::atomic<bool> changed{false};
    // 0 before any packet, 1 packets are arriving, 2 no packets (an outage).
    std::atomic<std::int32_t> streamState{0};
    // 0 at first, 1 after a packet was recorded, 2 after the output played silence.
    std::atomic<std::int32_t> outputState{0};

private:
    bool tryLock() noexcept { return !moving_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { moving_.store(false, std::memory_order_release); }
    std::int32_t bucketForLocked(std::uint64_t position) noexcept;
    void applyRestartLocked() noexcept;
    static constexpr std::uint64_t restartPending = std::uint64_t{1} << 63;

    std::atomic<bool> moving_{false};
    std::atomic<std::uint64_t> base_{0}; // end of the newest bucket; high 32 bits always 0
    std::atomic<std::int32_t> current_{0}; // index of the newest bucket
    std::atomic<std::uint64_t> restart_{0}; // restartPending | position, until applied
    TimingBucket buckets_[bucketCount];
};
