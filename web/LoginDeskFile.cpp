#include "web/LoginDeskFile.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A name or an address that would break its line is not kept; a name may hold blanks.
bool nameFits(std::string_view name) noexcept
{
    return !name.empty() && name.find_first_of("\t\n\r") == std::string_view::npos;
}

bool addressFits(std::string_view address) noexcept
{
    return !address.empty() && address.size() <= 45 // the longest text form of an IPv6 address
        && address.find_first_of("\t\n\r ") == std::string_view::npos;
}

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

LoginDeskFile::LoginDeskFile(std::string path, ZozuzoriLogger::Logger* logger)
    : path_(std::move(path))
    , logger_(logger)
{
}

LoginThrottle::Desks LoginDeskFile::load()
{
    LoginThrottle::Desks desks;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || !nameFits(line.substr(0, tab)))
            continue;
        std::istringstream addresses(line.substr(tab + 1));
        std::vector<std::string> list;
        for (std::string address; addresses >> address;) {
            if (addressFits(address))
                list.push_back(address);
        }
        if (!list.empty())
            desks[line.substr(0, tab)] = std::move(list);
    }
    return desks;
}

void LoginDeskFile::store(const LoginThrottle::Desks& desks)
{
    std::string text;
    for (const auto& [name, addresses] : desks) {
        if (!nameFits(name))
            continue;
        std::string line = name + '\t';
        bool any = false;
        for (const auto& address : addresses) {
            if (addressFits(address)) {
                line += (any ? " " : "") + address;
                any = true;
            }
        }
        if (any)
            text += line + '\n';
    }
    const std::string temporary = path_ + ".NEW";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok && !told_ && logger_ != nullptr) {
        told_ = true;
        logger_->log(ZozuzoriLogger::LOG_WARNING,
            "Web interface: the addresses accounts logged in from cannot be kept in {} ({}): after a restart they are "
            "new to the log-in brake",
            path_, std::strerror(errno));
    }
    if (!ok)
        ::unlink(temporary.c_str());
}
