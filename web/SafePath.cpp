/*
 * Opens a file by a name relative to a folder in two stages: the text of the name is checked
 * first, then the opened descriptor is checked against the folder's resolved path. The result owns
 * its descriptor and passes it on by moving, so early returns close it as well.
 */
#include "web/SafePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace SafePath {

bool isAcceptableName(std::string_view name) noexcept
{
    if (name.empty() || name.front() == '/')
        return false;
    for (const char c : name) {
        if (c == '\\' || c == '\0' || c == ':' || c == '%')
            return false;
    }
    std::size_t start = 0;
    // The bound includes size() so that an empty last component ends the loop normally. For "a/.."
    // the components are "a" and then "..", which is refused; "a..b" is a single component and
    // passes.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        // The source gives up its descriptor, so that only one object closes it.
        other.fd_ = -1;
    }
    return *this;
}

std::size_t ReadOnlyFile::read(std::span<std::uint8_t> buffer) noexcept
{
    if (fd_ < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        // A read interrupted by a signal is tried again, since returning 0 would look like the end
        // of the file.
        if (errno != EINTR)
            return 0;
    }
}

namespace {

std::optional<std::string> realLocation(const std::string& path)
{
    // Given a null buffer, realpath() allocates the result with malloc, hence the release through
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

} // namespace

std::optional<ReadOnlyFile> openInside(const std::string& folder, std::string_view name)
{
    if (!isAcceptableName(name) || folder.empty())
        return std::nullopt;
    const auto root = realLocation(folder);
    if (!root)
        return std::nullopt;
    const std::string path = folder + "/" + std::string(name);
    // O_NONBLOCK keeps a FIFO planted in the folder from blocking the open.
    ReadOnlyFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.isOpen())
        return std::nullopt;
    // Judge what was opened, not the name: the descriptor's own path has every link resolved.
    struct stat info { };
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const auto real = realLocation(self);
    // The closing slash makes the comparison end at a component: for the root "/srv/web" the file
    // "/srv/webother/x" does not match.
    const std::string prefix = *root == "/" ? std::string("/") : *root + "/";
    if (!real || real->compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return file;
}

} // namespace SafePath
