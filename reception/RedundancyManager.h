#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/LogRepeatLimiter.h"
#include "platform/ZeroPages.h"
#include "reception/ErasureCode.h"
#include "reception/PlayoutClock.h"
#include "reception/RecoveryLayer.h"
#include "reception/RedundancyBlockDecoder.h"
#include "reception/RowCheck.h"
#include "reception/RowMembership.h"
#include "reception/SenderRowCode.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

// The recovery layer: the store of blocks, rows and held packets. It files data and recovery
// packets into blocks (which rows belong to a block: RowMembership), has a block's rows checked
// against each other (RowCheck), rebuilds lost data packets from any k of its k + m rows and hands
// them back through the packet callback. A data packet that the check finds damaged is reported through the damage
// callback, dropped from the rows and rebuilt like a lost one. Where the rows disagree and nothing tells which one is
// damaged, the block is lost: every received packet of it is reported damaged and nothing is
// rebuilt, so that no packet the rows contradict is played. The rows are never changed by a
// rebuild (it works on copies), so a later finding can rebuild again. A sender whose rows 1 and up
// follow another code than ours (SenderRowCode) has them left out: row 0 alone rebuilds its losses.
//
// All pools are fixed at construction; nothing is allocated while packets flow. Only the
// receiver's processing thread calls in.
class RedundancyManager final : public RecoveryLayer {
public:
    // Called for every rebuilt packet (bytes, arrival time, port); bound to
    // TRPReceiver::acceptPacket with the recovered flag set.
    using PacketCallback = std::function<void(std::span<const std::uint8_t>, std::int64_t, std::int32_t)>;
    // Called for a received data packet (timestamp, port) that its block's rows show damaged, and
    // for each packet they rebuild, before the rebuilt copy is handed over: a received copy that
    // still waits (one the rows refused, or none at all) goes.
    using DamageCallback = std::function<void(std::uint64_t, std::int32_t)>;
    using PacketCheck = RowCheck::PacketCheck;

    static constexpr std::size_t blockCount = 1024;
    static constexpr std::size_t slotCount = 4275;
    static constexpr std::size_t slotBytes = 2048;
    static constexpr double maxBlockAgeSeconds = 3.0;

    RedundancyManager(ZozuzoriInstanceConfig& config, PacketCallback callback, std::function<std::int64_t()> clock,
        std::uint32_t outputSampleRate_hz, DamageCallback damaged = {}, PacketCheck check = {});
    ~RedundancyManager() override;
    RedundancyManager(const RedundancyManager&) = delete;
    RedundancyManager& operator=(const RedundancyManager&) = delete;

    void addNormalPacket(
        std::span<const std::uint8_t> bytes, std::int32_t port, const TRP::Header& header) noexcept override;
    void addRecoveryPacket(
        std::span<const std::uint8_t> bytes, const TRP::RecoveryHeader& header, std::int32_t port) noexcept override;
    void clearAll() noexcept override;
    void releaseStaleBlocks(std::uint64_t writePosition) noexcept override;
    void releaseHeldPackets(std::uint64_t timestamp) noexcept override;
    bool awaitsRows(std::uint64_t timestamp, std::int32_t port) const noexcept override;
    void withdraw(std::uint64_t timestamp, std::int32_t port) noexcept override;
    bool offTheGrid(std::uint64_t timestamp, std::int32_t port) const noexcept override;

    // Decoder delay (seconds) the recovery blocks must fit in, unless followDelay names the
    // operator's setting.
    std::atomic<float> decoderDelaySeconds{1.0f};
    // Reads the delay from `setting` from now on (the output buffer's delay, which the settings
    // change while the stream plays); null goes back to decoderDelaySeconds. Before the stream.
    void followDelay(const std::atomic<float>* setting) noexcept
    {
        delaySource_ = setting != nullptr ? setting : &decoderDelaySeconds;
    }
    // Asks `clock` (null: nobody) what delay rebuilding and checking a block need, for the advice
    // to lengthen the delay. Before the stream.
    void followPlayout(const PlayoutClock* clock) noexcept { playout_ = clock; }
    // The delay (seconds) the next block is judged against.
    float decoderDelay() const noexcept { return delaySource_->load(std::memory_order_relaxed); }

    // Pool levels, for tests and status pages (processing thread, or after it stopped).
    std::size_t freeBlocks() const noexcept { return freeBlocks_.size(); }
    std::size_t freeRowSlots() const noexcept { return rowSlots_.free.size(); }
    std::size_t freeHeldSlots() const noexcept { return heldPackets_.free.size(); }
    std::size_t activeBlocks() const noexcept { return blockMap_.size(); }

    // Counters of what the layer did.
    std::atomic<std::uint64_t> recoveredPackets{0};
    std::atomic<std::uint64_t> failedRecoveries{0};
    std::atomic<std::uint64_t> refusedRecoveryRows{0};
    std::atomic<std::uint64_t> verifiedBlocks{0}; // all data rows present and the rows agree
    std::atomic<std::uint64_t> damagedRows{0}; // rows (data or recovery) found damaged by the others
    std::atomic<std::uint64_t> disagreeingBlocks{0}; // rows that disagree with nothing to tell which is damaged
    std::atomic<std::uint64_t> implausibleRebuilds{0}; // rebuilt packets that are not a packet of their place
    // The stream's recovery rows 1 and up follow another code than ours: they rebuild and check
    // nothing (row 0 does).
    std::atomic<bool> furtherRowsForeign{false};
    std::atomic<std::uint64_t> suppressedLogLines{0};

private:
    struct PacketSlot {
        std::int32_t state = 2; // 0 row of a block, 1 held normal packet, 2 free
        std::uint32_t length = 0;
        std::uint64_t timestamp = 0;
        std::uint64_t duration = 0;
        std::int32_t port = 0;
        std::uint8_t* data = nullptr; // slotBytes bytes in the store's payload area
    };
    struct PacketStore {
        std::vector<PacketSlot> slots;
        platform::ZeroPages<std::uint8_t> payload; // pages mapped as slots are first used
        std::vector<std::int32_t> free; // stack, slot 0 on top after construction
        struct Entry {
            std::uint64_t timestamp;
            std::int32_t slot;
        };
        std::vector<Entry> index; // ascending timestamp, equal keys in insertion order
        void init();
        std::int32_t take(std::uint64_t timestamp) noexcept;
        void release(std::int32_t slot) noexcept;
        void eraseIndex(std::int32_t slot) noexcept;
    };
    struct BlockEntry {
        std::uint64_t start;
        RedundancyBlockDecoder* block;
    };

    bool insertRow(std::uint32_t row, std::uint8_t* data, std::uint32_t length, std::int32_t kind,
        RedundancyBlockDecoder& block) noexcept;
    bool fileNormalPacket(std::uint64_t timestamp, std::uint64_t duration, std::span<const std::uint8_t> bytes,
        std::int32_t port, RedundancyBlockDecoder& block) noexcept;
    void recoverBlock(RedundancyBlockDecoder& block) noexcept;
    void dropRow(RedundancyBlockDecoder& block, int row) noexcept;
    // The rows disagree and nothing tells which one is damaged: the block is lost.
    void muteContradicted(RedundancyBlockDecoder& block) noexcept;
    // What noteRowCode left in rowCheck_: the solution of the block's present rows and its result,
    // unless it solved nothing or solved other blocks after it.
    struct NotedSolution {
        bool solved = false;
        RowCheck::Result result = RowCheck::Result::failed;
    };
    // What a block whose data packets all came says of the code the sender's rows 1 and up follow;
    // blocks that waited for that word are decided.
    NotedSolution noteRowCode(RedundancyBlockDecoder& block) noexcept;
    // The blocks of `whole`'s stream that wait for a whole block's word on the code are lost (rows
    // 1 and up agreed: their contradiction is damage) or rebuilt from row 0; whether there were any.
    bool decideAwaitingCode(const RedundancyBlockDecoder& whole, bool furtherRowAgrees) noexcept;
    // The rows of the block that rebuild and check packets: every present row, but rows 1 and up
    // of a sender whose rows 1 and up follow another code.
    RowCheck::RowSet rowsInUse(const RedundancyBlockDecoder& block) const noexcept;
    // Copies the rebuilt data rows that are packets of their place out for the hand-over.
    void takeRebuilt(RedundancyBlockDecoder& block, const RowCheck::RowSet& missing) noexcept;
    RedundancyBlockDecoder* obtainContext(std::uint64_t timestamp) noexcept;
    void addRecoveryToBlock(std::span<const std::uint8_t> payload, const TRP::RecoveryHeader& header,
        std::uint64_t last, std::int32_t port, RedundancyBlockDecoder& block) noexcept;
    enum class RowVerdict { refused, filed, rival };
    RowVerdict acceptRecoveryRow(const TRP::RecoveryHeader& header, std::uint64_t last, std::uint8_t* destination,
        std::uint32_t length, std::int32_t port, RedundancyBlockDecoder& block) noexcept;
    bool rowIsSound(
        const TRP::RecoveryHeader& header, std::uint32_t length, const RedundancyBlockDecoder& block) noexcept;
    void refuseRow(RedundancyBlockDecoder& block, const TRP::RecoveryHeader& header, std::uint32_t length) noexcept;
    // Whether the block's filed packets or the stream's next block refute geometry `g` (RowMembership).
    bool refuted(const RedundancyBlockDecoder& block, const RedundancyBlockDecoder::Geometry& g) const noexcept;
    void configure(RedundancyBlockDecoder& block, const RedundancyBlockDecoder::Geometry& g) noexcept;
    void unfileRows(RedundancyBlockDecoder& block) noexcept;
    void switchToRival(RedundancyBlockDecoder& block) noexcept;
    void countRefused(RedundancyBlockDecoder& block, std::int32_t rows) noexcept;
    void dropRival(RedundancyBlockDecoder& block) noexcept;
    void settle(RedundancyBlockDecoder& block) noexcept;
    void settleOthers(const RedundancyBlockDecoder& configured) noexcept;
    void readoptUnfiled(std::int32_t port) noexcept;
    bool streamPassed(const RedundancyBlockDecoder& block) const noexcept;
    void adoptHeld(RedundancyBlockDecoder& block) noexcept;
    void holdPacket(std::uint64_t timestamp, std::uint64_t duration, std::span<const std::uint8_t> bytes,
        std::int32_t port) noexcept;
    void checkDecoderDelay(std::uint64_t first, std::uint64_t last) noexcept;
    void releaseBlockAt(std::size_t mapIndex) noexcept;
    void handOverRebuilt() noexcept;
    void bitstreamError() noexcept;
    // Each kind of line at most once a second, the ones left out counted (suppressedLogLines)
    // and summed up before the next.
    template <typename... Args>
    void report(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) noexcept
    {
        const std::uint64_t before = repeats_.leftOut();
        repeats_.log(config_.logger, clock_(), level, format, std::forward<Args>(args)...);
        suppressedLogLines.fetch_add(repeats_.leftOut() - before, std::memory_order_relaxed);
    }

    ZozuzoriInstanceConfig& config_;
    PacketCallback callback_;
    DamageCallback damaged_;
    std::function<std::int64_t()> clock_;
    std::uint32_t outputSampleRate_;
    const std::atomic<float>* delaySource_ = &decoderDelaySeconds;
    const PlayoutClock* playout_ = nullptr;
    bool delayWarned_ = false;
    std::uint32_t lastDelaySamples_ = 0;
    RowCheck rowCheck_;
    SenderRowCode rowCode_;
    std::vector<RedundancyBlockDecoder> blocks_;
    std::vector<RedundancyBlockDecoder*> freeBlocks_;
    std::vector<BlockEntry> blockMap_; // ascending start, one entry per key
    PacketStore rowSlots_;
    PacketStore heldPackets_;
    // Rebuilt packets are copied here before the first is handed over: the hand-over re-enters
    // the receiver, which may release the very block they were rebuilt in.
    std::unique_ptr<std::uint8_t[]> rebuilt_;
    std::vector<std::uint32_t> rebuiltLengths_;
    std::int32_t rebuiltPort_ = 0;
    bool handingOver_ = false;
    // The newest block whose rows agree: while they flow, a packet after it waits for its own
    // block's rows.
    struct Rows {
        bool seen = false;
        std::int32_t port = 0;
        std::uint64_t end = 0; // last timestamp (32-bit value)
        std::uint64_t span = 0; // samples
    };
    Rows rows_;
    bool unfiled_ = false; // data rows went back to the held packets since the last re-adoption
    ZozuzoriLogger::LogRepeatLimiter repeats_;
};
