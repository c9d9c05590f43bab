#pragma once

#include "tools/feedcheck/FeedPurity.h"
#include "tools/feedcheck/FeedRecorder.h"

#include <set>
#include <string>
#include <vector>

namespace zoztools {

// A recording of the transmitter's playback port judged: every port that fed it, and every window
// but those at a connection or disconnection (the recorder follows a feed within milliseconds; a
// feed's first periods hold whatever its output had) checked as FeedPurity says.
struct FeedCheck {
    FeedPurityResult purity;
    std::vector<FeedRecorder::Event> events;
    std::set<std::string> feeds; // every port that fed the playback port
    std::size_t xruns = 0; // the server's; the windows around them are left out
    std::size_t lateCycles = 0; // the recorder's own (FeedRecorder::lateCycles); left out too
    std::size_t moves = 0; // the output's own, as given; left out too
    bool passed = false; // one feed, no window of anything else, at least a second of programme
    std::string report; // what was found, a line each
};

// `moves` are the recording's samples at which the output moved its own delay (a step to its
// target, a return from running dry): the windows around them hold its MPX spliced with itself,
// and are left out as those around a lost period are.
FeedCheck checkRecordedFeed(
    const FeedRecorder& recorder, const FeedPurityOptions& options = {}, const std::vector<std::uint64_t>& moves = {});

// Prints the report; true when it passed.
bool reportFeedPurity(const FeedRecorder& recorder, const FeedPurityOptions& options = {});

} // namespace zoztools
