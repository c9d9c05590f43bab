#pragma once

#include "foundation/LogRepeatLimiter.h"
#include "reception/DatagramHandler.h"
#include "reception/LogRateLimiter.h"
#include "reception/PacketArrivalWatchDog.h"
#include "reception/PacketFraming.h"
#include "reception/PacketRegistry.h"
#include "reception/PacketSink.h"
#include "reception/PlayoutClock.h"
#include "reception/Receiver.h"
#include "reception/RecoveryLayer.h"
#include "reception/RedundancyManager.h"
#include "reception/RestartWatch.h"
#include "reception/RowsWait.h"
#include "reception/StreamMarkerEvents.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// Where a data packet's timestamp lies relative to the receiver's range.
enum class TimestampClass : std::uint8_t {
    inRange = 0, // in the window around the write position, at or after it
    moveRange = 1, // outside both windows, and the range may move now
    nearPlayback = 2, // outside the write window but inside the window around the read position
    discard = 3, // outside both windows and no move allowed now
    late = 4, // in the window around the write position but before it
};

// The transport receiver, where reception ends: keeps the stream on one listening port, sends
// recovery packets to the recovery layer, and accepts data packets in stream order. Acceptance
// parses and frames a data packet, keeps the timestamp range in step with the stream (moving it
// when the stream jumps), drops packets that are out of range, duplicated or too late, and hands
// the rest to the packet sink given at construction. The positions it measures packets against
// come from the play-out clock given with it. It owns the socket end (Networking::Receiver), whose
// datagram handler it is, and passes the destination list and the start and stop on to it.
// Acceptance runs on the processing thread, without locks; restored packets re-enter acceptPacket
// from the recovery layer on the same thread.
//
// While the stream carries recovery rows, an accepted data packet, checked as far as it can be
// without its predecessor, may wait for the rows of its block to be checked against each other
// (RowsWait, within what the play-out clock's delay leaves): a packet damaged on the way in a way
// that still decodes shows there, and is then dropped and rebuilt instead of being decoded.
//
// The sink and the clock outlive the receiver: the receiver's threads end in its destructor.
// Large (the datagram ring alone is 2 MB): allocate it on the heap.
class TRPReceiver : public DatagramHandler {
public:
    // onDatagram results other than an accepted packet's timestamp.
    static constexpr std::int64_t recoveryFiled = -1;
    static constexpr std::int64_t notAccepted = -2;
    static constexpr std::int64_t outOfRangeForRecovery = -3;
    static constexpr std::int64_t recoveryOutOfRange = -4;
    static constexpr std::int64_t invalidRecovery = -5;
    static constexpr std::int64_t otherPort = -6;

    static constexpr double moveIntervalSeconds = 6.0; // between two range moves
    static constexpr double quietAfterMoveSeconds = 1.0; // late packets after a move are expected
    static constexpr std::uint64_t rangeSeconds = 15;

    // With recovery rows of its own (a RedundancyManager whose rebuilt packets come back here).
    TRPReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, PacketSink& sink, PlayoutClock& clock,
        ReceptionSettings settings = {});
    // With the recovery layer given (null: none), for tests of acceptance alone.
    TRPReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, PacketSink& sink, PlayoutClock& clock,
        ReceptionSettings settings, RecoveryLayer* recovery);
    ~TRPReceiver() override;

    TRPReceiver(const TRPReceiver&) = delete;
    TRPReceiver& operator=(const TRPReceiver&) = delete;

    // Losses the output has passed are reported even while no packet arrives.
    void onIdle() noexcept override;
    // Packets waiting for their recovery rows go on at their time though no datagram follows them.
    // Packets waiting for their recovery rows go on at their time, and a confirmed restart is
    // followed once the old timeline played out, though no datagram follows them.
    std::int64_t heldPacketDueNs() noexcept override;
    void onHeldPacketDue() noexcept override;
    std::int64_t handOverWindowNs() const noexcept override { return clock_.handOverWindowNs(); }
    void onHandedOverDone() noexcept override { clock_.onHandedOverDone(); }
    std::int64_t onDatagram(std::span<const std::uint8_t> bytes, std::int64_t& arrivalTime, std::int32_t port,
        bool higherPriority) override;
    std::int32_t currentPort() const noexcept override { return listeningPort_.load(std::memory_order_acquire); }

    // The socket and processing threads (see Networking::Receiver) and the watchdog's stream
    // watch. Stop also on a stopped receiver; it drops every destination.
    void start();
    void stop();
    bool running() const noexcept { return sockets_.running(); }

    // The destination list of the socket end (see Networking::Receiver).
    std::int32_t addDestination() { return sockets_.addDestination(); }
    bool eraseDestination(std::int32_t id) { return sockets_.eraseDestination(id); }
    bool setDestinationPort(std::int32_t id, std::int32_t port) { return sockets_.setDestinationPort(id, port); }
    bool setDestinationPriority(std::int32_t id, std::int32_t priority)
    {
        return sockets_.setDestinationPriority(id, priority);
    }
    bool subscribeMulticast(std::int32_t id, std::string_view group, std::string_view interfaceAddress)
    {
        return sockets_.subscribeMulticast(id, group, interfaceAddress);
    }
    std::size_t destinationCount() const { return sockets_.destinationCount(); }
    bool hasDestination(std::int32_t id) { return sockets_.hasDestination(id); }
    // Failed socket opens and joins tried again (the watchdog's tick calls it).
    void retryFailedSources(std::int64_t nowNs) { sockets_.retryFailedSources(nowNs); }

    ReceptionCounters& counters() noexcept { return counters_; }
    const ReceptionCounters& counters() const noexcept { return counters_; }
    StreamDecryptor& decryptor() noexcept { return sockets_.decryptor(); }

    // Parses, checks and hands on one data packet; fills `header` also when it refuses (with
    // headerLength 0 when the packet is malformed). True when the packet sink took the packet, or
    // when the packet waits for its recovery rows.
    bool acceptPacket(std::span<const std::uint8_t> bytes, bool recovered, std::int64_t& arrivalTime,
        TRP::Header& header, std::int32_t port);

    TimestampClass classifyTimestamp(std::uint64_t timestamp);
    bool mayMoveTimestampRange();
    void moveTimestampRange(std::uint64_t timestamp);

    // The receiver's own recovery rows; only for a receiver built with them.
    RedundancyManager& redundancy() noexcept { return *ownRecovery_; }

    PacketArrivalWatchDog& watchdog() noexcept { return watchdog_; }
    // Where the stream-state marker events go; before start().
    void setMarkerEvents(StreamMarkerEvents* events) noexcept
    {
        settings_.markerEvents = events;
        watchdog_.setMarkerEvents(events);
    }
    const PacketRegistry& registry() const noexcept { return registry_; }
    // Data packets waiting for their recovery rows (processing thread, or while stopped).
    std::size_t awaitingCount() const noexcept { return rowsWait_.count(); }
    // Half the width of the range windows: 15 s of samples at the output rate.
    std::uint64_t rangeSpan() const noexcept { return rangeSpan_; }

private:
    std::int64_t now() const { return settings_.clock(); }
    // Parses the data header and frames the body into packet_, reporting malformed packets.
    bool parseAndFrame(std::span<const std::uint8_t> bytes, TRP::Header& header, bool recovered);
    bool wireLog() noexcept { return wireLog_.allow(now()); }
    // A version byte above the newest is taken for a newer sender only when several datagrams in a
    // row carry it; one among the stream's own packets is garbage.
    bool newerVersionConfirmed(std::uint8_t version) noexcept;
    void postMarker(StreamMarkerEvents::Code code);
    // Moves to the timeline the restart watch confirmed and accepts the packets it kept.
    void followRestart();
    // Follows a confirmed restart once what was taken of the old timeline has been written out
    // (or at once, `streamPaused`, or when the watch can keep no more).
    void followConfirmedRestart(bool streamPaused);
    // Whether a packet at `timestamp` lies on the grid of the stream being played: a whole number of
    // its packets from the end of the newest one taken on it (true while none was).
    bool onPlayedGrid(std::uint64_t timestamp) const noexcept;
    // A packet of the stream being played was taken.
    void notePlayed(std::uint64_t timestamp, std::uint32_t duration, bool reset) noexcept;
    std::uint64_t nominalPackets(std::uint64_t samples) const noexcept;
    // Hands packet_ (or a waiting packet) to the sink; a damaged one counts as never received.
    bool deliver(const TRP::Packet& packet);
    // Keeps packet_ until its recovery rows are checked, when they are on their way; false when
    // it goes on at once (or was found damaged: `damaged` set).
    bool await(bool& damaged);
    // The recovery rows showed a received packet damaged.
    void onRowsShowDamaged(std::uint64_t timestamp, std::int32_t port);
    void countDamaged(std::uint64_t timestamp, bool recovered);
    // The recovery layer's check of a rebuilt packet: framed and checked by the sink.
    bool plausiblePacket(std::span<const std::uint8_t> bytes);

    // What the registry reports, passed on to the receiver. A separate small object rather than a
    // base class: the receiver is megabytes large, and a base that far inside it confuses the
    // undefined-behaviour checker's type test.
    // What the rows' wait asks of the receiver: the recovery layer's view of a block, and where a
    // packet goes on.
    class WaitRoad final : public RowsWait::Road {
    public:
        explicit WaitRoad(TRPReceiver& owner) noexcept
            : owner_(owner)
        {
        }
        bool awaitsRows(std::uint64_t timestamp, std::int32_t port) const noexcept override
        {
            return owner_.recovery_ != nullptr && owner_.recovery_->awaitsRows(timestamp, port);
        }
        void release(const TRP::Packet& packet) override { owner_.deliver(packet); }

    private:
        TRPReceiver& owner_;
    };

    class RegistryEvents final : public PacketRegistry::Listener {
    public:
        explicit RegistryEvents(TRPReceiver& owner) noexcept
            : owner_(owner)
        {
        }
        std::uint64_t currentWritePosition() noexcept override { return owner_.clock_.writePosition(); }
        void timestampExpired(std::uint64_t timestamp) noexcept override;
        void samplesMissed(std::uint64_t missed, std::uint64_t expected, std::uint64_t received) noexcept override;
        void samplesSkipped(std::uint64_t skipped, std::uint64_t expected, std::uint64_t received) noexcept override;
        void doubleStream(std::uint64_t expected) noexcept override;

    private:
        TRPReceiver& owner_;
    };

    ZozuzoriInstanceConfig& config;
    ReceptionSettings settings_;
    // The socket end; its threads call this receiver, so they end (stop) before anything below goes.
    Networking::Receiver sockets_;
    ReceptionCounters& counters_; // the socket end's, shared by both halves of reception
    std::uint64_t rangeSpan_;
    std::uint32_t outputSampleRate_;
    std::int64_t lastRangeMoveTime_ = 0;
    bool rangeMoved_ = false; // no move yet: the first one is allowed at once
    std::atomic<std::int32_t> listeningPort_{0};
    std::atomic<bool> portSwitchPending_{true};
    PacketSink& sink_;
    PlayoutClock& clock_;
    std::unique_ptr<RedundancyManager> ownRecovery_; // null when the layer was given
    RecoveryLayer* recovery_;
    PacketRegistry registry_;
    RegistryEvents registryEvents_{*this};
    LogRateLimiter wireLog_;
    ZozuzoriLogger::LogRepeatLimiter repeats_; // lines that damage repeats at packet rate
    std::uint8_t newerCandidate_ = 0;
    int newerStreak_ = 0;
    RestartWatch restartWatch_;
    bool replaying_ = false; // the restart watch's packets are being accepted
    // The end of the newest packet taken on the grid of the stream being played since the range
    // last moved, and the length of the stream's packets (samples).
    std::uint64_t playedEnd_ = 0;
    std::uint32_t playedStep_ = 0;
    bool playedKnown_ = false;
    // The datagrams that could not be read (undecodable()) as counted at the last accepted packet:
    // a return of the stream reports those since, not the late, duplicate or out-of-range packets
    // that came meanwhile (a new sender's first packets, its timestamps begun anew, arrive late).
    std::atomic<std::uint64_t> undecodableAtAccept_{0};
    std::uint64_t undecodable() const noexcept;
    TRP::Packet packet_; // built in place, no packet record on the stack or the heap per datagram
    TRP::Packet checked_; // a rebuilt packet framed for plausiblePacket
    WaitRoad waitRoad_{*this};
    RowsWait rowsWait_;
    PacketArrivalWatchDog watchdog_; // last: its thread starts once everything it reaches exists
};
