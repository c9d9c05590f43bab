#pragma once

#include <string>

// What the status rows of the GPS section and the playback-speed row show: written by the
// application's status refresh (app/StreamInfoTexts) under the rows mutex, read by those rows' walks.
struct StatusTexts {
    bool gpsLock = false;
    std::string gpsNoLockText;
    bool nmeaTimestampsOk = false;
    std::string nmeaTimestampText;
    bool gps1ppsOk = false;
    std::string gps1ppsSpeedText;
    bool gpsDelayOk = false;
    std::string gpsDelayText;
    bool gpsStreamTimeOk = false;
    std::string streamTimeText;
    std::string gpsResampleInfo;
    std::string gpsBufferFillingInfo;
    std::string resamplingText; // "Unused" or "%.1f Hz @ 19000 Hz"
};
