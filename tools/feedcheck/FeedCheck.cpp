/*
 * Turns a recording of a playback port into a verdict and a readable report. Spans around
 * connections, lost periods and the output's own moves are gathered first, because checkFeedPurity
 * leaves out each window that touches one. Its result and the set of ports seen in the events then
 * decide the verdict. reportFeedPurity prints the report and hands the verdict on.
 */
#include "tools/feedcheck/FeedCheck.h"

#include <fmt/format.h>

#include <cstdio>

namespace zoztools {

FeedCheck checkRecordedFeed(
    const FeedRecorder& recorder, const FeedPurityOptions& options, const std::vector<std::uint64_t>& moves)
{
    FeedCheck c;
    const std::vector<float> samples = recorder.samples();
    c.events = recorder.events();
    const double rate = recorder.sampleRate_hz();
    FeedPurityOptions o = options;
    // The recorder's rate replaces the caller's, since window length and tone frequencies are
    // worked out from it.
    o.sampleRate_hz = rate;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> excluded;
    // At 192 kHz these are 3840 samples before an event and 19200 after it.
    const auto before = static_cast<std::uint64_t>(0.02 * rate);
    const auto after = static_cast<std::uint64_t>(0.1 * rate);
    for (const FeedRecorder::Event& e : c.events) {
        // A set, so a port that connects again still counts once.
        c.feeds.insert(e.port);
        // Positions are unsigned: an event within the first 20 ms starts its span at 0 instead of
        // wrapping.
        excluded.emplace_back(e.sample > before ? e.sample - before : 0, e.sample + after);
        c.report += fmt::format("{:.3f} s: {} {}\n", static_cast<double>(e.sample) / rate, e.port,
            e.connected ? "connected" : "disconnected");
    }
    // A period lost by a feed or by the recorder splices the signal inside a window, which moves
    // the components' phases apart: such windows say nothing about what was connected. The
    // server's notices of xruns may come late; the cycles the recorder itself met late are placed
    // where they happened.
    const std::vector<std::uint64_t> xruns = recorder.xruns();
    const std::vector<std::uint64_t> late = recorder.lateCycles();
    c.xruns = xruns.size();
    c.lateCycles = late.size();
    c.moves = moves.size();
    const auto period = static_cast<std::uint64_t>(o.window_s * rate);
    // Two windows before each mark and one after it: with windows of 9600 samples, a mark at 50000
    // excludes 30800 to 59600.
    for (const std::vector<std::uint64_t>* marks : {&xruns, &late, &moves})
        for (std::uint64_t x : *marks)
            excluded.emplace_back(x > 2 * period ? x - 2 * period : 0, x + period);
    // The spans may overlap and need no order, as each window is tested against the whole list.
    c.purity = checkFeedPurity(samples, 0, excluded, o);
    const FeedPurityResult& p = c.purity;
    // Windows of 0.05 s make 20 to the second. They need not be consecutive, but windows left out
    // do not count towards them.
    const int secondOfWindows = static_cast<int>(1.0 / o.window_s);
    c.passed = c.feeds.size() == 1 && p.faults.empty() && p.programme >= secondOfWindows;
    c.report += fmt::format(
        "{:.1f} s recorded, {} windows of {:.0f} ms: {} silent, {} rising from silence into the pilot, {} pilot "
        "alone, {} programme at its ratio "
        "(largest deviation {:+.3f} dB), {} of something else; {} port(s) fed the playback port; {} xruns of the "
        "server, {} cycles the recorder met late and {} moves of the output's own, the windows around them left "
        "out\n",
        static_cast<double>(samples.size()) / rate, p.windows.size(), 1000.0 * o.window_s, p.silent, p.starts,
        p.pilotOnly, p.programme, p.worstRatioDeviation_db, p.faults.size(), c.feeds.size(), c.xruns, c.lateCycles,
        c.moves);
    // Where they were, so that a window judged beside them can be placed.
    auto seconds = [&](const std::vector<std::uint64_t>& marks) {
        std::string text;
        for (std::uint64_t x : marks)
            text += fmt::format(" {:.2f}", static_cast<double>(x) / rate);
        return text.empty() ? std::string(" none") : text;
    };
    if (!p.faults.empty())
        c.report += fmt::format("xruns noticed at (s):{}\ncycles met late at (s):{}\nthe output's moves at (s):{}\n",
            seconds(xruns), seconds(late), seconds(moves));
    for (const std::string& fault : p.faults)
        c.report += fault + "\n";
    return c;
}

bool reportFeedPurity(const FeedRecorder& recorder, const FeedPurityOptions& options)
{
    // No moves are passed here, so none are excluded or counted.
    const FeedCheck c = checkRecordedFeed(recorder, options);
    std::fputs(c.report.c_str(), stdout);
    std::fputs(c.passed ? "feed: only the FM output's MPX\n" : "feed: FAILED\n", stdout);
    return c.passed;
}

} // namespace zoztools
