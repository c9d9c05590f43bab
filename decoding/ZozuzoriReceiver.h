#pragma once

#include "codec/DecodeContext.h"
#include "codec/DecodedAudioRing.h"
#include "codec/TrpPacket.h"
#include "codec/ZozuzoriBlockDecoder.h"
#include "decoding/ReceiverOutput.h"
#include "platform/ZeroPages.h"
#include "reception/PacketSink.h"

#include <array>
#include <cstdint>
#include <memory>

class ZozuzoriInstanceConfig;

// The decoding receiver: the packet sink behind the transport receiver. It files every accepted
// packet in the decode context that expects its timestamp, decodes it with the block decoder into
// the DecodedAudioRing, and keeps early packets in a queue until their context is ready. A reset
// packet opens a context at its timestamp; each decoded packet moves the context's expected
// timestamp on by the packet's duration, and wakes the receiver's output side, which plays the
// decoded blocks out. A range move empties the contexts, the queue and the ring's records and
// moves the output side's write position.
//
// Contexts, the map of contexts by expected timestamp, the free stack and the packet queue are
// fixed pools sized at construction and touched only by the processing thread (or after every
// receiver thread has stopped), so they take no lock and allocate nothing per packet.
class ZozuzoriReceiver final : public PacketSink {
public:
    static constexpr std::size_t contextCount = 1024;
    static constexpr std::size_t queueCapacity = 1024;

    // `decodedAudio` (which the block decoder writes) and `output` outlive the receiver.
    ZozuzoriReceiver(ZozuzoriInstanceConfig& config, DecodedAudioRing& decodedAudio, ReceiverOutput& output);
    ~ZozuzoriReceiver() override;
    ZozuzoriReceiver(const ZozuzoriReceiver&) = delete;
    ZozuzoriReceiver& operator=(const ZozuzoriReceiver&) = delete;

    bool onPacket(const TRP::Packet& packet) override;
    // The entropy-coded data of a data packet must parse and end where the payload ends, under
    // the parameters of the stream it belongs to (the context that expects it, or the one that
    // waits nearest before it); a reset packet, or one without such a stream, passes.
    bool checkPacket(const TRP::Packet& packet) override;
    bool withdraw(std::uint64_t timestamp) override;
    // Restarts reception at `timestamp`: every context, queued packet and decoded block goes.
    void moveToTimestamp(std::uint64_t timestamp) override;
    // Before any block has been output since the last move, and up to one second back.
    bool rewindStart(std::uint64_t timestamp) override;
    // Empties the packet queue, frees every context and drops every decoded-block record. Also
    // once the receiver's threads have stopped, so that a restart begins empty.
    void clearPacketBuffers() noexcept;

    DecodedAudioRing& decodedAudio() noexcept { return decodedAudio_; }
    ZozuzoriBlockDecoder& blockDecoder() noexcept { return *blockDecoder_; }

    // Pool levels (processing thread, or while stopped).
    std::size_t freeContextCount() const noexcept { return freeCount_; }
    std::size_t contextsInUse() const noexcept { return usemapCount_; }
    std::size_t queuedPacketCount() const noexcept { return queueCount_; }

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
    DecodeContext* contextAt(std::size_t index) const noexcept;
    void pushFree(DecodeContext& context) noexcept;
    void updateUsemap(std::uint64_t decodedTimestamp, DecodeContext& context) noexcept;
    void queuePacket(const TRP::Packet& packet) noexcept;
    std::uint32_t processQueuedPackets(DecodeContext& context) noexcept;
    void releaseOutOfRangeContexts() noexcept;
    void removeObsoletePackets() noexcept;
    bool inRange(std::uint64_t timestamp) noexcept;

    std::size_t findUsemap(std::uint64_t key) const noexcept; // usemapCount_ when absent
    // The context that waits nearest before `timestamp`, within a second of it: the stream a
    // packet that waits for its predecessor belongs to. Null when there is none.
    DecodeContext* waitingBefore(std::uint64_t timestamp) const noexcept;
    std::size_t findQueue(std::uint64_t key) const noexcept; // queueCount_ when absent
    void eraseQueue(std::size_t index) noexcept;

    ZozuzoriInstanceConfig& config;
    DecodedAudioRing& decodedAudio_;
    ReceiverOutput& output_;
    std::unique_ptr<ZozuzoriBlockDecoder> blockDecoder_;
    // Half the width of the windows around the write and read positions that contexts and
    // queued packets must lie in: the transport receiver's range.
    const std::uint64_t rangeSpan_;

    // The contexts' memory is mapped on first touch and each context built when it is first
    // handed out: a stream or two use a few of the 1,024 (about 20 KB each).
    platform::ZeroPages<unsigned char> contextStore_;
    std::array<bool, contextCount> contextBuilt_{};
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
};
