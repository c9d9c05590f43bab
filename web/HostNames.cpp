/*
 * Checks a request's Host in steps, from fixed names to a fresh read of the network interfaces.
 * admits reduces the header with hostOf, then tries loopback, the machine name, the operator's
 * list and last the cached addresses that readInterfaces refills. Both sides of these comparisons
 * are lower-case text, so plain equality is enough. admits changes the cache and its time without
 * a lock, so calls on one object must not overlap.
 */
#include "web/HostNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isLoopback(const std::string& host)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isAddressLiteral(const std::string& host)
{
    std::array<unsigned char, sizeof(in6_addr)> buffer{};
    return ::inet_pton(AF_INET, host.c_str(), buffer.data()) == 1
        || ::inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

} // namespace

HostNames::HostNames(Listed listed, TimeSource now)
    : listed_(std::move(listed))
    , now_(std::move(now))
{
    if (!now_)
        now_ = [] { return std::chrono::steady_clock::now(); };
    // One byte is held back so that a name cut to fit still ends in a zero.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0)
        machineName_ = lowered(name.data());
    readInterfaces();
    lastRead_ = now_();
}

std::string HostNames::hostOf(std::string_view header)
{
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.remove_suffix(1);
    if (header.empty())
        return {};
    if (header.front() == '[') {
        const std::size_t close = header.find(']');
        if (close == std::string_view::npos)
            return {};
        // "[::1]:8080" gives "::1"; the brackets keep the address's own colons from being taken
        // for the port's.
        return lowered(header.substr(1, close - 1));
    }
    std::string host = lowered(header.substr(0, header.find(':')));
    if (!host.empty() && host.back() == '.')
        host.pop_back(); // "name." is the same name, fully qualified
    return host;
}

void HostNames::readInterfaces()
{
    // Cleared first, so a failed read leaves no addresses rather than old ones.
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface entry may carry no address at all.
        if (entry->ifa_addr == nullptr)
            continue;
        std::array<char, INET6_ADDRSTRLEN> text{};
        const int family = entry->ifa_addr->sa_family;
        const void* address = nullptr;
        if (family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (address != nullptr && ::inet_ntop(family, address, text.data(), text.size()) != nullptr)
            addresses_.push_back(lowered(text.data()));
    }
    ::freeifaddrs(list);
}

bool HostNames::admits(std::string_view hostHeader)
{
    if (hostHeader.find_first_not_of(" \t") == std::string_view::npos)
        return true;
    const std::string host = hostOf(hostHeader);
    // Text that is not blank but yields no host, such as ":80", is refused.
    if (host.empty())
        return false;
    if (host == "localhost" || host.ends_with(".localhost") || isLoopback(host))
        return true;
    if (!machineName_.empty() && host == machineName_)
        return true;
    if (listed_) {
        const std::string names = lowered(listed_());
        std::size_t at = 0;
        while (at < names.size()) {
            // At the last name the search gives npos, which min turns into the end of the text. In
            // "a, b" the names are "a", an empty one between comma and blank, which is skipped,
            // and "b".
            const std::size_t end = std::min(names.find_first_of(" ,;\t\r\n", at), names.size());
            std::string_view name(names.data() + at, end - at);
            if (name.ends_with('.'))
                name.remove_suffix(1);
            if (!name.empty() && name == host)
                return true;
            at = end + 1;
        }
    }
    // Other names stop here, so only address literals can cause the interfaces to be read again.
    if (!isAddressLiteral(host))
        return false;
    if (std::find(addresses_.begin(), addresses_.end(), host) != addresses_.end())
        return true;
    const auto now = now_();
    if (now - lastRead_ < std::chrono::seconds(1))
        return false;
    lastRead_ = now;
    readInterfaces();
    return std::find(addresses_.begin(), addresses_.end(), host) != addresses_.end();
}
