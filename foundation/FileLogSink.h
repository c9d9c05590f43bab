#pragma once

#include "foundation/LogSink.h"
#include "platform/Clock.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class ZozuzoriInstanceConfig;

namespace ZozuzoriLogger {

// Writes the log of an instance to text files in the log folder: a new file at the first line
// after start-up and at the first line after 03:00 local time each day, named
// "<prefix>_<Y>-<MM>-<DD>_<hh>-<mm>-<ss>.log" after the local time of its opening. Before each new
// file it removes the oldest log files while the folder holds more than the configuration's
// logSizeLimitMb. Called from the logger thread only (through the trace-holding sink).
class FileLogSink : public LogSink {
public:
    // Stores its arguments; creates no folder and opens no file. The clock is the sink's "now"
    // (rotation times, file names, the age of old files).
    FileLogSink(ZozuzoriInstanceConfig* config, std::string folder, std::string prefix,
        platform::TickClock clock = platform::systemTicks);
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    // Rotation check, then appends the line to the open file (buffered); without a file the line
    // is dropped.
    void write(const char* line, std::int32_t length) override;
    void writeEntry(const LogEntry&) override { }
    bool wantsFormattedLine() const override { return true; }
    void flush() override;
    // As write, and flushes after a warning or worse so that those reach the disk at once.
    void writeFormatted(const LogEntry& entry, const char* line, std::int32_t length) override;

    // True when the folder was created or already exists (one level; parents are not created).
    // The folder is made owner-only (0700), and an existing one of ours that is not is changed;
    // the files are made owner-only (0600) when they are opened.
    static bool createFolder(const std::string& folder);
    // Removes the oldest "<prefix>_*.log" files of the folder, one per pass and at most 100, while
    // all regular files of the folder together hold more than the size limit.
    void removeOldLogs();

    // Path of the file opened last ("" before the first); the web log pages may ask from any thread.
    std::string currentPath() const;
    bool hasFile() const noexcept { return file_ != nullptr; }
    // 100-ns ticks since 1970 UTC; the first line written after this moment opens a new file.
    std::int64_t nextRotation() const noexcept { return nextRotation_; }

    static constexpr std::int64_t openRetryTicks = 60 * platform::ticksPerSecond;
    static constexpr int maxCleanUpPasses = 100;

private:
    void rotate();
    // The coming 03:00:00 local time after `now`, in ticks.
    static std::int64_t nextThreeOClock(std::int64_t now);
    bool isLogFileName(const char* name) const;
    void appendError(const char* text, const char* reason);

    ZozuzoriInstanceConfig* config_; // not owned; its logSizeLimitMb is read at every pass
    platform::TickClock clock_;
    std::int64_t nextRotation_ = 0;
    std::int64_t retryOpenAt_ = 0; // a failed open is tried again from this moment on
    std::string folder_;
    std::string prefix_;
    std::string folderPrefix_; // folder + "/" + prefix
    mutable std::mutex fileMutex_; // held while the file is closed and reopened, and by currentPath
    std::string path_;
    std::FILE* file_ = nullptr;
};

} // namespace ZozuzoriLogger
