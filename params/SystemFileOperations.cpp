#include "params/SystemFileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

thread_local int lastError = 0;

bool failed()
{
    lastError = errno;
    return false;
}

} // namespace

SystemFileOperations& SystemFileOperations::instance()
{
    static SystemFileOperations operations;
    return operations;
}

FileOperations::Kind SystemFileOperations::kind(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        lastError = errno;
        return Kind::missing;
    }
    return S_ISDIR(info.st_mode) ? Kind::folder : Kind::file;
}

int SystemFileOperations::openForWriting(const std::string& path)
{
    // Whatever the name holds goes first: a file a crash left (our own), or a link someone
    // planted, which unlink removes without following. The file is then made anew, never opened
    // through a link (O_NOFOLLOW), and not at all when something took the name meanwhile
    // (O_EXCL), so that no write lands in a file this program did not make.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        lastError = errno;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        lastError = errno;
        return fd;
    }
    // The mode asked for passes through the umask, which may take bits but never adds them;
    // set it whole all the same.
    if (::fchmod(fd, 0600) != 0) {
        lastError = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

bool SystemFileOperations::restrictToOwner(const std::string& path)
{
    return ::chmod(path.c_str(), 0600) == 0 || errno == ENOENT || failed();
}

bool SystemFileOperations::writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool SystemFileOperations::sync(int fd)
{
    return ::fsync(fd) == 0 || failed();
}

bool SystemFileOperations::close(int fd)
{
    return ::close(fd) == 0 || failed();
}

bool SystemFileOperations::remove(const std::string& path)
{
    // unlink, not remove(): a folder of that name is never removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT || failed();
}

bool SystemFileOperations::rename(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 || failed();
}

bool SystemFileOperations::syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return failed();
    }
    const bool synced = ::fsync(fd) == 0 || failed();
    ::close(fd);
    return synced;
}

std::string SystemFileOperations::errorText() const
{
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not be the buffer.
    return strerror_r(lastError, buffer, sizeof buffer);
}
