#pragma once

#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class StreamMarkerEvents;

// Construction values of a receiver that the parameter model provides later. Clocks are
// injected so that the timing rules (1, 5, 6 and 15 seconds) can be tested in milliseconds.
struct ReceptionSettings {
    // Thread priorities in the platform's scale (0 normal, 1 above normal, 2 highest).
    int socketThreadPriority = 1;
    int processingThreadPriority = 2;
    int timerThreadPriority = 0;
    unsigned long long affinityMask = 0; // 0 leaves the affinity alone

    // Monotonic nanoseconds for arrival times, ages and the watchdog.
    std::function<std::int64_t()> clock = platform::monotonicNanoseconds;
    // How often the watchdog's timer looks at the clock (and retries failed sockets).
    std::chrono::milliseconds timerTick{1000};

    // Whether the processing thread, after a while without datagrams, looks whether the output has
    // passed losses it has not reported yet, and lets packets held for their recovery rows go on
    // when their time comes though no datagram follows them. The packet registry and the held
    // packets belong to the processing thread: tests that hand datagrams to onDatagram from a
    // thread of their own switch this off.
    bool idleChecks = true;

    // Marker-file events; null sends none.
    StreamMarkerEvents* markerEvents = nullptr;

    // Log lines per second about bad wire input, per receiver thread.
    int wireLogLinesPerSecond = 50;

    // The output delay the operator set (seconds), read at each recovery block: the rows' span is
    // judged against it. Null leaves the receiver's own value (RedundancyManager::decoderDelaySeconds).
    const std::atomic<float>* decoderDelaySeconds = nullptr;
};
