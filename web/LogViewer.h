#pragma once

#include "web/ReplyWriter.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The two log pages of the web interface (HTML fragments; the caller has sent the head):
// "/log/" lists the log files of the log folder, newest first, and "/log/<name>" shows one file
// line by line, coloured by the level of each line. A file is sent in parts of at most pageBytes:
// the last part first, with a link to the part before ("/log/<name>?before=<offset>"). A part ends
// in the anchor newestAnchor, and the links of the list, to an earlier part and to the last part
// name it, so that the browser opens a log at its newest lines rather than a part's oldest.
//
// Only regular files directly inside the log folder whose names begin with "zozuzori" are listed
// or shown; any other name gets the not-found line. Names and log lines are HTML-escaped, because
// log lines carry texts that came from the network.
class LogViewer {
public:
    static constexpr std::size_t maxLineLength = 256;
    static constexpr std::size_t maxNameLength = 200;
    static constexpr std::uint64_t pageBytes = 256 * 1024;
    static constexpr std::string_view filePrefix = "zozuzori";
    static constexpr std::string_view newestAnchor = "newest";

    // `stopping` is polled while a file is sent, so a long file ends early when the server stops.
    LogViewer(std::string logFolder, const std::atomic<bool>* stopping = nullptr);

    void writeLogList(ReplyWriter& reply) const;
    // `request`: the file name, optionally followed by "?before=<offset>".
    void writeLogFile(ReplyWriter& reply, std::string_view request) const;

    struct LineStyle {
        std::string_view colour;
        bool bold;
    };
    // The colour and emphasis of one log line, by the columns of the line format.
    static LineStyle styleOf(std::string_view line) noexcept;
    // & < > " written as entities.
    static std::string escapeHtml(std::string_view text);

    const std::string& logFolder() const noexcept { return logFolder_; }

private:
    bool stopping() const noexcept { return stopping_ != nullptr && stopping_->load(std::memory_order_relaxed); }

    std::string logFolder_;
    const std::atomic<bool>* stopping_;
};
