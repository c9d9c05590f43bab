#pragma once

#include "foundation/Logger.h"

#include <atomic>
#include <cstdint>
#include <string_view>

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

    std::uint32_t sampleRate;     // Hz: 192,000 or 176,400
    std::uint32_t packetSamples;  // nominal samples per packet: 2,040 or 1,911
};
