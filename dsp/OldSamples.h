#pragma once

#include "dsp/Audio.h"
#include "foundation/AlignedNew.h"

#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// The sample history behind the wave and spectrum displays: a ring of recent output samples that
// one writer (a display tap on the audio path) fills block by block and that up to 31 viewers
// (one per GuiIndex) read without ever holding the writer up.
//
// The ring grows when a display asks for a longer history. The grown storage is allocated by the
// reader that asks (a web worker), never on the audio path; the writer swaps it in and keeps
// wrapping at the old length until a viewer refresh commits the new length, once no reader uses
// the old storage any more.
//
// Hand-over without locks: the writer and a copying reader count themselves in accessBusy before
// they test swapping, and a commit sets swapping before it waits for accessBusy to drop to 0; a
// reader takes the storage with viewerBusy[g] raised and counts itself in that storage's
// readers[g], and a commit frees old storage only when no viewer is busy and nobody holds it.
// All of these are sequentially consistent atomics. Samples themselves are relaxed atomic
// accesses: a reader may see a block half-written, which a display tolerates.
class OldSamples : public AlignedNew<OldSamples>, public Audio {
public:
    static constexpr int viewerCount = 31; // GuiIndex 0 to 30
    // Kept beyond the nominal and requested lengths: room for the trigger search and the block
    // that is being written while a view is copied.
    static constexpr std::int32_t lengthMargin = 28672;
    // Fresh storage holds this instead of 0, so that a logarithmic view of silence stays finite.
    static constexpr float emptySample = 1e-11F;
    // Longest history a display may ask for (samples, 32 MiB of floats): the longest wave window
    // (7,680,000 samples) plus the look-back and search reserve, with room to spare. Requests
    // beyond it are cut, so the growth size can neither overflow nor exhaust memory.
    static constexpr std::int32_t maxRequestedLength = 8'388'608;

    // One storage generation of the ring.
    struct RingBlock {
        float* samples = nullptr;
        std::int32_t length = 0; // samples in the buffer
        // Per GuiIndex: reads of that viewer that hold this storage now.
        std::array<std::atomic<std::int32_t>, viewerCount> readers{};
    };

    // A read of one viewer's slot: registers as a reader of the current storage for its lifetime.
    // Construct it on the reading thread, keep it short, never share it.
    class Reader {
    public:
        Reader(OldSamples& history, int viewer) noexcept;
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // False for a viewer outside 0 to 30 or a history without storage; nothing is read then.
        bool valid() const noexcept { return block_ != nullptr; }
        // Positions of the ring as this read sees it: 0 to length() - 1.
        std::int32_t length() const noexcept { return length_; }
        // The sample at a position, taken modulo length() into 0 to length() - 1.
        float at(std::int64_t position) const noexcept;
        // Copies count samples from ring position start on, stepping `step` positions, each times
        // multiplier, into dest. Announces the copy in accessBusy; copies nothing and answers false
        // while a commit is under way (dest keeps what it held).
        bool copy(
            std::int64_t start, std::int32_t step, std::int32_t count, float multiplier, float* dest) const noexcept;

    private:
        OldSamples& history_;
        RingBlock* block_ = nullptr;
        std::int32_t length_ = 0;
        int viewer_;
    };

    // Ring of nominalLength / 8 + 28,672 samples, all emptySample. With multiReader the history
    // wakes its viewers after every block. The owner sets ringRate afterwards. A failed
    // allocation prints "Memory allocation of size <n> failed." and leaves a history without
    // storage, which drops every block.
    OldSamples(std::int32_t nominalLength, bool multiReader);
    ~OldSamples();
    OldSamples(const OldSamples&) = delete;
    OldSamples& operator=(const OldSamples&) = delete;

    // The writer's step for one block: stores samples[i] * scale in runs from writePos on,
    // wrapping at historyLength (a block longer than the ring leaves its last historyLength
    // samples), wakes the viewers, swaps in prepared storage when a longer history was asked
    // for, then publishes readPos. Never waits, locks or allocates. A block that meets a commit
    // is dropped; the viewers are still woken and readPos republished.
    void write(const float* samples, std::int32_t count, float scale) noexcept;

    // A reader needs `samples` positions of history: raises requestedLength (cut at
    // maxRequestedLength) and, when that exceeds the ring and no growth is under way, prepares
    // the grown storage for the writer. Called by readers only (it may allocate). Answers whether
    // the ring holds that many now.
    bool request(std::int32_t samples);

    // Makes a swapped-in growth final: waits at most 1,000 ms for the commit mutex (skipping the
    // commit otherwise), stops writer and readers with swapping, waits at most 1,000 x 1 ms for
    // accessBusy to clear, frees the old storage and commits the new length.
    void commitGrowth();

    // The refresh of viewer g: commits a pending growth when no viewer is busy and nobody holds
    // the old storage, then sets markers g and g + 1 to readPos (indexes above 30 are skipped).
    void markViewer(int g);

    // Waits at most `timeout` for the next block after viewer g's last wait (a history with
    // viewer events only; without them it answers false at once). True when a block came.
    bool waitForViewer(int g, std::chrono::milliseconds timeout);

    // Ring positions in use: 0 to historyLength - 1. Only grows.
    std::atomic<std::int32_t> historyLength{0};
    std::atomic<RingBlock*> currentBlock{nullptr};
    // Position of the next sample the writer stores.
    std::atomic<std::int32_t> writePos{0};
    // Per GuiIndex: readPos as it was at the viewer's last refresh.
    std::array<std::atomic<std::int32_t>, viewerCount> markers{};
    // End of the newest complete block.
    std::atomic<std::int32_t> readPos{0};
    float ringRate = 0.0F; // Hz; set by the owner right after construction
    // Per-slot state of the wave display's window search (web workers only).
    std::array<std::int32_t, viewerCount> triggerPos{};
    std::array<float, viewerCount> triggerLevel{};
    std::int32_t factor = 1; // ring samples per input sample
    // Whole-ring wraps since the wave display last looked, and writePos at that time.
    std::atomic<std::int32_t> wrapCount{0};
    std::atomic<std::int32_t> lastWritePos{0};
    std::array<std::int32_t, viewerCount> advance{}; // -1: not yet set
    std::array<std::int32_t, viewerCount> lastOffset{}; // -1: not yet set
    // The storage a growth replaced, kept until the commit.
    std::atomic<RingBlock*> oldBlock{nullptr};
    std::array<std::atomic<bool>, viewerCount> viewerBusy{};
    std::atomic<std::int32_t> pendingLength{0};
    std::atomic<std::int32_t> requestedLength{0};
    std::atomic<bool> growthPending{false};
    // Writer and copying readers under way (a count, so that neither clears the other's mark).
    std::atomic<std::int32_t> accessBusy{0};
    std::atomic<bool> swapping{false};
    const bool multiReader;

private:
    // The commit; with onlyWhenUnused it first checks, under the commit mutex, that no viewer is
    // taking storage and nobody holds the old storage.
    void commit(bool onlyWhenUnused);
    static RingBlock* allocateBlock(std::int32_t length) noexcept;
    static void releaseBlock(RingBlock* block) noexcept;
    void wakeViewers() noexcept;

    // Grown storage that a reader prepared and the writer has not taken yet.
    std::atomic<RingBlock*> preparedBlock_{nullptr};
    std::timed_mutex commitMutex_;
    // Readers prepare one grown storage at a time.
    std::mutex requestMutex_;
    std::array<sem_t, viewerCount> viewerEvents_{};
    // Bit g set: viewer g's event is clear, so the next block posts it. The writer takes the set
    // bits with one exchange and posts those events; a viewer sets its bit again once its wait
    // has taken the post. A viewer that stopped waiting costs the writer nothing per block.
    std::atomic<std::uint32_t> clearEvents_{(1u << viewerCount) - 1u};
};
