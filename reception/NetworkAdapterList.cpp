/*
 * Merges the per-address records of getifaddrs into one entry per interface name and hands out
 * copies by position. Each refresh replaces the whole list, so a position kept from before may
 * name another adapter afterwards.
 */
#include "reception/NetworkAdapterList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

void NetworkAdapterList::refresh()
{
    adapters_ = enumerateAdapters();
    loaded_ = true;
}

NetworkAdapter NetworkAdapterList::at(std::size_t position) const
{
    // Also catches an empty list, before the first refresh or after a failed read.
    if (position >= adapters_.size())
        return NetworkAdapter{"Invalid index", "0.0.0.0"};
    return adapters_[position];
}

std::vector<NetworkAdapter> NetworkAdapterList::enumerateAdapters()
{
    std::vector<NetworkAdapter> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    // The system lists one record per address (and one link record per interface); the adapter
    // list has one entry per interface, in the order the interfaces first appear.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr)
            continue;
        auto it = std::find_if(
            result.begin(), result.end(), [&](const NetworkAdapter& a) { return a.name == entry->ifa_name; });
        if (it == result.end()) {
            result.push_back(NetworkAdapter{entry->ifa_name, {}});
            // push_back may have moved the elements, so the iterator is taken again.
            it = result.end() - 1;
        }
        // Records without an address occur, hence the null check; the empty() check keeps an
        // interface's first IPv4 address when more follow.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && it->ipv4Address.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
                it->ipv4Address = text;
        }
    }
    ::freeifaddrs(list);
    return result;
}
