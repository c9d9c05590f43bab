#include "soundcard/DevicePresence.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

std::optional<std::pair<int, int>> alsaHardwareAddress(std::string_view deviceName)
{
    // The library appends " (hw:<card>,<device>)" to a hardware device's name.
    const std::size_t at = deviceName.rfind("(hw:");
    if (at == std::string_view::npos || !deviceName.ends_with(")"))
        return std::nullopt;
    const std::string_view numbers = deviceName.substr(at + 4, deviceName.size() - at - 5);
    const std::size_t comma = numbers.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    int card = -1;
    int device = -1;
    const std::string_view cardText = numbers.substr(0, comma);
    const std::string_view deviceText = numbers.substr(comma + 1);
    const auto parsedCard = std::from_chars(cardText.data(), cardText.data() + cardText.size(), card);
    const auto parsedDevice = std::from_chars(deviceText.data(), deviceText.data() + deviceText.size(), device);
    if (parsedCard.ec != std::errc{} || parsedCard.ptr != cardText.data() + cardText.size()
        || parsedDevice.ec != std::errc{} || parsedDevice.ptr != deviceText.data() + deviceText.size() || card < 0
        || device < 0)
        return std::nullopt;
    return std::pair{card, device};
}

bool alsaHardwarePresent(int card, int device, const std::string& deviceFolder)
{
    struct stat node { };
    for (const char direction : {'p', 'c'}) {
        if (::stat(fmt::format("{}/pcmC{}D{}{}", deviceFolder, card, device, direction).c_str(), &node) == 0)
            return true;
    }
    return false;
}

namespace {

// The server's name as JACK's files spell it: JACK_DEFAULT_SERVER, or "default", with the path
// separators that a file name cannot hold as '_'.
std::string fileName(std::string_view name)
{
    std::string spelt(name);
    for (char& c : spelt)
        if (c == '/' || c == '\\')
            c = '_';
    return spelt;
}

std::string serverName()
{
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    return fileName(server != nullptr && server[0] != '\0' ? server : "default");
}

} // namespace

std::string JackServerWatch::defaultSocketPath()
{
    // As the JACK library of this system (jackd2) names it: "<folder>/jack_<server>_<uid>_0", or
    // without the user for a server that serves every user.
    if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr)
        return fmt::format("/dev/shm/jack_{}_0", serverName());
    return fmt::format("/dev/shm/jack_{}_{}_0", serverName(), ::geteuid());
}

std::string JackServerWatch::defaultClientFilePrefix()
{
    // "<folder>/jack_sem.<uid>_<server>_<client>", or without the user for a server that serves
    // every user.
    if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr)
        return fmt::format("/dev/shm/jack_sem.{}_", serverName());
    return fmt::format("/dev/shm/jack_sem.{}_{}_", ::geteuid(), serverName());
}

namespace {

// Whether a listener holds the local socket `path` now, asked without waiting: a listener whose
// queue is full (a server that hangs) still counts as there, a socket without one refuses at once.
bool listened(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true; // cannot tell
    // Only a refusal or a missing file says that nobody listens; anything else cannot tell.
    const bool there = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
        || (errno != ECONNREFUSED && errno != ENOENT);
    ::close(fd);
    return there;
}

} // namespace

bool JackServerWatch::listening(const std::string& socketPath)
{
    struct stat socketFile { };
    return ::stat(socketPath.c_str(), &socketFile) == 0 && S_ISSOCK(socketFile.st_mode) && listened(socketPath);
}

void JackServerWatch::begin(std::string socketPath, std::string clientFilePrefix)
{
    path_ = std::move(socketPath);
    clientFilePrefix_ = std::move(clientFilePrefix);
    known_ = false;
    gone_ = false;
    struct stat socketFile { };
    if (::stat(path_.c_str(), &socketFile) != 0 || !S_ISSOCK(socketFile.st_mode) || !listened(path_))
        return;
    known_ = true;
    device_ = socketFile.st_dev;
    inode_ = socketFile.st_ino;
}

void JackServerWatch::end()
{
    known_ = false;
    gone_ = false;
}

JackServerWatch::State JackServerWatch::check()
{
    if (!known_)
        return State::unknown;
    if (gone_)
        return State::gone;
    struct stat socketFile { };
    gone_ = ::stat(path_.c_str(), &socketFile) != 0 || socketFile.st_dev != device_ || socketFile.st_ino != inode_
        || !listened(path_);
    return gone_ ? State::gone : State::running;
}

bool JackServerWatch::holdsClient(std::string_view name) const
{
    if (!known_ || clientFilePrefix_.empty() || name.empty())
        return false;
    struct stat clientFile { };
    return ::stat((clientFilePrefix_ + fileName(name)).c_str(), &clientFile) == 0;
}
