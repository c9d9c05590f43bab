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
    bool passed = false; // one feed, no window of anything else, at least a second of programme
    std::string report; // what was found, a line each
};

FeedCheck checkRecordedFeed(const FeedRecorder& recorder, const FeedPurityOptions& options = {});

// Prints the report; true when it passed.
bool reportFeedPurity(const FeedRecorder& recorder, const FeedPurityOptions& options = {});

} // namespace zoztools
