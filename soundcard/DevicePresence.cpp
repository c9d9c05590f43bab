#include "soundcard/DevicePresence.h"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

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
std::string asFileName(std::string_view name)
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
    return asFileName(server != nullptr && server[0] != '\0' ? server : "default");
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
// `listener`, when given, gets the process that listens, when the connection told it (else 0).
bool listened(const std::string& path, pid_t* listener = nullptr)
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
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const bool there = connected || (errno != ECONNREFUSED && errno != ENOENT);
    if (listener != nullptr) {
        *listener = 0;
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        if (connected && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
            *listener = credentials.pid;
    }
    ::close(fd);
    return there;
}

} // namespace

std::string JackServerWatch::fileName(std::string_view clientName)
{
    return asFileName(clientName);
}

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
    serverProcess_ = 0;
    struct stat socketFile { };
    if (::stat(path_.c_str(), &socketFile) != 0 || !S_ISSOCK(socketFile.st_mode) || !listened(path_, &serverProcess_))
        return;
    known_ = true;
    device_ = socketFile.st_dev;
    inode_ = socketFile.st_ino;
    knownClients_ = clientFiles();
    seen_ = knownClients_;
}

void JackServerWatch::end()
{
    known_ = false;
    gone_ = false;
    knownClients_.clear();
    seen_.clear();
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
    return clientFiles().contains(fileName(name));
}

std::set<std::string> JackServerWatch::clients() const
{
    std::set<std::string> names;
    if (!known_)
        return names;
    for (const auto& [name, inode] : clientFiles())
        names.insert(name);
    return names;
}

std::optional<std::map<std::string, ino_t>> JackServerWatch::mappedClientFiles() const
{
    if (serverProcess_ <= 0)
        return std::nullopt;
    std::ifstream maps(fmt::format("/proc/{}/maps", serverProcess_));
    if (!maps)
        return std::nullopt;
    // "<from>-<to> <mode> <offset> <device> <inode> <path>": the path is the rest of the line, a
    // file removed since it was mapped ends in " (deleted)".
    std::map<std::string, ino_t> files;
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t at = line.find(clientFilePrefix_);
        if (at == std::string::npos || line.ends_with(" (deleted)") || line.size() == at + clientFilePrefix_.size())
            continue;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %llu", &inode) != 1)
            continue;
        files.emplace(line.substr(at + clientFilePrefix_.size()), static_cast<ino_t>(inode));
    }
    // A server of this kind maps its driver's clients' files from its start: none means that these
    // files are not its own (another server's, or another kind of server).
    if (files.empty())
        return std::nullopt;
    return files;
}

std::map<std::string, ino_t> JackServerWatch::clientFiles() const
{
    if (std::optional<std::map<std::string, ino_t>> mapped = mappedClientFiles())
        return std::move(*mapped);
    std::map<std::string, ino_t> files;
    const std::size_t slash = clientFilePrefix_.rfind('/');
    if (clientFilePrefix_.empty() || slash == std::string::npos)
        return files;
    const std::string folder = clientFilePrefix_.substr(0, slash);
    const std::string_view stem = std::string_view(clientFilePrefix_).substr(slash + 1);
    DIR* directory = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (directory == nullptr)
        return files;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name.size() > stem.size() && name.starts_with(stem))
            files.emplace(name.substr(stem.size()), entry->d_ino);
    }
    ::closedir(directory);
    return files;
}

std::vector<std::string> JackServerWatch::arrivedClients()
{
    std::vector<std::string> arrived;
    if (!known_ || gone_ || clientFilePrefix_.empty())
        return arrived;
    std::map<std::string, ino_t> now = clientFiles();
    for (const auto& [name, inode] : now) {
        const auto before = seen_.find(name);
        if (before == seen_.end() || before->second != inode)
            continue; // new since the previous call: it must stay until the next
        const auto known = knownClients_.find(name);
        if (known != knownClients_.end() && known->second == inode)
            continue;
        knownClients_[name] = inode;
        arrived.push_back(name);
    }
    // A client that left is told again when it returns.
    std::erase_if(knownClients_, [&](const auto& client) { return !now.contains(client.first); });
    seen_ = std::move(now);
    return arrived;
}

bool JackServerWatch::clientsUnconfirmed() const
{
    for (const auto& [name, inode] : seen_) {
        const auto known = knownClients_.find(name);
        if (known == knownClients_.end() || known->second != inode)
            return true;
    }
    return false;
}
