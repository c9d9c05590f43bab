#pragma once

#include "foundation/LogEntry.h"
#include "foundation/LogSink.h"
#include "platform/Clock.h"

#include <cstdint>
#include <memory>

namespace ZozuzoriLogger {

// Writes a log line that comes again and again at most once a second. The first time a text (at
// a level) comes, it is written; the same text at the same level within the second after it is
// counted instead, and once that second is over one line stands for all of them:
//   "<text> (57 more times since 14:03:09.123)"
// stamped with the time of the last one counted. A line that keeps coming is therefore written
// once and then summed up once a second, and nothing is lost: every occurrence is in a count.
//
// It is a sink of the logger and the sinker of the console and the files, so it runs on the
// logger thread and the log calls of real-time threads stay as they are (a push onto the queue, no
// lock, no allocation). It remembers the last slotCount distinct lines; a new one takes the place
// of the one written longest ago, whose count is written out first.
class RepeatedLineFolder : public LogSink, public LogSinker {
public:
    static constexpr std::int64_t window = platform::ticksPerSecond;
    static constexpr int slotCount = 64;

    RepeatedLineFolder();
    ~RepeatedLineFolder() override;
    RepeatedLineFolder(const RepeatedLineFolder&) = delete;
    RepeatedLineFolder& operator=(const RepeatedLineFolder&) = delete;

    void write(const char*, std::int32_t) override { }
    // One entry: dispatched to the folder's sinks, or counted.
    void writeEntry(const LogEntry& entry) override;
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }
    // Writes the count of every line whose second was over at `now`; at the end every count.
    void housekeeping(std::int64_t now, bool atTheEnd) override;

private:
    struct Slot;

    void writeCount(Slot& slot);

    std::unique_ptr<Slot[]> slots_; // slotCount, made once
};

} // namespace ZozuzoriLogger
