/*
 * A thread takes the UTC second of the day from the NMEA sentences of a serial device, or from the
 * system clock, and pairs it with a smoothed arrival time on the monotonic clock. Device bytes go
 * through scan to handleDollar, which times the burst, checks the sum, parses the time and
 * publishes it; the system clock is polled and feeds the same estimate and the same publish.
 * Published seconds land in a ring of history entries guarded by sequence counters, so takeStamp
 * reads them without a lock. Scanner, averages and source settings belong to the thread while it
 * runs, so start prepares them before launching it and stop joins it before closing the device.
 */
#include "gps/GpsNmeaTimeReader.h"

#include "foundation/InstanceConfig.h"
#include "gps/GpsStatusRecord.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>

using ZozuzoriLogger::LOG_ERROR;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_WARNING;

namespace {

constexpr std::int32_t secondsPerDay = 86'400;

// The sentences that carry the UTC time as their first field, in the order their index is known
// by.
constexpr const char* sentenceHeads[] = {
    "$GNGGA", "$GNRMC", "$GNZDA", //
    "$GPGGA", "$GPRMC", "$GPZDA", //
    "$GLGGA", "$GLRMC", "$GLZDA", //
    "$GAGGA", "$GARMC", "$GAZDA", //
};
constexpr std::int32_t sentenceCount = static_cast<std::int32_t>(std::size(sentenceHeads));

// Sentences of one burst follow each other within milliseconds at any usual rate; a pause of more
// than this starts the next second's burst.
constexpr std::int64_t burstGap_ns = 150'000'000;

// A time field of more digits than this is corrupt (and would overflow the arithmetic).
constexpr int maxTimeDigits = 9;

// A line that keeps corrupting sentences would otherwise log one refusal a second.
constexpr std::int64_t refusalLogInterval_ns = 60'000'000'000;

// The value stays -1 when from_chars finds no digit, because a failed conversion leaves its output
// untouched. Both letter cases count: 'a' and 'A' give 10.
int hexDigit(char c) noexcept
{
    int d = -1;
    std::from_chars(&c, &c + 1, d, 16);
    return d;
}

constexpr double nsToSeconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

} // namespace

// Intervals and arrival times use the monotonic clock, which setting the system time does not
// move; the UTC clock only tells which second it is.
GpsNmeaTimeReader::Clocks GpsNmeaTimeReader::systemClocks()
{
    return {
        [] { return platform::monotonicNanoseconds(); }, [] { return static_cast<std::int64_t>(std::time(nullptr)); }};
}

GpsNmeaTimeReader::GpsNmeaTimeReader(ZozuzoriInstanceConfig& config, GpsStatusRecord& status, Clocks clocks)
    : config_(config)
    , status_(status)
    , clocks_(std::move(clocks))
{
}

// stop returns early for a reader that is not running, so the port is closed here as well.
GpsNmeaTimeReader::~GpsNmeaTimeReader()
{
    stop();
    closeDevice();
}

// A previous second of 0 means "none yet", so the first stamp after a reset raises no step
// warning. The re-anchor flag makes the next estimate start from the current time instead of an
// old prediction.
void GpsNmeaTimeReader::reset() noexcept
{
    reanchor_ = true;
    intervalAverage_.restart(1.0, 1.0, 5);
    meanIntervalAverage_.restart(0.0, 0.0, 5);
    offsetAverage_.restart(1.0, 0.0, 10);
    previousSecond_ = 0;
}

// The running flag must be set before the thread exists, because run leaves its loop as soon as it
// reads false. Call stop before starting again: assigning over a thread that is still joinable
// ends the program.
void GpsNmeaTimeReader::start(int priority, std::uint64_t affinityMask)
{
    reset();
    running_.exchange(true);
    thread_ = platform::startThread({"GPS NMEA", priority, affinityMask}, [this] { run(); });
}

void GpsNmeaTimeReader::stop()
{
    // The exchange lets one caller through per start; a repeated stop returns here without joining
    // twice.
    if (!running_.exchange(false))
        return;
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (const std::exception& e) {
            config_.logger.logWarning("Failed to join thread: {}", e.what());
        }
    }
    thread_ = std::thread();
    // Only after the join, since the thread reads from the port until it ends.
    closeDevice();
}

// The acquire pairs with the exchange in publish: whoever sees a new second here also sees the
// history entry written for it.
std::uint32_t GpsNmeaTimeReader::latestSecond() const noexcept
{
    return static_cast<std::uint32_t>(latestSecond_.load(std::memory_order_acquire));
}

// The search begins at the entry found last time, so a caller asking for consecutive seconds
// usually succeeds at the second step. When no entry matches, the result is false and arrival_s
// keeps its old value.
bool GpsNmeaTimeReader::takeStamp(std::uint32_t second, double& arrival_s) noexcept
{
    for (std::int32_t step = 0; step < historySize; ++step) {
        const std::int32_t index = (historySearchIndex_ + step) % historySize;
        HistoryEntry& entry = history_[index];
        // A whole entry: the writer holds the sequence odd while it writes. An entry rewritten
        // during the look is read again; it changes once a second, so one retry settles it.
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
            if (before & 1u)
                continue;
            std::uint32_t stamp = entry.stamp.load(std::memory_order_relaxed);
            const double arrival = entry.arrival_s.load(std::memory_order_relaxed);
            // Keeps the two data loads above ahead of the second look at the sequence; without it
            // a half-rewritten entry could pass as whole.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (entry.sequence.load(std::memory_order_relaxed) != before)
                continue;
            // Only the second is compared: an entry already taken still tells when that second
            // arrived.
            if ((stamp & ~validBit) != second)
                break;
            // Clears the valid mark only if the stamp is still the one just read. If the writer
            // has replaced the entry meanwhile, the exchange fails and the new second keeps its
            // mark.
            entry.stamp.compare_exchange_strong(stamp, stamp & ~validBit, std::memory_order_relaxed);
            arrival_s = arrival;
            historySearchIndex_ = index;
            return true;
        }
    }
    return false;
}

// Only one thread may publish, as the sequence is raised by plain load and store. A sequence of 6
// becomes 7 while the entry is written and 8 once it is whole.
void GpsNmeaTimeReader::publish(const NmeaTimeStamp& stamp) noexcept
{
    HistoryEntry& entry = history_[historyWriteIndex_];
    const std::uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
    entry.sequence.store(sequence + 1, std::memory_order_relaxed);
    // A reader that sees one of the new values below must also see the odd sequence on its
    // recheck; this fence orders the two.
    std::atomic_thread_fence(std::memory_order_release);
    entry.stamp.store(
        static_cast<std::uint32_t>(stamp.secondOfDay) | (stamp.valid ? validBit : 0u), std::memory_order_relaxed);
    entry.arrival_s.store(arrivalEstimate_, std::memory_order_relaxed);
    entry.sequence.store(sequence + 2, std::memory_order_release);
    historyWriteIndex_ = (historyWriteIndex_ + 1) % historySize;

    // Comes after the entry is complete, so a caller can pass latestSecond straight to takeStamp.
    latestSecond_.exchange(stamp.secondOfDay, std::memory_order_acq_rel);
    status_.latestNmeaSecond.store(latestSecond(), std::memory_order_relaxed);
}

// A jump is reported but the new second is still accepted; only the arrival prediction is
// re-anchored. 86,399 followed by 0 is a normal step, 100 followed by 102 is not.
void GpsNmeaTimeReader::stepCheck(std::int32_t second, bool fromDevice) noexcept
{
    const auto s = static_cast<std::uint32_t>(second);
    if (previousSecond_ != 0 && s != (previousSecond_ + 1) % secondsPerDay) {
        if (fromDevice)
            config_.logger.log(
                LOG_WARNING, "Unexpected GPS timestamp received, previous {}, new {}", previousSecond_, s);
        else
            config_.logger.log(
                LOG_WARNING, "Unexpected system lock timestamp received, previous {}, new {}", previousSecond_, s);
        reanchor_ = true;
    }
    previousSecond_ = s;
}

// True means that stamp holds a second to publish. For the system clock, stamp is also an input:
// it must still hold the previous result, which tells whether the second has changed.
bool GpsNmeaTimeReader::parseTime(std::int32_t sentenceIndex, NmeaTimeStamp& stamp) noexcept
{
    if (sourceKind_ == device) {
        if (sentenceIndex < 0)
            return false;
        // The body starts with the comma after the head; the time is hhmmss(.ss).
        std::uint32_t v = 0;
        int digits = 0;
        for (const char* p = body_ + 1; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > maxTimeDigits)
                return false;
            v = v * 10 + static_cast<std::uint32_t>(*p - '0');
        }
        if (digits == 0)
            return false; // no time yet: not midnight
        // For 123519 this gives 3600 * 12 + 60 * 35 + 19 = 45,319. The modulo maps a leap second,
        // 235960, from 86,400 to 0. Fractions were dropped when the digit loop stopped at the
        // point.
        const std::uint32_t second = (3600 * (v / 10000) + 60 * ((v / 100) % 100) + v % 100) % secondsPerDay;
        stamp = {true, static_cast<std::int32_t>(second)};
        stepCheck(stamp.secondOfDay, true);
        return true;
    }
    if (sourceKind_ == systemClock) {
        const std::int64_t now_ns = now();
        const std::int64_t utc = clocks_.utc_s();
        const auto s = static_cast<std::int32_t>(((utc % secondsPerDay) + secondsPerDay) % secondsPerDay);
        // A clock that steps back by exactly one second is taken as jitter around the change of a
        // second, not as a new second.
        if (s != systemSecond_ && (systemSecond_ - s + secondsPerDay) % secondsPerDay != 1) {
            systemSecond_ = s;
            systemSecondStart_ = now_ns;
        }
        // The stamp changes half a second after the clock's second does, plus the configured
        // offset. With second 100 and no offset, 0.2 s into it t is 99.7, giving 99; at 0.6 s t is
        // 100.1, giving 100. An offset of 0.2 moves the change to 0.7 s.
        const float t = static_cast<float>(s) - 0.5f + static_cast<float>(nsToSeconds(now_ns - systemSecondStart_))
            - clockOffsetInUse_;
        // floor, not truncation: in the half second before midnight's stamp t lies in (-1, 0),
        // which is still second 86,399.
        const auto candidate = static_cast<std::int32_t>(
            ((static_cast<std::int64_t>(std::floor(t)) % secondsPerDay) + secondsPerDay) % secondsPerDay);
        // The clock is polled many times a second; this lets each second through once.
        if (stamp.valid && candidate == stamp.secondOfDay)
            return false;
        stamp = {true, candidate};
        stepCheck(candidate, false);
        return true;
    }
    return false;
}

// Predicts each arrival from the mean interval and corrects it by the average of past errors, so
// the jitter of a single burst hardly moves the published time. Intervals outside 0.5 to 1.5 s,
// such as those after a pause in reception, stay out of the averages.
void GpsNmeaTimeReader::updateArrivalEstimate(std::int64_t now_ns) noexcept
{
    const double dt = nsToSeconds(burstTime_ - previousBurstTime_);
    if (dt > 0.5 && dt < 1.5) {
        intervalAverage_.add(dt);
        meanIntervalAverage_.add(intervalAverage_.value());
    } else if (!reanchor_) {
        config_.logger.log(LOG_WARNING, "System time offset detected, time difference is {} in NMEA time reader", dt);
    }
    const double m = meanIntervalAverage_.value();
    // Must precede the early return: handleDollar compares the two burst times to tell whether
    // this burst has been timed already.
    previousBurstTime_ = burstTime_;
    if (m <= 0.0)
        return;
    if (reanchor_) {
        reanchor_ = false;
        // Set one interval back so that the prediction below equals now. With a mean of 1.0 s and
        // now at 50.3 s, the base is 49.3 and p is 50.3; a burst that began at 50.25 then leaves
        // an error of -0.05 for the offset average.
        predictedTime_ = nsToSeconds(now_ns) - m;
    }
    const double p = predictedTime_ + m;
    const double error = nsToSeconds(burstTime_) - p;
    // Uses the average from before this burst; its own error is added afterwards and affects the
    // next estimate.
    arrivalEstimate_ = offsetAverage_.value() + p;
    offsetAverage_.add(error);
    predictedTime_ = p;
}

// A sentence is evaluated only when the "$" of the following one arrives, so the last sentence of
// a burst waits for the next burst. The pause is measured from the latest "$", not from the start
// of the burst.
void GpsNmeaTimeReader::handleDollar(std::int64_t now_ns) noexcept
{
    ScannerState& s = scanner_;
    if (!s.seenDollar || now_ns - s.lastDollar_ns > burstGap_ns) {
        burstTime_ = now_ns;
        s.typeLocked = false;
    }
    s.seenDollar = true;
    s.lastDollar_ns = now_ns;
    if (s.bodyLength > 0) {
        // The burst's timing holds whatever its text says, so a refused sentence still counts for
        // the arrival estimate; only its time is not taken. A second sentence evaluated in a burst
        // already timed is no new interval (its difference would be 0).
        const bool burstTimed = burstTime_ == previousBurstTime_;
        if (!burstTimed)
            updateArrivalEstimate(now_ns);
        // scan leaves the last byte of the body free for this terminator, which also stops the
        // digit loop in parseTime.
        body_[s.bodyLength] = '\0';
        if (checksumAccepted(now_ns)) {
            if (parseTime(s.currentSentence, s.stamp))
                publish(s.stamp);
        } else if (!burstTimed && sourceKind_ == device && previousSecond_ != 0) {
            // The refused burst stood for the next second: the one after it follows without a
            // report.
            previousSecond_ = (previousSecond_ + 1) % secondsPerDay;
        }
    }
    // Everything kept per sentence starts afresh, whether the last one was used, refused or
    // unknown. The sentence lock and the dollar time stay, because they belong to the burst.
    s.checksum = ScannerState::Checksum::summing;
    s.computedSum = 0;
    s.givenSum = 0;
    s.collectingHead = true;
    s.headLength = 0;
    s.currentSentence = -1;
    s.bodyLength = 0;
}

// The sum is the XOR of the characters between "$" and "*", followed by two hex digits. For "*47"
// the given sum goes from 0 to 4 to 0x47. A sentence cut off after "*" or after one digit never
// reaches the complete state, and checksumAccepted refuses it.
void GpsNmeaTimeReader::trackChecksum(char c) noexcept
{
    using Checksum = ScannerState::Checksum;
    ScannerState& s = scanner_;
    switch (s.checksum) {
    case Checksum::summing:
        if (c == '*')
            s.checksum = Checksum::firstDigit;
        else
            s.computedSum ^= static_cast<std::uint8_t>(c);
        break;
    case Checksum::firstDigit:
    case Checksum::secondDigit: {
        const int d = hexDigit(c);
        if (d < 0) {
            s.checksum = Checksum::malformed;
            break;
        }
        s.givenSum = static_cast<std::uint8_t>((s.givenSum << 4) | d);
        s.checksum = s.checksum == Checksum::firstDigit ? Checksum::secondDigit : Checksum::complete;
        break;
    }
    case Checksum::complete:
    case Checksum::malformed: break; // CR LF or anything else up to the next "$"
    }
}

bool GpsNmeaTimeReader::checksumAccepted(std::int64_t now_ns) noexcept
{
    using Checksum = ScannerState::Checksum;
    const ScannerState& s = scanner_;
    if (s.checksum == Checksum::summing)
        return true; // none given
    if (s.checksum == Checksum::complete && s.givenSum == s.computedSum)
        return true;
    const std::uint64_t refused = refusedSentences_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Refusals that are not logged are still counted, so the next logged figure includes them. The
    // separate flag lets the first refusal be logged whatever the clock reads.
    if (!refusalLoggedOnce_ || now_ns - refusalLogged_ns_ >= refusalLogInterval_ns) {
        refusalLoggedOnce_ = true;
        refusalLogged_ns_ = now_ns;
        config_.logger.log(LOG_WARNING, "NMEA sentence with a wrong checksum refused ({} refused so far)", refused);
    }
    return false;
}

// The scanner's state outlives the call, so a sentence may be split over several reads. All bytes
// of one call share the same arrival time.
void GpsNmeaTimeReader::scan(const char* bytes, std::size_t count, std::int64_t now_ns) noexcept
{
    ScannerState& s = scanner_;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = bytes[i];
        if (s.collectingHead) {
            s.head[s.headLength++] = c;
            trackChecksum(c);
        } else if (c == '$') {
            handleDollar(now_ns);
            // After handleDollar, which sets the head length to 0. The "$" itself is not passed to
            // trackChecksum, as the sum excludes it.
            s.head[0] = c;
            s.headLength = 1;
        } else if (s.seenDollar) {
            trackChecksum(c);
        }
        // Stands before the head comparison so that the sixth head character stays out and the
        // body begins with the comma. An overlong body is cut, while the checksum goes on covering
        // every character.
        if (s.currentSentence >= 0 && s.bodyLength < static_cast<std::int32_t>(sizeof body_) - 1)
            body_[s.bodyLength++] = c;
        if (s.collectingHead && s.headLength == 6) {
            for (std::int32_t k = 0; k < sentenceCount; ++k) {
                if (std::memcmp(s.head, sentenceHeads[k], 6) == 0) {
                    // The first known sentence of a burst locks its type. If $GNGGA comes first, a
                    // $GNRMC 40 ms later gets no body and is not evaluated, so one second is not
                    // published once per sentence type.
                    if (!s.typeLocked || k == s.lockedSentence) {
                        s.currentSentence = k;
                        s.lockedSentence = k;
                        s.typeLocked = true;
                    }
                    break;
                }
            }
            s.collectingHead = false;
        }
    }
}

// Tries once a second until a device opens, the system clock is selected or the reader is stopped.
// The settings are read again on every attempt, so a corrected device name takes effect while
// opening still fails.
void GpsNmeaTimeReader::openDevice()
{
    closeDevice();
    reset();
    openFailureReported_ = false;
    for (;;) {
        inUse_.name.clear();
        inUse_.selection = config_.gpsSourceSelection.load();
        inUse_.baudRate = config_.gpsBaudRate.load();
        const float offset = config_.gpsClockOffset.load();
        inUse_.clockOffset_s = std::isfinite(offset) ? offset : 0.0f;
        clockOffsetInUse_ = inUse_.clockOffset_s;

        if (inUse_.selection == selectSystemClock) {
            sourceKind_ = systemClock;
            return;
        }
        sourceKind_ = device;
        // A selection of 3 gives "COM3:", which devicePath then turns into the path to open.
        inUse_.name = inUse_.selection < 0 ? config_.gpsDeviceName() : "COM" + std::to_string(inUse_.selection) + ":";
        const std::string path = platform::SerialPort::devicePath(inUse_.name);
        const int error = port_.open(path);
        if (error == 0) {
            if (port_.isTerminal()) {
                // A numbered serial port gets the configured rate and 8N1; a device given by name
                // keeps its rate and framing. Either way it is read raw.
                const int rc = port_.configure(inUse_.selection >= 1 ? inUse_.baudRate : 0);
                if (rc != 0)
                    config_.logger.log(LOG_ERROR, "Failed to set comm timeouts");
            }
            config_.logger.log(LOG_INFO, "Successfully opened NMEA device {}", path);
            return;
        }
        if (!running())
            return;
        // One report per call of openDevice, however many attempts fail.
        if (!openFailureReported_) {
            const std::string text = platform::SerialPort::errorText(error);
            config_.statusMessages.post(
                STATUS_ERROR, "Failed to open NMEA device {}: error #{} ({})", std::string_view(path), error, text);
            config_.logger.log(LOG_ERROR, "Failed to open NMEA device {}: error #{} ({})", path, error, text);
            openFailureReported_ = true;
        }
        pause(1000);
        if (!running())
            return;
    }
}

void GpsNmeaTimeReader::closeDevice() noexcept
{
    port_.close();
}

bool GpsNmeaTimeReader::settingsChanged() const
{
    const float offset = config_.gpsClockOffset.load();
    // Has to replace a non-finite offset exactly as openDevice does: NaN differs from everything,
    // so comparing it directly would reopen the source on every pass.
    const float offsetNow = std::isfinite(offset) ? offset : 0.0f;
    if (config_.gpsSourceSelection.load() != inUse_.selection || config_.gpsBaudRate.load() != inUse_.baudRate
        || offsetNow != inUse_.clockOffset_s)
        return true;
    return inUse_.selection == selectDeviceName && config_.gpsDeviceName() != inUse_.name;
}

// Sleeps in slices of at most 20 ms, so that stop does not have to wait out a whole second.
void GpsNmeaTimeReader::pause(int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

void GpsNmeaTimeReader::reopenAfterFailure()
{
    // A device that ends at once again (a file, a port whose driver keeps failing) must not turn
    // the thread into a busy loop of reopens and reports.
    closeDevice();
    pause(1000);
    if (running())
        openDevice();
}

void GpsNmeaTimeReader::run()
{
    // Half a sentence left from an earlier run must not be continued with new bytes.
    scanner_ = ScannerState{};
    NmeaTimeStamp lastSystemStamp;
    openDevice();
    char buffer[64];
    while (running()) {
        if (sourceKind_ == systemClock) {
            // Parsing comes first here, so a jump found by stepCheck re-anchors this very
            // estimate. On the device path the burst is timed before its text is parsed, and a
            // jump re-anchors at the next burst.
            if (parseTime(-1, lastSystemStamp)) {
                const std::int64_t t = now();
                burstTime_ = t;
                updateArrivalEstimate(t);
                publish(lastSystemStamp);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (sourceKind_ == device) {
            const platform::SerialPort::ReadResult r = port_.read(buffer, sizeof buffer, readTimeout_ms);
            // Taken right after the read, before any text is built, so that burst times stay close
            // to the real arrival.
            const std::int64_t t = now();
            const std::string path = platform::SerialPort::devicePath(inUse_.name);
            switch (r.status) {
            case platform::SerialPort::ReadStatus::Data: scan(buffer, r.bytes, t); break;
            case platform::SerialPort::ReadStatus::Timeout: break;
            case platform::SerialPort::ReadStatus::EndOfFile:
                config_.statusMessages.post(STATUS_ERROR, "Unexpected EOF for NMEA device {}", std::string_view(path));
                config_.logger.log(LOG_ERROR, "Unexpected EOF for NMEA device {}", path);
                reopenAfterFailure();
                // Skips the settings check below: reopening has just read them.
                continue;
            case platform::SerialPort::ReadStatus::Failed: {
                const std::string text = platform::SerialPort::errorText(r.error);
                config_.statusMessages.post(
                    STATUS_ERROR, "Error reading NMEA device {}: #{} ({})", std::string_view(path), r.error, text);
                config_.logger.log(LOG_ERROR, "Error reading NMEA device {}: #{} ({})", path, r.error, text);
                reopenAfterFailure();
                continue;
            }
            }
        } else {
            pause(1000); // nothing opened: stopping
        }
        if (running() && settingsChanged())
            openDevice();
    }
}
