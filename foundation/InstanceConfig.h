#pragma once

#include "foundation/AncillaryDataSlot.h"
#include "foundation/Logger.h"
#include "foundation/PacketTimingHistory.h"
#include "foundation/RetiringSlot.h"
#include "foundation/StatusMessageQueue.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class ZozuzoriStatus;

// The per-instance configuration: built before every processing object of the instance and
// outliving them all. Components keep a pointer to it and log through its logger.
class ZozuzoriInstanceConfig {
public:
    // The configuration text selects the 176,400 Hz family when it holds "176400" or "176.4",
    // otherwise 192,000 Hz.
    explicit ZozuzoriInstanceConfig(std::string_view configurationText = {});
    ZozuzoriInstanceConfig(const ZozuzoriInstanceConfig&) = delete;
    ZozuzoriInstanceConfig& operator=(const ZozuzoriInstanceConfig&) = delete;

    ZozuzoriLogger::Logger logger;

    // Size limit of the log folder in MiB, read by the file sink at every clean-up pass.
    std::atomic<std::int32_t> logSizeLimitMb{4096};

    std::uint32_t sampleRate; // Hz: 192,000 or 176,400
    std::uint32_t packetSamples; // nominal samples per packet: 2,040 or 1,911

    // The ancillary bytes of the stream's reset packets go here (the row set installs itself).
    AncillaryDataSlot ancillaryData;

    // Wall-clock time (100-ns ticks since 1970 UTC) for the time stamps of operator messages;
    // tests replace it before anything posts.
    platform::TickClock clock{platform::systemTicks};

    // Operator messages of the instance (stamped with `clock`, so declared after it).
    StatusMessageQueue statusMessages{clock};

    // The last 1,024 packet periods, with the stream and output states: 30 s of window, one
    // nominal packet per bucket.
    PacketTimingHistory timingHistory;

    // The GPS-locked output's lock status (17 words, copied whole by the status sink from the
    // sound-card callback, read by the web pages word by word).
    std::atomic<std::uint32_t> gpsStatus[17] = {};

    // Lock the output clock to GPS time: written by the settings transfer; the sink rebuild builds
    // the GPS-locked output stage while it is set, the stream-locked one otherwise.
    std::atomic<bool> gpsEnabled{false};

    // GPS time and pulse settings: written by the settings transfer, read by the GPS-locked output
    // on the sound-card callback and by its NMEA reader thread.
    std::atomic<std::int32_t> gpsSourceSelection{-1}; // -2 system clock, -1 gpsDeviceName, n serial port n
    std::atomic<std::int32_t> gpsBaudRate{9600}; // bits per second of a serial port
    std::atomic<float> gpsClockOffset{0.0f}; // seconds the system clock runs ahead of GPS time
    std::atomic<float> gpsPreciseDelay{0.0f}; // seconds added to the output delay, -0.001 to 0.001
    std::atomic<std::int32_t> nmeaReaderThreadPriority{1};
    std::atomic<std::uint64_t> threadAffinityMask{0}; // processors of the worker threads (bit n = n); 0 any
    std::atomic<std::int32_t> loopbackInputChannel{-1}; // input channel of the loop-back delay measurement; -1 off
    std::atomic<std::int32_t> loopbackReferenceOutput{-1}; // output channel of its reference signal; -1 off
    std::int32_t pulseInputChannel = 0; // input channel of the GPS receiver's 1 PPS pulse
    // The device or file the NMEA reader opens when gpsSourceSelection is -1.
    std::string gpsDeviceName() const
    {
        std::lock_guard lock(gpsDeviceNameMutex_);
        return gpsDeviceName_;
    }
    void setGpsDeviceName(std::string_view name)
    {
        std::lock_guard lock(gpsDeviceNameMutex_);
        gpsDeviceName_.assign(name);
    }

    // The instance's stream-event sink, leased by a reporter for one report (`if (auto sink =
    // config.statusSink()) sink->...`): a sink replaced or released meanwhile stays until that
    // report is over and is then released by a later setStatusSink or collectRetiredSinks, never
    // by a reporter, so no reporting thread runs its destructor. Null until the application
    // installs one.
    RetiringSlot<ZozuzoriStatus>::Lease statusSink() const noexcept { return statusSink_.lease(); }
    // Not on a real-time thread.
    void setStatusSink(std::shared_ptr<ZozuzoriStatus> sink) { statusSink_.store(std::move(sink)); }
    // Releases replaced sinks that no report holds any more (the once-a-second status tick may
    // call it); returns how many are still kept.
    std::size_t collectRetiredSinks() { return statusSink_.collect(); }

private:
    mutable std::mutex gpsDeviceNameMutex_;
    std::string gpsDeviceName_;

    RetiringSlot<ZozuzoriStatus> statusSink_;
};
