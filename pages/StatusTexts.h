#pragma once

#include <string>

// What the status rows of the GPS section, the playback-speed row and the web server's row show:
// written by the application (its status refresh, app/StreamInfoTexts, and the web server's
// follow-up of its settings) under the rows mutex, read by those rows' walks.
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
    // The port the web server serves on and why a port asked for was not taken: "port 8080",
    // "port 8080; port 8082 not taken: it is in use by another program". The web application
    // follows the interface to the port this text begins with.
    std::string webServerText;
};
