#include "web/LoginDeskFile.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"
#include "params/SystemFileOperations.h"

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
    // The temporary copy is made anew in the file's own folder, never through a link planted there
    // (SystemFileOperations::openForWriting); then it replaces the file.
    FileOperations& files = SystemFileOperations::instance();
    const std::string temporary = path_ + ".NEW";
    const int fd = files.openForWriting(temporary);
    bool ok = fd >= 0 && files.writeAll(fd, text) && files.sync(fd);
    if (fd >= 0)
        ok = files.close(fd) && ok;
    ok = ok && files.rename(temporary, path_);
    if (!ok && !told_ && logger_ != nullptr) {
        told_ = true;
        logger_->log(ZozuzoriLogger::LOG_WARNING,
            "Web interface: the addresses accounts logged in from cannot be kept in {} ({}): after a restart they are "
            "new to the log-in brake",
            path_, files.errorText());
    }
    if (!ok && fd >= 0)
        files.remove(temporary);
}
