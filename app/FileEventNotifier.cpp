/*
 * Carries stream state changes from the posting threads to one thread that creates the marker
 * files. Count, event codes and stop request share one atomic word: post() adds to it, and run()
 * swaps it for zero and handles the codes oldest first. The switches are read again when an event
 * is handled, so one turned off after the post still prevents the file. The stop bit is not
 * cleared again, so a stopped notifier stays stopped.
 */
#include "app/FileEventNotifier.h"

#include "foundation/Logger.h"
#include "platform/Threads.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace ZozuzoriLogger;

namespace app {

namespace {

std::string resolveFolder(std::string folder)
{
    if (folder.empty()) {
        const char* home = std::getenv("HOME");
        if (home != nullptr)
            folder = home;
    }
    if (folder.empty()) {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) != nullptr)
            folder = buffer;
    }
    // "/data//" becomes "/data"; the length test keeps the root folder as "/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? std::string(".") : folder;
}

} // namespace

FileEventNotifier::FileEventNotifier(Logger& logger, std::string userFolder, bool startNow)
    : logger_(logger)
    , folder_(resolveFolder(std::move(userFolder)))
{
    if (startNow)
        start();
}

FileEventNotifier::~FileEventNotifier()
{
    stop();
}

void FileEventNotifier::setSwitches(bool noStreamFile, bool streamOkFile) noexcept
{
    noStreamSwitch_.store(noStreamFile);
    streamOkSwitch_.store(streamOkFile);
}

bool FileEventNotifier::enabled(Code code) const noexcept
{
    return code == noStreamEvent ? noStreamSwitch_.load() : streamOkSwitch_.load();
}

bool FileEventNotifier::post(Code code) noexcept
{
    if (code != noStreamEvent && code != streamOkEvent)
        return true; // no file stands for it
    std::uint32_t word = queue_.load();
    std::uint32_t next;
    bool kept;
    do {
        if ((word & stopBit) != 0)
            return true;
        const std::uint32_t count = word & countMask;
        kept = count < capacity;
        // With one event of code 1 waiting the word is 0x11; another of code 1 sets bit 5 and the
        // count to 2, giving 0x32. A full queue becomes 0, which drops the waiting events together
        // with the new one.
        next = kept ? (word & ~countMask) | (count + 1) | (static_cast<std::uint32_t>(code) << (codeShift + count)) : 0;
    } while (!queue_.compare_exchange_weak(word, next));
    if (kept)
        queue_.notify_one();
    return kept;
}

void FileEventNotifier::start()
{
    if (!thread_.joinable())
        thread_ = platform::startThread({.name = "zoz-markers", .priority = -2}, [this] { run(); });
}

void FileEventNotifier::stop() noexcept
{
    // Setting the bit makes the word differ from 0, which also ends a wait in run() on an empty
    // queue.
    queue_.fetch_or(stopBit);
    queue_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FileEventNotifier::run() noexcept
{
    for (;;) {
        // A queued event makes the count at least 1, so the word is not 0 even when the event's
        // code is.
        queue_.wait(0);
        std::uint32_t word = queue_.load();
        if ((word & stopBit) != 0)
            return;
        if (!queue_.compare_exchange_strong(word, 0))
            continue; // a post came in between; take the queue with it
        const std::uint32_t count = word & countMask;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Looked at before each event, so stop() waits for at most the file being written, not
            // for the rest of the batch.
            if ((queue_.load() & stopBit) != 0)
                return;
            handle(static_cast<Code>((word >> (codeShift + i)) & 1u));
            handled_.fetch_add(1);
        }
    }
}

void FileEventNotifier::handle(Code code) noexcept
{
    if (code == noStreamEvent) {
        if (noStreamSwitch_.load())
            writeMarker(noStreamFileName);
    } else if (streamOkSwitch_.load()) {
        writeMarker(streamOkFileName);
    }
}

bool FileEventNotifier::pathFor(std::string_view name, std::string& path) noexcept
{
    try {
        // Building the string may throw when memory runs out, which must not leave a noexcept
        // function.
        path = folder_ + "/" + std::string(name);
    } catch (...) {
        return false;
    }
    // A path cut to fit could name another file, which would then be overwritten: a path that
    // does not fit is not used at all.
    if (path.size() >= PATH_MAX) {
        if (!pathWarningGiven_)
            logger_.log(LOG_WARNING, "No marker files: the folder \"{}\" gives a path longer than {} characters",
                folder_, PATH_MAX - 1);
        pathWarningGiven_ = true;
        return false;
    }
    return true;
}

void FileEventNotifier::writeMarker(std::string_view name) noexcept
{
    std::string path;
    if (!pathFor(name, path))
        return;
    // The temporary file lies in the same folder because rename() cannot cross file systems.
    // mkostemp() replaces the six X characters in place.
    std::string temporary = folder_ + "/." + std::string(name) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        logger_.log(LOG_WARNING, "Cannot write the marker file \"{}\": {}", path, std::strerror(errno));
        return;
    }
    // The mode an ordinary file of the folder gets: other software of another user may look.
    ::fchmod(fd, 0644);
    const bool closed = ::close(fd) == 0;
    // A failed close skips the rename, so errno belongs to the call that failed; it is logged
    // before unlink() can change it.
    if (!closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        logger_.log(LOG_WARNING, "Cannot write the marker file \"{}\": {}", path, std::strerror(errno));
        ::unlink(temporary.c_str());
    }
}

} // namespace app
