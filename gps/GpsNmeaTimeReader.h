#pragma once

#include "dsp/SmoothedAverage.h"
#include "platform/SerialPort.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class ZozuzoriInstanceConfig;
struct GpsStatusRecord;

// A UTC second of day (0 to 86,399) read from the GPS receiver or the system clock.
struct NmeaTimeStamp {
    bool valid = false;
    std::int32_t secondOfDay = 0;
};

// What the pulse matching of the GPS-locked output reads of a source of NMEA seconds. Both calls
// come from the sound-card callback thread and never wait.
class NmeaStampSource {
public:
    virtual ~NmeaStampSource() = default;

    // The second of day of the newest stamp (0 before the first).
    virtual std::uint32_t latestSecond() const noexcept = 0;

    // Looks through the recent stamps, from where the previous search ended, for the one of
    // `second`; when found, gives its arrival estimate (seconds on the monotonic clock), marks it
    // taken and returns true. Only one thread may take stamps.
    virtual bool takeStamp(std::uint32_t second, double& arrival_s) noexcept = 0;
};

// Tells the GPS-locked output which UTC second of day has just begun and when, on the monotonic
// clock, the news of it arrived. The time comes from NMEA 0183 sentences of a GPS receiver on a
// serial port (or any device or file opened by name) or from the system clock.
//
// It runs on a thread of its own (start/stop) and hands its results to the sound-card callback
// without locks: an atomic latest-second word, a ring of four stamps with arrival estimates (each
// entry handed over whole under a sequence count) and the latestNmeaSecond word of the output's
// status record.
//
// Sentences are recognised by their six-character head alone: the UTC time is the first field of
// GGA, RMC and ZDA sentences of any constellation. In every burst of sentences (a burst begins
// after more than 0.15 s without a "$") the first recognised type is the only one evaluated until
// the next burst, and a sentence is evaluated when the next "$" arrives. A sentence whose checksum
// ("*" and two hexadecimal digits: the XOR of every character between "$" and "*") is wrong or
// cut short is refused there and counted; one without a checksum is taken, as older receivers
// send them. Validity fields are not looked at: pairing each second with the receiver's pulse is
// the output's task. A time field without a digit gives no stamp (receivers without a fix send
// those), and one of more than 9 digits is taken as corrupt.
class GpsNmeaTimeReader : public NmeaStampSource {
public:
    // The clocks the reader works with; tests run it on clocks of their own.
    struct Clocks {
        std::function<std::int64_t()> monotonic_ns; // never goes back
        std::function<std::int64_t()> utc_s; // seconds since 1970-01-01 00:00:00 UTC
    };
    static Clocks systemClocks();

    // Which source is open.
    enum SourceKind : std::int32_t { notOpened = 0, device = 1, systemClock = 2 };

    static constexpr std::int32_t selectSystemClock = -2;
    static constexpr std::int32_t selectDeviceName = -1;
    static constexpr std::int32_t historySize = 4;
    static constexpr int readTimeout_ms = 250;

    // Nothing is opened until the thread starts. `config` and `status` outlive the reader.
    GpsNmeaTimeReader(ZozuzoriInstanceConfig& config, GpsStatusRecord& status, Clocks clocks = systemClocks());
    ~GpsNmeaTimeReader() override;
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    // Fresh estimator: the next estimate restarts from the current time.
    void reset() noexcept;

    // Resets, then runs the reader thread with the given priority (Windows-style scale, best
    // effort) and processor mask (0 = any). The previous thread must have been stopped.
    void start(int priority, std::uint64_t affinityMask);
    // Ends the thread and then closes the device, restoring a serial port's own settings. Does
    // nothing unless running; never from the reader thread itself.
    void stop();
    bool running() const noexcept { return running_.load(std::memory_order_acquire); }

    std::uint32_t latestSecond() const noexcept override;
    bool takeStamp(std::uint32_t second, double& arrival_s) noexcept override;

    // --- The steps of the reader thread, public so that tests can drive them on their clocks. ---

    // Feeds bytes read from the device at monotonic time `now_ns` through the sentence scanner;
    // publishes a stamp for each evaluated sentence that carries a time.
    void scan(const char* bytes, std::size_t count, std::int64_t now_ns) noexcept;

    // Produces a new stamp from the body of the sentence of head `sentenceIndex` (device) or from
    // the system clock (index -1, system-clock source). True when `stamp` was replaced by a new one.
    bool parseTime(std::int32_t sentenceIndex, NmeaTimeStamp& stamp) noexcept;

    // One step of the arrival estimator for the burst that began at burstTime.
    void updateArrivalEstimate(std::int64_t now_ns) noexcept;

    // Opens the configured source (closing the one open before), retrying every second while it
    // cannot be opened and the reader runs. The source in use is remembered, so that the thread
    // reopens when the settings change.
    void openDevice();
    void closeDevice() noexcept;

    SourceKind sourceKind() const noexcept { return sourceKind_; }
    // Sentences of the evaluated type refused for a wrong or cut-short checksum (any thread).
    std::uint64_t refusedSentences() const noexcept { return refusedSentences_.load(std::memory_order_relaxed); }
    std::int64_t burstTime() const noexcept { return burstTime_; }

private:
    struct HistoryEntry {
        std::atomic<std::uint32_t> sequence{0}; // odd while the reader thread writes the entry
        std::atomic<std::uint32_t> stamp{0}; // second of day, validBit when not yet taken
        std::atomic<double> arrival_s{0.0};
    };
    static constexpr std::uint32_t validBit = 0x8000'0000u;

    struct SourceInUse {
        std::int32_t selection = 0;
        std::int32_t baudRate = 0;
        float clockOffset_s = 0.0f;
        std::string name; // the device name as configured (empty for the system clock)
    };

    struct ScannerState {
        bool collectingHead = false;
        char head[7] = {};
        std::int32_t headLength = 0;
        std::int32_t currentSentence = -1;
        std::int32_t lockedSentence = -1;
        bool typeLocked = false;
        std::int32_t bodyLength = 0;
        std::int64_t lastDollar_ns = 0;
        bool seenDollar = false;
        NmeaTimeStamp stamp;
        // The checksum of the sentence under way: the XOR of its characters after "$" up to "*",
        // then the two digits after "*".
        enum class Checksum : std::uint8_t { summing, firstDigit, secondDigit, complete, malformed };
        Checksum checksum = Checksum::summing;
        std::uint8_t computedSum = 0;
        std::uint8_t givenSum = 0;
    };

    void run();
    void handleDollar(std::int64_t now_ns) noexcept;
    void trackChecksum(char c) noexcept;
    // True when the sentence that just ended may be evaluated; counts and reports a refusal.
    bool checksumAccepted(std::int64_t now_ns) noexcept;
    void publish(const NmeaTimeStamp& stamp) noexcept;
    void stepCheck(std::int32_t second, bool fromDevice) noexcept;
    bool settingsChanged() const;
    void reopenAfterFailure();
    // Sleeps up to `ms`, returning early when the reader is stopped.
    void pause(int ms) const;
    std::int64_t now() const { return clocks_.monotonic_ns(); }

    ZozuzoriInstanceConfig& config_;
    GpsStatusRecord& status_;
    Clocks clocks_;
    std::atomic<bool> running_{false};

    SmoothedAverage intervalAverage_{false, 0.999, 0.001, 0}; // seconds between bursts
    SmoothedAverage meanIntervalAverage_{false, 0.9999, 0.0001, 0}; // average of intervalAverage_
    SmoothedAverage offsetAverage_{false, 0.999, 0.001, 0}; // error of the predicted burst time, s

    platform::SerialPort port_;
    bool reanchor_ = true;
    std::atomic<std::int32_t> latestSecond_{0};
    char body_[64] = {};
    std::int64_t burstTime_ = 0; // monotonic ns of the current burst
    std::int64_t previousBurstTime_ = 0; // monotonic ns of the previous evaluated burst
    double arrivalEstimate_ = 0.0; // s
    double predictedTime_ = 0.0; // s

    HistoryEntry history_[historySize];
    std::int32_t historyWriteIndex_ = 0; // reader thread
    std::int32_t historySearchIndex_ = 0; // consumer thread

    std::thread thread_;
    bool openFailureReported_ = false;
    std::uint32_t previousSecond_ = 0; // 0: none
    SourceKind sourceKind_ = notOpened;
    std::int32_t systemSecond_ = 0;
    std::int64_t systemSecondStart_ = 0;
    float clockOffsetInUse_ = 0.0f;
    SourceInUse inUse_;
    ScannerState scanner_;
    std::atomic<std::uint64_t> refusedSentences_{0};
    std::int64_t refusalLogged_ns_ = 0; // monotonic ns of the last refusal logged
    bool refusalLoggedOnce_ = false;
};
