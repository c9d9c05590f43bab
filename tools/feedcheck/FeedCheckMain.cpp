// Records the playback port of a JACK server that feeds the transmitter, from the moment the
// server answers, and checks that it carries the FM output's MPX of a left-only tone and nothing
// else (see FeedPurity.h). Test tooling, not part of the product:
//
//   zozuzori-feedcheck SERVER SECONDS [TONE_HZ]
//
// waits up to 60 s for the server SERVER, records its port system:playback_1 for SECONDS, and
// prints every port that fed it (with the moment), the windows of each kind and every window that
// carried something else. Exit status 0 when no window did, exactly one port fed the playback
// port and at least a second of programme was heard; 1 otherwise; 2 when nothing could be recorded.
#include "tools/feedcheck/FeedCheck.h"
#include "tools/feedcheck/FeedRecorder.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fmt::print(stderr, "usage: {} SERVER SECONDS [TONE_HZ]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const double seconds = std::atof(argv[2]);
    zoztools::FeedPurityOptions options;
    if (argc > 3)
        options.tone_hz = std::atof(argv[3]);
    zoztools::FeedRecorder recorder;
    std::string error;
    if (!recorder.start(server, "system:playback_1", seconds, 60.0, error)) {
        fmt::print(stderr, "{}\n", error);
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    fmt::print("recording system:playback_1 of {}\n", server);
    std::fflush(stdout);
    while (recorder.recordedSamples() < static_cast<std::uint64_t>(seconds * recorder.sampleRate_hz())
        && std::chrono::steady_clock::now() - started < std::chrono::duration<double>(seconds + 30.0))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.stop();
    return zoztools::reportFeedPurity(recorder, options) ? 0 : 1;
}
