#pragma once

#include "foundation/TryLockCombiner.h"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

class ZozuzoriInstanceConfig;

// The text of an IPv4 or IPv6 address without port (dotted decimal or the standard IPv6 form),
// from the raw address (4 or 16 bytes). Returns the buffer, or null when the family is neither or
// the text does not fit.
const char* addressText(int family, const void* address, char* buffer, std::size_t size) noexcept;

// One loss event, from the moment play-out had to jump over a gap.
struct LossRecord {
    std::int32_t sequence = 0; // the event's number; its message key derives from it
    std::uint64_t start = 0; // stream position where the gap begins
    std::uint64_t end = 0; // position where play-out resumed
    std::int32_t late = 0; // packets of the gap that arrived after their play-out time
    std::int32_t recoveredLate = 0; // packets of the gap restored from recovery rows, but too late
    std::int32_t missing = 0; // packets of the gap still missing
    bool cpuLoad = false; // the "CPU load possibly too high" mark
    float silenceMs = 0.0f; // milliseconds of silence played because of this event
    float backupMs = 0.0f; // of those, milliseconds the backup file played over
};

// One recent sender of datagrams.
struct SenderRecord {
    sockaddr_storage address{}; // copied whole from the datagram; family 0 for a record never used
    std::int64_t lastSeen = 0; // monotonic nanoseconds of its last datagram
    bool active = false; // heard within the last 5 seconds
};

static_assert(sizeof(sockaddr_storage) == 128);

// The stream-event sink: every stage of the receiving chain reports what happens to the stream
// here. This base class keeps the bookkeeping (recent senders, recent loss events) and leaves
// every reaction as an empty hook; StandaloneZozuzoriStatus turns the events into operator
// messages and stream states. The sink never logs; callers log their own lines.
//
// Reports come from the socket thread, the receiver's processing and output threads, the arrival
// watchdog, the output buffer writer and the sound-card callback, so none of them may wait. The
// loss records are changed by three of those threads: each change goes through a try-lock
// combiner, so that it is applied (and reported) in order on whichever thread holds the records,
// and a caller that finds them busy hands its change over instead of waiting.
class ZozuzoriStatus {
public:
    static constexpr std::int32_t lossRecordCount = 10;
    static constexpr std::int32_t senderCount = 10;
    static constexpr std::int32_t gpsStatusWords = 17;
    // Silence is still counted to a loss event up to this far past its end, beyond one packet
    // (samples): play-out runs ahead of the last packet by up to this much.
    static constexpr std::uint32_t silenceSlackSamples = 3071;

    // Monotonic nanoseconds, for the sender table's 5-second expiry.
    using NanosecondClock = std::function<std::int64_t()>;

    explicit ZozuzoriStatus(ZozuzoriInstanceConfig& config, NanosecondClock monotonicClock = nullptr);
    virtual ~ZozuzoriStatus();
    ZozuzoriStatus(const ZozuzoriStatus&) = delete;
    ZozuzoriStatus& operator=(const ZozuzoriStatus&) = delete;

    // The socket thread, for every datagram read: keeps the table of recent senders (byte count
    // unused). Socket thread only.
    virtual void onPacketFrom(const sockaddr_storage& source, std::int32_t byteCount) noexcept;
    // The receiver, for every accepted packet (duration unused).
    virtual void onPacketTiming(std::uint64_t timestamp, std::int32_t duration, bool recovered, bool reset) noexcept { }
    // The arrival watchdog: no packet for this many seconds.
    virtual void onNoPackets(std::int64_t seconds) noexcept { }
    // The receiver: packets are back after an outage of this many seconds.
    virtual void onStreamBack(std::int64_t seconds, std::int32_t undecodable) noexcept { }
    // The receiver: the first packets since it started, after the watchdog reported this many
    // seconds without any (a start, not a return).
    virtual void onStreamStart(std::int64_t seconds) noexcept { }
    // The header parser: a packet of another codec version (as on the wire).
    virtual void onVersionMismatch(std::int32_t version) noexcept { }
    virtual void onStreamSwitch() noexcept { }
    // The output buffer's writer overwrote entries the sound card had not played yet.
    virtual void onOutputBufferFull() noexcept { }
    // The sound card fell a whole buffer behind the output buffer's writer, and goes on `delayMs`
    // behind the stream (the delay).
    virtual void onSoundcardFellBehind(float delayMs) noexcept { }
    // Fill and capacity of the output buffer, in milliseconds.
    virtual void onBufferOutOfRange(float fillMs, float capacityMs) noexcept { }
    // The sound-card side had no stream for this long at this play-out position; the backup file
    // played over `backupMs` of it (0 to silenceMs), the rest went out as silence.
    virtual void addSilence(float silenceMs, std::uint64_t position, float backupMs) noexcept;
    // The output thread: play-out jumped over a gap from one position to a later one.
    virtual void startLossEvent(std::uint64_t from, std::uint64_t to) noexcept;
    // Silence that belongs to no loss event (of it, backupMs covered by the backup file).
    virtual void onPacketsTooLate(float silenceMs, float backupMs) noexcept { }
    // The receiver: a packet arrived beyond the one it expected.
    virtual void countMissing(std::uint64_t expected, std::uint64_t received) noexcept;
    // The receiver: a packet arrived after its play-out time (lateness unused).
    virtual void countLate(std::uint64_t timestamp, float latenessMs, bool recovered) noexcept;
    // A loss record changed; called with the records held, in the order of the changes.
    virtual void reportLossEvent(const LossRecord& record) noexcept { }
    virtual void onSenderAdded(const char* address) noexcept { }
    virtual void onSenderLost(const char* address) noexcept { }
    virtual void onSenderBack(const char* address) noexcept { }
    virtual void onSenderTableFull() noexcept { }
    // From now on every loss record created or counted carries the CPU-load mark.
    virtual void setCpuLoadWarning(bool on) noexcept;
    // Input level (1.0 = full scale), and whether it is too high or too low.
    virtual void onInputLevel(bool outOfRange, float level) noexcept { }
    // The GPS-locked output's lock status, copied whole for the web pages.
    virtual void setGpsStatus(const std::uint32_t (&status)[gpsStatusWords]) noexcept;

    // Loss-record changes lost because more than 64 piled up while another thread held the
    // records.
    std::uint64_t droppedLossChanges() const noexcept { return lossChanges_.dropped(); }

protected:
    ZozuzoriInstanceConfig& config;
    std::atomic<bool> cpuLoadWarning{false};

private:
    struct LossChange {
        enum Kind : std::uint8_t { Start, Missing, Late, Silence } kind;
        bool recovered;
        std::uint32_t count; // missing packets
        std::uint64_t first; // from, or the position concerned
        std::uint64_t second; // to
        float silenceMs;
        float backupMs;
    };

    void applyLossChange(const LossChange& change) noexcept; // with the records held
    auto lossApplier() noexcept
    {
        return [this](const LossChange& change) noexcept { applyLossChange(change); };
    }
    // The record at step i of the search order: first the one the next event will take (the
    // oldest, or one never used), then the newest, then older ones.
    LossRecord& searchRecord(std::int32_t i) noexcept;
    void senderText(const SenderRecord& record, char (&text)[65]) const noexcept;

    NanosecondClock monotonicClock_;

    // Loss bookkeeping, touched only with the combiner held.
    LossRecord lossEvents_[lossRecordCount];
    std::int32_t lossIndex_ = 0; // the record the next loss event takes
    std::int32_t lossSequence_ = 0; // the number the next loss event gets
    TryLockCombiner<LossChange, 64> lossChanges_;

    SenderRecord senders_[senderCount]; // socket thread only
};

// The sink this program installs: turns stream events into operator messages, stream states and
// the packet timing history of its instance.
class StandaloneZozuzoriStatus : public ZozuzoriStatus {
public:
    using ZozuzoriStatus::ZozuzoriStatus;

    void onPacketTiming(std::uint64_t timestamp, std::int32_t duration, bool recovered, bool reset) noexcept override;
    void onNoPackets(std::int64_t seconds) noexcept override;
    void onStreamBack(std::int64_t seconds, std::int32_t undecodable) noexcept override;
    void onStreamStart(std::int64_t seconds) noexcept override;
    void onVersionMismatch(std::int32_t version) noexcept override;
    void onStreamSwitch() noexcept override;
    void onOutputBufferFull() noexcept override;
    void onSoundcardFellBehind(float delayMs) noexcept override;
    void onBufferOutOfRange(float fillMs, float capacityMs) noexcept override;
    void onPacketsTooLate(float silenceMs, float backupMs) noexcept override;
    void reportLossEvent(const LossRecord& record) noexcept override;
    void onInputLevel(bool outOfRange, float level) noexcept override;

private:
    // Set by a stream switch: the next report of a record with neither missing nor late packets
    // (the empty first report of the loss event that the switch causes) is skipped.
    std::atomic<bool> suppressEmptyReport_{false};
    // Set by an outage: the silence reported next, when the stream plays again, is the outage's,
    // not packets that came too late. The wait for the first stream after a start is none.
    std::atomic<bool> outageSinceSilence_{false};
};
