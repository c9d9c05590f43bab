/*
 * Keeps a small table of senders, each with a bit record of its latest datagrams, and signals the
 * moment a sender crosses into or out of being unreadable. Socket addresses enter through from(),
 * whose result is the key that find() compares. record() looks the sender up or gives it a slot
 * and updates its entry, while unreadable() and looksProtected() answer from that entry without
 * changing it.
 */
#include "reception/SenderWatch.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstring>

SenderAddress SenderAddress::from(const sockaddr_storage& storage) noexcept
{
    SenderAddress result;
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &storage, sizeof v4);
        std::memcpy(result.address.data(), &v4.sin_addr, 4);
        result.port = ntohs(v4.sin_port);
        result.known = true;
    } else if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        result.port = ntohs(v6.sin6_port);
        result.known = true;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            std::memcpy(result.address.data(), v6.sin6_addr.s6_addr + 12, 4);
        } else {
            std::memcpy(result.address.data(), v6.sin6_addr.s6_addr, 16);
            result.ipv6 = true;
        }
    }
    return result;
}

const char* SenderAddress::format(char* buffer, std::size_t size) const noexcept
{
    if (size == 0)
        return buffer;
    if (!known) {
        std::snprintf(buffer, size, "unknown sender");
        return buffer;
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
    if (ipv6)
        std::snprintf(buffer, size, "[%s]:%u", text, static_cast<unsigned>(port));
    else
        std::snprintf(buffer, size, "%s:%u", text, static_cast<unsigned>(port));
    return buffer;
}

const SenderWatch::Entry* SenderWatch::find(const SenderAddress& sender) const noexcept
{
    for (const Entry& e : entries_)
        if (e.used && e.sender == sender)
            return &e;
    return nullptr;
}

SenderWatch::Change SenderWatch::record(const SenderAddress& sender, bool readable, bool versionValid) noexcept
{
    Entry* entry = const_cast<Entry*>(find(sender));
    if (entry == nullptr) {
        // A free slot ends the search at once; in a full table the entry with the smallest lastUse
        // remains and is overwritten.
        entry = &entries_[0];
        for (Entry& e : entries_) {
            if (!e.used) {
                entry = &e;
                break;
            }
            if (e.lastUse < entry->lastUse)
                entry = &e;
        }
        *entry = Entry{};
        entry->sender = sender;
        entry->used = true;
    }
    entry->lastUse = ++clock_;
    entry->history = static_cast<std::uint16_t>((entry->history << 1) | (readable ? 0u : 1u));
    if (entry->seen < window)
        ++entry->seen;
    if (!readable) {
        ++entry->unreadableTotal;
        if (versionValid)
            ++entry->unreadableWithVersion;
    }
    // Places not filled yet hold 0 and count as readable, so a new sender can be reported from its
    // 8th datagram on, without a full window.
    const int recentUnreadable = std::popcount(entry->history);
    if (!entry->unreadable && recentUnreadable >= unreadableThreshold) {
        entry->unreadable = true;
        return Change::becameUnreadable;
    }
    if (entry->unreadable && entry->seen >= window && recentUnreadable == 0) {
        entry->unreadable = false;
        entry->unreadableTotal = 0;
        entry->unreadableWithVersion = 0;
        return Change::becameReadable;
    }
    return Change::none;
}

bool SenderWatch::unreadable(const SenderAddress& sender) const noexcept
{
    const Entry* entry = find(sender);
    return entry != nullptr && entry->unreadable;
}

bool SenderWatch::looksProtected(const SenderAddress& sender) const noexcept
{
    const Entry* entry = find(sender);
    // Doubling avoids a division: 5 of 9 gives 10 > 9, true; 4 of 8 gives 8 > 8, false, as does 0
    // of 0.
    return entry != nullptr && 2 * entry->unreadableWithVersion > entry->unreadableTotal;
}

void SenderWatch::clear() noexcept
{
    entries_ = {};
    clock_ = 0;
}
