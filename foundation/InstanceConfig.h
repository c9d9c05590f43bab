#pragma once

#include "foundation/Logger.h"
#include "foundation/PacketTimingHistory.h"
#include "foundation/StatusMessageQueue.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <memory>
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

    // The instance's stream-event sink. Every reporter takes its own copy for one report, so the
    // sink outlives a report that is under way when it is replaced or released. Null until the
    // parameter root installs it.
    std::shared_ptr<ZozuzoriStatus> statusSink() const noexcept;
    void setStatusSink(std::shared_ptr<ZozuzoriStatus> sink) noexcept;

private:
    // Copied by reporters on real-time threads: an atomic shared pointer, whose load holds its
    // internal spin bit only for the copy of one pointer and a reference-count increment.
    std::atomic<std::shared_ptr<ZozuzoriStatus>> statusSink_;
};
