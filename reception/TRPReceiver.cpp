#include "reception/TRPReceiver.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "reception/StreamMarkerEvents.h"

#include <algorithm>
#include <limits>
#include <optional>

static_assert(static_cast<int>(TimestampClass::inRange) == 0 && static_cast<int>(TimestampClass::moveRange) == 1
    && static_cast<int>(TimestampClass::nearPlayback) == 2 && static_cast<int>(TimestampClass::discard) == 3
    && static_cast<int>(TimestampClass::late) == 4);

using ZozuzoriLogger::LOG_CRITICAL;
using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_ERROR;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_TRACE;
using ZozuzoriLogger::LOG_WARNING;

TRPReceiver::TRPReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, PacketSink& sink,
    PlayoutClock& clock, ReceptionSettings settings, RecoveryLayer* recovery)
    : config(config)
    , settings_(std::move(settings))
    , sockets_(config, keyTexts, *this, settings_)
    , counters_(sockets_.counters())
    , rangeSpan_(rangeSeconds * config.sampleRate)
    , outputSampleRate_(config.sampleRate)
    , sink_(sink)
    , clock_(clock)
    , recovery_(recovery)
    , registry_(config.sampleRate)
    , wireLog_(settings_.wireLogLinesPerSecond, counters_.suppressedLogLines)
    , rowsWait_(config.logger, counters_.suppressedLogLines, clock, waitRoad_)
    , watchdog_(config, settings_, [this](std::int64_t nowNs) { sockets_.retryFailedSources(nowNs); })
{
}

TRPReceiver::TRPReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, PacketSink& sink,
    PlayoutClock& clock, ReceptionSettings settings)
    : TRPReceiver(config, keyTexts, sink, clock, std::move(settings), nullptr)
{
    // Rebuilt packets come back through acceptance with the recovered flag, on the processing
    // thread that filed the rows.
    ownRecovery_ = std::make_unique<RedundancyManager>(
        config,
        [this](std::span<const std::uint8_t> bytes, std::int64_t arrival, std::int32_t port) {
            TRP::Header header;
            acceptPacket(bytes, true, arrival, header, port);
        },
        settings_.clock, config.sampleRate,
        [this](std::uint64_t timestamp, std::int32_t port) { onRowsShowDamaged(timestamp, port); },
        [this](std::span<const std::uint8_t> bytes) { return plausiblePacket(bytes); });
    ownRecovery_->followDelay(settings_.decoderDelaySeconds);
    ownRecovery_->followPlayout(&clock_);
    recovery_ = ownRecovery_.get();
}

TRPReceiver::~TRPReceiver()
{
    stop();
    recovery_ = nullptr;
}

void TRPReceiver::start()
{
    // The first stream after a start is a start.
    watchdog_.firstPacketPending.store(true);
    sockets_.start();
    watchdog_.receiving.store(true);
}

void TRPReceiver::stop()
{
    sockets_.stop();
    watchdog_.receiving.store(false);
    portSwitchPending_.store(true);
    // The threads are gone: what waited for its recovery rows belongs to a stream that is over.
    rowsWait_.clear(false);
}

std::int64_t TRPReceiver::onDatagram(
    std::span<const std::uint8_t> bytes, std::int64_t& arrivalTime, std::int32_t port, bool higherPriority)
{
    if (port != listeningPort_.load(std::memory_order_relaxed)) {
        if (mayMoveTimestampRange() || (higherPriority && TRP::isResetDataPacket(bytes))) {
            listeningPort_.store(port, std::memory_order_release);
            portSwitchPending_.store(true);
            counters_.portSwitches.fetch_add(1, std::memory_order_relaxed);
            config.logger.log(LOG_INFO, "Switching to stream(s) on port {}", port);
        } else {
            counters_.otherPortDrops.fetch_add(1, std::memory_order_relaxed);
            if (wireLog())
                config.logger.log(
                    LOG_TRACE, "Skipping packet from port {} as that is not the current listening port", port);
            return otherPort;
        }
    }
    watchdog_.uselessPackets.fetch_add(1, std::memory_order_relaxed);

    if (TRP::isRecoveryPacket(bytes)) {
        TRP::RecoveryHeader header;
        if (!TRP::parseRecoveryHeader(bytes, header)) {
            counters_.invalidRecoveryHeaders.fetch_add(1, std::memory_order_relaxed);
            if (wireLog())
                config.logger.log(LOG_ERROR, "Received invalid recovery packet");
            return invalidRecovery;
        }
        if (header.version > TRP::newestVersion) {
            if (!newerVersionConfirmed(header.version)) {
                if (wireLog())
                    config.logger.log(
                        LOG_ERROR, "Garbage datagram received - version byte {} in a recovery packet", header.version);
            } else if (wireLog()) {
                config.logger.log(LOG_ERROR,
                    "Recovery packet received is from a newer version of Zozuzori! Packet version is {}.",
                    header.version + 1);
            }
        } else {
            newerStreak_ = 0;
        }
        if (classifyTimestamp(header.timestamp) == TimestampClass::discard) {
            counters_.recoveryOutOfRange.fetch_add(1, std::memory_order_relaxed);
            if (wireLog())
                config.logger.log(LOG_TRACE,
                    "Ignoring recovery packet with ts {}, k {}, m {} because it is out of range", header.timestamp,
                    header.k, header.m);
            return recoveryOutOfRange;
        }
        counters_.recoveryPackets.fetch_add(1, std::memory_order_relaxed);
        if (recovery_ != nullptr)
            recovery_->addRecoveryPacket(bytes, header, port);
        rowsWait_.releaseDue(false, now());
        return recoveryFiled;
    }

    TRP::Header header;
    if (!acceptPacket(bytes, false, arrivalTime, header, port))
        return notAccepted;
    if (classifyTimestamp(header.timestamp) == TimestampClass::discard) {
        if (wireLog())
            config.logger.log(
                LOG_TRACE, "Ignoring normal packet for recovery with ts {}, it is out of range", header.timestamp);
        return outOfRangeForRecovery;
    }
    if (recovery_ != nullptr)
        recovery_->addNormalPacket(bytes, port, header);
    rowsWait_.releaseDue(false, now());
    return static_cast<std::int64_t>(header.timestamp);
}

std::uint64_t TRPReceiver::undecodable() const noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    return counters_.decryptionFailures.load(relaxed) + counters_.unreadableDatagrams.load(relaxed)
        + counters_.invalidHeaders.load(relaxed) + counters_.newerVersions.load(relaxed)
        + counters_.invalidRecoveryHeaders.load(relaxed);
}

bool TRPReceiver::parseAndFrame(std::span<const std::uint8_t> bytes, TRP::Header& header, bool recovered)
{
    switch (TRP::parseHeader(bytes, header)) {
    case TRP::HeaderStatus::ok: newerStreak_ = 0; break;
    case TRP::HeaderStatus::newerVersion:
        if (!recovered && !newerVersionConfirmed(header.version)) {
            counters_.invalidHeaders.fetch_add(1, std::memory_order_relaxed);
            if (wireLog())
                config.logger.log(
                    LOG_ERROR, "Garbage datagram received - version byte {}, {} bytes", header.version, bytes.size());
            return false;
        }
        counters_.newerVersions.fetch_add(1, std::memory_order_relaxed);
        if (auto sink = config.statusSink())
            sink->onVersionMismatch(header.version);
        if (wireLog())
            config.logger.log(LOG_ERROR,
                "Packet received is from a newer version of Zozuzori! Packet version is {}. Cannot "
                "decode. (Recovered: {})",
                header.version + 1, recovered);
        return false;
    case TRP::HeaderStatus::tooShort:
    case TRP::HeaderStatus::truncated:
        counters_.invalidHeaders.fetch_add(1, std::memory_order_relaxed);
        if (wireLog()) {
            config.statusMessages.post(2, "Bitstream error - decoding failed. Check the log for details");
            config.logger.log(
                LOG_ERROR, "Invalid packet received - too small for valid header! Received {} bytes", bytes.size());
        }
        return false;
    }
    if (!TRP::frameBody(bytes, header, packet_)) {
        header.headerLength = 0;
        counters_.invalidHeaders.fetch_add(1, std::memory_order_relaxed);
        if (wireLog()) {
            config.statusMessages.post(2, "Bitstream error - decoding failed. Check the log for details");
            config.logger.log(LOG_ERROR,
                "Invalid packet received - reset block and extensions run past the end of the packet! "
                "Received {} bytes",
                bytes.size());
        }
        return false;
    }
    // A reset packet's ancillary bytes go to whoever installed itself, with the packet's timestamp.
    if (packet_.ancillaryPresent) {
        const std::size_t at = static_cast<std::size_t>(packet_.headerLength + packet_.ancillaryOffset);
        config.ancillaryData.deliver(header.timestamp, bytes.data() + at, packet_.ancillaryLength);
    }
    return true;
}

bool TRPReceiver::newerVersionConfirmed(std::uint8_t version) noexcept
{
    constexpr int confirming = 3;
    if (version != newerCandidate_ || newerStreak_ == 0) {
        newerCandidate_ = version;
        newerStreak_ = 0;
    }
    newerStreak_ = std::min(newerStreak_ + 1, confirming);
    return newerStreak_ >= confirming;
}

bool TRPReceiver::acceptPacket(std::span<const std::uint8_t> bytes, bool recovered, std::int64_t& arrivalTime,
    TRP::Header& header, std::int32_t port)
{
    // Whatever no longer waits for its recovery rows goes first, in stream order, and before
    // packet_ is built for this packet: a hand-over may bring a rebuilt packet back through here.
    // Before a rebuilt packet only what comes before it: the packets after it wait for it (its
    // block's rows may have come after later blocks', and a reset packet among those handed on
    // first would start the stream anew ahead of it).
    std::optional<std::uint64_t> before;
    TRP::Header peek;
    if (recovered && TRP::parseHeader(bytes, peek) == TRP::HeaderStatus::ok)
        before = peek.timestamp;
    rowsWait_.releaseDue(false, now(), before);
    if (!recovered && !replaying_)
        followConfirmedRestart(false);
    if (!parseAndFrame(bytes, header, recovered))
        return false;
    const std::uint64_t timestamp = header.timestamp;

    if (portSwitchPending_.exchange(false))
        moveTimestampRange(timestamp);

    const TimestampClass placement = classifyTimestamp(timestamp);
    // A sender that restarted on another timeline is followed once its packets confirm it.
    // A single packet never moves the range, whatever its header says: a damaged timestamp would
    // take the whole receiver off the stream.
    const bool outside = placement == TimestampClass::discard || placement == TimestampClass::late
        || placement == TimestampClass::moveRange;
    if (!recovered && !replaying_) {
        // A sender that restarted a little behind its old timeline: its reset packet overlaps
        // what the stream being played delivered (off that stream's grid), and the packets after
        // it land among the old timeline's places, which only that reset packet can decode. Both
        // go to the restart watch rather than being refused as late, dropped as damaged headers,
        // or decoded as the old stream's.
        const bool offGrid = !onPlayedGrid(timestamp);
        const bool overlapping = header.reset && offGrid && playedKnown_ && Timestamp::isLater(playedEnd_, timestamp);
        const bool continuing = !header.reset && offGrid && restartWatch_.continues(timestamp, header.duration);
        if (outside || overlapping || continuing) {
            switch (restartWatch_.offer(bytes, timestamp, header.duration, header.reset, arrivalTime, port)) {
            case RestartWatch::Taken::no: break;
            case RestartWatch::Taken::held:
                if (outside)
                    break; // dropped below as before, kept all the same
                config.logger.log(
                    LOG_DEBUG, "Packet {} kept: it may belong to a restarted sender's timeline", timestamp);
                return false;
            case RestartWatch::Taken::confirmed:
                // What was taken of the old timeline plays out first; then the new one is followed.
                rowsWait_.releaseDue(true, now());
                followConfirmedRestart(false);
                return false;
            }
        }
    }
    switch (placement) {
    case TimestampClass::moveRange:
    case TimestampClass::discard:
        counters_.outOfRangeDrops.fetch_add(1, std::memory_order_relaxed);
        if (wireLog())
            config.logger.log(LOG_TRACE, "Ignoring packet timestamped {}, it seems to be out of range", timestamp);
        return false;
    case TimestampClass::nearPlayback:
        if (wireLog())
            config.logger.log(LOG_WARNING, "Received out of range packet {}, but playback timestamp is {}, accepting",
                timestamp, clock_.readPosition());
        break;
    case TimestampClass::inRange:
    case TimestampClass::late: break;
    }

    if (recovery_ != nullptr)
        recovery_->releaseStaleBlocks(clock_.writePosition());
    registry_.updateStatistics(now(), registryEvents_);

    if (registry_.isRegistered(timestamp)) {
        counters_.duplicates.fetch_add(1, std::memory_order_relaxed);
        if (wireLog())
            config.logger.log(LOG_TRACE, "Skipping packet timestamped {}, it seems to be a duplicate", timestamp);
        return false;
    }

    // The stream's first reset packet overtaken by the packets after it: nothing has been played
    // since the range was placed, so the stream starts at the reset packet instead of a whole
    // reset interval later.
    bool late = placement == TimestampClass::late;
    if (late && header.reset && !recovered && sink_.rewindStart(timestamp)) {
        late = false;
        config.logger.log(LOG_DEBUG, "Starting at the late first reset packet {}", timestamp);
    }
    if (late) {
        counters_.latePackets.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t w = clock_.writePosition();
        const bool justMoved
            = rangeMoved_ && static_cast<double>(now() - lastRangeMoveTime_) / 1e9 < quietAfterMoveSeconds;
        if (justMoved) {
            if (wireLog())
                config.logger.log(LOG_TRACE,
                    "Packet timestamped {} arrived much too late (minimum useful timestamp {})", timestamp, w);
        } else {
            const float latenessMs = static_cast<float>(Timestamp::distance(w, timestamp))
                / static_cast<float>(outputSampleRate_) * 1000.0f;
            if (auto sink = config.statusSink())
                sink->countLate(timestamp, latenessMs, recovered);
            if (wireLog())
                config.logger.log(LOG_WARNING,
                    "Packet timestamped {} arrived {} ms too late (minimum useful timestamp {})", timestamp, latenessMs,
                    w);
        }
        return false;
    }

    if (!registry_.registerPacket(timestamp, header.duration, arrivalTime, header.reset)) {
        counters_.registryFull.fetch_add(1, std::memory_order_relaxed);
        if (wireLog()) {
            const auto sizes = std::array<unsigned, 3>{static_cast<unsigned>(registry_.expirySize()),
                static_cast<unsigned>(registry_.orderSize()), static_cast<unsigned>(registry_.registeredSize())};
            config.statusMessages.post(
                3, "Packet buffer full - failed to register packet ({}, {}, {})", sizes[0], sizes[1], sizes[2]);
            config.logger.log(LOG_CRITICAL, "Packet buffer full - failed to register packet ({}, {}, {})", sizes[0],
                sizes[1], sizes[2]);
        }
    }

    packet_.recovered = recovered;
    packet_.arrival = arrivalTime;
    packet_.port = port;

    const bool first = watchdog_.firstPacketPending.exchange(false);
    if (first)
        config.logger.log(LOG_INFO, "Receiving packets.");
    if (!watchdog_.streamPresent.load() && watchdog_.receiving.load()) {
        // The first packets after a reported wait start the stream; later ones bring it back.
        const std::int32_t useless = watchdog_.uselessPackets.load();
        if (auto sink = config.statusSink()) {
            if (first) {
                sink->onStreamStart(watchdog_.elapsedSeconds());
            } else {
                const std::uint64_t since = undecodable() - undecodableAtAccept_.load(std::memory_order_relaxed);
                sink->onStreamBack(watchdog_.elapsedSeconds(),
                    static_cast<std::int32_t>(
                        std::min<std::uint64_t>(since, std::numeric_limits<std::int32_t>::max())));
            }
        }
        postMarker(StreamMarkerEvents::streamOkEvent);
        // The count holds the packet just accepted: the others came meanwhile and were not taken.
        const std::int32_t others = std::max(useless - 1, 0);
        if (!first && others == 0)
            config.logger.log(LOG_INFO, "Receiving packets again.");
        else if (!first)
            config.logger.log(LOG_INFO, "Receiving packets again ({} {} in the meantime not taken).", others,
                others == 1 ? "datagram" : "datagrams");
    }
    if (!replaying_ && !recovered)
        restartWatch_.notePlayedPacket();
    notePlayed(timestamp, header.duration, header.reset);
    watchdog_.uselessPackets.store(0);
    undecodableAtAccept_.store(undecodable(), std::memory_order_relaxed);
    watchdog_.streamPresent.store(true);
    watchdog_.restart();

    bool damaged = false;
    if (!recovered && await(damaged))
        return true;
    if (damaged) {
        countDamaged(timestamp, false);
        return false;
    }
    return deliver(packet_);
}

bool TRPReceiver::deliver(const TRP::Packet& packet)
{
    // Judged when it goes on, as its block's rows may have come while it waited: decoded, a
    // damaged header that reads as a reset packet would change the stream's settings.
    if (!packet.recovered && recovery_ != nullptr && recovery_->offTheGrid(packet.timestamp, packet.port)) {
        registry_.forget(packet.timestamp);
        counters_.damagedPackets.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t before = repeats_.leftOut();
        repeats_.log(config.logger, now(), LOG_WARNING,
            "Packet {} dropped: its timestamp lies between the places of its recovery block's packets (a header "
            "damaged on the way)",
            packet.timestamp);
        counters_.suppressedLogLines.fetch_add(repeats_.leftOut() - before, std::memory_order_relaxed);
        return false;
    }
    if (!sink_.onPacket(packet)) {
        countDamaged(packet.timestamp, packet.recovered);
        // Filed among its block's rows on arrival: the rows may rebuild it now.
        if (recovery_ != nullptr && !packet.recovered)
            recovery_->withdraw(packet.timestamp, packet.port);
        return false;
    }
    counters_.acceptedPackets.fetch_add(1, std::memory_order_relaxed);
    if (packet.recovered)
        counters_.recoveredPackets.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void TRPReceiver::countDamaged(std::uint64_t timestamp, bool recovered)
{
    registry_.forget(timestamp);
    counters_.damagedPackets.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t before = repeats_.leftOut();
    if (recovered)
        repeats_.log(config.logger, now(), LOG_WARNING,
            "Packet {} rebuilt from recovery rows could not be decoded: the rows it was rebuilt from do not fit "
            "together; it counts as lost",
            timestamp);
    else
        repeats_.log(config.logger, now(), LOG_WARNING,
            "Packet {} could not be decoded: damaged on the way (cut short, or its data changed), it counts as lost "
            "and is rebuilt if its block's recovery rows allow",
            timestamp);
    counters_.suppressedLogLines.fetch_add(repeats_.leftOut() - before, std::memory_order_relaxed);
}

bool TRPReceiver::await(bool& damaged)
{
    damaged = false;
    const RowsWait::Verdict verdict = rowsWait_.judge(packet_, now());
    if (!verdict.wait)
        return false;
    if (!sink_.checkPacket(packet_)) {
        damaged = true;
        return false;
    }
    return rowsWait_.hold(packet_, verdict.forRows, now());
}

bool TRPReceiver::plausiblePacket(std::span<const std::uint8_t> bytes)
{
    TRP::Header header;
    if (TRP::parseHeader(bytes, header) != TRP::HeaderStatus::ok || !TRP::frameBody(bytes, header, checked_))
        return false;
    return sink_.checkPacket(checked_);
}

void TRPReceiver::onRowsShowDamaged(std::uint64_t timestamp, std::int32_t port)
{
    if (rowsWait_.drop(timestamp, port)) {
        registry_.forget(timestamp);
        counters_.damagedPackets.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Passed on already: only a packet the sink still keeps for its predecessor can go.
    if (sink_.withdraw(timestamp)) {
        registry_.forget(timestamp);
        counters_.damagedPackets.fetch_add(1, std::memory_order_relaxed);
    }
}

bool TRPReceiver::onPlayedGrid(std::uint64_t timestamp) const noexcept
{
    if (!playedKnown_ || playedStep_ == 0)
        return true;
    // The signed distance on the 32-bit circle: packets of one sender follow each other without
    // gap or overlap, at its packets' length.
    const auto apart
        = static_cast<std::int32_t>(static_cast<std::uint32_t>(Timestamp::distance(timestamp, playedEnd_)));
    return apart % static_cast<std::int64_t>(playedStep_) == 0;
}

void TRPReceiver::notePlayed(std::uint64_t timestamp, std::uint32_t duration, bool reset) noexcept
{
    const std::uint64_t end = Timestamp::advance(timestamp, duration);
    // Only a packet of the stream's own length on its grid moves its end on: a timestamp damaged on
    // the way that still lies in range must not carry the end ahead, which would put the stream's
    // own packets off its grid. A reset packet where the stream ends may start another length.
    if (!playedKnown_ || (reset && timestamp == playedEnd_)) {
        playedEnd_ = end;
        playedStep_ = duration;
        playedKnown_ = true;
    } else if (duration == playedStep_ && onPlayedGrid(timestamp) && Timestamp::isLater(end, playedEnd_)) {
        playedEnd_ = end;
    }
}

void TRPReceiver::followConfirmedRestart(bool streamPaused)
{
    if (!restartWatch_.confirmed())
        return;
    // The old timeline's packets taken before the restart play out before the range moves, which
    // drops whatever of the stream has not been handed to the output yet: the output has written
    // up to the old timeline's end, and nothing of it waits for its recovery rows. A restart whose
    // store is full, or that the stream's pause leaves waiting, is followed at once.
    const bool drained
        = !playedKnown_ || (!Timestamp::isLater(playedEnd_, clock_.writePosition()) && rowsWait_.count() == 0);
    if (drained || streamPaused || restartWatch_.full())
        followRestart();
}

void TRPReceiver::followRestart()
{
    const std::uint64_t from = clock_.writePosition();
    const std::uint64_t to = restartWatch_.start();
    // The signed distance on the 32-bit circle: a restart moves either way, also across the wrap.
    const auto apart = static_cast<std::int32_t>(static_cast<std::uint32_t>(Timestamp::distance(to, from)));
    counters_.senderRestarts.fetch_add(1, std::memory_order_relaxed);
    config.logger.log(LOG_INFO, "Sender restarted: following its new timeline from timestamp {} ({:+.3f} s from {})",
        to, static_cast<double>(apart) / outputSampleRate_, from);
    if (watchdog_.streamPresent.load()) {
        if (auto sink = config.statusSink())
            sink->onStreamSwitch();
    }
    moveTimestampRange(to);
    // The packets that confirmed the restart are the start of the stream to play.
    replaying_ = true;
    for (const RestartWatch::Held& held : restartWatch_.held()) {
        TRP::Header header;
        std::int64_t arrival = held.arrival;
        acceptPacket({held.bytes.data(), held.length}, false, arrival, header, held.port);
    }
    replaying_ = false;
    restartWatch_.clear();
}

void TRPReceiver::postMarker(StreamMarkerEvents::Code code)
{
    StreamMarkerEvents* events = settings_.markerEvents;
    if (events != nullptr && events->enabled(code) && !events->post(code))
        config.logger.log(LOG_ERROR, "Notification execution skipped: too many notifications");
}

TimestampClass TRPReceiver::classifyTimestamp(std::uint64_t timestamp)
{
    switch (Timestamp::place(timestamp, clock_.writePosition(), rangeSpan_)) {
    case Timestamp::Window::before: return TimestampClass::late;
    case Timestamp::Window::atOrAfter: return TimestampClass::inRange;
    case Timestamp::Window::outside: break;
    }
    if (wireLog())
        config.logger.log(LOG_TRACE, "Received packet with out-of-range timestamp {}", timestamp);
    if (!clock_.hasBufferedOutput()
        && Timestamp::place(timestamp, Timestamp::low(clock_.readPosition()), rangeSpan_) != Timestamp::Window::outside)
        return TimestampClass::nearPlayback;
    if (mayMoveTimestampRange())
        return TimestampClass::moveRange;
    if (wireLog())
        config.logger.log(LOG_TRACE, "Discarding packet {}", timestamp);
    return TimestampClass::discard;
}

bool TRPReceiver::mayMoveTimestampRange()
{
    if (clock_.hasBufferedOutput())
        return false;
    if (rangeMoved_ && static_cast<double>(now() - lastRangeMoveTime_) / 1e9 < moveIntervalSeconds) {
        if (wireLog())
            config.logger.log(
                LOG_WARNING, "Last timestamp move was within the last second, another move not yet allowed");
        return false;
    }
    return true;
}

void TRPReceiver::onIdle() noexcept
{
    // The stream pauses: no rows are coming for what waits.
    rowsWait_.releaseDue(true, now());
    followConfirmedRestart(true);
    registry_.updateStatistics(now(), registryEvents_);
}

std::int64_t TRPReceiver::heldPacketDueNs() noexcept
{
    const std::int64_t rows = rowsWait_.dueInNs(now());
    if (!restartWatch_.confirmed())
        return rows;
    // A confirmed restart waits for the output to write the old timeline's end, which no
    // datagram announces: looked at every few milliseconds.
    constexpr std::int64_t restartLookNs = 2'000'000;
    return rows >= 0 ? std::min(rows, restartLookNs) : restartLookNs;
}

void TRPReceiver::onHeldPacketDue() noexcept
{
    rowsWait_.releaseDue(false, now());
    followConfirmedRestart(false);
}

void TRPReceiver::moveTimestampRange(std::uint64_t timestamp)
{
    config.logger.log(LOG_DEBUG, "Moving timestamp range to {}", timestamp);
    lastRangeMoveTime_ = now();
    rangeMoved_ = true;
    counters_.rangeMoves.fetch_add(1, std::memory_order_relaxed);
    rowsWait_.clear(true);
    playedKnown_ = false;
    sink_.moveToTimestamp(timestamp);
    if (recovery_ != nullptr)
        recovery_->clearAll();
    registry_.reset(timestamp);
}

void TRPReceiver::RegistryEvents::timestampExpired(std::uint64_t timestamp) noexcept
{
    if (owner_.recovery_ != nullptr)
        owner_.recovery_->releaseHeldPackets(timestamp);
}

void TRPReceiver::RegistryEvents::samplesMissed(
    std::uint64_t missed, std::uint64_t expected, std::uint64_t received) noexcept
{
    if (auto sink = owner_.config.statusSink())
        sink->countMissing(expected, received);
    // Neither received nor rebuilt by the time the output passed them: lost, in packets of the
    // nominal length (at least one).
    owner_.counters_.lostPackets.fetch_add(owner_.nominalPackets(missed), std::memory_order_relaxed);
    const std::uint64_t before = owner_.repeats_.leftOut();
    owner_.repeats_.log(owner_.config.logger, owner_.now(), LOG_WARNING,
        "Packet stats: Missed {} samples (did not receive packet with timestamp {}, now @ {})", missed, expected,
        received);
    owner_.counters_.suppressedLogLines.fetch_add(owner_.repeats_.leftOut() - before, std::memory_order_relaxed);
}

void TRPReceiver::RegistryEvents::samplesSkipped(
    std::uint64_t skipped, std::uint64_t expected, std::uint64_t received) noexcept
{
    // Never sent, so neither lost nor a fault of the link: counted apart.
    owner_.counters_.restartSkippedPackets.fetch_add(owner_.nominalPackets(skipped), std::memory_order_relaxed);
    if (owner_.wireLog())
        owner_.config.logger.log(LOG_INFO,
            "Sender restarted: stream time {} to {} skipped ({:.3f} s), the reset packet there came without a pause",
            expected, received, static_cast<double>(skipped) / owner_.outputSampleRate_);
}

std::uint64_t TRPReceiver::nominalPackets(std::uint64_t samples) const noexcept
{
    // In packets of the nominal length, at least one.
    const std::uint64_t nominal = config.packetSamples > 0 ? config.packetSamples : 1;
    return std::max<std::uint64_t>(1, (samples + nominal / 2) / nominal);
}

void TRPReceiver::RegistryEvents::doubleStream(std::uint64_t expected) noexcept
{
    if (owner_.wireLog())
        owner_.config.logger.log(
            LOG_TRACE, "Received packet with double timestamp {}, receiving double stream", expected);
}
