#include "foundation/ZozuzoriStatus.h"

#include "foundation/InstanceConfig.h"
#include "platform/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t streamPositionMask = 0xffff'ffffu;
// A sender not heard for longer than this is taken as gone (seconds).
constexpr double senderTimeoutSeconds = 5.0;

// Whether a range of 32-bit stream positions holds p; a range whose start is above its end wraps
// through zero.
bool rangeHolds(std::uint32_t start, std::uint32_t end, std::uint32_t p) noexcept
{
    if (p == start)
        return true;
    if (start <= end)
        return start <= p && p <= end;
    return p <= end || p >= start;
}

bool rangeHolds(const LossRecord& record, std::uint64_t p) noexcept
{
    return rangeHolds(static_cast<std::uint32_t>(record.start), static_cast<std::uint32_t>(record.end),
        static_cast<std::uint32_t>(p));
}

// A record that no loss event has opened yet holds nothing (its range 0..0 would otherwise catch
// every position 0 and report an event that never happened).
bool opened(const LossRecord& record) noexcept
{
    return record.start != 0 || record.end != 0;
}

std::int32_t saturatingAdd(std::int32_t a, std::int64_t b) noexcept
{
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
}

// IPv4 senders are told apart by address only (one sender may use several ports); IPv6 senders
// by the whole socket address, port, flow information and scope included.
bool sameSender(const sockaddr_storage& a, const sockaddr_storage& b) noexcept
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        sockaddr_in x{};
        sockaddr_in y{};
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6)
        return std::memcmp(&a, &b, sizeof(sockaddr_in6)) == 0;
    return false;
}

} // namespace

const char* addressText(int family, const void* address, char* buffer, std::size_t size) noexcept
{
    if ((family != AF_INET && family != AF_INET6) || buffer == nullptr || address == nullptr)
        return nullptr;
    return inet_ntop(family, address, buffer, static_cast<socklen_t>(std::min<std::size_t>(size, INT_MAX)));
}

ZozuzoriStatus::ZozuzoriStatus(ZozuzoriInstanceConfig& config, NanosecondClock monotonicClock)
    : config(config)
    , monotonicClock_(monotonicClock ? std::move(monotonicClock) : platform::monotonicNanoseconds)
{
}

ZozuzoriStatus::~ZozuzoriStatus() = default;

void ZozuzoriStatus::senderText(const SenderRecord& record, char (&text)[65]) const noexcept
{
    text[0] = '\0';
    const int family = record.address.ss_family;
    if (family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &record.address, sizeof in);
        addressText(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &record.address, sizeof in6);
        addressText(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        std::snprintf(text, sizeof text, "%s", "IP Family invalid");
    }
    text[sizeof text - 1] = '\0';
}

void ZozuzoriStatus::onPacketFrom(const sockaddr_storage& source, std::int32_t) noexcept
{
    const std::int64_t now = monotonicClock_();
    char text[65];

    SenderRecord* known = nullptr;
    for (SenderRecord& record : senders_) {
        if (sameSender(record.address, source)) {
            known = &record;
            break;
        }
    }
    if (known != nullptr) {
        if (!known->active) {
            senderText(*known, text);
            onSenderBack(text);
        }
        known->active = true;
        known->lastSeen = now;
    } else {
        // The record silent for longest among those not active (never-used records first).
        SenderRecord* reuse = nullptr;
        for (SenderRecord& record : senders_) {
            if (!record.active && record.lastSeen < now && (reuse == nullptr || record.lastSeen < reuse->lastSeen))
                reuse = &record;
        }
        if (reuse == nullptr) {
            onSenderTableFull();
        } else {
            reuse->active = true;
            reuse->lastSeen = now;
            reuse->address = source;
            senderText(*reuse, text);
            onSenderAdded(text);
        }
    }

    for (SenderRecord& record : senders_) {
        if (record.active && static_cast<double>(now - record.lastSeen) / 1e9 > senderTimeoutSeconds) {
            senderText(record, text);
            onSenderLost(text);
            record.active = false;
        }
    }
}

LossRecord& ZozuzoriStatus::searchRecord(std::int32_t i) noexcept
{
    return lossEvents_[(lossIndex_ - i + lossRecordCount) % lossRecordCount];
}

void ZozuzoriStatus::startLossEvent(std::uint64_t from, std::uint64_t to) noexcept
{
    lossChanges_.submit(LossChange{LossChange::Start, false, 0, from, to, 0.0f, 0.0f}, lossApplier());
}

void ZozuzoriStatus::countMissing(std::uint64_t expected, std::uint64_t received) noexcept
{
    // A packet behind the expected one (jitter, reordering) leaves nothing missing; read as an
    // unsigned distance it would count some two million packets.
    const auto distance = static_cast<std::uint32_t>((received - expected) & streamPositionMask);
    if (distance >= 0x8000'0000u)
        return;
    const std::uint32_t packet = config.packetSamples;
    const std::uint32_t n = distance / packet;
    if (n == 0)
        return;
    const std::uint64_t arrived = (expected + static_cast<std::uint64_t>(n) * packet) & streamPositionMask;
    lossChanges_.submit(LossChange{LossChange::Missing, false, n, arrived, 0, 0.0f, 0.0f}, lossApplier());
}

void ZozuzoriStatus::countLate(std::uint64_t timestamp, float, bool recovered) noexcept
{
    lossChanges_.submit(LossChange{LossChange::Late, recovered, 0, timestamp, 0, 0.0f, 0.0f}, lossApplier());
}

void ZozuzoriStatus::addSilence(float silenceMs, std::uint64_t position, float backupMs) noexcept
{
    // No silence is no loss: a report of none (a gap forgotten at a placement, whose stream came
    // back) would tell the operator of an audio loss that did not happen.
    if (!(silenceMs > 0.0f))
        return;
    const float covered = std::clamp(backupMs, 0.0f, std::max(silenceMs, 0.0f));
    lossChanges_.submit(LossChange{LossChange::Silence, false, 0, position, 0, silenceMs, covered}, lossApplier());
}

void ZozuzoriStatus::applyLossChange(const LossChange& change) noexcept
{
    const bool cpuLoad = cpuLoadWarning.load(std::memory_order_relaxed);
    switch (change.kind) {
    case LossChange::Start: {
        // The 11th event takes the oldest record.
        LossRecord& record = lossEvents_[lossIndex_];
        lossIndex_ = (lossIndex_ + 1) % lossRecordCount;
        record = LossRecord{};
        record.sequence = lossSequence_;
        lossSequence_ = lossSequence_ == INT32_MAX ? 0 : lossSequence_ + 1;
        record.start = change.first;
        record.end = change.second;
        record.cpuLoad = cpuLoad;
        reportLossEvent(record);
        return;
    }
    case LossChange::Missing:
        // Every record whose range holds the arrived packet counts the whole gap at once, with
        // one report: the same final state as counting packet by packet.
        for (std::int32_t i = 0; i < lossRecordCount; ++i) {
            LossRecord& record = searchRecord(i);
            if (!opened(record) || !rangeHolds(record, change.first))
                continue;
            record.missing = saturatingAdd(record.missing, change.count);
            if (cpuLoad)
                record.cpuLoad = true;
            reportLossEvent(record);
        }
        return;
    case LossChange::Late:
        for (std::int32_t i = 0; i < lossRecordCount; ++i) {
            LossRecord& record = searchRecord(i);
            if (!opened(record) || !rangeHolds(record, change.first))
                continue;
            record.missing = saturatingAdd(record.missing, -1);
            if (change.recovered)
                record.recoveredLate = saturatingAdd(record.recoveredLate, 1);
            else
                record.late = saturatingAdd(record.late, 1);
            if (cpuLoad)
                record.cpuLoad = true;
            reportLossEvent(record);
            return;
        }
        return; // a late packet of no known gap changes nothing
    case LossChange::Silence: {
        const auto position = static_cast<std::uint32_t>(change.first);
        for (std::int32_t i = 0; i < lossRecordCount; ++i) {
            LossRecord& record = searchRecord(i);
            if (!opened(record))
                continue;
            const auto start = static_cast<std::uint32_t>(record.start);
            const auto limit
                = static_cast<std::uint32_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(record.end))
                                                 + config.packetSamples + silenceSlackSamples)
                    & streamPositionMask);
            if (rangeHolds(start, limit, position)) {
                record.silenceMs += change.silenceMs;
                record.backupMs += change.backupMs;
                reportLossEvent(record);
                return;
            }
        }
        onPacketsTooLate(change.silenceMs, change.backupMs);
        return;
    }
    }
}

void ZozuzoriStatus::setCpuLoadWarning(bool on) noexcept
{
    cpuLoadWarning.store(on, std::memory_order_relaxed);
}

void ZozuzoriStatus::setGpsStatus(const std::uint32_t (&status)[gpsStatusWords]) noexcept
{
    for (std::int32_t i = 0; i < gpsStatusWords; ++i)
        config.gpsStatus[i].store(status[i], std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------

void StandaloneZozuzoriStatus::onPacketTiming(
    std::uint64_t timestamp, std::int32_t, bool recovered, bool reset) noexcept
{
    config.timingHistory.recordPacket(timestamp, recovered, reset);
}

void StandaloneZozuzoriStatus::onNoPackets(std::int64_t seconds) noexcept
{
    config.timingHistory.streamState.store(2);
    outageSinceSilence_.store(true);
    if (seconds < 60)
        config.statusMessages.postByKey(
            StatusKey::outage, STATUS_WARNING, StatusKey::outage, "Receiving no Zozuzori packets since {}s", seconds);
    else
        config.statusMessages.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outage,
            "Receiving no Zozuzori packets since {}m{:02}s", static_cast<int>(seconds / 60), seconds % 60);
}

void StandaloneZozuzoriStatus::onStreamBack(std::int64_t seconds, std::int32_t undecodable) noexcept
{
    config.timingHistory.streamState.store(1);
    // Rewrites the outage message once more under another key, which closes it: the next outage
    // starts a message of its own.
    if (seconds < 60)
        config.statusMessages.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outageEnded,
            "Received no Zozuzori packets during {}s - Stream is back (received {} undecodable packets in the "
            "meantime)",
            seconds, undecodable);
    else
        config.statusMessages.postByKey(StatusKey::outage, STATUS_WARNING, StatusKey::outageEnded,
            "Received no Zozuzori packets during {}m{}s - Stream is back (received {} undecodable packets in the "
            "meantime)",
            static_cast<int>(seconds / 60), seconds % 60, undecodable);
}

void StandaloneZozuzoriStatus::onStreamStart(std::int64_t seconds) noexcept
{
    config.timingHistory.streamState.store(1);
    // The wait for the first stream was no outage: its silence is the start-up's, not a loss.
    outageSinceSilence_.store(false);
    // Closes the waiting message as onStreamBack does, as what it was: the stream's start.
    if (seconds < 60)
        config.statusMessages.postByKey(StatusKey::outage, STATUS_INFO, StatusKey::outageEnded,
            "Receiving Zozuzori packets - Stream started after {}s without packets", seconds);
    else
        config.statusMessages.postByKey(StatusKey::outage, STATUS_INFO, StatusKey::outageEnded,
            "Receiving Zozuzori packets - Stream started after {}m{}s without packets", static_cast<int>(seconds / 60),
            seconds % 60);
}

void StandaloneZozuzoriStatus::onVersionMismatch(std::int32_t version) noexcept
{
    // Versions are shown counting from 1.
    config.statusMessages.postByKey(StatusKey::versionMismatch, STATUS_ERROR, StatusKey::versionMismatch,
        "Packet received is from a different version of Zozuzori! Packet version is {}. Cannot decode.",
        static_cast<std::int64_t>(version) + 1);
}

void StandaloneZozuzoriStatus::onStreamSwitch() noexcept
{
    config.statusMessages.post(STATUS_INFO, "Switching to another stream");
    suppressEmptyReport_.store(true);
}

// Both buffer messages say what the log says, at its level: the output goes on (the writer's
// blocks replace what was not played; the sound card goes on a delay behind the stream), so
// neither is critical.
void StandaloneZozuzoriStatus::onOutputBufferFull() noexcept
{
    config.statusMessages.post(STATUS_WARNING, "MPX Output buffer full, output stream overwritten");
}

void StandaloneZozuzoriStatus::onSoundcardFellBehind(float delayMs) noexcept
{
    config.statusMessages.post(STATUS_WARNING,
        "MPX Output buffer full: the sound card fell a whole buffer behind, it goes on {:.0f} ms behind the stream",
        delayMs);
}

void StandaloneZozuzoriStatus::onBufferOutOfRange(float fillMs, float capacityMs) noexcept
{
    const float percent = fillMs / capacityMs * 100.0f;
    config.statusMessages.post(
        STATUS_WARNING, "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting", percent, fillMs);
}

void StandaloneZozuzoriStatus::onPacketsTooLate(float silenceMs, float backupMs) noexcept
{
    // What happened, and what went on air meanwhile: the backup file that played is no silence.
    const bool outage = outageSinceSilence_.exchange(false);
    const char* cause = outage ? "No packets arrived (stream outage)" : "Packets arrived too late";
    const float silentMs = std::max(silenceMs - backupMs, 0.0f);
    if (backupMs <= 0.0f)
        config.statusMessages.post(
            STATUS_WARNING, "Audio loss\n{}\n{:.3f} Seconds of silence", cause, silenceMs / 1000.0f);
    else if (silentMs < 0.5f)
        config.statusMessages.post(
            STATUS_WARNING, "Audio loss\n{}\n{:.3f} Seconds played from the backup file", cause, backupMs / 1000.0f);
    else
        config.statusMessages.post(STATUS_WARNING,
            "Audio loss\n{}\n{:.3f} Seconds of silence, {:.3f} seconds played from the backup file", cause,
            silentMs / 1000.0f, backupMs / 1000.0f);
}

void StandaloneZozuzoriStatus::reportLossEvent(const LossRecord& record) noexcept
{
    // After a stream switch the empty first report of the event it causes is noise.
    if (suppressEmptyReport_.exchange(false) && record.missing == 0 && record.late == 0)
        return;

    char text[255];
    const char* suffix = record.cpuLoad ? "\nCPU load possibly too high" : "";
    const auto start = static_cast<unsigned long long>(record.start);
    const auto end = static_cast<unsigned long long>(record.end);
    // What went on air: silence, and the part the backup file played over it.
    char played[96];
    if (record.backupMs <= 0.0f)
        std::snprintf(played, sizeof played, "Played %.3f seconds of silence", record.silenceMs / 1000.0);
    else
        std::snprintf(played, sizeof played, "Played %.3f seconds of silence and %.3f seconds of the backup file",
            std::max(record.silenceMs - record.backupMs, 0.0f) / 1000.0, record.backupMs / 1000.0);
    if (record.recoveredLate == 0)
        std::snprintf(text, sizeof text, "Audio loss\n%d Packets missing / %d Packets too late\n%s\n%llu - %llu%s",
            record.missing, record.late, played, start, end, suffix);
    else
        std::snprintf(text, sizeof text,
            "Audio loss\n%d Packets missing / %d Packets too late / %d Recovered but too late\n"
            "%s\n%llu - %llu %s",
            record.missing, record.late, record.recoveredLate, played, start, end, suffix);

    char buffer[statusText::bufferSize];
    const std::int32_t n = formatStatusText(config.statusMessages.now(), buffer, sizeof buffer, "{}", text);
    const std::int32_t key = StatusKey::lossEvent(record.sequence);
    // Every loss event is one condition, whatever its figures: on a link that keeps losing
    // packets they count up on one line rather than push every other message out.
    constexpr std::uint64_t audioLoss = statusText::ConditionHash("Audio loss report").value();
    config.statusMessages.postByKey(key, StatusMessage(STATUS_WARNING, key, buffer, n, audioLoss));
}

void StandaloneZozuzoriStatus::onInputLevel(bool outOfRange, float level) noexcept
{
    if (outOfRange && level >= 1.0f)
        config.statusMessages.postByKey(StatusKey::inputLevel, STATUS_WARNING, StatusKey::inputLevel,
            "Input level too high! Measured {:.2f}%, decrease input gain with {:.2f}%.", level * 100.0f,
            (level - 1.0f) * 100.0f);
    else if (outOfRange)
        config.statusMessages.postByKey(StatusKey::inputLevel, STATUS_WARNING, StatusKey::inputLevel,
            "Input level too low! Measured {:.2f}%, increase input gain with {:.2f}%.", level * 100.0f,
            (1.0f - level) * 100.0f);
    else
        config.statusMessages.postByKey(StatusKey::inputLevel, STATUS_INFO, StatusKey::inputLevel,
            "Input level is now OK. Measured {:.2f}%", level * 100.0f);
}
