#include "foundation/FileLogSink.h"

#include "foundation/InstanceConfig.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace ZozuzoriLogger {

namespace {

constexpr std::int64_t bytesPerMb = 1'048'576;
constexpr std::int32_t defaultLimitMb = 4'096; // the configuration's own default

std::int64_t floorSeconds(std::int64_t ticks)
{
    const std::int64_t q = ticks / platform::ticksPerSecond;
    return (ticks % platform::ticksPerSecond < 0) ? q - 1 : q;
}

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

FileLogSink::FileLogSink(
    ZozuzoriInstanceConfig* config, std::string folder, std::string prefix, platform::TickClock clock)
    : config_(config)
    , clock_(clock ? std::move(clock) : platform::TickClock(platform::systemTicks))
    // An empty folder would put the files at the root of the file system; use the working folder.
    , folder_(folder.empty() ? std::string(".") : std::move(folder))
    , prefix_(std::move(prefix))
    , folderPrefix_(folder_ + "/" + prefix_)
{
}

FileLogSink::~FileLogSink()
{
    // Closing writes out the buffered lines; no closing line is added.
    if (file_)
        std::fclose(file_);
}

void FileLogSink::write(const char* line, std::int32_t length)
{
    const std::int64_t now = clock_();
    if (now > nextRotation_) {
        rotate();
        // Set whether or not the rotation opened a file: a failed open is retried below.
        nextRotation_ = nextThreeOClock(clock_());
    } else if (!file_ && now >= retryOpenAt_) {
        // The last open failed: try again, at most once a minute, rather than losing the lines
        // until the next day's rotation.
        rotate();
    }
    if (file_ && length > 0)
        std::fwrite(line, 1, static_cast<std::size_t>(length), file_);
}

void FileLogSink::writeFormatted(const LogEntry& entry, const char* line, std::int32_t length)
{
    write(line, length);
    // Lines are buffered, but a warning or worse (markers included) is flushed at once so that it
    // reaches the disk even if the process dies soon after.
    if (entry.level >= LOG_WARNING && file_)
        std::fflush(file_);
}

void FileLogSink::flush()
{
    if (file_)
        std::fflush(file_);
}

std::int64_t FileLogSink::nextThreeOClock(std::int64_t now)
{
    // Today's 03:00, else tomorrow's, each with the daylight-saving flag left to mktime: keeping
    // the flag of "now" or adding a fixed 24 hours would land on 02:00 or 04:00 on the days the
    // clocks change.
    std::tm local = platform::localTime(floorSeconds(now));
    local.tm_hour = 3;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    std::tm today = local;
    const std::time_t todayAt3 = std::mktime(&today);
    if (todayAt3 != static_cast<std::time_t>(-1) && now < todayAt3 * platform::ticksPerSecond)
        return todayAt3 * platform::ticksPerSecond;
    local.tm_mday += 1; // mktime carries over into the next month and year
    local.tm_isdst = -1;
    const std::time_t tomorrowAt3 = std::mktime(&local);
    if (tomorrowAt3 == static_cast<std::time_t>(-1))
        return now + 24 * 3'600 * platform::ticksPerSecond;
    return tomorrowAt3 * platform::ticksPerSecond;
}

bool FileLogSink::createFolder(const std::string& folder)
{
    // Log lines name user names, client addresses and what the program was told: the folder is
    // the owner's alone, also one that an older version made open to everyone.
    if (::mkdir(folder.c_str(), 0700) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat status { };
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    if ((status.st_mode & 077) != 0 && status.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0)
        std::fprintf(stderr, "Log folder %s is open to other users and could not be made owner-only: %s\n",
            folder.c_str(), systemErrorText(errno));
    return true;
}

void FileLogSink::rotate()
{
    if (!createFolder(folder_))
        std::fprintf(stderr, "Failed to create folder for log files: %s\n", folder_.c_str());
    removeOldLogs();

    std::lock_guard lock(fileMutex_);
    if (file_) {
        std::fputs("Rotating log...\n", file_);
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }

    const std::tm local = platform::localTime(floorSeconds(clock_()));
    path_ = fmt::format("{}_{:d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.log", folderPrefix_, local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    // Append, binary; other readers may open the file, other writers are kept out with an
    // advisory lock (the platform has no open mode that denies them).
    // A file of the same name from before (two starts in one second) is appended to, and made
    // owner-only like a new one.
    std::FILE* opened = nullptr;
    int error = 0;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0600) != 0
        || (opened = ::fdopen(fd, "ab")) == nullptr) {
        error = errno;
        ::close(fd);
    }
    if (!opened) {
        std::fprintf(stderr, "Failed to open file %s: %d / %s\n", path_.c_str(), error, systemErrorText(error));
        retryOpenAt_ = clock_() + openRetryTicks;
    }
    file_ = opened;
}

bool FileLogSink::isLogFileName(const char* name) const
{
    const std::size_t length = std::strlen(name);
    const std::size_t prefixLength = prefix_.size();
    constexpr std::size_t suffixLength = 4; // ".log"
    return length > prefixLength + 1 + suffixLength && std::strncmp(name, prefix_.c_str(), prefixLength) == 0
        && name[prefixLength] == '_' && std::strcmp(name + length - suffixLength, ".log") == 0;
}

void FileLogSink::appendError(const char* text, const char* reason)
{
    // The clean-up's texts run on into the file being closed, without a line end of their own.
    if (!file_)
        return;
    std::fputs(text, file_);
    if (reason)
        std::fputs(reason, file_);
    std::fflush(file_);
}

void FileLogSink::removeOldLogs()
{
    // The file still open is about to get its closing line; it is never a candidate.
    const std::string openName = file_ ? baseName(path_) : std::string();

    for (int pass = 0; pass < maxCleanUpPasses; ++pass) {
        DIR* dir = ::opendir(folder_.c_str());
        if (!dir) {
            appendError("ERROR: Failed to remove old log files", nullptr);
            return;
        }
        std::string oldestName;
        std::int64_t oldestTime = floorSeconds(clock_()); // a file of this second or later stays
        std::int64_t total = 0;
        std::int64_t oldestSize = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string entryPath = folder_ + "/" + entry->d_name;
            struct stat status { };
            if (::lstat(entryPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                continue;
            // Every regular file counts toward the limit, but only our own log files are ever
            // removed: anything else in the folder belongs to someone else.
            if (status.st_mtime < oldestTime && isLogFileName(entry->d_name) && openName != entry->d_name) {
                oldestTime = status.st_mtime;
                oldestName = entry->d_name;
                oldestSize = status.st_size;
            }
            total += status.st_size;
        }
        ::closedir(dir);

        const std::int64_t limitMb = config_ ? config_->logSizeLimitMb.load(std::memory_order_relaxed) : defaultLimitMb;
        const std::int64_t limit = std::max<std::int64_t>(limitMb, 0) * bytesPerMb;
        if (total <= limit)
            return;
        if (oldestName.empty()) {
            appendError("ERROR: Failed to remove old log file: ", "no log file old enough to remove");
            return;
        }
        if (::unlink((folder_ + "/" + oldestName).c_str()) != 0) {
            appendError("ERROR: Failed to remove old log file: ", systemErrorText(errno));
            return;
        }
        if (total - oldestSize < limit)
            return;
    }
}

std::string FileLogSink::currentPath() const
{
    std::lock_guard lock(fileMutex_);
    return path_;
}

} // namespace ZozuzoriLogger
